// The simulated KD71's own pieces, without a line: register map, word order, gas model, the registers'
// way into the loops, commands and configuration memory, fault schedule, command line. The loops
// themselves are tested in tests/sim. At the end, the simulator as a process on its pty, spoken to in raw
// frames: the order of late answers and the reference meter beside the device.

#include "faults.h"
#include "gas_model.h"
#include "kd71_device.h"
#include "options.h"
#include "register_map.h"
#include "sim_process.h"
#include "widgets/crc16.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kd71;

namespace {

TEST(Kd71SimMap, CoversExactlyTheDeviceRegisters) {
    struct Case {
        Space space;
        int address;
        int count;
        bool mapped;
    };
    const Case cases[] = {
        {Space::Holding, 0, 1, true},     // error code
        {Space::Holding, 1, 1, false},    // hole before the gas type
        {Space::Holding, 2, 3, true},     // gas type, address, baud
        {Space::Holding, 5, 1, false},    // hole
        {Space::Holding, 6, 1, true},     // command
        {Space::Holding, 11, 2, true},    // carrier set-point, both halves
        {Space::Holding, 12, 1, true},    // its high-order half alone
        {Space::Holding, 16, 1, false},   // between mass/volume flow and standard temperature
        {Space::Holding, 22, 10, true},   // carrier PID group
        {Space::Holding, 32, 1, false},   //
        {Space::Holding, 38, 4, true},    // filters
        {Space::Holding, 461, 28, true},  // capillary and purge groups, back to back
        {Space::Holding, 489, 1, false},  //
        {Space::Holding, 525, 55, true},  // calibration tables to the end of the splitless group
        {Space::Holding, 580, 1, false},  // past the end
        {Space::Holding, 578, 3, false},  // runs past the end
        {Space::Input, 1, 4, true},       // carrier flow, accumulated flow
        {Space::Input, 5, 2, false},      //
        {Space::Input, 7, 2, true},       // temperature
        {Space::Input, 13, 10, true},     // pressures and flows
        {Space::Input, 11, 2, false},     // a configuration address is not a status register
        {Space::Input, 0, 1, false},     {Space::Holding, 0, 0, false},  // an empty range covers nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(covers(c.space, c.address, c.count), c.mapped)
            << (c.space == Space::Holding ? "holding " : "input ") << c.address << " x" << c.count;
    }
    EXPECT_EQ(tableSize(Space::Holding), 580);
    EXPECT_EQ(tableSize(Space::Input), 23);
}

TEST(Kd71SimMap, FloatsTravelLowOrderRegisterFirst) {
    std::uint16_t words[2] = {};
    putFloat(words, 1.5f);  // 0x3FC00000
    EXPECT_EQ(words[0], 0x0000);
    EXPECT_EQ(words[1], 0x3FC0);
    putFloat(words, -123.456f);
    EXPECT_EQ(getFloat(words), -123.456f);
    const std::uint16_t pi[2] = {0x0FDB, 0x4049};
    EXPECT_FLOAT_EQ(getFloat(pi), 3.14159274f);
}

GasInputs defaultInputs() {
    GasInputs in;
    in.carrier.setPoint = 60;
    in.capillary.setPoint = 100;
    in.purge.setPoint = 3;
    return in;
}

// Register 13 as the basic page offers it: 0 "阀全关", 1 "阀全开", 2 "闭环控制".
TEST(Kd71SimGas, ValveModeShutsOpensOrRunsTheLoops) {
    struct Case {
        int valveMode;
        double carrierFlow, columnPressure, columnFlow, purgePressure;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {1, kMaxCarrierFlow, kMaxPressure, 4, kMaxPressure},  // the factory table ends at 200 kPa, 4 mL/min
        {2, 160, 100, 2, 30},
        {7, 160, 100, 2, 30},  // anything else runs the loops too
    };
    for (const Case& c : cases) {
        GasModel gas(1, false);
        GasInputs in = defaultInputs();
        gas.settle(in);
        gas.zeroFlows();
        gas.zeroColumnPressure();
        gas.zeroPurgePressure();
        in.valveMode = c.valveMode;
        in.carrier.setPoint = 160;
        gas.advance(in, 10.0);
        const GasReadings r = gas.sample();
        EXPECT_NEAR(r.carrierFlow, c.carrierFlow, 0.05) << "valve mode " << c.valveMode;
        EXPECT_NEAR(r.columnPressure, c.columnPressure, 0.05) << "valve mode " << c.valveMode;
        EXPECT_NEAR(r.columnFlow, c.columnFlow, 0.01) << "valve mode " << c.valveMode;
        EXPECT_NEAR(r.purgePressure, c.purgePressure, 0.05) << "valve mode " << c.valveMode;
    }
}

TEST(Kd71SimGas, AccumulatedFlowIsTheIntegralWhateverThePollingRate) {
    GasInputs in = defaultInputs();
    GasModel once(1, false), often(1, false);
    once.settle(in);
    often.settle(in);
    in.carrier.setPoint = 120;  // a step: the integral has to follow the lag, not the set-point
    once.advance(in, 3.0);
    for (int i = 0; i < 300; ++i) often.advance(in, 0.01);
    EXPECT_NEAR(once.sample().accumulatedFlow, often.sample().accumulatedFlow, 1e-9);
    // 60 s at a steady 120 mL/min is 120 mL.
    GasModel steady(1, false);
    steady.settle(in);
    steady.advance(in, 60.0);
    EXPECT_NEAR(steady.sample().accumulatedFlow, 120.0, 1e-9);
}

TEST(Kd71SimGas, BranchesFollowTheirControlModeAndSplitMode) {
    GasInputs in = defaultInputs();
    GasModel gas(1, false);
    gas.settle(in);
    gas.zeroFlows();
    gas.zeroColumnPressure();
    gas.zeroPurgePressure();
    GasReadings r = gas.sample();
    EXPECT_DOUBLE_EQ(r.columnPressure, 100);  // pressure-controlled capillary
    EXPECT_DOUBLE_EQ(r.columnFlow, 100 * kColumnConductance);
    EXPECT_DOUBLE_EQ(r.purgeFlow, 3);  // flow-controlled purge
    EXPECT_DOUBLE_EQ(r.splitFlow, 60 - r.columnFlow - r.purgeFlow);
    in.splitMode = 1;  // splitless: the split vent is shut
    gas.advance(in, 0.0);
    EXPECT_DOUBLE_EQ(gas.sample().splitFlow, 0);
}

TEST(Kd71SimGas, NoisyReadingsStayCloseAndDiffer) {
    GasModel gas(7, true);
    gas.settle(defaultInputs());
    const GasReadings a = gas.sample();
    gas.advance(defaultInputs(), kDevicePeriod);
    const GasReadings b = gas.sample();
    EXPECT_NE(a.carrierFlow, b.carrierFlow);
    EXPECT_NEAR(a.carrierFlow, 60 + GasModel::kFlowOffset, 1.0);
    EXPECT_NEAR(a.temperature, 25, 2.0);
}

// A request as libmodbus hands it over in RTU mode: slave address, function, then the PDU.
std::vector<std::uint8_t> request(std::vector<std::uint8_t> pdu) {
    pdu.insert(pdu.begin(), 1);
    return pdu;
}

TEST(Kd71SimDevice, StartsWithDefaultsAndJudgesRequestsAgainstTheMap) {
    Device::Settings settings;
    settings.address = 7;
    settings.baud = 19200;
    settings.quietSensors = true;
    Device device(settings);
    EXPECT_EQ(device.holdingInt(reg::kAddress), 7);
    EXPECT_EQ(device.holdingInt(reg::kBaud), 192);
    EXPECT_EQ(device.holdingInt(reg::kErrorCode), 0);
    EXPECT_EQ(device.holdingInt(reg::kSplitMode), 0);
    EXPECT_FLOAT_EQ(device.holdingFloat(reg::kCarrierSetPoint), 50.0f);
    EXPECT_FLOAT_EQ(device.holdingFloat(530), 100.0f);  // capillary calibration pressure 2
    EXPECT_FLOAT_EQ(device.inputFloat(status::kCarrierFlow),
                    static_cast<float>(50.0 + GasModel::kFlowOffset));

    struct Case {
        std::vector<std::uint8_t> pdu;
        bool inMap;
    };
    const Case cases[] = {
        {{3, 0x02, 0x39, 0, 1}, true},       // read split mode 569
        {{3, 0x00, 0x64, 0, 1}, false},      // read 100: a hole
        {{4, 0x00, 0x01, 0, 2}, true},       // read carrier flow
        {{4, 0x00, 0x0B, 0, 2}, false},      // status 11 does not exist
        {{6, 0x00, 0x06, 0, 4}, true},       // command 4
        {{6, 0x00, 0x05, 0, 4}, false},      // write into a hole
        {{16, 0x00, 0x26, 0, 2, 4}, true},   // write the control filter
        {{16, 0x02, 0x43, 0, 2, 4}, false},  // 579 and 580: past the end
        {{1, 0x00, 0x00, 0, 1}, true},       // coils: left to libmodbus, which has none
    };
    for (const Case& c : cases) {
        const auto r = request(c.pdu);
        EXPECT_EQ(device.inMap(r.data(), 1), c.inMap) << "function " << int(c.pdu[0]);
    }
}

TEST(Kd71SimDevice, CommandsActOnceAndClearTheCommandRegister) {
    Device::Settings settings;
    settings.quietSensors = true;
    Device device(settings, 0);
    device.refresh(60);  // a minute of 50 mL/min
    EXPECT_NEAR(device.inputFloat(status::kAccumulatedFlow), 50.0, 1e-3);

    struct Case {
        int command;
        std::uint16_t status;
        float expected;
    };
    const Case cases[] = {
        {command::kAccumulatedZero, status::kAccumulatedFlow, 0.0f},
        {command::kFlowZero, status::kCarrierFlow, 50.0f},
        {command::kColumnPressureZero, status::kColumnPressure, 100.0f},
        {command::kPurgePressureZero, status::kPurgePressure, 30.0f},
    };
    for (const Case& c : cases) {
        device.setHoldingInt(reg::kCommand, c.command);
        EXPECT_EQ(device.runPendingCommand(), c.command);
        EXPECT_EQ(device.holdingInt(reg::kCommand), 0);
        EXPECT_FLOAT_EQ(device.inputFloat(c.status), c.expected) << "command " << c.command;
    }
    EXPECT_EQ(device.runPendingCommand(), 0);
    EXPECT_EQ(device.holdingInt(reg::kErrorCode), 0);
    device.setHoldingInt(reg::kCommand, 9);
    device.runPendingCommand();
    EXPECT_EQ(device.holdingInt(reg::kErrorCode), error::kUnknownCommand);
}

// The registers reach the loops: the capillary branch runs the splitless group in split mode 1 (the rule
// the tuning page shows its rows by), the filters go where they belong, and the tables come whole.
TEST(Kd71SimDevice, RegistersFeedTheLoops) {
    Device device(Device::Settings{});
    device.setHoldingFloat(reg::kSplitPid, 1.25);
    device.setHoldingFloat(reg::kSplitlessPid, 2.5);
    device.setHoldingFloat(reg::kSplitlessPid + 4, 33);  // integral limit sits between I and D
    device.setHoldingFloat(reg::kSplitlessPid + 6, 0.125);
    struct Case {
        int splitMode;
        double p;
    };
    for (const Case c : {Case{0, 1.25}, Case{1, 2.5}, Case{2, 1.25}}) {
        device.setHoldingInt(reg::kSplitMode, c.splitMode);
        EXPECT_FLOAT_EQ(device.inputs().capillary.gains.p, c.p) << "split mode " << c.splitMode;
    }
    device.setHoldingInt(reg::kSplitMode, 1);
    const GasInputs in = device.inputs();
    EXPECT_FLOAT_EQ(in.capillary.gains.integralLimit, 33);
    EXPECT_FLOAT_EQ(in.capillary.gains.d, 0.125);
    device.setHoldingFloat(reg::kCapillaryFilter, 0.75);
    device.setHoldingFloat(reg::kControlFilter, 0.5);
    device.setHoldingInt(reg::kPurgeSwitch, 0);
    const GasInputs changed = device.inputs();
    EXPECT_FLOAT_EQ(changed.capillary.controlFilter, 0.75);
    EXPECT_FLOAT_EQ(changed.capillary.displayFilter, 0.75);
    EXPECT_FLOAT_EQ(changed.carrier.controlFilter, 0.5);
    EXPECT_FLOAT_EQ(changed.carrier.displayFilter, static_cast<float>(factory::kCarrierDisplayFilter));
    EXPECT_FALSE(changed.purge.controlsFlow);
    EXPECT_EQ(changed.capillary.calibration.count, 5);
    EXPECT_FLOAT_EQ(changed.capillary.calibration.pressure[4], 200);
    EXPECT_FLOAT_EQ(changed.purge.calibration.flow[2], 5);
}

// A table that stops being usable raises its branch's error code once; the branch runs on its built-in
// conductance meanwhile, so the flow a pressure gives does not change with the factory table.
TEST(Kd71SimDevice, UnusableCalibrationRaisesTheErrorCodeOnce) {
    Device::Settings settings;
    settings.quietSensors = true;
    Device device(settings, 0);
    struct Case {
        std::uint16_t countRegister;
        int count;
        int errorCode;
    };
    const Case cases[] = {
        {reg::kCapillaryCalibration, 0, error::kCapillaryCalibration},
        {reg::kPurgeCalibration, 9, error::kPurgeCalibration},
    };
    double now = 0;
    for (const Case& c : cases) {
        device.setHoldingInt(c.countRegister, c.count);
        device.refresh(now += 1);
        EXPECT_EQ(device.holdingInt(reg::kErrorCode), c.errorCode);
        device.setHoldingInt(reg::kErrorCode, 0);  // the host clears it
        device.refresh(now += 1);
        EXPECT_EQ(device.holdingInt(reg::kErrorCode), 0);
    }
    EXPECT_FLOAT_EQ(device.inputFloat(status::kColumnFlow),
                    static_cast<float>(100 * kColumnConductance + GasModel::kFlowOffset));
    device.setHoldingInt(reg::kCapillaryCalibration, 5);
    device.refresh(now += 1);
    device.setHoldingFloat(reg::kCapillaryCalibration + 3, -1);  // pressure 1 below pressure 0
    device.refresh(now += 1);
    EXPECT_EQ(device.holdingInt(reg::kErrorCode), error::kCapillaryCalibration);
}

// The trace's view of the loops: name=value pairs a bench can split on blanks and '='.
TEST(Kd71SimDevice, LoopTraceNamesTheTrueValuesAndValveOpenings) {
    Device::Settings settings;
    settings.quietSensors = true;
    Device device(settings, 100);
    device.refresh(101.004);  // the device state is that of its last whole period
    EXPECT_EQ(device.loopTrace(),
              "t=101.000000 carrier=50.0000 carrier.valve=10.000 capillary=100.0000 capillary.valve=25.000 "
              "purge=3.0000 purge.valve=7.500");
}

class Kd71SimFlash : public ::testing::Test {
  protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("kd71-flash-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        settings.flashFile = (dir / "flash.txt").string();
        settings.quietSensors = true;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    Device::Settings settings;
};

TEST_F(Kd71SimFlash, BurnSavesTheConfigurationAndTheNextStartLoadsIt) {
    {
        Device device(settings);
        device.setHoldingFloat(reg::kCarrierSetPoint, 12.5);
        device.setHoldingInt(reg::kGasType, 3);
        device.setHoldingInt(reg::kErrorCode, 9);  // the moment, not the configuration
        device.setHoldingInt(reg::kCommand, command::kBurn);
        device.runPendingCommand();
        EXPECT_EQ(device.flashMessage(), "");
        device.setHoldingInt(reg::kGasType, 4);  // changed after the burn: lost at restart
    }
    Device restarted(settings);
    EXPECT_FLOAT_EQ(restarted.holdingFloat(reg::kCarrierSetPoint), 12.5f);
    EXPECT_EQ(restarted.holdingInt(reg::kGasType), 3);
    EXPECT_EQ(restarted.holdingInt(reg::kErrorCode), 0);
    EXPECT_FLOAT_EQ(restarted.inputFloat(status::kCarrierFlow),
                    static_cast<float>(12.5 + GasModel::kFlowOffset));  // settled at the loaded set-point
}

TEST_F(Kd71SimFlash, UnreadableMemoryGivesDefaultsAndAnErrorCode) {
    for (const char* content : {"garbage\n", "kd71-flash 2\n11 abc\n", "kd71-flash 2\n11 70000\n"}) {
        std::ofstream(settings.flashFile) << content;
        Device device(settings);
        EXPECT_EQ(device.holdingInt(reg::kErrorCode), error::kFlashCorrupt) << content;
        EXPECT_FLOAT_EQ(device.holdingFloat(reg::kCarrierSetPoint), 50.0f) << content;
        EXPECT_NE(device.flashMessage(), "");
    }
}

// A memory burnt before the loops took today's scales holds gains that would mean otherwise now.
TEST_F(Kd71SimFlash, MemoryOfTheFirstVersionGivesFactoryValuesWithoutAnError) {
    std::ofstream(settings.flashFile) << "kd71-flash 1\n22 0\n23 16384\n";  // carrier P 2.0
    Device device(settings);
    EXPECT_EQ(device.holdingInt(reg::kErrorCode), 0);
    EXPECT_FLOAT_EQ(device.holdingFloat(reg::kCarrierPid), static_cast<float>(factory::kCarrierGains.p));
    EXPECT_NE(device.flashMessage(), "");
}

TEST_F(Kd71SimFlash, FailedBurnRaisesTheErrorCode) {
    settings.flashFile = (dir / "missing-dir" / "flash.txt").string();
    Device device(settings);
    device.setHoldingInt(reg::kCommand, command::kBurn);
    device.runPendingCommand();
    EXPECT_EQ(device.holdingInt(reg::kErrorCode), error::kBurnFailed);
    EXPECT_FALSE(std::filesystem::exists(settings.flashFile));
}

TEST(Kd71SimFaults, EveryNthCountsFromOne) {
    FaultOptions options;
    options.dropEvery = 3;
    options.noiseEvery = 2;
    options.duplicateEvery = 0;
    options.delayMs = 5;
    options.lateEvery = 4;
    options.lateMs = 700;
    std::mt19937 rng(1);
    std::string drops, noises, lates;
    for (std::uint64_t n = 1; n <= 8; ++n) {
        const ReplyPlan plan = planReply(options, n, rng);
        drops += plan.drop ? 'x' : '.';
        noises += plan.noise ? 'x' : '.';
        lates += plan.lateMs == 700 ? 'x' : plan.lateMs == 0 ? '.' : '?';
        EXPECT_FALSE(plan.duplicate);
        EXPECT_EQ(plan.delayMs, 5);
    }
    EXPECT_EQ(drops, "..x..x..");
    EXPECT_EQ(noises, ".x.x.x.x");
    EXPECT_EQ(lates, "...x...x");
}

TEST(Kd71SimFaults, NoiseNeverHoldsTheDeviceAddress) {
    std::mt19937 rng(3);
    for (int address : {0, 1, 0x55, 247}) {
        for (int i = 0; i < 500; ++i) {
            for (std::uint8_t b : noiseBytes(address, rng)) ASSERT_NE(b, address);
        }
    }
    EXPECT_NEAR(LineTiming{9600}.requestSeconds(8), 11.5 * 10 / 9600.0, 1e-12);
}

TEST(Kd71SimOptions, ParsesTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const Case cases[] = {
        {{}, true},
        {{"--address", "5", "--baud=115200", "--line-timing"}, true},
        {{"--drop-every", "4", "--noise-every", "3", "--duplicate-every", "2", "--delay-ms", "10"}, true},
        {{"--address", "0"}, false},
        {{"--address", "248"}, false},
        {{"--baud", "fast"}, false},
        {{"--delay-ms"}, false},
        {{"--port", ""}, false},
        {{"--line-timing=1"}, false},
        {{"--bogus"}, false},
        {{"--drop-every", "-1"}, false},
        {{"--plant-tau", "0.8", "--plant-tau", "purge=0.2", "--dead-time=carrier=0.25"}, true},
        {{"--plant-gain", "0"}, false},
        {{"--plant-tau", "column=1"}, false},
        {{"--dead-time", "6"}, false},
        {{"--dead-time", "carrier="}, false},
        {{"--trace-loops"}, true},
        {{"--late-every", "23", "--late-ms", "700"}, true},
        {{"--late-every", "23"}, false},  // late by how much?
        {{"--late-ms", "700"}, false},
        {{"--leak", "capillary=2", "--capped", "capillary", "--capped=purge"}, true},
        {{"--leak", "2"}, false},          // a leak belongs to one branch
        {{"--leak", "carrier=2"}, false},  // the carrier branch has no closed volume
        {{"--leak", "purge=-1"}, false},
        {{"--capped", "capillary=1"}, false},
        {{"--capped", "carrier"}, false},
        {{"--zero-offset", "carrier=0.3", "--zero-offset", "purge=-2", "--zero-drift", "capillary=0.5"},
         true},
        {{"--zero-offset", "column=1"}, false},
        {{"--miscalibrate", "purge=10"}, true},
        {{"--miscalibrate", "purge=-100"}, false},  // no restriction passes nothing at all
        {{"--miscalibrate", "carrier=10"}, false},
        {{"--reference-meter", "9"}, true},
        {{"--reference-meter", "1"}, false},  // the device's own address
        {{"--reference-meter", "248"}, false},
        {{"--also-address", "2", "--also-address=3", "--reference-meter", "9"}, true},
        {{"--also-address", "1"}, false},  // the device's own address
        {{"--address", "4", "--also-address", "4"}, false},
        {{"--also-address", "9", "--reference-meter", "9"}, false},
        {{"--also-address", "2", "--also-address", "2"}, false},
        {{"--also-address", "0"}, false},  // broadcast is nobody's own
    };
    for (const Case& c : cases) {
        std::string error;
        const auto o = parseOptions(c.args, error);
        EXPECT_EQ(o.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]) << ": " << error;
        EXPECT_EQ(error.empty(), c.ok);
    }
    std::string error;
    const auto o = parseOptions({"--address", "5", "--baud=115200", "--line-timing", "--drop-every", "4",
                                 "--flash", "f.txt", "--keep-open"},
                                error);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->address, 5);
    EXPECT_EQ(o->baud, 115200);
    EXPECT_TRUE(o->lineTiming);
    EXPECT_TRUE(o->keepOpen);
    EXPECT_EQ(o->faults.dropEvery, 4);
    EXPECT_EQ(o->flashFile, "f.txt");
    EXPECT_TRUE(o->port.empty());

