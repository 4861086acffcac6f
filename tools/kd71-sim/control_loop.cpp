#include "control_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kd71 {

namespace {

// Register values are whatever a host wrote, NaN included: a setting that is no number acts as 0, as an
// unset parameter would, rather than poisoning the loop's state for good.
double finiteOr0(double value) {
    return std::isfinite(value) ? value : 0.0;
}

double clampOpening(double opening) {
    return std::clamp(opening, 0.0, 100.0);
}

}  // namespace

ValveMode valveModeFromRegister(int value) {
    switch (value) {
        case 0:
            return ValveMode::Shut;
        case 1:
            return ValveMode::Open;
        default:
            return ValveMode::ClosedLoop;
    }
}

double LowPass::step(double input, double timeConstant, double dt) {
    timeConstant = finiteOr0(timeConstant);
    if (timeConstant <= 0) {
        m_value = input;
    } else {
        // The exact response of a first-order lag to an input held for one period: stable for any
        // time constant, however small against the period.
        m_value += (input - m_value) * (1 - std::exp(-dt / timeConstant));
    }
    return m_value;
}

double Pid::step(double setPoint, double measurement, const PidGains& gains, double dt) {
    const double error = setPoint - measurement;
    m_integral += finiteOr0(gains.i) * error * dt;
    const double limit = finiteOr0(gains.integralLimit);
    if (limit > 0)
        m_integral = std::clamp(m_integral, -limit, limit);
    // A huge I over a long saturation must not overflow to infinity: no valve needs more than this.
    m_integral = std::clamp(m_integral, -1e9, 1e9);

    const double slope = m_primed ? -(measurement - m_lastMeasurement) / dt : 0.0;
    m_lastMeasurement = measurement;
    m_primed = true;
    const double derivative = m_derivative.step(slope, gains.derivativeFilter, dt);
    return finiteOr0(gains.p) * error + m_integral + finiteOr0(gains.d) * derivative;
}

void Pid::reset(double integralTerm) {
    m_integral = integralTerm;
    m_derivative.reset(0);
    m_primed = false;
}

double Valve::step(double demand, double dt) {
    const double target = clampOpening(std::isfinite(demand) ? demand : m_opening);
    const double most = kValveSlewRate * dt;
    m_opening += std::clamp(target - m_opening, -most, most);
    return m_opening;
}

Plant::Plant(const PlantSettings& settings)
    : m_settings(settings),
      m_delayLine(static_cast<std::size_t>(std::lround(std::max(0.0, settings.deadTime) / kDevicePeriod))) {}

double Plant::step(double opening, double dt) {
    double delayed = opening;
    if (!m_delayLine.empty()) {
        delayed = m_delayLine[m_next];
        m_delayLine[m_next] = opening;
        m_next = (m_next + 1) % m_delayLine.size();
    }
    const double tau = m_settings.timeConstant;
    const double leak = m_settings.leakRate();
    if (tau <= 0) {
        // An instant volume: it follows the valve at once, and capped, any opening fills it to the supply.
        if (!m_settings.capped)
            m_output = m_settings.gain * delayed;
        else
            m_output = delayed > 0 ? supply() : m_output * std::exp(-leak * dt);
        return m_output;
    }
    if (!m_settings.capped) {
        // The exact response over one period of filling through the valve and emptying through the
        // outlet and the leak.
        const double target = m_settings.gain * delayed / (1 + leak * tau);
        m_output += (target - m_output) * (1 - std::exp(-dt / tau - leak * dt));
    } else if (leak > 0) {
        const double target = m_settings.gain * delayed / (leak * tau);
        m_output += (target - m_output) * (1 - std::exp(-leak * dt));
    } else {
        m_output += m_settings.gain * delayed / tau * dt;  // nothing leaves: the volume only fills
    }
    m_output = std::min(m_output, std::max(supply(), 0.0));
    return m_output;
}

void Plant::reset(double opening, double output) {
    std::fill(m_delayLine.begin(), m_delayLine.end(), opening);
    m_output = output;
}

double Plant::steadyOutput(double opening) const {
    const double lossPerFill = m_settings.leakRate() * std::max(0.0, m_settings.timeConstant);
    if (!m_settings.capped)
        return m_settings.gain * opening / (1 + lossPerFill);
    if (lossPerFill <= 0)
        return opening > 0 ? supply() : 0.0;
    return std::min(supply(), m_settings.gain * opening / lossPerFill);
}

double Plant::openingFor(double output) const {
    const double lossPerFill = m_settings.leakRate() * std::max(0.0, m_settings.timeConstant);
    if (!m_settings.capped)
        return output * (1 + lossPerFill) / m_settings.gain;
    return output * lossPerFill / m_settings.gain;
}

bool Calibration::usable() const {
    if (count < 2 || count > static_cast<int>(pressure.size()))
        return false;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(pressure[i]) || !std::isfinite(flow[i]))
            return false;
        if (i > 0 && (pressure[i] <= pressure[i - 1] || flow[i] <= flow[i - 1]))
            return false;
    }
    return true;
}

