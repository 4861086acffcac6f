#include "gas_model.h"

#include <algorithm>
#include <cmath>

namespace kd71 {

namespace {
constexpr double kAmbient = 25.0;           // °C
constexpr double kTemperatureTau = 300.0;   // s: the board warms and cools slowly
constexpr double kTemperatureSpread = 0.3;  // °C, standard deviation of the slow wander
// A host that stays away longer than this finds the device as it was, steady: the loops only run the
// last stretch, so a request after a day's silence is not held up by a day of periods.
constexpr double kMostRunPerCall = 600.0;  // s

// Sensor noise per period, standard deviation in the sensed unit.
double flowNoise(double value) {
    return 0.002 * std::abs(value) + 0.005;
}
double pressureNoise(double value) {
    return 0.001 * std::abs(value) + 0.02;
}
}  // namespace

const char* branchName(Branch branch) {
    switch (branch) {
        case Branch::Carrier:
            return "carrier";
        case Branch::Capillary:
            return "capillary";
        case Branch::Purge:
            return "purge";
    }
    return "?";
}

BranchInputs& GasInputs::branch(Branch b) {
    return b == Branch::Carrier ? carrier : b == Branch::Capillary ? capillary : purge;
}
const BranchInputs& GasInputs::branch(Branch b) const {
    return b == Branch::Carrier ? carrier : b == Branch::Capillary ? capillary : purge;
}

GasModel::GasModel(std::uint32_t seed, bool noise, const std::array<PlantSettings, kBranchCount>& plants,
                   const ZeroSettings& zeros)
    : m_rng(seed),
      m_noise(noise),
      m_loops{BranchLoop(kMaxCarrierFlow, 0, plants[0]),
              BranchLoop(kMaxPressure, kColumnConductance, plants[1]),
              BranchLoop(kMaxPressure, kPurgeConductance, plants[2])},
      m_zeros(zeros) {}

double GasModel::zeroOffset(Branch b) const {
    const int i = static_cast<int>(b);
    return m_zeros.offset[i] + m_zeros.driftPerHour[i] * (m_time - m_zeroedAt[i]) / 3600.0;
}

// Zeroing takes the offset as it is now; the drift goes on from there.
void GasModel::zero(Branch b) {
    const int i = static_cast<int>(b);
    m_zeros.offset[i] = 0;
    m_zeroedAt[i] = m_time;
}

void GasModel::settle(const GasInputs& in) {
    const ValveMode mode = valveModeFromRegister(in.valveMode);
    for (int b = 0; b < kBranchCount; ++b) m_loops[b].settle(in.branch(static_cast<Branch>(b)), mode);
    m_lastInputs = in;
}

void GasModel::tick(const GasInputs& in) {
    const ValveMode mode = valveModeFromRegister(in.valveMode);
    const double carrierBefore = trueCarrierFlow();
    BranchLoop& carrier = m_loops[0];
    carrier.step(in.carrier, mode, gauss(flowNoise(carrier.primary())));
    for (int b = 1; b < kBranchCount; ++b) {
        BranchLoop& loop = m_loops[b];
        loop.step(in.branch(static_cast<Branch>(b)), mode, gauss(pressureNoise(loop.primary())));
    }
    // Trapezoids over the period; flow is per minute, time in seconds.
    m_accumulated += (carrierBefore + trueCarrierFlow()) / 2 * kDevicePeriod / 60.0;

    const double keep = std::exp(-kDevicePeriod / kTemperatureTau);
    m_temperature = kAmbient + (m_temperature - kAmbient) * keep;
    m_temperature += gauss(kTemperatureSpread * std::sqrt(1 - keep * keep));
    m_time += kDevicePeriod;
}

void GasModel::advance(const GasInputs& in, double seconds) {
    m_lastInputs = in;
    if (!(seconds > 0))
        return;
    if (seconds > kMostRunPerCall) {
        const double coast = seconds - kMostRunPerCall;
        m_accumulated += trueCarrierFlow() * coast / 60.0;
        m_temperature = kAmbient + (m_temperature - kAmbient) * std::exp(-coast / kTemperatureTau);
        m_time += coast;
        seconds = kMostRunPerCall;
    }
    m_pending += seconds;
    // The tolerance keeps a sum of short calls (100 x 0.01 s) from losing a period to rounding.
    const auto periods = static_cast<long>(std::floor(m_pending / kDevicePeriod + 1e-6));
    for (long i = 0; i < periods; ++i) tick(in);
    m_pending = std::max(0.0, m_pending - periods * kDevicePeriod);
}

double GasModel::gauss(double sigma) {
    if (!m_noise || sigma <= 0)
        return 0;
    return std::normal_distribution<double>(0.0, sigma)(m_rng);
}

GasReadings GasModel::sample() const {
    const GasInputs& in = m_lastInputs;
    const BranchLoop& carrier = loop(Branch::Carrier);
    const BranchLoop& capillary = loop(Branch::Capillary);
    const BranchLoop& purge = loop(Branch::Purge);
    const double carrierFlow = carrier.displayedPrimary();
    const double columnFlow = capillary.flowFromPressure(in.capillary, capillary.displayedPrimary());
    const double purgeFlow = purge.flowFromPressure(in.purge, purge.displayedPrimary());
    const double splitFlow = in.splitMode == 1 ? 0.0 : std::max(0.0, carrierFlow - columnFlow - purgeFlow);

    const double flowOffset = zeroOffset(Branch::Carrier);
    GasReadings r;
    r.carrierFlow = carrierFlow + flowOffset;
    r.accumulatedFlow = m_accumulated;
    r.temperature = m_temperature;
    r.columnPressure = capillary.displayedPrimary() + zeroOffset(Branch::Capillary);
    r.purgePressure = purge.displayedPrimary() + zeroOffset(Branch::Purge);
    r.columnFlow = columnFlow + flowOffset;
    r.purgeFlow = purgeFlow + flowOffset;
    r.splitFlow = splitFlow + flowOffset;
    return r;
}

}  // namespace kd71
