// The auto-tune against the closed-loop kd71-sim imitating a real line (--line-timing): from the factory
// carrier gains to a proposal that settles much faster within the overshoot limit, the device left with
// its original gains and set-point after the run, after a stop, and (once it returns) after a lost port;
// the capillary (pressure control) and purge (flow control, with its sensor's zero offset) branches with
// their checks at other operating points; a loop that swings at its gains calmed without those gains ever
// written back as the safe ones; a loop that does not follow its set-point refused by flowdeck-cli
// (exit 1). What the device holds is read from the simulator's own trace.
//
// Time is real (the device's loops run on the wall clock); nothing sleeps, the event loop runs until the
// run says it finished.
#include "cli_run.h"
#include "finish_task.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "named_sim_fixture.h"
#include "pages/kd71_registers.h"
#include "sim_process.h"
#include "stepbench/autotune_run.h"

#include <QEventLoop>
#include <QJsonArray>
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
    bool write(int address, double value, DataType type = DataType::Float) {
        auto reg = makeRegister(QStringLiteral("r%1").arg(address), RegisterType::Config, address, type);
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

// The gains a trial overshot most by, and the original's: no trial beyond twice the limit unless the
// original was, and then none beyond the original.
void expectNoTrialFarBeyondTheLimit(const autotune::Result& r, double limit) {
    const double original = r.trials.front().trial.outcome.overshoot;
    const double allowed = original > limit ? std::max(original, 2 * limit) : 2 * limit;
    for (const autotune::TrialRecord& t : r.trials)
        if (!t.trial.outcome.cut)
            EXPECT_LE(t.trial.outcome.overshoot, allowed) << autotune::gainsText(t.trial.gains).toStdString();
}

struct BranchCase {
    const char* name;
    int branch;
    int pidGroup;
    double controlSwitch;  // 0 pressure, 1 flow control
    double from, to, setPointBefore;
    double hold;       // s
    bool offsetShown;  // the sensor's factory zero offset is beyond 2 % of this step
};

class AutotuneBranchE2E : public AutotuneE2E, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(AutotuneBranchE2E, TunesTheBranchChecksOtherOperatingPointsAndLeavesTheOriginals) {
    const BranchCase c = GetParam();
    startSim();
    connectLink();
    const RegisterPtr& controlSwitch = controlSwitchRegisters()[std::size_t(c.branch)].front();
    ASSERT_TRUE(write(controlSwitch->address, c.controlSwitch, controlSwitch->dataType));
    const int setPointAddress = targetRegisters()[std::size_t(c.branch)][0]->address;
    ASSERT_TRUE(write(setPointAddress, c.setPointBefore));
    autotune::RunPlan plan;
    plan.branch = c.branch;
    plan.pidGroup = c.pidGroup;
    plan.startValue = c.from;
    plan.targetValue = c.to;
    plan.holdSeconds = c.hold;
    plan.settings.maxTrials = 6;
    ASSERT_TRUE(tune->start(plan));
    waitForEnd(120000);
    ASSERT_FALSE(tune->isRunning());
    const autotune::Result& r = tune->result();
    ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString();
    for (const autotune::TrialRecord& t : r.trials)
        std::fprintf(
            stderr, "  %s%s: settling %s s, overshoot %.1f %%, start settled %d\n",
            qPrintable(autotune::gainsText(t.trial.gains)), t.trial.repeat ? " (repeat)" : "",
            t.trial.outcome.settlingTime ? qPrintable(QString::number(*t.trial.outcome.settlingTime)) : "-",
            t.trial.outcome.overshoot, int(t.run.startSettled));
    EXPECT_LE(int(r.trials.size()), plan.settings.maxTrials);
    expectNoTrialFarBeyondTheLimit(r, plan.settings.maxOvershoot);
    EXPECT_EQ(r.startOffset.has_value(), c.offsetShown) << r.startOffset.value_or(0.0);
    if (r.improved) {
        const autotune::Outcome& best = r.trials[std::size_t(r.bestTrial)].trial.outcome;
        ASSERT_TRUE(best.settlingTime);
        EXPECT_LE(best.overshoot, plan.settings.maxOvershoot);
        // Both other operating points were stepped with the best gains, within the branch's range.
        ASSERT_EQ(r.checks.size(), 2u);
        for (const autotune::PointCheck& check : r.checks) {
            EXPECT_EQ(std::abs(check.to - check.from) <= std::abs(c.to - c.from), true);
            std::fprintf(
                stderr, "  check %g -> %g: %s%s\n", check.from, check.to,
                check.outcome.settlingTime ? qPrintable(QString::number(*check.outcome.settlingTime)) : "-",
                check.slower ? " (slower)" : "");
        }
    }
    std::fprintf(stderr, "%s: %zu trials in %.0f s, %s -> %s\n", c.name, r.trials.size(), r.seconds,
                 qPrintable(autotune::gainsText(r.original)), qPrintable(autotune::gainsText(r.best)));
    // The originals are back, whatever the checks put in.
    const auto& gains = pidTunningRegisters()[std::size_t(c.pidGroup)];
    EXPECT_EQ(lastWritten(gains[0]->address), float(r.original[0]));
    EXPECT_EQ(lastWritten(gains[1]->address), float(r.original[1]));
    EXPECT_EQ(lastWritten(setPointAddress), c.setPointBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, AutotuneBranchE2E,
    ::testing::Values(BranchCase{"CapillaryPressure", kCapillaryBranch, kSplitPid, 0.0, 100, 150, 120, 2.0,
                                 false},
                      BranchCase{"PurgeFlow", kPurgeBranch, kPurgePid, 1.0, 3, 6, 4, 3.0, true}),
    [](const ::testing::TestParamInfo<BranchCase>& info) { return std::string(info.param.name); });

TEST_F(AutotuneE2E, ALoopSwingingAtItsGainsIsCalmedAndThoseGainsAreNeverTheSafeOnes) {
    startNamedSim(
        {"--seed", "7", "--line-timing", "--plant-gain", "carrier=3", "--dead-time", "carrier=0.2"});
    connectLink();
    ASSERT_TRUE(write(kSetPointAddress, 70.0));
    autotune::RunPlan plan = carrierPlan(6);
    ASSERT_TRUE(tune->start(plan));
    waitForEnd(120000);
    ASSERT_FALSE(tune->isRunning());
    const autotune::Result& r = tune->result();
    ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString();
    ASSERT_GE(r.trials.size(), 2u);
    const autotune::Gains original = r.original;
    // Gentler neighbours first: the trial after the swinging original is no stronger in P or I.
    const autotune::Gains next = r.trials[1].trial.gains;
    EXPECT_LE(next[autotune::kP], original[autotune::kP]);
    EXPECT_LE(next[autotune::kI], original[autotune::kI]);
    EXPECT_LT(next[autotune::kP] * next[autotune::kI], original[autotune::kP] * original[autotune::kI]);
    // A cut trial puts in the gentlest gains that settled or the lower bound, never the swinging original.
    EXPECT_FALSE(log.message().contains(QStringLiteral("写回 %1").arg(autotune::gainsText(original))))
        << log.message().toStdString();
    expectDeviceHolds(original[0], original[1], 70.0);
}

TEST_F(AutotuneE2E, ALoopThatDoesNotFollowItsSetPointIsRefusedByTheCommandWithExitOne) {
    // A valve that, fully open, reaches 1 % of the carrier's full scale: the flow never nears 50 -> 100.
    startNamedSim({"--seed", "7", "--line-timing", "--plant-gain", "carrier=0.01"});
    const CliRun run = cli({QStringLiteral("--port"), QString::fromStdString(portName()),
                            QStringLiteral("--baud"), QStringLiteral("115200"), QStringLiteral("autotune"),
                            QStringLiteral("--branch"), QStringLiteral("carrier"), QStringLiteral("--from"),
                            QStringLiteral("50"), QStringLiteral("--to"), QStringLiteral("100"),
                            QStringLiteral("--hold"), QStringLiteral("1"), QStringLiteral("--apply")});
    EXPECT_EQ(run.code, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("回路不响应设定值"))) << run.err.toStdString();
    // Nothing adopted: the factory gains are what the device was last given.
    EXPECT_EQ(lastWritten(kCarrierP).value_or(3.0), 3.0);
    EXPECT_EQ(lastWritten(kCarrierI).value_or(3.0), 3.0);
}

TEST_F(AutotuneE2E, TheCommandTunesEveryBranchInTurnOnItsOwnStep) {
    // No line timing and short holds: the series, not the search, is what this shows.
    startNamedSim({"--seed", "7", "--quiet-sensors"});
    const QStringList port{QStringLiteral("--port"), QString::fromStdString(portName()),
                           QStringLiteral("--baud"), QStringLiteral("115200")};
    const QStringList all{QStringLiteral("autotune"), QStringLiteral("--branch"), QStringLiteral("all"),
                          QStringLiteral("--hold"),   QStringLiteral("0.5"),      QStringLiteral("--trials"),
                          QStringLiteral("3")};
    // One step for three branches of different units would be wrong for two of them.
    EXPECT_EQ(cli(port + all + QStringList{QStringLiteral("--from"), QStringLiteral("50")}).code, 2);

    const CliRun run = cli(port + QStringList{QStringLiteral("--json")} + all);
    EXPECT_TRUE(run.code == 0 || run.code == 3) << run.code << " " << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out.toStdString();
    const QJsonArray branches = lines[0].value(QStringLiteral("branches")).toArray();
    ASSERT_EQ(branches.size(), 3);
    const char* names[] = {"carrier", "capillary", "purge"};
    for (int b = 0; b < 3; ++b) {
        const QJsonObject branch = branches[b].toObject();
        EXPECT_EQ(branch.value(QStringLiteral("branch")).toString(), QLatin1String(names[b]));
        // 10 % -> 20 % of each branch's full scale.
        EXPECT_EQ(branch.value(QStringLiteral("to")).toDouble(),
                  2 * branch.value(QStringLiteral("from")).toDouble());
        EXPECT_FALSE(branch.value(QStringLiteral("trials")).toArray().isEmpty());
    }
    EXPECT_EQ(branches[0].toObject().value(QStringLiteral("from")).toDouble(), 50.0);
    // Each run put its originals back: the carrier's factory gains and no set-point left at a step's.
    EXPECT_EQ(lastWritten(kCarrierP), 3.0);
    EXPECT_EQ(lastWritten(kCarrierI), 3.0);
}

}  // namespace
