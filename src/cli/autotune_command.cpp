// autotune: the step bench's auto-tune from the command line. The same run as the window's
// (autotune::AutoTuneRun: the search, the trials, the original gains and set-point put back whatever
// happens), the same journal; one line per trial, then the original and the best. The best gains are
// written only with --apply. Exit code 0 when better gains were found, 3 when none beat the original.

#include "cli/commands.h"
#include "models/device.h"
#include "models/number_format.h"
#include "models/value_parse.h"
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

std::optional<autotune::RunPlan> planOf(const CliOptions& o, QString* error) {
    autotune::RunPlan plan;
    const QString branch = o.value(QStringLiteral("--branch"));
    const auto named = std::find_if(std::begin(kBranchWords), std::end(kBranchWords),
                                    [&](const BranchWord& b) { return branch == QLatin1String(b.word); });
    if (named == std::end(kBranchWords)) {
        *error = QStringLiteral("autotune 需要 --branch carrier|capillary|purge");
        return std::nullopt;
    }
    plan.branch = named->branch;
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
    const auto from = number("--from", -1e9, 1e9, std::nullopt);
    const auto to = from ? number("--to", -1e9, 1e9, std::nullopt) : std::nullopt;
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

QString outcomeLine(const autotune::Outcome& o) {
    if (o.cut)
        return QStringLiteral("超出安全范围，已中止");
    const QString settling = o.settlingTime ? QStringLiteral("调节时间 %1 s").arg(figure(*o.settlingTime))
                                            : QStringLiteral("未稳定");
    return QStringLiteral("%1\t超调 %2 %\tIAE %3").arg(settling, figure(o.overshoot), figure(o.iae));
}

// Gains as the device holds them, single precision: the shortest number that reads back as that single.
ordered_json gainsJson(const autotune::Gains& g) {
    const auto single = [](double v) { return formatShortestSingle(v).toDouble(); };
    return {{"p", single(g[autotune::kP])}, {"i", single(g[autotune::kI])}, {"d", single(g[autotune::kD])}};
}

ordered_json outcomeJson(const autotune::Outcome& o) {
    return {{"settlingTime", o.settlingTime ? ordered_json(*o.settlingTime) : ordered_json(nullptr)},
            {"overshoot", o.overshoot},
            {"iae", o.iae},
            {"cut", o.cut}};
}

// Hands a signal of the run to the awaiting coroutine on the next turn of the loop, never inside the
// run's own emission.
struct Wake {
    bool done = false;
    std::coroutine_handle<> waiting;
    void fire() {
        done = true;
        if (const auto h = std::exchange(waiting, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }
};
struct AwaitWake {
    std::shared_ptr<Wake> wake;
    bool await_ready() const noexcept { return wake->done; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { wake->waiting = h; }
    void await_resume() const noexcept {}
};

Task<DeviceReport> autotuneOnDevice(DeviceRun& run) {
    QString error;
    autotune::RunPlan plan = *planOf(run.options, &error);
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
                     [&run](const QString& message) { run.error(message); });
    QObject::connect(&tune, &autotune::AutoTuneRun::trialFinished, &tune, [&](int index) {
        const autotune::TrialRecord& t = tune.result().trials[std::size_t(index)];
        const QString line = QStringLiteral("%1/%2\t%3\t%4%5")
                                 .arg(index + 1)
                                 .arg(plan.settings.maxTrials)
                                 .arg(autotune::gainsText(t.trial.gains), outcomeLine(t.trial.outcome),
                                      t.trial.repeat ? QStringLiteral("\t重复") : QString());
        // One line per trial as it ends; with several devices or JSON they are in the result instead.
        if (!run.several && !run.options.json)
            console::result(line);
        else
            run.note(line);
    });
    const interruption::Token token = interruption::onInterrupt([&tune] { tune.stop(); });
    if (!tune.start(plan)) {
        run.error(QStringLiteral("自动整定未能开始（串口未打开）"));
        report.code = kDeviceFailure;
        co_return report;
    }
    // Named awaiters: g++ 12 destroys a temporary made inside a co_await expression twice, and each of
    // these holds a shared_ptr; the second release freed the wake object while the connection's lambda
    // still held it, and ~AutoTuneRun then touched freed memory.
    AwaitWake runEnd{finished};
    co_await runEnd;
    const autotune::Result r = tune.result();
    if (tune.hasPendingRestore())
        run.error(QStringLiteral("原增益与设定值未能恢复（端口已断开）"));
    if (r.stopped || !r.failure.isEmpty() || r.trials.empty()) {
        report.code = interruption::requested() ? kInterrupted : kDeviceFailure;
        report.summary = interruption::requested() ? QStringLiteral("已中断，原增益与设定值已恢复")
                                                   : QStringLiteral("自动整定未完成");
        co_return report;
    }

    bool applied = false;
    if (r.improved && run.options.has(QStringLiteral("--apply")) && tune.adopt()) {
        AwaitWake adoption{adopted};
        co_await adoption;
        applied = adoptedOk;
        if (!adoptedOk)
            run.error(QStringLiteral("最佳增益未能写入或回读不一致"));
    }
    const autotune::TrialRecord& original = r.trials[std::size_t(r.originalTrial)];
    const autotune::TrialRecord& best = r.trials[std::size_t(r.bestTrial)];
    report.lines << QStringLiteral("原增益\t%1\t%2")
                        .arg(autotune::gainsText(r.original), outcomeLine(original.trial.outcome));
    if (r.improved)
        report.lines << QStringLiteral("最佳\t%1\t%2")
                            .arg(autotune::gainsText(r.best), outcomeLine(best.trial.outcome));
    ordered_json trials = ordered_json::array();
    for (const autotune::TrialRecord& t : r.trials)
        trials.push_back({{"gains", gainsJson(t.trial.gains)},
                          {"repeat", t.trial.repeat},
                          {"outcome", outcomeJson(t.trial.outcome)}});
    report.details["branch"] = kBranchWords[plan.branch].word;
    report.details["improved"] = r.improved;
    report.details["original"] = {{"gains", gainsJson(r.original)},
                                  {"outcome", outcomeJson(original.trial.outcome)}};
    report.details["best"] = {{"gains", gainsJson(r.best)}, {"outcome", outcomeJson(best.trial.outcome)}};
    report.details["applied"] = applied;
    report.details["seconds"] = r.seconds;
    report.details["trials"] = trials;
    if (r.improved && !applied && !run.options.has(QStringLiteral("--apply")))
        run.note(QStringLiteral("未写入：加 --apply 写入最佳增益"));
    report.code = r.improved
                      ? (applied || !run.options.has(QStringLiteral("--apply")) ? kDone : kDeviceFailure)
                      : kDiffers;
    report.summary =
        r.improved ? QStringLiteral("%1 次试验，%2%3")
                         .arg(r.trials.size())
                         .arg(autotune::gainsText(r.best), applied ? QStringLiteral("（已写入）") : QString())
                   : QStringLiteral("%1 次试验，未找到优于原增益的增益").arg(r.trials.size());
    co_return report;
}

}  // namespace

CliCommand autotuneCommand() {
    CommandShape shape{
        QStringLiteral("autotune"),
        QStringLiteral("autotune --branch B --from X --to Y [--hold S] [--max-overshoot 5] [--trials 12]\n"
                       "         [--budget 90] [--search-d] [--apply]\n"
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