    const auto plants = parseOptions({"--plant-tau", "0.8", "--plant-tau", "purge=0.2",
                                      "--dead-time=carrier=0.25", "--plant-gain", "capillary=0.5"},
                                     error);
    ASSERT_TRUE(plants) << error;
    EXPECT_EQ(plants->plants[0].timeConstant, 0.8);
    EXPECT_EQ(plants->plants[1].timeConstant, 0.8);
    EXPECT_EQ(plants->plants[2].timeConstant, 0.2);
    EXPECT_EQ(plants->plants[0].deadTime, 0.25);
    EXPECT_EQ(plants->plants[1].deadTime, factory::kPlants[1].deadTime);
    EXPECT_EQ(plants->plants[1].gain, 0.5);
    EXPECT_EQ(plants->plants[0].gain, 1.0);

    const auto checks = parseOptions({"--leak", "capillary=2", "--capped", "capillary", "--miscalibrate",
                                      "purge=-5", "--zero-offset", "purge=-2", "--zero-drift", "carrier=0.5",
                                      "--reference-meter", "9", "--late-every", "23", "--late-ms", "700"},
                                     error);
    ASSERT_TRUE(checks) << error;
    EXPECT_EQ(checks->plants[1].leakPerMinute, 2);
    EXPECT_TRUE(checks->plants[1].capped);
    EXPECT_FALSE(checks->plants[2].capped);
    EXPECT_EQ(checks->plants[2].miscalibrationPercent, -5);
    EXPECT_EQ(checks->plants[1].miscalibrationPercent, 0);
    EXPECT_EQ(checks->zeros.offset[2], -2);
    EXPECT_EQ(checks->zeros.offset[1], factory::kZeroOffsets[1]) << "the others keep the factory's";
    EXPECT_EQ(checks->zeros.driftPerHour[0], 0.5);
    EXPECT_EQ(checks->referenceMeter, 9);
    EXPECT_EQ(checks->faults.lateEvery, 23);
    EXPECT_EQ(checks->faults.lateMs, 700);

