// The step bench's run against the closed-loop kd71-sim: the metrics Flowdeck computes from what it read
// agree with those of the simulator's own trace of its true flow, stronger gains show as more
// overshoot, and the set-point goes back after a stop and after the device went away and returned.
//
// Time is real here (the device's loops run on the wall clock); nothing sleeps, the event loop runs
// until the run says it finished.
#include "finish_task.h"
#include "models/log_notifier.h"
#include "named_sim_fixture.h"
#include "sim_process.h"
#include "stepbench/step_run.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSetPointAddress = 11;
constexpr int kCarrierFlowAddress = 1;

RegisterPtr deviceRegister(RegisterType type, int address, DataType dataType,
                           std::optional<double> data = {}) {
    auto reg = makeRegister(QStringLiteral("r%1").arg(address), type, address, dataType);
    reg->data = data;
    return reg;
}

// The newest step to `target` as the simulator saw it: its true carrier flow at every read after that
// write, on the device's clock from the write, until the next set-point write.
std::vector<step::Sample> trueResponse(const std::vector<TraceLine>& trace, double target,
                                       double zeroOffset) {
    auto isSetPointWrite = [](const TraceLine& line) {
        return line.function == 16 && line.address == kSetPointAddress && line.loops.count("t");
    };
    auto step = std::find_if(trace.rbegin(), trace.rend(), [&](const TraceLine& line) {
        return isSetPointWrite(line) && wordsValue(line.words) == target;
    });
    std::vector<step::Sample> samples;
    if (step == trace.rend())
        return samples;
    const double stepAt = step->loops.at("t");
    for (auto line = step.base(); line != trace.end() && !isSetPointWrite(*line); ++line) {
        if (line->function == 4 && line->address == kCarrierFlowAddress && line->loops.count("carrier"))
            samples.push_back({line->loops.at("t") - stepAt, line->loops.at("carrier") + zeroOffset});
    }
    return samples;
}

// Every set-point the simulator took, in order (it traces only requests for its own address).
std::vector<double> setPointWrites(const std::vector<TraceLine>& trace) {
    std::vector<double> values;
    for (const TraceLine& line : trace) {
        if (line.function == 16 && line.address == kSetPointAddress && line.fate == "reply")
            values.push_back(wordsValue(line.words));
    }
    return values;
}

class StepRunE2E : public NamedSimFixture {
  protected:
    void startSim(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--seed", "7", "--trace-loops"});
        startNamedSim(std::move(options));
    }
    void connectLink() {
        openNamedLink();
        run = std::make_unique<step::StepRun>(*link, &log);
    }
    bool write(int address, DataType type, double value) {
        return finishTask(
            link->asyncWriteRegister(deviceRegister(RegisterType::Config, address, type, value)));
    }
    std::optional<double> readSetPoint() {
        const RegisterPtr reg = deviceRegister(RegisterType::Config, kSetPointAddress, DataType::Float);
        return finishTask(link->asyncReadRegister(reg)) ? reg->data : std::nullopt;
    }
    // Runs the event loop until the run finished; its `completed`.
    std::optional<bool> waitForEnd(int limitMs = 30000) {
        std::optional<bool> completed;
        QEventLoop loop;
        QObject::connect(run.get(), &step::StepRun::finished, &loop, [&](bool c) {
            completed = c;
            loop.quit();
        });
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        if (run->isRunning())
            loop.exec();
        return completed;
    }

    // The device gone at once: the name must not point at the dead simulator's terminal either (the
    // system hands that number to the next pseudo-terminal opened anywhere on the machine, and the link,
    // retrying the name every second, would reopen a stranger's line and write the set-point there).
    void takeDeviceAway() {
        if (sim->pid() <= 0)
            return;
        ::kill(sim->pid(), SIGKILL);
        sim->stop();
        ::unlink(portName().c_str());
    }
    // Calls `action` once, from the event loop, as soon as `ready` holds.
    void onceWhen(std::function<bool()> ready, std::function<void()> action) {
        auto* poll = new QTimer(run.get());
        poll->setInterval(5);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, ready, action] {
            if (!ready())
                return;
            poll->stop();
            poll->deleteLater();
            action();
        });
        poll->start();
    }

    std::unique_ptr<step::StepRun> run;
};

