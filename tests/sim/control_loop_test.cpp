// The simulated KD71's control loop on its own: no line, no clock, no noise. A branch is stepped by whole
// device periods through seconds of device time, and its step response is measured the way a user
// reads it on the scope: overshoot, rise, settling into a band around the set-point.
#include "control_loop.h"
#include "gas_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

using namespace kd71;

namespace {

struct Response {
    double overshoot = 0;        // % of the step height beyond the new set-point
    double riseTime = 1e9;       // s from the step to 90 % of the step height
    double settleTime = 1e9;     // s from the step until the value stays within +-2 % of the step height
    double final = 0;            // the value at the end of the run
    double largestIntegral = 0;  // % opening, the largest integral term seen
};

// A carrier-flow set-point step from `from` to `to` (mL/min) on a loop that has been steady at `from`.
Response stepResponse(const BranchInputs& settings, const PlantSettings& plant, double from, double to,
                      double seconds = 10) {
    BranchLoop loop(kMaxCarrierFlow, 0, plant);
    BranchInputs in = settings;
    in.setPoint = from;
    loop.settle(in, ValveMode::ClosedLoop);
    in.setPoint = to;
    const double height = to - from;
    Response r;
    double peak = loop.primary();
    double lastOutside = 0;
    const int periods = static_cast<int>(std::lround(seconds / kDevicePeriod));
    for (int k = 1; k <= periods; ++k) {
        loop.step(in, ValveMode::ClosedLoop);
        const double t = k * kDevicePeriod;
        const double value = loop.primary();
        peak = height > 0 ? std::max(peak, value) : std::min(peak, value);
        if (r.riseTime > 1e8 && (value - from) / height >= 0.9)
            r.riseTime = t;
        if (std::abs(value - to) > 0.02 * std::abs(height))
            lastOutside = t;
        r.largestIntegral = std::max(r.largestIntegral, std::abs(loop.integralTerm()));
    }
    r.overshoot = std::max(0.0, (peak - to) / height * 100);
    r.settleTime = lastOutside < seconds - kDevicePeriod / 2 ? lastOutside : 1e9;
    r.final = loop.primary();
    return r;
}

BranchInputs factoryCarrier() {
    return GasInputs{}.carrier;
}

std::string describe(const Response& r) {
    return "overshoot " + std::to_string(r.overshoot) + " %, rise " + std::to_string(r.riseTime) +
           " s, settled " + std::to_string(r.settleTime) + " s, final " + std::to_string(r.final) +
           ", largest integral " + std::to_string(r.largestIntegral);
}

// Gains, filters and the plant as the tuning page and the options set them, and what the carrier flow
// does after a 50 -> 100 mL/min step (or the step given), compared with the factory tuning.
TEST(Kd71Loop, GainsShapeTheStepResponse) {
    const Response factory = stepResponse(factoryCarrier(), factory::kPlants[0], 50, 100);
    BranchInputs halfP = factoryCarrier();
    halfP.gains.p /= 2;
    const Response clean = stepResponse(halfP, factory::kPlants[0], 50, 100);
    struct Case {
        const char* name;
        std::function<void(BranchInputs&, PlantSettings&, double& target)> change;
        std::function<bool(const Response&)> holds;
    };
    const Case cases[] = {
        {"P, I and D all 0: the value stays where it was",
         [](BranchInputs& in, PlantSettings&, double&) { in.gains.p = in.gains.i = in.gains.d = 0; },
         [](const Response& r) { return std::abs(r.final - 50) < 0.5; }},
        {"P alone: a steady offset below the set-point",
         [](BranchInputs& in, PlantSettings&, double&) {
             in.gains = {1.0, 0, 0, 100, 0};
         },
         // P = 1 on a plant of gain 1 closes half the gap: 50 + 50 / 2
         [](const Response& r) { return std::abs(r.final - 75) < 0.5; }},
        {"factory gains: overshoot 20-30 %, settled within the +-2 % band in 2-4 s",
         [](BranchInputs&, PlantSettings&, double&) {},
         [](const Response& r) {
             return r.overshoot >= 20 && r.overshoot <= 30 && r.settleTime >= 1.5 && r.settleTime <= 4;
         }},
        {"twice the factory P: more overshoot or a faster rise",
         [](BranchInputs& in, PlantSettings&, double&) { in.gains.p *= 2; },
         [&](const Response& r) {
             return r.overshoot > factory.overshoot + 5 || r.riseTime < factory.riseTime - 0.05;
         }},
        {"half the factory P: settles cleanly and sooner",
         [](BranchInputs& in, PlantSettings&, double&) { in.gains.p /= 2; },
         [&](const Response& r) { return r.overshoot < 5 && r.settleTime < factory.settleTime; }},
        {"D added to the factory gains: less overshoot",
         [](BranchInputs& in, PlantSettings&, double&) { in.gains.d = 0.2; },
         [&](const Response& r) { return r.overshoot < factory.overshoot / 2; }},
        {"a larger control filter on the clean tuning: slower to settle",
         [](BranchInputs& in, PlantSettings&, double&) {
             in.gains.p /= 2;
             in.controlFilter = 0.3;
         },
         [&](const Response& r) { return r.settleTime > clean.settleTime + 0.5; }},
        {"saturated valve with the integral limit: the integral term stays within it",
         [](BranchInputs& in, PlantSettings& plant, double& target) {
             plant.gain = 0.5;  // a fully open valve gives 250 mL/min
             target = 400;
             in.gains.integralLimit = 100;
         },
         [](const Response& r) { return r.largestIntegral <= 100 && std::abs(r.final - 250) < 1; }},
        {"saturated valve without the integral limit: the integral term winds up",
         [](BranchInputs& in, PlantSettings& plant, double& target) {
             plant.gain = 0.5;
             target = 400;
             in.gains.integralLimit = 0;
         },
         [](const Response& r) { return r.largestIntegral > 500; }},  // five times the limit above
    };
    for (const Case& c : cases) {
        BranchInputs in = factoryCarrier();
        PlantSettings plant = factory::kPlants[0];
        double target = 100;
        c.change(in, plant, target);
        const Response r = stepResponse(in, plant, 50, target);
        EXPECT_TRUE(c.holds(r)) << c.name << ": " << describe(r) << " (factory: " << describe(factory) << ")";
    }
}

// The slower plant and longer dead time the options allow make the factory tuning ring for longer.
TEST(Kd71Loop, PlantOptionsChangeTheResponse) {
    const Response factory = stepResponse(factoryCarrier(), factory::kPlants[0], 50, 100);
    const Response slower = stepResponse(factoryCarrier(), {1.0, 1.0, 0.1}, 50, 100);
    const Response later = stepResponse(factoryCarrier(), {1.0, 0.3, 0.3}, 50, 100);
    EXPECT_GT(slower.riseTime, factory.riseTime) << describe(slower);
    EXPECT_GT(later.overshoot, factory.overshoot) << describe(later);
}

TEST(Kd71Loop, CalibrationTableGivesTheFlowOfAPressure) {
    const Calibration bent{3, {0, 100, 200, 0, 0}, {0, 1, 5, 0, 0}};
    struct Case {
        const char* name;
        Calibration table;
        double pressure;
        bool usable;
        double flow;  // through the table, or the built-in conductance when unusable
    };
    const Case cases[] = {
        {"on a point", bent, 100, true, 1},
        {"between points", bent, 150, true, 3},
        {"below the first point: flat", bent, -20, true, 0},
        {"beyond the last point: flat", bent, 350, true, 5},
        {"count 0", {0, {0, 100, 200, 0, 0}, {0, 1, 5, 0, 0}}, 150, false, 150 * kColumnConductance},
        {"a single point", {1, {0, 100, 200, 0, 0}, {0, 1, 5, 0, 0}}, 150, false, 150 * kColumnConductance},
        {"more points than the table has", {6, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}}, 150, false, 3},
        {"pressures not rising", {3, {0, 200, 100, 0, 0}, {0, 1, 5, 0, 0}}, 150, false, 3},
        {"flows not rising", {3, {0, 100, 200, 0, 0}, {0, 5, 5, 0, 0}}, 150, false, 3},
        {"a point that is no number", {3, {0, NAN, 200, 0, 0}, {0, 1, 5, 0, 0}}, 150, false, 3},
    };
    const BranchLoop capillary(kMaxPressure, kColumnConductance, factory::kPlants[1]);
    for (const Case& c : cases) {
        EXPECT_EQ(c.table.usable(), c.usable) << c.name;
        BranchInputs in;
        in.calibration = c.table;
        EXPECT_DOUBLE_EQ(capillary.flowFromPressure(in, c.pressure), c.flow) << c.name;
    }
    EXPECT_DOUBLE_EQ(bent.pressureFor(3), 150);
}