    const auto bus = parseOptions({"--also-address", "2", "--also-address", "7"}, error);
    ASSERT_TRUE(bus) << error;
    EXPECT_EQ(bus->alsoAddresses, (std::vector<int>{2, 7}));
}

// The host's end of the simulator's pty, raw, at the simulator's rate (with --line-timing it ignores
// requests sent at another one).
class RawLine {
  public:
    ~RawLine() {
        if (m_fd >= 0)
            close(m_fd);
    }

    bool open(const QString& path, speed_t speed) {
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        if (m_fd < 0 || tcgetattr(m_fd, &tio) != 0)
            return false;
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        return tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }

    // A request for `count` registers from `first`, its CRC appended.
    void request(std::uint8_t address, std::uint8_t function, std::uint16_t first, std::uint16_t count) {
        std::vector<std::uint8_t> frame{address,
                                        function,
                                        static_cast<std::uint8_t>(first >> 8),
                                        static_cast<std::uint8_t>(first & 0xFF),
                                        static_cast<std::uint8_t>(count >> 8),
                                        static_cast<std::uint8_t>(count & 0xFF)};
        const auto crc = crc16Modbus(frame);
        frame.insert(frame.end(), crc.begin(), crc.end());
        ASSERT_EQ(write(m_fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // What arrives until `bytes` have come or `seconds` have passed; `firstAt` the arrival of the first.
    std::vector<std::uint8_t> collect(std::size_t bytes, double seconds, double* firstAt = nullptr) {
        std::vector<std::uint8_t> got;
        const double end = now() + seconds;
        while (got.size() < bytes && now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>((end - now()) * 1000) + 1) <= 0)
                continue;
            std::uint8_t buffer[256];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n > 0 && got.empty() && firstAt)
                *firstAt = now();
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // The simulator's trace clock (CLOCK_MONOTONIC, as steady_clock on this system).
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

  private:
    int m_fd = -1;
};

// Splits a stream of answers into frames of the given lengths, each checked whole by its CRC.
std::vector<std::vector<std::uint8_t>> frames(const std::vector<std::uint8_t>& stream,
                                              const std::vector<std::size_t>& lengths) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t at = 0;
    for (std::size_t length : lengths) {
        if (at + length > stream.size())
            break;
        std::vector<std::uint8_t> frame(stream.begin() + at, stream.begin() + at + length);
        const auto crc = crc16Modbus(std::span(frame).first(length - 2));
        EXPECT_TRUE(crc[0] == frame[length - 2] && crc[1] == frame[length - 1]) << "frame " << out.size();
        out.push_back(std::move(frame));
        at += length;
    }
    return out;
}

// The registers an answer to a read carries, big-endian on the wire.
std::vector<unsigned> registersOf(const std::vector<std::uint8_t>& frame) {
    std::vector<unsigned> words;
    for (std::size_t i = 3; i + 3 < frame.size(); i += 2) words.push_back((frame[i] << 8) | frame[i + 1]);
    return words;
}

class Kd71SimLine : public ::testing::Test {
  protected:
    // A fresh simulator with a trace of its own, and the host's end of its pty.
    void start(std::vector<std::string> options, int baud, speed_t speed) {
        ASSERT_TRUE(dir.isValid());
        tracePath = dir.filePath(QStringLiteral("trace-%1.txt").arg(++sims));
        options.insert(options.end(), {"--baud", std::to_string(baud), "--trace", tracePath.toStdString()});
        line.reset();
        sim = std::make_unique<SimProcess>();
        std::string error;
        ASSERT_TRUE(sim->start(options, &error)) << error;
        line = std::make_unique<RawLine>();
        ASSERT_TRUE(line->open(sim->path(), speed)) << sim->path().toStdString();
    }
    // Ends the simulator; its trace is complete then.
    std::vector<TraceLine> finalTrace() {
        sim->stop();
        return readTrace(tracePath);
    }