namespace {
// Piecewise linear through (xs[i], ys[i]), flat beyond the ends; xs rising.
double interpolate(const std::array<double, 5>& xs, const std::array<double, 5>& ys, int count, double x) {
    if (x <= xs[0])
        return ys[0];
    for (int i = 1; i < count; ++i) {
        if (x <= xs[i])
            return ys[i - 1] + (ys[i] - ys[i - 1]) * (x - xs[i - 1]) / (xs[i] - xs[i - 1]);
    }
    return ys[count - 1];
}
}  // namespace

double Calibration::flowAt(double p) const {
    return interpolate(pressure, flow, count, p);
}

double Calibration::pressureFor(double f) const {
    return interpolate(flow, pressure, count, f);
}

BranchLoop::BranchLoop(double primaryFullScale, double conductance, const PlantSettings& plant)
    : m_fullScale(primaryFullScale), m_conductance(conductance), m_plant(plant) {}

double BranchLoop::primary() const {
    return m_plant.output() / 100.0 * m_fullScale;
}

double BranchLoop::flowFromPressure(const BranchInputs& in, double pressure) const {
    if (isFlowBranch())
        return pressure;  // the primary quantity is the flow itself
    if (in.calibration.usable())
        return in.calibration.flowAt(pressure);
    return std::max(0.0, pressure) * m_conductance;
}

double BranchLoop::trueFlow(const BranchInputs& in) const {
    return flowFromPressure(in, primary());
}

double BranchLoop::physicalFlow() const {
    if (isFlowBranch())
        return primary();
    if (m_plant.settings().capped)
        return 0.0;
    const double trueConductance = m_conductance / (1 + m_plant.settings().miscalibrationPercent / 100.0);
    return std::max(0.0, primary()) * trueConductance;
}

double BranchLoop::trueControlled(const BranchInputs& in) const {
    return in.controlsFlow ? trueFlow(in) : primary();
}

// Flows of the pressure branches are scaled by what the built-in restriction passes at full pressure,
// so a gain means the same whether the branch controls its pressure or its flow.
double BranchLoop::controlledFullScale(const BranchInputs& in) const {
    return in.controlsFlow && !isFlowBranch() ? m_fullScale * m_conductance : m_fullScale;
}

double BranchLoop::toPercent(const BranchInputs& in, double sensedPrimary) const {
    const double value = in.controlsFlow ? flowFromPressure(in, sensedPrimary) : sensedPrimary;
    return value / controlledFullScale(in) * 100.0;
}

// The primary value, in percent of its full scale, that holds the set-point; infinite where only a valve
// at its stop comes close.
double BranchLoop::steadyTargetFor(const BranchInputs& in) const {
    const double setPoint = std::max(0.0, finiteOr0(in.setPoint));
    double primaryTarget = setPoint;
    if (in.controlsFlow && !isFlowBranch()) {
        if (in.calibration.usable()) {
            // Beyond the table's ends the flow no longer moves with the pressure: the loop runs the
            // valve to its stop.
            const Calibration& table = in.calibration;
            if (setPoint >= table.flow[table.count - 1])
                return std::numeric_limits<double>::infinity();
            if (setPoint <= table.flow[0])
                return 0.0;
            primaryTarget = table.pressureFor(setPoint);
        } else {
            primaryTarget = setPoint / m_conductance;
        }
    }
    return primaryTarget / m_fullScale * 100.0;
}

void BranchLoop::settle(const BranchInputs& in, ValveMode mode) {
    double opening = mode == ValveMode::Shut ? 0.0 : 100.0;
    double output = m_plant.steadyOutput(opening);
    if (mode == ValveMode::ClosedLoop) {
        const double target = steadyTargetFor(in);
        const double wanted = std::isinf(target) ? 100.0 : m_plant.openingFor(target);
        opening = clampOpening(wanted);
        output = wanted <= 100.0 ? target : m_plant.steadyOutput(opening);
    }
    m_plant.reset(opening, output);
    m_valve.reset(opening);
    m_pid.reset(opening);
    m_control.reset(toPercent(in, primary()));
    m_display.reset(primary());
    m_lastMode = mode;
    m_lastControlsFlow = in.controlsFlow;
}

void BranchLoop::step(const BranchInputs& in, ValveMode mode, double sensorNoise, double dt) {
    const double sensed = primary() + sensorNoise;
    if (in.controlsFlow != m_lastControlsFlow)
        m_control.reset(toPercent(in, sensed));
    const double measured = m_control.step(toPercent(in, sensed), in.controlFilter, dt);
    m_display.step(sensed, in.displayFilter, dt);

    double demand;
    if (mode == ValveMode::ClosedLoop) {
        // Taking over from a held valve, or switching between pressure and flow control (another
        // measurement on another scale): start from the valve where it is, without a jump.
        if (m_lastMode != ValveMode::ClosedLoop || in.controlsFlow != m_lastControlsFlow)
            m_pid.reset(m_valve.opening());
        const double setPoint = finiteOr0(in.setPoint) / controlledFullScale(in) * 100.0;
        demand = m_pid.step(setPoint, measured, in.gains, dt);
    } else {
        demand = mode == ValveMode::Open ? 100.0 : 0.0;
    }
    m_lastMode = mode;
    m_lastControlsFlow = in.controlsFlow;
    m_plant.step(m_valve.step(demand, dt), dt);
}

}  // namespace kd71
