// autotune: the step bench's auto-tune from the command line. The same run as the window's
// (autotune::AutoTuneRun: the search, the trials, the original gains and set-point put back whatever
// happens), the same journal; one line per trial, then the original and the best. The best gains are
// written only with --apply. Exit code 0 when better gains were found, 3 when none beat the original.
// "--branch all" tunes the carrier, capillary and purge branches in turn, each on a step from 10 % to
// 20 % of its full scale, each run restoring its own originals whatever ends it.

#include "cli/commands.h"
#include "models/device.h"
#include "models/number_format.h"
#include "models/value_parse.h"
#include "pages/kd71_registers.h"
#include "profiles/profile.h"
#include "stepbench/autotune_run.h"
#include "stepbench/step_journal.h"

#include <QTimer>

namespace {

struct BranchWord {
    const char* word;
    int branch;
};
constexpr BranchWord kBranchWords[] = {
    {"carrier", kCarrierBranch}, {"capillary", kCapillaryBranch}, {"purge", kPurgeBranch}};
const QString kBranchNames[] = {QStringLiteral("载气"), QStringLiteral("毛细"), QStringLiteral("吹扫")};
// The branch of a plan that tunes every branch in turn.
constexpr int kAllBranches = -1;
// The step each branch is tuned on with --branch all, as shares of its full scale: the carrier's
// 50 -> 100 mL/min.
constexpr double kAllFromShare = 0.1, kAllToShare = 0.2;

std::optional<autotune::RunPlan> planOf(const CliOptions& o, QString* error) {
    autotune::RunPlan plan;
    const QString branch = o.value(QStringLiteral("--branch"));
    const auto named = std::find_if(std::begin(kBranchWords), std::end(kBranchWords),
                                    [&](const BranchWord& b) { return branch == QLatin1String(b.word); });
    const bool all = branch == QLatin1String("all");
    if (named == std::end(kBranchWords) && !all) {
        *error = QStringLiteral("autotune 需要 --branch carrier|capillary|purge|all");
        return std::nullopt;
    }
    if (all && (o.has(QStringLiteral("--from")) || o.has(QStringLiteral("--to")))) {
        *error = QStringLiteral("--branch all 在各支路满量程的 10 % → 20 % 上整定，不接受 --from/--to");
        return std::nullopt;
    }
    plan.branch = all ? kAllBranches : named->branch;
    // A number option within its range; `fallback` when absent and not required.
    const auto number = [&](const char* option, double low, double high, std::optional<double> fallback) {
        const QString name = QLatin1String(option);
        if (!o.has(name)) {
            if (!fallback)
                *error = QStringLiteral("autotune 需要 %1").arg(name);
            return fallback;
        }
        const auto v = parseDecimalValue(o.value(name));
        if (!v || *v < low || *v > high) {
            *error = QStringLiteral("%1 的值无效：%2（%3..%4）")
                         .arg(name, o.value(name), formatShortest(low), formatShortest(high));
            return std::optional<double>();
        }
        return v;
    };
    const std::optional<double> unset = all ? std::optional<double>(0.0) : std::nullopt;
    const auto from = number("--from", -1e9, 1e9, unset);
    const auto to = from ? number("--to", -1e9, 1e9, all ? std::optional<double>(1.0) : unset) : std::nullopt;
    const auto hold = to ? number("--hold", 0.5, 600, 3.0) : std::nullopt;
    const auto overshoot =
        hold ? number("--max-overshoot", 0, 100, plan.settings.maxOvershoot) : std::nullopt;
    const auto trials = overshoot ? number("--trials", 2, 100, plan.settings.maxTrials) : std::nullopt;
    const auto budget = trials ? number("--budget", 10, 3600, plan.settings.timeBudget) : std::nullopt;
    if (!budget)
        return std::nullopt;
    if (*from == *to) {
        *error = QStringLiteral("--from 与 --to 相同：没有阶跃");
        return std::nullopt;
    }
    plan.startValue = *from;
    plan.targetValue = *to;
    plan.holdSeconds = *hold;
    plan.settings.maxOvershoot = *overshoot;
    plan.settings.maxTrials = int(*trials);
    plan.settings.timeBudget = *budget;
    plan.settings.searchD = o.has(QStringLiteral("--search-d"));
    return plan;
}

// A measured figure to four significant digits: more would only show the noise.
QString figure(double v) {
    return QString::number(v, 'g', 4);
}

// A trial that was cut shows no figures here, whereas outcomeJson still carries them beside the
// cut flag.
QString outcomeLine(const autotune::Outcome& o) {
    if (o.cut)
        return QStringLiteral("超出安全范围，已中止");
    const QString settling = o.settlingTime ? QStringLiteral("调节时间 %1 s").arg(figure(*o.settlingTime))
                                            : QStringLiteral("未稳定");
    // The bare % is followed by a tab and not a digit, so arg() leaves it in the text: an
    // overshoot of 4.2 prints as "超调 4.2 %".
    return QStringLiteral("%1\t超调 %2 %\tIAE %3").arg(settling, figure(o.overshoot), figure(o.iae));
}

// Gains as the device holds them, single precision: the shortest number that reads back as that single.
ordered_json gainsJson(const autotune::Gains& g) {
    const auto single = [](double v) { return formatShortestSingle(v).toDouble(); };
    return {{"p", single(g[autotune::kP])}, {"i", single(g[autotune::kI])}, {"d", single(g[autotune::kD])}};
}

// A trial that did not settle gets a JSON null, so the key is present in every outcome.
ordered_json outcomeJson(const autotune::Outcome& o) {
    return {{"settlingTime", o.settlingTime ? ordered_json(*o.settlingTime) : ordered_json(nullptr)},
            {"overshoot", o.overshoot},
            {"iae", o.iae},
            {"cut", o.cut}};
}

// Hands a signal of the run to the awaiting coroutine on the next turn of the loop, never inside the
// run's own emission.
struct Wake {
    // Remembers a signal that came before the coroutine began to wait; without it such a signal
    // would be lost and the wait would not end.
    bool done = false;
    std::coroutine_handle<> waiting;
    // The handle is taken out before the resume is queued, so a second signal cannot resume the
    // coroutine twice. The delay matters because the resumed coroutine may run to its end and
    // destroy the run object whose emission would still be on the stack.
    void fire() {
        done = true;
        if (const auto h = std::exchange(waiting, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }
};
// If the signal has already come, await_ready returns true and the coroutine goes on without
// suspending; otherwise the handle is left in the shared Wake for fire() to pick up.
struct AwaitWake {
    std::shared_ptr<Wake> wake;
    bool await_ready() const noexcept { return wake->done; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { wake->waiting = h; }
    void await_resume() const noexcept {}
};

// The full scale of a branch's set-point under its control switch (pressure or flow), read from the
// device; none (told) when the switch could not be read.
Task<std::optional<double>> readFullScale(DeviceRun& run, int branch) {
    const RegisterList& switches = controlSwitchRegisters()[std::size_t(branch)];
    if (switches.empty())
        co_return setPointRange(branch, std::nullopt).maximum;
    const ProfileRegister controlSwitch{QStringLiteral("控制方式"), RegisterType::Config,
                                        switches.front()->address, switches.front()->dataType};
    auto reading = readRegisters(run.link, {controlSwitch}, {});
    const SequenceResult read = co_await reading;
    if (!read.allDone()) {
        run.error(read.refusal.isEmpty() ? QStringLiteral("读取%1控制方式失败").arg(kBranchNames[branch])
                                         : read.refusal);
        co_return std::nullopt;
    }
    co_return setPointRange(branch, read.registers.front().value).maximum;
}

QString checkLine(const autotune::PointCheck& c) {
    return QStringLiteral("工作点 %1 → %2\t%3%4")
        .arg(formatShortest(c.from), formatShortest(c.to), outcomeLine(c.outcome),
             c.slower ? QStringLiteral("\t比整定点慢 1.5 倍以上") : QString());
}

ordered_json checksJson(const std::vector<autotune::PointCheck>& checks) {
    ordered_json list = ordered_json::array();
    for (const autotune::PointCheck& c : checks)
        list.push_back(
            {{"from", c.from}, {"to", c.to}, {"outcome", outcomeJson(c.outcome)}, {"slower", c.slower}});
    return list;
}

// The zeroing command of a branch's sensor, as the tuning page names it.
QString zeroingCommand(int branch) {
    const QString names[] = {QStringLiteral("流量调零"), QStringLiteral("柱前压调零"),
                             QStringLiteral("吹扫压力调零")};
    return names[branch];
}

// One branch's run: its lines, its JSON and its exit code, as a device report.
Task<DeviceReport> tuneBranch(DeviceRun& run, autotune::RunPlan plan, QString prefix) {
    DeviceReport report;
    auto readingGroup = readPidGroup(run, plan.branch);
    const std::optional<int> pidGroup = co_await readingGroup;
    if (!pidGroup) {
        report.code = kDeviceFailure;
        co_return report;
    }
    plan.pidGroup = *pidGroup;

    // Every trial goes into the step bench's journal, so the window lists the command's trials too.
    step::StepJournal journal(step::StepJournal::defaultPath());
    autotune::AutoTuneRun tune(run.link, nullptr, &journal);
    auto finished = std::make_shared<Wake>();
    auto adopted = std::make_shared<Wake>();
    bool adoptedOk = false;
    QObject::connect(&tune, &autotune::AutoTuneRun::finished, &tune, [finished] { finished->fire(); });
    QObject::connect(&tune, &autotune::AutoTuneRun::adopted, &tune, [adopted, &adoptedOk](bool ok) {
        adoptedOk = ok;
        adopted->fire();
    });
    QObject::connect(&tune, &autotune::AutoTuneRun::failed, &tune,
                     [&run, prefix](const QString& message) { run.error(prefix + message); });
    // One line as each trial or check ends; with several devices or JSON they are in the result instead.
    const auto tell = [&run](const QString& line) {
        if (!run.several && !run.options.json)
            console::result(line);
        else
            run.note(line);
    };
    QObject::connect(&tune, &autotune::AutoTuneRun::trialFinished, &tune, [&, prefix](int index) {
        const autotune::TrialRecord& t = tune.result().trials[std::size_t(index)];
        tell(QStringLiteral("%1%2/%3\t%4\t%5%6")
                 .arg(prefix)
                 .arg(index + 1)
                 .arg(plan.settings.maxTrials)
                 .arg(autotune::gainsText(t.trial.gains), outcomeLine(t.trial.outcome),
                      t.trial.repeat ? QStringLiteral("\t重复") : QString()));
    });
    QObject::connect(&tune, &autotune::AutoTuneRun::offsetSeen, &tune, [&run, &plan, prefix](double offset) {
        const double share = 100.0 * std::abs(offset / (plan.targetValue - plan.startValue));
        run.note(QStringLiteral("%1起始保持中读数偏离设定值 %2（阶跃的 %3 %）：可能是零点偏移，建议先%4")
                     .arg(prefix, QString::number(offset, 'g', 3), QString::number(share, 'g', 2),
                          zeroingCommand(plan.branch)));
    });
    const interruption::Token token = interruption::onInterrupt([&tune] { tune.stop(); });
    if (!tune.start(plan)) {
        run.error(QStringLiteral("%1自动整定未能开始（串口未打开）").arg(prefix));
        report.code = kDeviceFailure;
        co_return report;
    }
    // Named awaiters: g++ 12 destroys a temporary made inside a co_await expression twice, and each of
    // these holds a shared_ptr; the second release freed the wake object while the connection's lambda
    // still held it, and ~AutoTuneRun then touched freed memory.
    AwaitWake runEnd{finished};
    co_await runEnd;
    const autotune::Result r = tune.result();
    report.details["branch"] = kBranchWords[plan.branch].word;
    if (tune.hasPendingRestore())
        run.error(QStringLiteral("%1原增益与设定值未能恢复（端口已断开）").arg(prefix));
    if (r.stopped || !r.failure.isEmpty() || r.trials.empty()) {
        report.code = interruption::requested() ? kInterrupted : kDeviceFailure;
        report.summary = prefix + (interruption::requested() ? QStringLiteral("已中断，原增益与设定值已恢复")
                                                             : QStringLiteral("自动整定未完成"));
        report.details["improved"] = false;
        if (!r.failure.isEmpty())
            report.details["failure"] = r.failure.toStdString();
        co_return report;
    }

    bool applied = false;
    if (r.improved && run.options.has(QStringLiteral("--apply")) && tune.adopt()) {
        AwaitWake adoption{adopted};
        co_await adoption;
        applied = adoptedOk;
        if (!adoptedOk)
            run.error(QStringLiteral("%1最佳增益未能写入或回读不一致").arg(prefix));
    }
    const autotune::TrialRecord& original = r.trials[std::size_t(r.originalTrial)];
    const autotune::TrialRecord& best = r.trials[std::size_t(r.bestTrial)];
    report.lines << QStringLiteral("%1原增益\t%2\t%3")
                        .arg(prefix, autotune::gainsText(r.original), outcomeLine(original.trial.outcome));
    if (r.improved)
        report.lines << QStringLiteral("%1最佳\t%2\t%3")
                            .arg(prefix, autotune::gainsText(r.best), outcomeLine(best.trial.outcome));
    for (const autotune::PointCheck& c : r.checks) report.lines << prefix + checkLine(c);
    ordered_json trials = ordered_json::array();
    for (const autotune::TrialRecord& t : r.trials)
        trials.push_back({{"gains", gainsJson(t.trial.gains)},
                          {"repeat", t.trial.repeat},
                          {"outcome", outcomeJson(t.trial.outcome)}});
    report.details["from"] = plan.startValue;
    report.details["to"] = plan.targetValue;
    report.details["improved"] = r.improved;
    report.details["original"] = {{"gains", gainsJson(r.original)},
                                  {"outcome", outcomeJson(original.trial.outcome)}};
    report.details["best"] = {{"gains", gainsJson(r.best)}, {"outcome", outcomeJson(best.trial.outcome)}};
    report.details["checks"] = checksJson(r.checks);
    report.details["startOffset"] = r.startOffset ? ordered_json(*r.startOffset) : ordered_json(nullptr);
    report.details["applied"] = applied;
    report.details["seconds"] = r.seconds;
    report.details["trials"] = trials;
    if (r.improved && !applied && !run.options.has(QStringLiteral("--apply")))
        run.note(QStringLiteral("%1未写入：加 --apply 写入最佳增益").arg(prefix));
    report.code = r.improved
                      ? (applied || !run.options.has(QStringLiteral("--apply")) ? kDone : kDeviceFailure)
                      : kDiffers;
    report.summary =
        prefix + (r.improved ? QStringLiteral("%1 次试验，%2%3")
                                   .arg(r.trials.size())
                                   .arg(autotune::gainsText(r.best),
                                        applied ? QStringLiteral("（已写入）") : QString())
                             : QStringLiteral("%1 次试验，未找到优于原增益的增益").arg(r.trials.size()));
    co_return report;
}

// The three branches in turn, each on 10 % -> 20 % of its full scale. A lost port or Ctrl-C ends the
// series (each run has restored its own originals); a refused branch does not stop the others.
Task<DeviceReport> tuneEveryBranch(DeviceRun& run, autotune::RunPlan plan) {
    DeviceReport report;
    ordered_json branches = ordered_json::array();
    QStringList summaries;
    bool anyImproved = false, anyFailed = false;
    for (const BranchWord& b : kBranchWords) {
        if (interruption::requested() || !run.link.isOpen())
            break;
        auto readingScale = readFullScale(run, b.branch);
        const std::optional<double> fullScale = co_await readingScale;
        if (!fullScale) {
            anyFailed = true;
            continue;
        }
        plan.branch = b.branch;
        plan.startValue = kAllFromShare * *fullScale;
        plan.targetValue = kAllToShare * *fullScale;
        auto tuning = tuneBranch(run, plan, kBranchNames[b.branch] + QStringLiteral("："));
        DeviceReport one = co_await tuning;
        report.lines << one.lines;
        summaries << one.summary;
        branches.push_back(one.details);
        anyImproved = anyImproved || one.code == kDone;
        anyFailed = anyFailed || one.code == kDeviceFailure;
        if (one.code == kInterrupted) {
            report.code = kInterrupted;
            break;
        }
    }
    report.details["branches"] = branches;
    if (report.code != kInterrupted)
        report.code = anyFailed || branches.size() < std::size(kBranchWords) ? kDeviceFailure
                      : anyImproved                                          ? kDone
                                                                             : kDiffers;
    report.summary = summaries.join(QStringLiteral("；"));
    co_return report;
}

Task<DeviceReport> autotuneOnDevice(DeviceRun& run) {
    QString error;
    const autotune::RunPlan plan = *planOf(run.options, &error);
    if (plan.branch == kAllBranches) {
        auto tuning = tuneEveryBranch(run, plan);
        co_return co_await tuning;
    }
    auto tuning = tuneBranch(run, plan, QString());
    co_return co_await tuning;
}

}  // namespace

CliCommand autotuneCommand() {
    CommandShape shape{
        QStringLiteral("autotune"),
        QStringLiteral("autotune --branch B --from X --to Y | --branch all  [--hold S] [--max-overshoot 5]\n"
                       "         [--trials 12] [--budget 90] [--search-d] [--apply]\n"
                       "                                      自动整定 P、I（0 找到更好的增益，3 没有；"
                       "--apply 写入）")};
    shape.flags = {QStringLiteral("--apply"), QStringLiteral("--search-d")};
    shape.valued = {QStringLiteral("--branch"),       QStringLiteral("--from"),   QStringLiteral("--to"),
                    QStringLiteral("--hold"),         QStringLiteral("--trials"), QStringLiteral("--budget"),
                    QStringLiteral("--max-overshoot")};
    shape.check = [](const CliOptions& o) {
        if (!o.arguments.isEmpty())
            return QStringLiteral("autotune 不接受参数：%1").arg(o.arguments.front());
        QString error;
        planOf(o, &error);
        return error;
    };
    return {shape, autotuneOnDevice, {}};
}