    QTemporaryDir dir;
    QString tracePath;
    int sims = 0;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<RawLine> line;  // declared after the simulator: closed first
};

constexpr std::size_t kFloatAnswer = 9;  // address, function, byte count, two registers, CRC
constexpr std::size_t kIntAnswer = 7;

// Every third answer held 300 ms: the two requests that come while the third waits are acted on as
// they arrive, and their answers follow it in order, each carrying what the trace says it carried.
TEST_F(Kd71SimLine, LateAnswerGoesOutFirstAndTheRequestsBehindItFollowInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int baud;
        speed_t speed;
    };
    const Case cases[] = {
        {"answering at once", {}, 115200, B115200},
        {"with the line's timing at 9600", {"--line-timing"}, 9600, B9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--late-every", "3", "--late-ms", "300"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        start(options, c.baud, c.speed);
        for (int i = 0; i < 2; ++i) {  // requests 1 and 2 answer at once
            line->request(1, 4, status::kCarrierFlow, 2);
            ASSERT_EQ(line->collect(kFloatAnswer, 1.0).size(), kFloatAnswer);
        }
        const double sentAt = RawLine::now();
        line->request(1, 4, status::kCarrierFlow, 2);  // 3: held
        line->request(1, 3, reg::kAddress, 1);         // 4: arrives while 3 is held
        line->request(1, 4, status::kCarrierFlow, 2);  // 5: as a host's resend of 3
        double firstAt = 0;
        const auto stream = line->collect(2 * kFloatAnswer + kIntAnswer, 2.0, &firstAt);
        EXPECT_GE(firstAt - sentAt, 0.29) << "nothing goes out before the held answer";
        const auto answers = frames(stream, {kFloatAnswer, kIntAnswer, kFloatAnswer});
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0][1], 4);
        EXPECT_EQ(answers[1][1], 3);
        EXPECT_EQ(registersOf(answers[1]), std::vector<unsigned>{1}) << "the address register";
        EXPECT_EQ(answers[2][1], 4);

