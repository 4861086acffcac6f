#pragma once

#include <cstdint>
#include <random>

namespace kd71 {

// What the controller is asked to do, taken from the configuration registers.
struct GasInputs {
    double carrierSetPoint = 0;    // mL/min
    double capillarySetPoint = 0;  // kPa under pressure control, mL/min under flow control
    double purgeSetPoint = 0;      // likewise
    int valveMode = 2;             // 0 valve fully open, 1 fully closed, 2 closed loop
    int capillarySwitch = 0;       // 0 pressure control, 1 flow control
    int purgeSwitch = 1;
    int splitMode = 0;  // 0 split, 1 splitless (split valve shut), 2 split ratio
};

// What the sensors report.
struct GasReadings {
    double carrierFlow = 0;
    double accumulatedFlow = 0;  // mL since the last accumulated-flow zeroing
    double temperature = 0;      // °C
    double columnPressure = 0;
    double purgePressure = 0;
    double columnFlow = 0;
    double purgeFlow = 0;
    double splitFlow = 0;
};

// A gas controller in the large: every controlled quantity follows its target through a first-order lag
// (the closed loop settles in about a second), each branch's flow and pressure are tied by a fixed
// restriction, the split vent takes what the column and the purge do not, the accumulated flow is the
// exact integral of the carrier flow, and the board temperature wanders slowly around 25 °C. Sensors
// carry a zero offset until the matching zeroing command clears it, and a little noise.
class GasModel {
  public:
    static constexpr double kTimeConstant = 0.3;          // s
    static constexpr double kColumnConductance = 0.02;    // mL/min per kPa
    static constexpr double kPurgeConductance = 0.1;      // mL/min per kPa
    static constexpr double kFlowOffset = 0.15;           // mL/min, until flow zeroing
    static constexpr double kColumnPressureOffset = 0.8;  // kPa, until column pressure zeroing
    static constexpr double kPurgePressureOffset = 0.5;   // kPa, until purge pressure zeroing

    explicit GasModel(std::uint32_t seed, bool noise = true);

    // Starts at the steady state of the given inputs (a controller that has been running a while).
    void settle(const GasInputs& in);
    // Lets the given time pass under the given inputs.
    void advance(const GasInputs& in, double seconds);
    // One sample of every sensor: true value + zero offset + noise.
    GasReadings sample();

    void zeroFlows() { m_flowOffset = 0; }
    void zeroAccumulated() { m_accumulated = 0; }
    void zeroColumnPressure() { m_columnPressureOffset = 0; }
    void zeroPurgePressure() { m_purgePressureOffset = 0; }

    double trueCarrierFlow() const { return m_carrierFlow; }

  private:
    struct Targets {
        double carrierFlow, columnPressure, columnFlow, purgePressure, purgeFlow;
    };
    static Targets targetsFor(const GasInputs& in);
    double gauss(double sigma);

    std::mt19937 m_rng;
    bool m_noise;
    int m_splitMode = 0;
    double m_carrierFlow = 0, m_columnPressure = 0, m_columnFlow = 0, m_purgePressure = 0, m_purgeFlow = 0;
    double m_accumulated = 0;
    double m_temperature = 25.0;
    double m_flowOffset = kFlowOffset;
    double m_columnPressureOffset = kColumnPressureOffset;
    double m_purgePressureOffset = kPurgePressureOffset;
};

}  // namespace kd71