void expectClose(const char* what, const step::Metric& tool, const step::Metric& truth, double tolerance) {
    SCOPED_TRACE(what);
    ASSERT_EQ(tool.value.has_value(), truth.value.has_value())
        << "tool: " << tool.reason.toStdString() << " truth: " << truth.reason.toStdString();
    if (tool.value) {
        EXPECT_NEAR(*tool.value, *truth.value, tolerance);
    }
}

TEST_F(StepRunE2E, MetricsAgreeWithTheSimulatorsTrueFlowAndTwiceThePGivesMoreOvershoot) {
    // Sensor noise near the band's edge moves the last exit by a few tenths of a second in what any tool
    // reads but not in the true flow; without it the comparison judges the sampling and the stamps.
    startSim({"--quiet-sensors"});
    connectLink();
    // The display filter ("显示滤波", 0.02 s) delays what the link reads behind the true flow; without it
    // the reported flow is the true one plus sensor noise and the zero offset, so what is compared is the
    // tool's sampling and time stamps.
    ASSERT_TRUE(write(40, DataType::Float, 0.0));
    const step::RunPlan plan{kCarrierBranch, kCarrierPid, 50.0, 100.0, 3.5, false};
    std::vector<double> overshoots;
    for (double p : {3.0, 6.0}) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(write(22, DataType::Float, p));
        ASSERT_TRUE(run->start(plan));
        ASSERT_EQ(waitForEnd(), true);
        ASSERT_EQ(run->record().steps.size(), 1u);
        const step::StepRecord& measured = run->record().steps[0];
        EXPECT_EQ(run->record().gains[0].value, p);

        const auto trace = readTrace(tracePath);
        // The offset: the median of reported minus true over the flow reads.
        std::vector<double> offsets;
        for (const TraceLine& line : trace) {
            if (line.function == 4 && line.address == kCarrierFlowAddress && line.loops.count("carrier"))
                offsets.push_back(wordsValue(line.words) - line.loops.at("carrier"));
        }
        ASSERT_FALSE(offsets.empty());
        std::nth_element(offsets.begin(), offsets.begin() + std::ptrdiff_t(offsets.size() / 2),
                         offsets.end());
        const auto truthSamples = trueResponse(trace, plan.targetValue, offsets[offsets.size() / 2]);
        ASSERT_GT(truthSamples.size(), 50u);
        const step::StepMetrics truth =
            step::computeStepMetrics(truthSamples, plan.startValue, plan.targetValue);
        // A sample period: the link's pace, but never below the device's 10 ms loop period, which is
        // also the resolution of the trace's clock.
        const double period =
            std::max(plan.holdSeconds / static_cast<double>(measured.samples.size()), 0.010);
        auto timeTolerance = [&](const step::Metric& m) {
            return std::max(0.05 * m.value.value_or(0.0), 2 * period);
        };
        expectClose("rise", measured.metrics.riseTime, truth.riseTime, timeTolerance(truth.riseTime));
        // Twice the P rings around the band's edge for good: whether the last sample is in or out is
        // chance, so the settling time is compared where the loop does settle.
        if (p == 3.0)
            expectClose("settling", measured.metrics.settlingTime, truth.settlingTime,
                        timeTolerance(truth.settlingTime));
        expectClose("overshoot", measured.metrics.overshoot, truth.overshoot, 1.5);
        ASSERT_TRUE(measured.metrics.overshoot.value);
        overshoots.push_back(*measured.metrics.overshoot.value);
    }
    EXPECT_GT(overshoots[0], 20.0);
    EXPECT_LT(overshoots[0], 30.0);
    EXPECT_GT(overshoots[1], overshoots[0]);
}