        const auto trace = finalTrace();
        ASSERT_EQ(trace.size(), 5u);
        for (std::size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].number, static_cast<long>(i + 1));
            EXPECT_TRUE(trace[i].loops.count("rx") && trace[i].loops.count("tx")) << "line " << i + 1;
        }
        const auto& held = trace[2].loops;
        EXPECT_GE(held.at("tx") - held.at("rx"), 0.3 - 1e-6);
        EXPECT_LT(trace[3].loops.at("rx"), held.at("tx")) << "request 4 came while 3 was held";
        EXPECT_GT(trace[3].loops.at("tx"), held.at("tx"));
        EXPECT_GT(trace[4].loops.at("tx"), trace[3].loops.at("tx"));
        EXPECT_EQ(registersOf(answers[0]), trace[2].words) << "the held answer carries request 3's values";
        EXPECT_EQ(registersOf(answers[2]), trace[4].words) << "the last answer carries request 5's values";
    }
}

// A write acted on whose answer is still held when the simulator stops: its line is in the trace (without
// tx), so the trace holds every change the device made.
TEST_F(Kd71SimLine, AnAnswerHeldAtTheStopIsStillTraced) {
    start({"--late-every", "1", "--late-ms", "5000"}, 115200, B115200);
    line->request(1, 6, reg::kValveMode, 0);
    EXPECT_TRUE(line->collect(1, 0.2).empty());
    const auto trace = finalTrace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].fate, "reply");
    EXPECT_EQ(trace[0].words, std::vector<unsigned>{0});
    EXPECT_TRUE(trace[0].loops.count("rx") && !trace[0].loops.count("tx"));
}

