#include "gas_model.h"

#include <algorithm>
#include <cmath>

namespace kd71 {

namespace {
constexpr double kMaxCarrierFlow = 500.0;   // mL/min with the valve fully open
constexpr double kMaxPressure = 400.0;      // kPa
constexpr double kAmbient = 25.0;           // °C
constexpr double kTemperatureTau = 300.0;   // s: the board warms and cools slowly
constexpr double kTemperatureSpread = 0.3;  // °C, standard deviation of the slow wander
}  // namespace

GasModel::GasModel(std::uint32_t seed, bool noise) : m_rng(seed), m_noise(noise) {}

GasModel::Targets GasModel::targetsFor(const GasInputs& in) {
    Targets t{};
    if (in.valveMode == 1)
        return t;  // valve shut: everything decays to zero
    const bool open = in.valveMode == 0;
    t.carrierFlow = open ? kMaxCarrierFlow : std::max(0.0, in.carrierSetPoint);

    const double capillary = std::max(0.0, in.capillarySetPoint);
    if (open) {
        t.columnPressure = kMaxPressure;
    } else if (in.capillarySwitch == 1) {
        t.columnPressure = capillary / kColumnConductance;
    } else {
        t.columnPressure = capillary;
    }
    t.columnPressure = std::min(t.columnPressure, kMaxPressure);
    t.columnFlow = t.columnPressure * kColumnConductance;

    const double purge = std::max(0.0, in.purgeSetPoint);
    if (open) {
        t.purgePressure = kMaxPressure;
    } else if (in.purgeSwitch == 1) {
        t.purgePressure = purge / kPurgeConductance;
    } else {
        t.purgePressure = purge;
    }
    t.purgePressure = std::min(t.purgePressure, kMaxPressure);
    t.purgeFlow = t.purgePressure * kPurgeConductance;
    return t;
}

void GasModel::settle(const GasInputs& in) {
    const Targets t = targetsFor(in);
    m_carrierFlow = t.carrierFlow;
    m_columnPressure = t.columnPressure;
    m_columnFlow = t.columnFlow;
    m_purgePressure = t.purgePressure;
    m_purgeFlow = t.purgeFlow;
    m_splitMode = in.splitMode;
}

void GasModel::advance(const GasInputs& in, double seconds) {
    m_splitMode = in.splitMode;
    if (!(seconds > 0))
        return;
    const Targets t = targetsFor(in);
    const double decay = std::exp(-seconds / kTimeConstant);

    // Exact integral of the lagged carrier flow over the interval, so that the accumulated flow does not
    // depend on how often the host polls. Flow is per minute, time in seconds.
    const double integral =
        t.carrierFlow * seconds + (m_carrierFlow - t.carrierFlow) * kTimeConstant * (1 - decay);
    m_accumulated += integral / 60.0;

    auto lag = [decay](double& x, double target) { x = target + (x - target) * decay; };
    lag(m_carrierFlow, t.carrierFlow);
    lag(m_columnPressure, t.columnPressure);
    lag(m_columnFlow, t.columnFlow);
    lag(m_purgePressure, t.purgePressure);
    lag(m_purgeFlow, t.purgeFlow);

    const double keep = std::exp(-seconds / kTemperatureTau);
    m_temperature = kAmbient + (m_temperature - kAmbient) * keep;
    if (m_noise)
        m_temperature += gauss(kTemperatureSpread * std::sqrt(1 - keep * keep));
}

double GasModel::gauss(double sigma) {
    if (!m_noise || sigma <= 0)
        return 0;
    return std::normal_distribution<double>(0.0, sigma)(m_rng);
}

GasReadings GasModel::sample() {
    auto flow = [this](double v) { return v + m_flowOffset + gauss(0.002 * std::abs(v) + 0.005); };
    auto pressure = [this](double v, double offset) {
        return v + offset + gauss(0.001 * std::abs(v) + 0.02);
    };
    GasReadings r;
    r.carrierFlow = flow(m_carrierFlow);
    r.accumulatedFlow = m_accumulated;
    r.temperature = m_temperature + gauss(0.01);
    r.columnPressure = pressure(m_columnPressure, m_columnPressureOffset);
    r.purgePressure = pressure(m_purgePressure, m_purgePressureOffset);
    r.columnFlow = flow(m_columnFlow);
    r.purgeFlow = flow(m_purgeFlow);
    const double split = m_splitMode == 1 ? 0.0 : std::max(0.0, m_carrierFlow - m_columnFlow - m_purgeFlow);
    r.splitFlow = flow(split);
    return r;
}

}  // namespace kd71