TEST_F(StepRunE2E, TheSetPointGoesBackAfterStopAndAfterTheDeviceWentAwayAndReturned) {
    startSim();
    connectLink();
    ASSERT_TRUE(write(kSetPointAddress, DataType::Float, 70.0));
    const step::RunPlan plan{kCarrierBranch, kCarrierPid, 50.0, 100.0, 1.0, false};

    // Both interruptions happen at a fixed point of the step, from the run's own signals: polling for
    // the step from the test and then taking the device away (SIGTERM and a wait of up to 3 s for the
    // simulator to exit) let a loaded machine run the 1 s hold out first, and the run then counted as
    // complete, or even restored the set-point before the device went.
    bool takeDeviceAway = false;
    QObject::connect(run.get(), &step::StepRun::stepStarted, run.get(), [&] {
        if (!takeDeviceAway)
            run->stop();
    });
    QObject::connect(run.get(), &step::StepRun::sampleTaken, run.get(), [&] {
        if (!takeDeviceAway || sim->pid() <= 0)
            return;
        // Gone at once, between two samples of the step.
        ::kill(sim->pid(), SIGKILL);
        sim->stop();
        // The name must not point at the dead simulator's terminal: the system hands that number to
        // the next pseudo-terminal opened anywhere on the machine, and the link, retrying the name
        // every second, would reopen a stranger's line and write the set-point there.
        ::unlink(portName().c_str());
    });

    ASSERT_TRUE(run->start(plan));
    EXPECT_EQ(waitForEnd(), false);
    EXPECT_EQ(readSetPoint(), 70.0);

    // Gone during the step: the set-point cannot be written, the log says so; a device back under the
    // same name (a fresh one, at its factory set-point) gets it written once the link reopened.
    takeDeviceAway = true;
    ASSERT_TRUE(run->start(plan));
    EXPECT_EQ(waitForEnd(), false);
    EXPECT_LE(sim->pid(), 0) << "the device was not taken away during the step";
    EXPECT_TRUE(log.message().contains(QStringLiteral("设定值未能恢复"))) << log.message().toStdString();
    EXPECT_EQ(run->pendingRestore(), 70.0);

    startSim();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !run->pendingRestore() && !run->isRunning(); }, 10000));
    EXPECT_TRUE(log.message().contains(QStringLiteral("设定值已恢复")));
    EXPECT_EQ(readSetPoint(), 70.0);
}

// The device gone in each phase of a run: the set-point is owed, the log promises it, and it is written
// to the device as soon as one answers under the name again.
TEST_F(StepRunE2E, TheDeviceGoneInAnyPhaseGetsItsSetPointWhenItIsBack) {
    const step::RunPlan plan{kCarrierBranch, kCarrierPid, 50.0, 100.0, 1.0, false};
    enum class Phase { FirstHold, AfterTheStep, BeforeTheRestore };
    for (const Phase phase : {Phase::FirstHold, Phase::AfterTheStep, Phase::BeforeTheRestore}) {
        SCOPED_TRACE(int(phase));
        startSim();
        if (!link)
            connectLink();
        ASSERT_TRUE(QTest::qWaitFor([&] { return link->isOpen(); }, 10000));
        log.cleanMessage();
        ASSERT_TRUE(write(kSetPointAddress, DataType::Float, 70.0));
        run = std::make_unique<step::StepRun>(*link, &log);
        if (phase == Phase::FirstHold)
            onceWhen([&] { return !run->record().startHold.empty(); }, [&] { takeDeviceAway(); });
        QObject::connect(run.get(), &step::StepRun::sampleTaken, run.get(), [&](int, double t, double) {
            if (phase == Phase::AfterTheStep || (phase == Phase::BeforeTheRestore && t >= plan.holdSeconds))
                takeDeviceAway();
        });
        ASSERT_TRUE(run->start(plan));
        const std::optional<bool> completed = waitForEnd();
        ASSERT_TRUE(completed.has_value());
        EXPECT_LE(sim->pid(), 0) << "the device was not taken away";
        if (phase != Phase::BeforeTheRestore)
            EXPECT_EQ(completed, false);
        EXPECT_EQ(run->pendingRestore(), 70.0);
        EXPECT_TRUE(log.message().contains(QStringLiteral("设定值未能恢复为 载气设定值 70.0")))
            << log.message().toStdString();

        // A fresh device under the name (at its factory set-point): the owed 70 is all it is sent.
        startSim();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !run->pendingRestore(); }, 10000));
        EXPECT_TRUE(log.message().contains(QStringLiteral("设定值已恢复为 载气设定值 70.0")));
        EXPECT_EQ(setPointWrites(readTrace(tracePath)), std::vector<double>{70.0});
        EXPECT_EQ(readSetPoint(), 70.0);
        takeDeviceAway();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !link->isOpen(); }, 10000));
    }
}