// Flow control through a table on the built-in conductance line: the loop brings the flow to its
// set-point, and the flow is the one the pressure gives through the conductance.
TEST(Kd71Loop, FlowControlThroughAnIdentityLikeTable) {
    BranchInputs in = GasInputs{}.capillary;
    in.controlsFlow = true;
    in.calibration = {5, {0, 100, 200, 300, 400}, {0, 2, 4, 6, 8}};
    in.setPoint = 2;  // mL/min
    BranchLoop loop(kMaxPressure, kColumnConductance, factory::kPlants[1]);
    loop.settle(in, ValveMode::ClosedLoop);
    in.setPoint = 5;
    for (int k = 0; k < 1000; ++k) loop.step(in, ValveMode::ClosedLoop);
    EXPECT_NEAR(loop.trueFlow(in), 5, 0.01);
    EXPECT_NEAR(loop.trueFlow(in), loop.primary() * kColumnConductance, 1e-9);
    EXPECT_NEAR(loop.primary(), 250, 0.5);
}

// The valve's own limits: it never leaves 0-100 % and never moves faster than its drive, whatever the
// PID demands; shut, it ignores the loop.
TEST(Kd71Loop, ValveSaturatesAndMovesAtItsRate) {
    BranchInputs in = factoryCarrier();
    in.setPoint = 50;
    BranchLoop loop(kMaxCarrierFlow, 0, factory::kPlants[0]);
    loop.settle(in, ValveMode::ClosedLoop);
    EXPECT_DOUBLE_EQ(loop.valveOpening(), 10);
    in.setPoint = 10000;  // far beyond what the valve can give
    double last = loop.valveOpening();
    for (int k = 0; k < 100; ++k) {
        loop.step(in, ValveMode::ClosedLoop);
        EXPECT_LE(loop.valveOpening() - last, kValveSlewRate * kDevicePeriod + 1e-9);
        last = loop.valveOpening();
    }
    EXPECT_DOUBLE_EQ(loop.valveOpening(), 100);

    in.setPoint = 50;
    for (int k = 0; k < 500; ++k) loop.step(in, ValveMode::Shut);
    EXPECT_DOUBLE_EQ(loop.valveOpening(), 0);
    EXPECT_NEAR(loop.primary(), 0, 1e-3);
}

}  // namespace
