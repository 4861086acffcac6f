// The step sequence over the real link and a simulated device whose carrier flow follows its set-point
// as a first-order lag. Time is the link's stepped clock: every answer arrives 20 ms after the request
// went out, so the sampling pace and the time stamps are known exactly.
#include "stepbench/step_run.h"

#include "../models/simulated_kd71.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace kd71_test;

constexpr double kTau = 0.3;        // s
constexpr double kAnswerIn = 0.02;  // s per request

class StepRunTest : public ::testing::Test {
  protected:
    StepRunTest() {
        fx.device.setFloat(3, 11, 50.0);  // the set-point before the test
        QObject::connect(&run, &step::StepRun::finished, [this](bool completed) { finished = completed; });
    }

    double setPointWritten(const std::vector<std::uint8_t>& frame) const {
        return decodeFloatValue(std::span(frame).subspan(4));
    }

    // Runs the device until the run ends, or until `until` says to stop driving it.
    void drive(const std::function<bool()>& until = [] { return false; }) {
        for (int guard = 0; guard < 20000 && !finished && !until(); ++guard) {
            const auto frame = fx.nextFrame();
            if (!frame) {
                // Nothing went on the wire: a request behind a lost port waits for the retry rule to end it.
                fx.model.pollTick();
                settle();
                continue;
            }
            const int address = (*frame)[2] * 256 + (*frame)[3];
            if (silentTo && silentTo(*frame)) {
                fx.timeOutHead();
                settle();
                continue;
            }
            clock().advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(kAnswerIn)));
            if ((*frame)[1] == 16 && address == 11) {
                flowAtWrite = flowNow();
                setPoint = setPointWritten(*frame);
                writtenAt = clock().now();
                setPoints.push_back(setPoint);
                setPointSlaves.push_back((*frame)[0]);
            }
            if ((*frame)[1] == 4 && address == 1)
                fx.device.setFloat(4, 1, flowNow());
            fx.line.deliver(fx.device.answer(*frame));
            settle();
        }
    }

    double flowNow() {
        const double t = std::chrono::duration<double>(clock().now() - writtenAt).count();
        return setPoint + (flowAtWrite - setPoint) * std::exp(-t / tau);
    }
    ManualLinkClock& clock() { return fx.model.manualClock(); }

    LinkFixture fx;
    step::StepRun run{fx.model, &fx.log};
    std::optional<bool> finished;
    double tau = kTau;  // s, the device's lag
    double setPoint = 50.0, flowAtWrite = 50.0;
    LinkClock::TimePoint writtenAt{};
    std::vector<double> setPoints;                                   // every set-point written, in order
    std::vector<int> setPointSlaves;                                 // the slave address each was sent to
    std::function<bool(const std::vector<std::uint8_t>&)> silentTo;  // frames the device leaves unanswered
};

TEST_F(StepRunTest, StepsUpAndBackSamplesOnTheStepsClockAndRestoresTheSetPoint) {
    fx.device.setFloat(3, 22, 3.0);  // 载气 P
    ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 2.0, true}));
    drive();
    ASSERT_EQ(finished, true);
    EXPECT_EQ(setPoints, (std::vector<double>{60, 100, 60, 50}));

    const step::StepRunRecord& record = run.record();
    EXPECT_EQ(record.controlledName, QStringLiteral("载气流量"));
    ASSERT_FALSE(record.gains.empty());
    EXPECT_EQ(record.gains[0].value, 3.0);
    ASSERT_EQ(record.steps.size(), 2u);
    for (const step::StepRecord& s : record.steps) {
        ASSERT_GT(s.samples.size(), 40u);
        // Back to back at the line's pace (the silence before each request, kept to the microsecond by
        // the link's sampling plan, then the answer): the first sample one such period after the step's
        // write was answered.
        const double pace =
            kAnswerIn +
            std::chrono::duration<double>(SerialModel::silentInterval(fx.model.baudRate())).count();
        EXPECT_NEAR(s.samples.front().t, pace, 1e-9);
        EXPECT_NEAR(s.samples[1].t - s.samples[0].t, pace, 1e-9);
        ASSERT_TRUE(s.metrics.riseTime.value) << s.metrics.riseTime.reason.toStdString();
        EXPECT_NEAR(*s.metrics.riseTime.value, 2.197 * kTau, 2 * kAnswerIn);
        EXPECT_NEAR(*s.metrics.overshoot.value, 0.0, 1e-6);
    }
}