// Another address typed into 地址 during the run: the step, its samples and the restore stay with the
// device the run started on.
TEST_F(StepRunE2E, AnotherAddressChosenMidRunLeavesTheRunOnItsDevice) {
    startSim();
    connectLink();
    ASSERT_TRUE(write(kSetPointAddress, DataType::Float, 70.0));
    ASSERT_TRUE(run->start({kCarrierBranch, kCarrierPid, 50.0, 100.0, 1.0, false}));
    link->setDeviceAddress(2);
    ASSERT_EQ(waitForEnd(), true);
    ASSERT_EQ(run->record().steps.size(), 1u);
    EXPECT_GT(run->record().steps[0].samples.size(), 10u);
    EXPECT_EQ(run->record().deviceAddress, 1);
    // The device at address 1 took the start, the step and the restore.
    EXPECT_EQ(setPointWrites(readTrace(tracePath)), (std::vector<double>{70, 50, 100, 70}));
    link->setDeviceAddress(1);
    EXPECT_EQ(readSetPoint(), 70.0);
}

// The user (or the bus scan) closes the port during the step and opens it again: the device kept the
// target meanwhile, and gets its set-point at the reopen; a run started at the reopen writes it first
// and so restores 70, not the first run's target.
TEST_F(StepRunE2E, APortClosedAndReopenedByHandGetsTheOwedSetPointAndASecondRunWaitsForIt) {
    startSim();
    connectLink();
    ASSERT_TRUE(write(kSetPointAddress, DataType::Float, 70.0));
    const step::RunPlan plan{kCarrierBranch, kCarrierPid, 50.0, 100.0, 1.0, false};
    for (const bool secondRunAtTheReopen : {false, true}) {
        SCOPED_TRACE(secondRunAtTheReopen);
        log.cleanMessage();
        run = std::make_unique<step::StepRun>(*link, &log);
        bool closed = false;
        QObject::connect(run.get(), &step::StepRun::sampleTaken, run.get(), [&] {
            if (!std::exchange(closed, true))
                QTimer::singleShot(0, link.get(), [&] { link->close(); });
        });
        ASSERT_TRUE(run->start(plan));
        ASSERT_EQ(waitForEnd(), false);
        EXPECT_EQ(run->pendingRestore(), 70.0);
        EXPECT_TRUE(log.message().contains(QStringLiteral("端口恢复后将自动写回")))
            << log.message().toStdString();
        const std::size_t writesBefore = setPointWrites(readTrace(tracePath)).size();

        link->open();
        ASSERT_TRUE(link->isOpen());
        if (secondRunAtTheReopen) {
            auto second = std::make_unique<step::StepRun>(*link, &log);
            std::swap(run, second);
            ASSERT_TRUE(run->start(plan));
            ASSERT_EQ(waitForEnd(), true);
            EXPECT_FALSE(second->pendingRestore());
            const auto writes = setPointWrites(readTrace(tracePath));
            ASSERT_GE(writes.size(), writesBefore + 4);
            EXPECT_EQ(writes[writesBefore], 70.0);  // the owed set-point before anything of the new run
            EXPECT_EQ(writes.back(), 70.0);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !run->pendingRestore(); }, 10000));
            EXPECT_EQ(setPointWrites(readTrace(tracePath)).size(), writesBefore + 1);
        }
        EXPECT_TRUE(log.message().contains(QStringLiteral("设定值已恢复为 载气设定值 70.0")));
        EXPECT_EQ(readSetPoint(), 70.0);
    }
}

}  // namespace