double floatOf(const std::vector<unsigned>& words, std::size_t at) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(words[at]) |
                                (static_cast<std::uint32_t>(words[at + 1]) << 16));
}

// The reference meter answers at its own address on the device's pty with the flows that pass, the
// device at its own with the flows it derives: miscalibrated by 10 %, the two differ by that.
TEST_F(Kd71SimLine, ReferenceMeterAnswersAtItsAddressBesideTheDevice) {
    start({"--reference-meter", "9", "--quiet-sensors", "--miscalibrate", "capillary=10", "--zero-offset",
           "carrier=0"},
          115200, B115200);
    line->request(9, 4, 1, 6);
    const auto meter = frames(line->collect(5 + 12, 1.0), {5 + 12});
    ASSERT_EQ(meter.size(), 1u);
    EXPECT_EQ(meter[0][0], 9);
    const auto words = registersOf(meter[0]);
    const double expected[] = {50.0, 2.0 / 1.1, 3.0};  // carrier, column (the true restriction), purge
    for (int c = 0; c < 3; ++c) {
        const double value = floatOf(words, 2 * c);
        EXPECT_NEAR(value, expected[c], expected[c] * 0.002 + 0.0005) << "channel " << c;
        EXPECT_EQ(static_cast<float>(std::round(value * 1000) / 1000), static_cast<float>(value)) << value;
    }

    line->request(1, 4, status::kColumnFlow, 2);
    const auto device = frames(line->collect(kFloatAnswer, 1.0), {kFloatAnswer});
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0][0], 1);
    EXPECT_NEAR(floatOf(registersOf(device[0]), 0), 2.0, 1e-5) << "the device believes its table";

    line->request(9, 4, 0, 2);  // below the meter's registers
    const auto exception = frames(line->collect(5, 1.0), {5});
    ASSERT_EQ(exception.size(), 1u);
    EXPECT_EQ(exception[0][1], 0x84);
    EXPECT_EQ(exception[0][2], 2);  // illegal data address

    line->request(5, 4, 1, 2);  // nobody there
    EXPECT_TRUE(line->collect(1, 0.2).empty());
    line->request(1, 3, reg::kAddress, 1);
    EXPECT_EQ(line->collect(kIntAnswer, 1.0).size(), kIntAnswer) << "the device still answers after it";

    const auto trace = finalTrace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].fate, "meter");
    EXPECT_EQ(trace[0].words, words);
    EXPECT_EQ(trace[1].fate, "reply");
    EXPECT_EQ(trace[1].number, 1) << "the device counts its own requests";
    EXPECT_EQ(trace[2].fate, "meter-exception");
    EXPECT_EQ(trace[2].number, 2) << "the meter too";
}