TEST_F(StepRunTest, TheStartHoldGoesOnUntilTheLoopSettlesThereAndSaysWhenItDidNot) {
    // From 50 to the start value: a start close to where the loop was, or a step small against the way
    // to its start, which takes the lag longer to come within ±2 % of it. Hold 2 s, at most 4 s.
    const struct {
        double tau, start, target;
        bool settled;
        double leastHold, mostHold;  // s, the hold's last sample
    } rows[] = {
        {0.3, 60, 100, true, 1.9, 2.1},
        {0.3, 10, 12, true, 2.2, 3.1},
        {1.0, 10, 12, false, 3.9, 4.1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.start);
        tau = row.tau;
        finished.reset();
        // Each row from a loop at rest at 50, not on its way back from the row before.
        setPoint = flowAtWrite = 50.0;
        ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, row.start, row.target, 2.0, false}));
        drive();
        ASSERT_EQ(finished, true);
        const step::StepRunRecord& record = run.record();
        ASSERT_FALSE(record.startHold.empty());
        EXPECT_EQ(record.startSettled, row.settled);
        EXPECT_GE(record.startHold.back().t, row.leastHold);
        EXPECT_LE(record.startHold.back().t, row.mostHold);
        // The hold's samples are not the step's: the step's own start at its write.
        ASSERT_EQ(record.steps.size(), 1u);
        EXPECT_LT(record.steps.front().samples.front().t, 0.1);
    }
}

// Stopped before every step was sampled: never complete (an empty run must not pass), and restored.
struct StopCase {
    const char* when;
    std::size_t setPointsBeforeStop;
    std::vector<double> written;
    std::size_t steps;
};
class StepRunStopTest : public StepRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StepRunStopTest, IsNeverCompleteAndRestoresTheSetPoint) {
    const StopCase& c = GetParam();
    ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 2.0, false}));
    drive([&] {
        return setPoints.size() == c.setPointsBeforeStop &&
               clock().now() - writtenAt > std::chrono::milliseconds(500);
    });
    run.stop();
    drive();
    EXPECT_EQ(finished, false);
    EXPECT_EQ(setPoints, c.written);
    EXPECT_EQ(run.record().steps.size(), c.steps);
}

INSTANTIATE_TEST_SUITE_P(Stop, StepRunStopTest,
                         ::testing::Values(StopCase{"in the first hold", 1, {60, 50}, 0},
                                           StopCase{"after the step", 2, {60, 100, 50}, 1}),
                         [](const auto& info) {
                             return info.index == 0 ? "InTheFirstHold" : "AfterTheStep";
                         });

TEST_F(StepRunTest, ALostPortIsToldAndTheSetPointWrittenBackWhenItReturns) {
    ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 2.0, false}));
    drive([&] { return setPoints.size() == 2; });
    fx.line.fail(QStringLiteral("device unplugged"));
    settle();
    drive();
    EXPECT_EQ(finished, false);
    EXPECT_EQ(run.pendingRestore(), 50.0);
    EXPECT_TRUE(fx.log.message().contains(QStringLiteral("设定值未能恢复")))
        << fx.log.message().toStdString();

    ASSERT_TRUE(clock().fire(LinkClock::Role::Reconnect));
    settle();
    ASSERT_TRUE(fx.model.isOpen());
    finished.reset();
    drive([&] { return !run.pendingRestore(); });
    EXPECT_EQ(setPoints.back(), 50.0);
    EXPECT_TRUE(fx.log.message().contains(QStringLiteral("设定值已恢复")));
}

TEST_F(StepRunTest, AnotherAddressChosenMidRunMovesNeitherTheStepNorTheRestore) {
    ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 1.0, false}));
    drive([&] { return setPoints.size() == 1; });
    fx.model.setDeviceAddress(2);  // typed into 地址 during the first hold
    drive();
    ASSERT_EQ(finished, true);
    EXPECT_EQ(setPoints, (std::vector<double>{60, 100, 50}));
    EXPECT_EQ(setPointSlaves, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(run.record().deviceAddress, 1);
    // The samples too: nothing of the run went to the other device.
    for (const auto& frame : fx.frames) EXPECT_EQ(frame[0], 1);
}

