#pragma once

// One gas branch of the KD71 as a control loop: sensor, filters, PID, proportional valve and the
// pneumatics behind it. Nothing here knows registers, lines or clocks: the loop is stepped by whole
// device periods, so tests run seconds of device time in microseconds and get the same answer every time.
//
// Scales (the device's own conventions, shown by kd71-sim --help):
// - every loop works on percent of its controlled value's full scale (carrier flow 500 mL/min, any
//   pressure 400 kPa, column flow 8 mL/min, purge flow 40 mL/min) and drives a valve opening in percent;
// - P: % opening per % of full-scale error; I: % opening per (% error x second), 0 switches the integral
//   off; D: % opening per (% of full scale per second), on the measurement, so a set-point step gives no
//   kick;
// - integral limit: the integral term is held within +-limit (% opening); 0 or less: no limit;
// - derivative filter, control filter, display filter: first-order time constants in seconds, 0 or
//   less: none.

#include <array>
#include <cstddef>
#include <vector>

namespace kd71 {

inline constexpr double kDevicePeriod = 0.01;       // s: the device runs its loops every 10 ms
inline constexpr double kValveSlewRate = 200.0;     // % opening per second, the valve's drive limit
inline constexpr double kMaxCarrierFlow = 500.0;    // mL/min: carrier flow full scale
inline constexpr double kMaxPressure = 400.0;       // kPa: pressure full scale of both branches
inline constexpr double kColumnConductance = 0.02;  // mL/min per kPa, built into the capillary branch
inline constexpr double kPurgeConductance = 0.1;    // mL/min per kPa, built into the purge branch

enum class ValveMode { Shut = 0, Open = 1, ClosedLoop = 2 };
// The valve-mode register: 0 shut, 1 fully open, anything else runs the loops (2 is the documented value).
ValveMode valveModeFromRegister(int value);

struct PidGains {
    double p = 0;
    double i = 0;
    double d = 0;
    double integralLimit = 0;
    double derivativeFilter = 0;
};

// A first-order low-pass with its time constant given at every step, so a changed filter register acts
// at once without a jump.
class LowPass {
  public:
    double step(double input, double timeConstant, double dt);
    void reset(double value) { m_value = value; }
    double value() const { return m_value; }

  private:
    double m_value = 0;
};

// The position form of a PID on percent values: the integral is kept as its contribution to the output
// (so changing I never bumps the valve), held by the integral limit, and the derivative of the measurement
// passes a first-order filter.
class Pid {
  public:
    // The demanded opening for this period, before the valve's saturation and rate limit.
    double step(double setPoint, double measurement, const PidGains& gains, double dt);
    // Starts from rest with the given integral term (bumpless start from a held valve position).
    void reset(double integralTerm);
    double integralTerm() const { return m_integral; }

  private:
    double m_integral = 0;
    LowPass m_derivative;
    double m_lastMeasurement = 0;
    bool m_primed = false;
};

// The valve and its drive: opening 0-100 %, moving at most kValveSlewRate.
class Valve {
  public:
    double step(double demand, double dt);
    void reset(double opening) { m_opening = opening; }
    double opening() const { return m_opening; }

  private:
    double m_opening = 0;
};

// What the valve drives: a first-order lag with a dead time. Output in percent of full scale; `gain` is
// the output at 100 % opening divided by full scale (1: a fully open valve reaches full scale, which is
// also the supply behind the valve).
//
// For a pressure branch the lag is a closed volume: the valve fills it, the outlet's restriction empties
// it with the time constant. A leak empties it too, in proportion to the pressure; a capped outlet
// leaves only the leak, so a shut and capped branch holds its pressure but for the leak, which is what
// a pressure-decay leak test measures.
struct PlantSettings {
    double gain = 1.0;
    double timeConstant = 0.3;  // s
    double deadTime = 0.1;      // s
    double leakPerMinute = 0;   // kPa a minute lost at 100 kPa, in proportion to the pressure
    bool capped = false;        // the outlet is closed: no flow leaves through the restriction
    // How far the branch's nominal restriction (its factory table and built-in conductance) is off from
    // the true one, in percent: at +10 the device believes 10 % more flow than passes.
    double miscalibrationPercent = 0;

