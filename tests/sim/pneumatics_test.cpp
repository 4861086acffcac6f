// The simulated KD71's pneumatics as the service checks use them, in-process: the decay of a shut branch
// with a leak and a capped outlet, the flow a miscalibrated branch reports against the flow that passes,
// the sensors' zero offsets and their drift, and the reference meter's readings.
#include "gas_model.h"
#include "reference_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace kd71;

namespace {

GasInputs factoryInputs() {
    return GasInputs{};  // capillary 100 kPa under pressure control, purge 3 mL/min under flow control
}

// The decay a leak test fits: the branch settled at its set-point, the valves shut, and after a second
// for the valve to close the true pressure over the next minute, as kPa a minute at 100 kPa.
TEST(Kd71Pneumatics, ShutBranchLosesPressureByItsLeakAloneWhenCapped) {
    struct Case {
        const char* name;
        Branch branch;
        double leak;  // kPa/min at 100 kPa
        bool capped;
        double setPoint;  // kPa
    };
    const Case cases[] = {
        {"capped, 2 kPa/min", Branch::Capillary, 2.0, true, 100},
        {"capped, tight", Branch::Capillary, 0.0, true, 100},
        {"capped purge, 0.5 kPa/min at 200 kPa", Branch::Purge, 0.5, true, 200},
    };
    for (const Case& c : cases) {
        auto plants = factory::kPlants;
        plants[static_cast<int>(c.branch)].leakPerMinute = c.leak;
        plants[static_cast<int>(c.branch)].capped = c.capped;
        GasModel gas(1, false, plants);
        GasInputs in = factoryInputs();
        in.branch(c.branch).controlsFlow = false;
        in.branch(c.branch).setPoint = c.setPoint;
        gas.settle(in);
        EXPECT_NEAR(gas.loop(c.branch).primary(), c.setPoint, 1e-9) << c.name << ": held at the set-point";
        in.valveMode = 0;  // "阀全关"
        gas.advance(in, 1.0);
        const double start = gas.loop(c.branch).primary();
        EXPECT_NEAR(start, c.setPoint, 0.05) << c.name << ": closing the valve barely moves the pressure";
        gas.advance(in, 60.0);
        const double end = gas.loop(c.branch).primary();
        // Loss in proportion to the pressure: p(t) = p0 exp(-leak / 6000 * t).
        const double rateAt100 = -std::log(end / start) * 6000.0 / 60.0;
        EXPECT_NEAR(rateAt100, c.leak, 1e-6) << c.name;
        EXPECT_NEAR(start - end, c.leak * c.setPoint / 100.0, 0.02 * c.leak + 1e-9) << c.name;
    }
}

// Not capped, the outlet's restriction empties the volume in a few time constants; the leak adds to it.
TEST(Kd71Pneumatics, OpenOutletEmptiesTheBranchAndTheLoopMakesUpForTheLeak) {
    auto plants = factory::kPlants;
    plants[1].leakPerMinute = 30;
    GasModel gas(1, false, plants);
    GasInputs in = factoryInputs();
    gas.settle(in);
    gas.advance(in, 5.0);
    EXPECT_NEAR(gas.loop(Branch::Capillary).primary(), 100, 0.01) << "closed loop holds the set-point";
    EXPECT_GT(gas.loop(Branch::Capillary).valveOpening(), 25.0) << "a leak needs more opening";
    in.valveMode = 0;
    gas.advance(in, 5.0);
    EXPECT_LT(gas.loop(Branch::Capillary).primary(), 0.1);
}

// A capped branch under closed loop with noisy sensors: the valve can fill but not vent, so the pressure
// must still stay near the set-point rather than wander off.
TEST(Kd71Pneumatics, CappedBranchStaysNearItsSetPointUnderNoise) {
    auto plants = factory::kPlants;
    plants[1].capped = true;
    plants[1].leakPerMinute = 1;
    GasModel gas(5, true, plants);
    const GasInputs in = factoryInputs();
    gas.settle(in);
    gas.advance(in, 60.0);
    EXPECT_NEAR(gas.loop(Branch::Capillary).primary(), 100, 0.5);
    EXPECT_DOUBLE_EQ(gas.physicalFlow(Branch::Capillary), 0) << "no flow leaves a capped outlet";
}

// The device derives the branch's flow from its pressure through the factory table; off by P % from the
// true restriction, the reported flow is P % above the flow that passes, in pressure and flow control.
TEST(Kd71Pneumatics, MiscalibratedBranchReportsTheFlowOffByItsPercentage) {
    struct Case {
        Branch branch;
        double percent;
    };
    for (const Case c : {Case{Branch::Capillary, 10}, Case{Branch::Purge, 10}, Case{Branch::Purge, -5}}) {
        auto plants = factory::kPlants;
        plants[static_cast<int>(c.branch)].miscalibrationPercent = c.percent;
        GasModel gas(1, false, plants);
        gas.settle(factoryInputs());
        gas.zeroFlows();
        const GasReadings r = gas.sample();
        const double reported = c.branch == Branch::Capillary ? r.columnFlow : r.purgeFlow;
        const double expected = c.branch == Branch::Capillary ? 2.0 : 3.0;  // 100 kPa; the purge set-point
        EXPECT_NEAR(reported, expected, 1e-9) << branchName(c.branch) << " " << c.percent;
        EXPECT_NEAR(reported / gas.physicalFlow(c.branch), 1 + c.percent / 100, 1e-9)
            << branchName(c.branch) << " " << c.percent;
    }
    GasModel exact(1, false);
    exact.settle(factoryInputs());
    EXPECT_NEAR(exact.physicalFlow(Branch::Capillary), 2.0, 1e-9) << "the factory table lies on the truth";
    EXPECT_NEAR(exact.physicalFlow(Branch::Carrier), 50.0, 1e-9);
}

// Offsets in what the sensors report, each cleared by its own zeroing command, and a drift that goes on
// from the zeroing.
TEST(Kd71Pneumatics, ZeroOffsetsDriftAndZeroingTakesThemAway) {
    ZeroSettings zeros;
    zeros.offset = {0.4, 2.0, -1.0};
    zeros.driftPerHour = {0.0, 1.2, 0.6};
    GasModel gas(1, false, factory::kPlants, zeros);
    const GasInputs in = factoryInputs();
    gas.settle(in);
    GasReadings r = gas.sample();
    EXPECT_NEAR(r.carrierFlow, 50.4, 1e-9);
    EXPECT_NEAR(r.columnFlow, 2.4, 1e-9) << "every reported flow carries the flow offset";
    EXPECT_NEAR(r.columnPressure, 102.0, 1e-9);
    EXPECT_NEAR(r.purgePressure, 29.0, 1e-9);

    gas.advance(in, 1800);  // half an hour
    r = gas.sample();
    EXPECT_NEAR(r.columnPressure, 102.6, 1e-6);
    EXPECT_NEAR(r.purgePressure, 29.3, 1e-6);

    gas.zeroColumnPressure();
    EXPECT_NEAR(gas.sample().columnPressure, 100.0, 1e-6);
    EXPECT_NEAR(gas.sample().purgePressure, 29.3, 1e-6) << "one zeroing clears one sensor";
    gas.zeroFlows();
    EXPECT_NEAR(gas.sample().carrierFlow, 50.0, 1e-6);
    gas.advance(in, 3600);
    EXPECT_NEAR(gas.sample().columnPressure, 101.2, 1e-6) << "the drift goes on from the zeroing";
}

// The meter reads the flows that pass within its accuracy and shows whole thousandths, each channel with
// an error of its own that stays put between readings.
TEST(Kd71Pneumatics, ReferenceMeterReadsTheTrueFlowsWithinItsAccuracy) {
    auto plants = factory::kPlants;
    plants[1].miscalibrationPercent = 10;
    GasModel gas(1, false, plants);
    GasInputs in = factoryInputs();
    in.carrier.setPoint = 123.4567;
    gas.settle(in);
    bool anyError = false;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        ReferenceMeter meter(9, seed);
        meter.measure(gas);
        for (int c = 0; c < ReferenceMeter::kChannels; ++c) {
            const double truth = gas.physicalFlow(static_cast<Branch>(c));
            const double shown = meter.shown(c);
            EXPECT_LE(std::abs(shown - truth), ReferenceMeter::kAccuracy * truth + 0.0005)
                << "seed " << seed << " channel " << c << ": " << shown << " against " << truth;
            EXPECT_EQ(static_cast<float>(std::round(shown * 1000) / 1000), static_cast<float>(shown))
                << "seed " << seed << " channel " << c << ": " << shown << " is not on the 0.001 grid";
            anyError = anyError || std::abs(shown - std::round(truth * 1000) / 1000) > 0.0005;
        }
        const double before = meter.shown(0);
        meter.measure(gas);
        EXPECT_EQ(meter.shown(0), before) << "seed " << seed << ": the same flow reads the same";
    }
    EXPECT_TRUE(anyError) << "the meter has an error of its own";
    ReferenceMeter meter(9, 3);
    meter.measure(gas);
    EXPECT_NEAR(meter.shown(1), 2.0 / 1.1, 2.0 / 1.1 * ReferenceMeter::kAccuracy + 0.0005)
        << "the meter sees the true column flow, not the device's table";
}

}  // namespace