// Closed by the user (or the bus scan) and opened again: the run ends unmeasured and its set-point is
// written once the port is back, whether the run saw the port closed or only already reopened.
TEST_F(StepRunTest, APortClosedAndOpenedByHandOwesTheSetPointAndWritesItAfterTheReopen) {
    for (const bool runSeesThePortClosed : {true, false}) {
        SCOPED_TRACE(runSeesThePortClosed);
        finished.reset();
        fx.log.cleanMessage();
        const std::size_t before = setPoints.size();
        ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 2.0, false}));
        drive([&] {
            return setPoints.size() == before + 2 &&
                   clock().now() - writtenAt > std::chrono::milliseconds(300);
        });
        fx.model.close();
        if (runSeesThePortClosed) {
            settle();
            drive();
            EXPECT_EQ(finished, false);
            EXPECT_EQ(run.pendingRestore(), 50.0);
            EXPECT_TRUE(fx.log.message().contains(QStringLiteral("端口恢复后将自动写回")))
                << fx.log.message().toStdString();
        }
        fx.model.open();
        ASSERT_TRUE(fx.model.isOpen());
        if (runSeesThePortClosed) {
            finished.reset();  // the run has ended: only the owed write is left to answer
            drive([&] { return !run.pendingRestore() && fx.model.queueLength() == 0; });
        } else {
            drive();
            EXPECT_EQ(finished, false);
        }
        EXPECT_EQ(setPoints.back(), 50.0);
        EXPECT_FALSE(run.pendingRestore());
        EXPECT_TRUE(fx.log.message().contains(QStringLiteral("设定值已恢复为")))
            << fx.log.message().toStdString();
    }
}

TEST_F(StepRunTest, ASecondRunOnTheDeviceWritesWhatAnEarlierRunStillOwesItFirst) {
    // The restore goes unanswered with the port open: owed, as the log says.
    silentTo = [&](const std::vector<std::uint8_t>& frame) {
        return frame[1] == 16 && setPointWritten(frame) == 50.0 && setPoints.size() == 2;
    };
    ASSERT_TRUE(run.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 1.0, false}));
    drive();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(run.pendingRestore(), 50.0);
    EXPECT_TRUE(fx.log.message().contains(QStringLiteral("下次测试前将先写回")))
        << fx.log.message().toStdString();

    // Another run on the device (the bench's auto-tune has one of its own) first puts 50 back, so that
    // it reads 50 as the set-point to restore, not the first run's target.
    silentTo = nullptr;
    step::StepRun second{fx.model, &fx.log};
    std::optional<bool> secondFinished;
    QObject::connect(&second, &step::StepRun::finished, [&](bool completed) { secondFinished = completed; });
    finished.reset();
    ASSERT_TRUE(second.start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 1.0, false}));
    drive([&] { return secondFinished.has_value(); });
    EXPECT_EQ(secondFinished, true);
    EXPECT_EQ(setPoints, (std::vector<double>{60, 100, 50, 60, 100, 50}));
    EXPECT_FALSE(run.pendingRestore());
}

TEST_F(StepRunTest, ARunDestroyedDuringItsFirstHoldEndsWithoutTouchingIt) {
    // The window may drop a run at any point; its coroutines must not go on into restore() on freed
    // memory (AddressSanitizer catches it in the sanitizer build).
    auto doomed = std::make_unique<step::StepRun>(fx.model, &fx.log);
    ASSERT_TRUE(doomed->start({kCarrierBranch, kCarrierPid, 60.0, 100.0, 2.0, false}));
    drive(
        [&] { return setPoints.size() == 1 && clock().now() - writtenAt > std::chrono::milliseconds(100); });
    ASSERT_EQ(setPoints, std::vector<double>{60});
    doomed.reset();
    int rounds = 0;
    drive([&] { return ++rounds > 50; });
    settle();
    // Nothing more was written: neither the target nor a restore from a run that no longer exists.
    EXPECT_EQ(setPoints, std::vector<double>{60});
    EXPECT_FALSE(finished.has_value());
}

}  // namespace