    double leakRate() const { return leakPerMinute / 6000.0; }  // per second, of the pressure
};

class Plant {
  public:
    explicit Plant(const PlantSettings& settings);
    double step(double opening, double dt);
    // Holds `output` with the dead-time line full of `opening`.
    void reset(double opening, double output);
    // The output a steady opening ends at, and the opening that holds an output (within 0-100 % only
    // when the output can be held).
    double steadyOutput(double opening) const;
    double openingFor(double output) const;
    double output() const { return m_output; }
    const PlantSettings& settings() const { return m_settings; }

  private:
    double supply() const { return 100.0 * m_settings.gain; }
    // The rate the volume empties at, per second: through the outlet (unless capped) and the leak.
    double emptyingRate() const;

    PlantSettings m_settings;
    std::vector<double> m_delayLine;  // the openings of the last dead-time worth of periods
    std::size_t m_next = 0;
    double m_output = 0;
};

// A branch's calibration table: flow (mL/min) from pressure (kPa), piecewise linear through the first
// `count` points and flat beyond the end points. Usable with 2 to 5 points whose pressures and flows both
// rise strictly; otherwise the branch falls back to its built-in conductance.
struct Calibration {
    int count = 0;
    std::array<double, 5> pressure{};
    std::array<double, 5> flow{};

    bool usable() const;
    double flowAt(double pressure) const;   // only when usable()
    double pressureFor(double flow) const;  // the inverse within the table, only when usable()
};

// The settings of one branch as the registers give them.
struct BranchInputs {
    double setPoint = 0;        // in the controlled value's unit
    bool controlsFlow = false;  // pressure branches: control the flow derived from the pressure
    PidGains gains;
    double controlFilter = 0;  // s, on the measurement the PID sees
    double displayFilter = 0;  // s, on the values reported in the status registers
    Calibration calibration;   // pressure branches only; an unusable one means the built-in conductance
};

// One branch. The plant's output is the branch's primary quantity: the carrier flow (conductance 0) or a
// pressure, whose flow follows through the calibration table or the built-in conductance.
class BranchLoop {
  public:
    BranchLoop(double primaryFullScale, double conductance, const PlantSettings& plant);

    // Jumps to the steady state of the inputs (a device that has been running a while).
    void settle(const BranchInputs& in, ValveMode mode);
    // One device period. `sensorNoise` is added to the sensed primary quantity.
    void step(const BranchInputs& in, ValveMode mode, double sensorNoise = 0, double dt = kDevicePeriod);

    double primary() const;  // true, in its unit
    double flowFromPressure(const BranchInputs& in, double pressure) const;
    double trueFlow(const BranchInputs& in) const;        // true flow of the branch
    double trueControlled(const BranchInputs& in) const;  // the true value the loop controls
    // The flow that really leaves the branch: through its true restriction, none when capped. This is
    // what a reference meter on the outlet sees, whatever the device's table says.
    double physicalFlow() const;
    double displayedPrimary() const { return m_display.value(); }
    double valveOpening() const { return m_valve.opening(); }
    double integralTerm() const { return m_pid.integralTerm(); }
    bool isFlowBranch() const { return m_conductance <= 0; }

  private:
    double controlledFullScale(const BranchInputs& in) const;
    double toPercent(const BranchInputs& in, double primary) const;
    double steadyTargetFor(const BranchInputs& in) const;

    double m_fullScale;
    double m_conductance;
    Plant m_plant;
    Pid m_pid;
    Valve m_valve;
    LowPass m_control;  // on the controlled measurement, in percent
    LowPass m_display;  // on the sensed primary, in its unit
    ValveMode m_lastMode = ValveMode::ClosedLoop;
    bool m_lastControlsFlow = false;
};

}  // namespace kd71
