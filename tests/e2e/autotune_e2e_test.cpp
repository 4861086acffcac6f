// The auto-tune against the closed-loop kd71-sim imitating a real line (--line-timing): from the factory
// carrier gains to a proposal that settles much faster within the overshoot limit, the device left with
// its original gains and set-point after the run, after a stop, and (once it returns) after a lost port.
// What the device holds is read from the simulator's own trace.
//
// Time is real (the device's loops run on the wall clock); nothing sleeps, the event loop runs until the
// run says it finished.
#include "finish_task.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "named_sim_fixture.h"
#include "pages/kd71_registers.h"
#include "sim_process.h"
#include "stepbench/autotune_run.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kSetPointAddress = 11;
constexpr int kCarrierP = 22, kCarrierI = 24, kCarrierD = 28;

class AutotuneE2E : public NamedSimFixture {
  protected:
    void startSim() { startNamedSim({"--seed", "7", "--line-timing"}); }
    void connectLink() {
        openNamedLink();
        tune = std::make_unique<autotune::AutoTuneRun>(*link, &log, nullptr);
    }
    bool write(int address, double value) {
        auto reg =
            makeRegister(QStringLiteral("r%1").arg(address), RegisterType::Config, address, DataType::Float);
        reg->data = value;
        return finishTask(link->asyncWriteRegister(reg));
    }
    void waitForEnd(int limitMs) {
        QEventLoop loop;
        QObject::connect(tune.get(), &autotune::AutoTuneRun::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        if (tune->isRunning())
            loop.exec();
    }
    // What the device was last given at `address` (a float write), from its trace.
    std::optional<double> lastWritten(int address) const {
        std::optional<double> value;
        for (const TraceLine& line : readTrace(tracePath)) {
            if (line.function == 16 && line.address == address && line.fate == "reply")
                value = wordsValue(line.words);
        }
        return value;
    }
    void expectDeviceHolds(double p, double i, double setPoint) {
        // The trace is written as the device answers; the link has seen every answer by now.
        EXPECT_EQ(lastWritten(kCarrierP), p);
        EXPECT_EQ(lastWritten(kCarrierI), i);
        EXPECT_EQ(lastWritten(kSetPointAddress), setPoint);
    }

    std::unique_ptr<autotune::AutoTuneRun> tune;
};

autotune::RunPlan carrierPlan(int trials) {
    autotune::RunPlan plan;
    plan.branch = kCarrierBranch;
    plan.pidGroup = kCarrierPid;
    plan.startValue = 50.0;
    plan.targetValue = 100.0;
    plan.holdSeconds = 3.0;
    plan.settings.maxTrials = trials;
    return plan;
}

TEST_F(AutotuneE2E, FromTheFactoryGainsToFasterSettlingWithinTheLimitAndTheOriginalsBack) {
    startSim();
    connectLink();
    ASSERT_TRUE(write(kSetPointAddress, 70.0));
    const autotune::RunPlan plan = carrierPlan(16);
    ASSERT_TRUE(tune->start(plan));
    waitForEnd(170000);
    ASSERT_FALSE(tune->isRunning());
    const autotune::Result& r = tune->result();
    ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString();
    EXPECT_EQ(r.original, (autotune::Gains{3.0, 3.0, 0.0}));
    for (const autotune::TrialRecord& t : r.trials)
        std::fprintf(
            stderr, "  %s%s: settling %s s, overshoot %.1f %%\n",
            qPrintable(autotune::gainsText(t.trial.gains)), t.trial.repeat ? " (repeat)" : "",
            t.trial.outcome.settlingTime ? qPrintable(QString::number(*t.trial.outcome.settlingTime)) : "-",
            t.trial.outcome.overshoot);
    ASSERT_TRUE(r.improved);
    const autotune::Outcome& before = r.trials[std::size_t(r.originalTrial)].trial.outcome;
    const autotune::Outcome& after = r.trials[std::size_t(r.bestTrial)].trial.outcome;
    ASSERT_TRUE(after.settlingTime);
    EXPECT_LE(after.overshoot, plan.settings.maxOvershoot);
    EXPECT_GT(before.overshoot, plan.settings.maxOvershoot);
    // Well under half the factory's settling time (the factory's answer may still ring at the end of
    // the hold).
    EXPECT_LT(*after.settlingTime, 0.5 * before.settlingTime.value_or(plan.holdSeconds));
    std::fprintf(stderr,
                 "factory: settling %s s overshoot %.1f %%; found %s: settling %.2f s overshoot %.1f %%; "
                 "%zu trials in %.0f s\n",
                 before.settlingTime ? qPrintable(QString::number(*before.settlingTime)) : "-",
                 before.overshoot, qPrintable(autotune::gainsText(r.best)), *after.settlingTime,
                 after.overshoot, r.trials.size(), r.seconds);
    EXPECT_LE(int(r.trials.size()), plan.settings.maxTrials);
    // Every trial is tagged with the run.
    for (const autotune::TrialRecord& t : r.trials) EXPECT_FALSE(t.run.autotuneRun.isEmpty());
    // The proposal is not in the device until it is adopted.
    expectDeviceHolds(3.0, 3.0, 70.0);

    bool adoptedOk = false;
    QEventLoop loop;
    QObject::connect(tune.get(), &autotune::AutoTuneRun::adopted, &loop, [&](bool ok) {
        adoptedOk = ok;
        loop.quit();
    });
    ASSERT_TRUE(tune->adopt());
    loop.exec();
    EXPECT_TRUE(adoptedOk);
    EXPECT_EQ(lastWritten(kCarrierP), float(r.best[0]));
    EXPECT_EQ(lastWritten(kCarrierI), float(r.best[1]));
}

TEST_F(AutotuneE2E, AStopOrALostPortLeavesTheOriginalGainsAndSetPoint) {
    startSim();
    connectLink();
    // Originals that are not the factory's, so that a fresh device (after the lost port) must be given them.
    ASSERT_TRUE(write(kCarrierP, 2.5));
    ASSERT_TRUE(write(kCarrierI, 2.0));
    ASSERT_TRUE(write(kSetPointAddress, 70.0));

    // Stopped during the third trial's step, with gains of the search's in the device.
    bool takeDeviceAway = false;
    QObject::connect(tune.get(), &autotune::AutoTuneRun::trialStarted, tune.get(), [&](int index) {
        if (index == 2 && !takeDeviceAway)
            tune->stop();
    });
    int samplesOfThirdTrial = 0;
    int trial = 0;
    QObject::connect(tune.get(), &autotune::AutoTuneRun::trialStarted, tune.get(),
                     [&](int index) { trial = index; });
    QObject::connect(tune.get(), &autotune::AutoTuneRun::sampleTaken, tune.get(), [&] {
        if (!takeDeviceAway || trial != 2 || ++samplesOfThirdTrial != 5 || sim->pid() <= 0)
            return;
        ::kill(sim->pid(), SIGKILL);
        sim->stop();
        // The name must not point at a dead terminal another program may be handed next.
        ::unlink(portName().c_str());
    });
    ASSERT_TRUE(tune->start(carrierPlan(20)));
    waitForEnd(60000);
    ASSERT_FALSE(tune->isRunning());
    EXPECT_TRUE(tune->result().stopped);
    EXPECT_FALSE(tune->result().improved);
    EXPECT_GE(lastWritten(kCarrierP).has_value(), true);
    expectDeviceHolds(2.5, 2.0, 70.0);

    // The device goes away during the third trial: the originals wait for it; a device back under the
    // same name (a fresh one, at its factory gains) is given them once the link reopened the port.
    takeDeviceAway = true;
    ASSERT_TRUE(tune->start(carrierPlan(20)));
    waitForEnd(60000);
    ASSERT_FALSE(tune->isRunning());
    EXPECT_LE(sim->pid(), 0) << "the device was not taken away during the trial";
    EXPECT_TRUE(tune->hasPendingRestore());
    startSim();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tune->hasPendingRestore() && !tune->isBusy(); }, 15000));
    EXPECT_TRUE(log.message().contains(QStringLiteral("已恢复原增益与设定值")))
        << log.message().toStdString();
    expectDeviceHolds(2.5, 2.0, 70.0);
}