// A second KD71 at --also-address on the same pty, as two modules on one bus: registers, flash memory
// and a count of its requests of its own (so the faults' "every Nth" counts each device apart), its
// trace lines marked with its address while the first device's stay as they were; the reference meter
// measures the module the host addressed last.
TEST_F(Kd71SimLine, AnotherAddressIsAnotherDeviceOnTheSameLine) {
    const QString flash = dir.filePath("mem.txt");
    start({"--also-address", "2", "--reference-meter", "9", "--drop-every", "3", "--quiet-sensors",
           "--plant-tau", "0", "--dead-time", "0", "--flash", flash.toStdString()},
          115200, B115200);
    const auto answer = [&](std::size_t length) {
        const auto got = frames(line->collect(length, 1.0), {length});
        return got.empty() ? std::vector<std::uint8_t>{} : got[0];
    };
    const auto meterCarrier = [&] {
        line->request(9, 4, 1, 2);
        const auto got = answer(kFloatAnswer);
        return got.empty() ? -1.0 : floatOf(registersOf(got), 0);
    };
    line->request(2, 6, reg::kValveMode, 0);  // shut: its carrier flow stops
    EXPECT_EQ(answer(8).size(), 8u);
    line->request(2, 3, reg::kAddress, 1);
    const auto own = answer(kIntAnswer);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0], 2);
    EXPECT_EQ(registersOf(own), std::vector<unsigned>{2}) << "its own address register";
    line->request(2, 3, reg::kValveMode, 1);  // its third request: dropped
    EXPECT_TRUE(line->collect(1, 0.2).empty());
    EXPECT_NEAR(meterCarrier(), 0.0, 0.01) << "the meter measures module 2, addressed last";

    line->request(1, 3, reg::kAddress, 1);
    EXPECT_EQ(registersOf(answer(kIntAnswer)), std::vector<unsigned>{1});
    EXPECT_NEAR(meterCarrier(), 50.0, 50.0 * 0.002 + 0.0005) << "now module 1, still at its set-point";
    line->request(1, 3, reg::kValveMode, 1);
    EXPECT_EQ(registersOf(answer(kIntAnswer)), std::vector<unsigned>{2}) << "module 1 is still closed loop";
    line->request(1, 3, reg::kValveMode, 1);  // module 1's third: dropped
    EXPECT_TRUE(line->collect(1, 0.2).empty());

    line->request(2, 6, reg::kCommand, command::kBurn);
    EXPECT_EQ(answer(8).size(), 8u);

    const auto trace = finalTrace();
    std::vector<std::pair<long, std::string>> first, second;
    for (const TraceLine& t : trace) {
        if (t.fate.rfind("meter", 0) == 0)
            continue;
        const bool marked = t.loops.count("slave") > 0;
        if (marked)
            EXPECT_EQ(t.loops.at("slave"), 2.0);
        (marked ? second : first).emplace_back(t.number, t.fate);
    }
    using Lines = std::vector<std::pair<long, std::string>>;
    EXPECT_EQ(first, (Lines{{1, "reply"}, {2, "reply"}, {3, "drop"}}));
    EXPECT_EQ(second, (Lines{{1, "reply"}, {2, "reply"}, {3, "drop"}, {4, "reply"}}));

    std::ifstream burnt(flash.toStdString() + ".2");
    ASSERT_TRUE(burnt) << "module 2 burns into its own memory";
    const std::string memory((std::istreambuf_iterator<char>(burnt)), std::istreambuf_iterator<char>());
    EXPECT_NE(memory.find("\n13 0\n"), std::string::npos) << memory;
    EXPECT_FALSE(std::filesystem::exists(flash.toStdString())) << "module 1 burnt nothing";
}

}  // namespace
