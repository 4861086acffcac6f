#pragma once

#include "control_loop.h"

#include <array>
#include <cstdint>
#include <random>

namespace kd71 {

enum class Branch { Carrier = 0, Capillary = 1, Purge = 2 };
inline constexpr int kBranchCount = 3;
const char* branchName(Branch branch);  // "carrier", "capillary", "purge"

// The values the device leaves the factory with (and falls back to when its memory is unreadable). The
// carrier loop is tuned to work but visibly improvably: a set-point step overshoots by about a quarter
// and rings for a couple of seconds; halving P (or adding D) makes it settle cleanly.
namespace factory {
inline constexpr PidGains kCarrierGains{3.0, 3.0, 0.0, 100.0, 0.02};
inline constexpr PidGains kSplitGains{1.0, 2.0, 0.0, 100.0, 0.02};
inline constexpr PidGains kSplitlessGains{1.0, 2.0, 0.0, 100.0, 0.02};
inline constexpr PidGains kPurgeGains{1.0, 2.0, 0.0, 100.0, 0.02};
inline constexpr double kCarrierControlFilter = 0.01;  // s
inline constexpr double kCarrierDisplayFilter = 0.02;  // s
inline constexpr double kCapillaryFilter = 0.02;       // s
inline constexpr double kPurgeFilter = 0.02;           // s
inline constexpr double kCarrierSetPoint = 50.0;       // mL/min
inline constexpr double kCapillarySetPoint = 100.0;    // kPa (pressure control)
inline constexpr double kPurgeSetPoint = 3.0;          // mL/min (flow control)
// The tables lie on the built-in conductances: a fresh device behaves the same with or without them.
inline constexpr Calibration kCapillaryCalibration{5, {0, 50, 100, 150, 200}, {0, 1, 2, 3, 4}};
inline constexpr Calibration kPurgeCalibration{5, {0, 25, 50, 75, 100}, {0, 2.5, 5, 7.5, 10}};
// The pneumatics behind each valve (what --plant-gain, --plant-tau and --dead-time change).
inline constexpr std::array<PlantSettings, kBranchCount> kPlants{{
    {1.0, 0.3, 0.1},  // carrier: a short line into the inlet
    {1.0, 0.5, 0.1},  // capillary: the inlet's volume in front of the column
    {1.0, 0.4, 0.1},  // purge
}};
// The sensors' zero offsets until their zeroing command: flows (mL/min), column and purge pressure (kPa).
inline constexpr std::array<double, kBranchCount> kZeroOffsets{0.15, 0.8, 0.5};
}  // namespace factory

// The sensors' zero offsets in what they report, per branch: the carrier entry is the flow sensors'
// offset (mL/min, in every reported flow, as one flow zeroing clears them all), the capillary and purge
// entries their pressure sensors' (kPa). Each drifts from its last zeroing on at its rate an hour.
struct ZeroSettings {
    std::array<double, kBranchCount> offset = factory::kZeroOffsets;
    std::array<double, kBranchCount> driftPerHour{};
};

// What the controller is asked to do, taken from the configuration registers.
struct GasInputs {
    int valveMode = 2;  // the register: 0 valve shut, 1 fully open, 2 closed loop
    int splitMode = 0;  // 0 split, 1 splitless (split vent shut), 2 split ratio
    BranchInputs carrier{factory::kCarrierSetPoint,      false,
                         factory::kCarrierGains,         factory::kCarrierControlFilter,
                         factory::kCarrierDisplayFilter, Calibration{}};
    BranchInputs capillary{factory::kCapillarySetPoint, false,
                           factory::kSplitGains,        factory::kCapillaryFilter,
                           factory::kCapillaryFilter,   factory::kCapillaryCalibration};
    BranchInputs purge{factory::kPurgeSetPoint, true,
                       factory::kPurgeGains,    factory::kPurgeFilter,
                       factory::kPurgeFilter,   factory::kPurgeCalibration};

    BranchInputs& branch(Branch b);
    const BranchInputs& branch(Branch b) const;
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

// The gas controller: three branch loops run every device period. Carrier flow is controlled directly;
// the capillary and purge branches control their pressure or the flow that follows from it. The split
// vent takes what the column and the purge do not, the accumulated flow integrates the true carrier
// flow, and the board temperature wanders slowly around 25 °C. Sensors carry noise inside the loops and
// a zero offset in what they report until the matching zeroing command clears it.
class GasModel {
  public:
    static constexpr double kFlowOffset = factory::kZeroOffsets[0];            // until flow zeroing
    static constexpr double kColumnPressureOffset = factory::kZeroOffsets[1];  // until column zeroing
    static constexpr double kPurgePressureOffset = factory::kZeroOffsets[2];   // until purge zeroing

    explicit GasModel(std::uint32_t seed, bool noise = true,
                      const std::array<PlantSettings, kBranchCount>& plants = factory::kPlants,
                      const ZeroSettings& zeros = {});

    // Starts at the steady state of the given inputs (a controller that has been running a while).
    void settle(const GasInputs& in);
    // Lets the given time pass under the given inputs: the loops run every kDevicePeriod; a remainder
    // shorter than a period waits for the next call.
    void advance(const GasInputs& in, double seconds);
    // What the sensors report now: the filtered readings plus the zero offsets.
    GasReadings sample() const;

    void zeroFlows() { zero(Branch::Carrier); }
    void zeroAccumulated() { m_accumulated = 0; }
    void zeroColumnPressure() { zero(Branch::Capillary); }
    void zeroPurgePressure() { zero(Branch::Purge); }
    // The branch's zero offset now (see ZeroSettings): what zeroing took away plus the drift since.
    double zeroOffset(Branch b) const;

    // The flows that really pass (no sensor, table or offset in between): what a reference meter on
    // the branches' outlets measures.
    double physicalFlow(Branch b) const { return loop(b).physicalFlow(); }

    const BranchLoop& loop(Branch b) const { return m_loops[static_cast<int>(b)]; }
    // The time of the device's state: the start plus every period run so far.
    double deviceTime() const { return m_time; }
    double trueCarrierFlow() const { return loop(Branch::Carrier).primary(); }

  private:
    void tick(const GasInputs& in);
    double gauss(double sigma);
    void zero(Branch b);

    std::mt19937 m_rng;
    bool m_noise;
    std::array<BranchLoop, kBranchCount> m_loops;
    GasInputs m_lastInputs;  // what the readings were last computed with (split mode, calibration)
    double m_pending = 0;    // time not yet run, less than a period
    double m_time = 0;
    double m_accumulated = 0;
    double m_temperature = 25.0;
    ZeroSettings m_zeros;                           // offsets as of the last zeroing, and the drifts
    std::array<double, kBranchCount> m_zeroedAt{};  // device time of each branch's last zeroing
};

}  // namespace kd71