// Another address typed into 地址 as the auto-tune starts, and the port closed by hand in its third trial
// and opened again: every trial went to the device it started on, and the originals are written there at
// the reopen.
TEST_F(AutotuneE2E, AnotherAddressAndAPortClosedByHandLeaveTheAutoTuneOnItsDevice) {
    startSim();
    connectLink();
    ASSERT_TRUE(write(kCarrierP, 2.5));
    ASSERT_TRUE(write(kCarrierI, 2.0));
    ASSERT_TRUE(write(kSetPointAddress, 70.0));
    int trial = 0;
    int samplesOfThirdTrial = 0;
    QObject::connect(tune.get(), &autotune::AutoTuneRun::trialStarted, tune.get(),
                     [&](int index) { trial = index; });
    QObject::connect(tune.get(), &autotune::AutoTuneRun::sampleTaken, tune.get(), [&] {
        if (trial == 2 && ++samplesOfThirdTrial == 5)
            QTimer::singleShot(0, link.get(), [&] { link->close(); });
    });
    ASSERT_TRUE(tune->start(carrierPlan(20)));
    link->setDeviceAddress(2);
    waitForEnd(60000);
    ASSERT_FALSE(tune->isRunning());
    EXPECT_TRUE(tune->result().stopped);
    EXPECT_TRUE(tune->hasPendingRestore());
    EXPECT_TRUE(log.message().contains(QStringLiteral("端口恢复后将自动写回")))
        << log.message().toStdString();
    // The trials' gains reached address 1 (the simulator traces only requests for its own address):
    // trials 2 and 3 each wrote a gain, after the test's own two.
    int gainWrites = 0;
    for (const TraceLine& line : readTrace(tracePath))
        gainWrites += line.function == 16 && (line.address == kCarrierP || line.address == kCarrierI) ? 1 : 0;
    EXPECT_GE(gainWrites, 4);

    link->open();
    ASSERT_TRUE(link->isOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tune->hasPendingRestore(); }, 10000));
    EXPECT_TRUE(log.message().contains(QStringLiteral("已恢复原增益与设定值")));
    expectDeviceHolds(2.5, 2.0, 70.0);
}

}  // namespace
