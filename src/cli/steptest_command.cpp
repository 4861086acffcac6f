// steptest: the step bench's run from the command line. The same run (step::StepRun: gains read,
// step, sampling at the line's pace, the set-point put back whatever happens), the same metrics and
// the same journal as the window; limits on the metrics give PASS or FAIL and exit code 3.

#include "cli/commands.h"
#include "models/device.h"
#include "models/number_format.h"
#include "models/value_parse.h"
#include "profiles/profile.h"
#include "stepbench/step_journal.h"
#include "stepbench/step_run.h"

#include <QTimer>

#include <cmath>

namespace {

// Ties a --branch word, English or Chinese, to the branch number the run plan carries.
struct BranchName {
    const char* word;
    const char* chinese;
    int branch;
};
// steptestOnDevice also indexes this table directly by branch number to name the branch in its
// details, so the rows must stand in the order of the constants' values; a new or moved row has to
// keep that.
constexpr BranchName kBranches[] = {{"carrier", "载气", kCarrierBranch},
                                    {"capillary", "毛细", kCapillaryBranch},
                                    {"purge", "吹扫", kPurgeBranch}};

// Compares the whole text and minds the case, so "purge" is found and "Purge" is not. Nothing
// found comes back as nullopt, which planOf turns into the usage error.
std::optional<int> branchNamed(const QString& text) {
    for (const BranchName& b : kBranches) {
        if (text == QLatin1String(b.word) || text == QString::fromUtf8(b.chinese))
            return b.branch;
    }
    return std::nullopt;
}

// A limit on one metric: the metric's value must not exceed it (for the steady-state error, its size).
struct LimitKind {
    const char* word;
    const char* label;
    const char* unit;
    // A pointer to member, so that one loop in steptestOnDevice can pick the right metric out of
    // any step's metrics without a switch on the name.
    step::Metric step::StepMetrics::*metric;
    // True where the metric has a sign and its size is what counts: a steady-state error of -0.6
    // against sse=0.5 is compared as 0.6 and fails.
    bool magnitude;
};
// The words serve three places from here: parsing --limit, the list of names in the error text,
// and the "name" field of the JSON. The usage text in steptestCommand repeats them by hand, so a
// new row needs an edit there too.
constexpr LimitKind kLimits[] = {
    {"overshoot", "超调", "%", &step::StepMetrics::overshoot, false},
    {"settling", "调节时间", "s", &step::StepMetrics::settlingTime, false},
    {"sse", "稳态误差", "", &step::StepMetrics::steadyStateError, true},
    {"rise", "上升时间", "s", &step::StepMetrics::riseTime, false},
    {"deadtime", "死区时间", "s", &step::StepMetrics::deadTime, false},
    {"noise", "噪声", "", &step::StepMetrics::noiseSigma, false},
    {"iae", "IAE", "", &step::StepMetrics::iae, false},
};

struct Limit {
    // Points into kLimits, which lives as long as the program, so a Limit can be copied freely.
    const LimitKind* kind = nullptr;
    double value = 0;
};

// Splits at the first '=': "Overshoot=5" gives the name "overshoot" after trimming and lowering,
// and the value 5. The name is looked up before the value is judged, so a bad value under an
// unknown name is reported as an unknown name.
std::optional<Limit> parseLimit(const QString& text, QString* error) {
    const QString name = text.section(QLatin1Char('='), 0, 0).trimmed().toLower();
    const auto value = parseDecimalValue(text.section(QLatin1Char('='), 1));
    for (const LimitKind& kind : kLimits) {
        if (name == QLatin1String(kind.word)) {
            // A bare "overshoot" has no '=' and is refused here whatever the missing value parses
            // to. Zero is a valid limit, a negative one is not.
            if (!value || *value < 0 || !text.contains(QLatin1Char('='))) {
                *error = QStringLiteral("--limit 的值无效：%1（如 overshoot=5）").arg(text);
                return std::nullopt;
            }
            return Limit{&kind, *value};
        }
    }
    QStringList names;
    for (const LimitKind& kind : kLimits) names << QLatin1String(kind.word);
    *error = QStringLiteral("--limit 的名称无效：%1（可用 %2）").arg(text, names.join(QLatin1Char(',')));
    return std::nullopt;
}

// The command line after checking. It holds no PID group yet: that is read from the device once
// the run begins.
struct Plan {
    step::RunPlan run;
    std::vector<Limit> limits;
};

// Runs twice on the same options: in the shape's check, which looks only at the error text, and in
// steptestOnDevice, which dereferences the result untested. So it must depend on the options
// alone, and every path returning nullopt must set `error`.
std::optional<Plan> planOf(const CliOptions& o, QString* error) {
    Plan plan;
    const auto branch = branchNamed(o.value(QStringLiteral("--branch")));
    if (!branch) {
        *error = QStringLiteral("steptest 需要 --branch carrier|capillary|purge");
        return std::nullopt;
    }
    plan.run.branch = *branch;
    // Reads one numeric option. If it is absent, a required one is an error and an optional one
    // gives the fallback; if it is present, the text must parse and also be a value a Float
    // register accepts.
    const auto number = [&](const char* option, double fallback, bool required) -> std::optional<double> {
        const QString name = QLatin1String(option);
        if (!o.has(name)) {
            if (required)
                *error = QStringLiteral("steptest 需要 %1").arg(name);
            return required ? std::nullopt : std::optional<double>(fallback);
        }
        const auto v = parseDecimalValue(o.value(name));
        if (!v || refusalFor(DataType::Float, *v))
            *error = QStringLiteral("%1 的值无效：%2").arg(name, o.value(name));
        return v && !refusalFor(DataType::Float, *v) ? v : std::nullopt;
    };
    // Each option is read only if the one before it was good, so `error` keeps the message of the
    // first bad option instead of being overwritten by a later one.
    const auto from = number("--from", 0, true);
    const auto to = from ? number("--to", 0, true) : std::nullopt;
    const auto hold = to ? number("--hold", 3.0, false) : std::nullopt;
    if (!from || !to || !hold)
        return std::nullopt;
    // Compares the parsed numbers, so 5 and 5.0 count as the same set-point.
    if (*from == *to) {
        *error = QStringLiteral("--from 与 --to 相同：没有阶跃");
        return std::nullopt;
    }
    // The branch's full scale whatever its control switch (the run checks again for the switch it reads).
    for (const auto& [option, value] : {std::pair{"--from", *from}, std::pair{"--to", *to}}) {
        if (const QString why = setPointRefusal(plan.run.branch, std::nullopt, value); !why.isEmpty()) {
            *error = QStringLiteral("%1 的值无效：%2").arg(QLatin1String(option), why);
            return std::nullopt;
        }
    }
    // Written as the negation of the accepted range so that a NaN, which fails every comparison,
    // is refused as well. Both ends are allowed: 0.5 and 600 pass.
    if (!(*hold >= 0.5 && *hold <= 600)) {
        *error = QStringLiteral("--hold 的值无效：%1（0.5..600 秒）").arg(o.value(QStringLiteral("--hold")));
        return std::nullopt;
    }
    plan.run.startValue = *from;
    plan.run.targetValue = *to;
    plan.run.holdSeconds = *hold;
    plan.run.stepBack = o.has(QStringLiteral("--back"));
    // --limit may be repeated, even for the same metric. Each one is judged by itself: with
    // overshoot=5 and overshoot=3, an overshoot of 4 passes the first, fails the second, and the
    // run fails.
    for (const QString& text : o.values(QStringLiteral("--limit"))) {
        const auto limit = parseLimit(text, error);
        if (!limit)
            return std::nullopt;
        plan.limits.push_back(*limit);
    }
    return plan;
}

// A metric that could not be determined becomes null, so that a reader of the JSON can tell it
// from a measured zero.
ordered_json metricJson(const step::Metric& m) {
    return m.value ? ordered_json(*m.value) : ordered_json(nullptr);
}

// The steady-state error keeps its sign here, while the "value" of its limit entry is the size
// that was compared.
ordered_json metricsJson(const step::StepMetrics& m) {
    return {{"deadTime", metricJson(m.deadTime)},
            {"riseTime", metricJson(m.riseTime)},
            {"overshoot", metricJson(m.overshoot)},
            {"settlingTime", metricJson(m.settlingTime)},
            {"steadyStateError", metricJson(m.steadyStateError)},
            {"noiseSigma", metricJson(m.noiseSigma)},
            {"iae", metricJson(m.iae)}};
}

// A measured figure to four significant digits: more would only show the noise.
QString figure(double v) {
    // 12.3456 becomes 12.35; the 'g' format turns to an exponent for large figures, so 123456
    // becomes 1.235e+05.
    return QString::number(v, 'g', 4);
}

// Without a value the text is a dash with the metric's own reason, and the unit is left out.
QString metricText(const step::Metric& m, const char* unit = "") {
    if (!m.value)
        return QStringLiteral("—（%1）").arg(m.reason);
    return figure(*m.value) + QString::fromUtf8(unit);
}

QString stepName(const step::StepRecord& s) {
    return QStringLiteral("%1→%2").arg(formatShortest(s.from), formatShortest(s.to));
}

// A run that ended before every step was sampled: nothing was measured to judge, so it is no pass, each
// limit fails, and it is not journalled (a run without its steps would read as a result).
DeviceReport incompleteReport(const Plan& plan, bool restorePending) {
    DeviceReport report;
    // An interrupt and a failure both arrive here as "not completed"; the interruption flag alone
    // tells them apart, for the exit code and for the wording.
    report.code = interruption::requested() ? kInterrupted : kDeviceFailure;
    const QString why = interruption::requested() ? QStringLiteral("已中断") : QStringLiteral("测试未完成");
    // The summary claims the set-point was put back only when no restore is pending. When one is,
    // the caller has already reported the value that could not be written.
    report.summary = QStringLiteral("%1：阶跃未测完，不判合格，未记录%2")
                         .arg(why, restorePending ? QString() : QStringLiteral("；设定值已恢复"));
    report.details["steps"] = ordered_json::array();
    // The keys "limits" and "pass" appear only if limits were asked for, as in a completed run.
    // The step is null because there is no measured step to name.
    if (!plan.limits.empty()) {
        ordered_json limits = ordered_json::array();
        for (const Limit& limit : plan.limits)
            limits.push_back({{"step", nullptr},
                              {"name", limit.kind->word},
                              {"limit", limit.value},
                              {"value", nullptr},
                              {"pass", false}});
        report.details["limits"] = limits;
        report.details["pass"] = false;
    }
    report.details["incomplete"] = utf8(why);
    return report;
}

// Reads the branch's PID group, hands the plan to a StepRun, sleeps until the run ends, then
// journals the record and judges each step against each limit. Problems along the way go to
// run.error, while the report carries the figures and the exit code.
Task<DeviceReport> steptestOnDevice(DeviceRun& run) {
    QString error;
    const Plan plan = *planOf(run.options, &error);
    DeviceReport report;

    // A copy, because the PID group found on the device is filled in below while `plan` stays as
    // the options gave it.
    step::RunPlan runPlan = plan.run;
    auto readingGroup = readPidGroup(run, runPlan.branch);
    const std::optional<int> pidGroup = co_await readingGroup;
    if (!pidGroup) {
        report.code = kDeviceFailure;
        co_return report;
    }
    runPlan.pidGroup = *pidGroup;

    // Declared before the awaiter and the interrupt token, both of which refer to it: locals are
    // destroyed in reverse order, so stepRun outlives them.
    step::StepRun stepRun(run.link, nullptr);
    step::RunEndAwaiter runEnd(stepRun);
    QObject::connect(&stepRun, &step::StepRun::failed, &stepRun,
                     [&run](const QString& message) { run.error(message); });
    // An interrupt asks the run to stop but does not leave the coroutine. Control still comes back
    // through runEnd, so the restore of the set-point is looked at below in this case too.
    const interruption::Token token = interruption::onInterrupt([&stepRun] { stepRun.stop(); });
    if (!stepRun.start(runPlan)) {
        run.error(QStringLiteral("阶跃测试未能开始（串口未打开）"));
        report.code = kDeviceFailure;
        co_return report;
    }
    run.note(QStringLiteral("阶跃测试：%1 → %2，保持 %3 s")
                 .arg(formatShortest(runPlan.startValue), formatShortest(runPlan.targetValue))
                 .arg(runPlan.holdSeconds));
    // A named awaiter: g++ 12 destroys a temporary made inside a co_await expression twice, and this one
    // holds a shared_ptr.
    const bool completed = co_await runEnd;
    const step::StepRunRecord record = stepRun.record();
    // Stands before the test of `completed` because a set-point left at the wrong value must be
    // told whether or not the steps were measured.
    if (const auto pending = stepRun.pendingRestore())
        run.error(QStringLiteral("设定值未能恢复为 %1").arg(formatShortest(*pending)));
    if (!completed) {
        co_return incompleteReport(plan, stepRun.pendingRestore().has_value());
    }
    step::StepJournal journal(step::StepJournal::defaultPath());
    // A journal that cannot be written is reported, but the measurement is still shown and judged.
    if (!journal.append(record, &error))
        run.error(error);

    ordered_json steps = ordered_json::array();
    ordered_json plotted = ordered_json::array();
    ordered_json limits = ordered_json::array();
    // Stays true when there are no limits, so a completed run without --limit ends with kDone.
    bool pass = true;
    for (const step::StepRecord& s : record.steps) {
        steps.push_back({{"from", s.from}, {"to", s.to}, {"metrics", metricsJson(s.metrics)}});
        ordered_json samples = ordered_json::array();
        // Each sample becomes a two-element array, time first, which keeps long curves compact.
        for (const step::Sample& sample : s.samples) samples.push_back({sample.t, sample.value});
        plotted.push_back({{"from", s.from}, {"to", s.to}, {"samples", samples}});
        const step::StepMetrics& m = s.metrics;
        report.lines
            << QStringLiteral(
                   "%1\t死区时间 %2\t上升时间 %3\t超调 %4\t调节时间 %5\t稳态误差 %6\t噪声 %7\tIAE %8")
                   .arg(stepName(s), metricText(m.deadTime, " s"), metricText(m.riseTime, " s"),
                        metricText(m.overshoot, " %"), metricText(m.settlingTime, " s"),
                        metricText(m.steadyStateError), metricText(m.noiseSigma), metricText(m.iae));
        for (const Limit& limit : plan.limits) {
            const step::Metric& metric = m.*(limit.kind->metric);
            // An undetermined metric stays empty here, which makes the comparison below false: a
            // limit on something that could not be measured fails instead of being skipped.
            const std::optional<double> value =
                metric.value
                    ? std::optional<double>(limit.kind->magnitude ? std::fabs(*metric.value) : *metric.value)
                    : std::nullopt;
            // The limit itself still passes: an overshoot of exactly 5 meets overshoot=5.
            const bool ok = value && *value <= limit.value;
            // One failed limit in one step fails the run, but the loop goes on so that the report
            // lists the outcome of all of them.
            pass = pass && ok;
            limits.push_back({{"step", utf8(stepName(s))},
                              {"name", limit.kind->word},
                              {"limit", limit.value},
                              {"value", value ? ordered_json(*value) : ordered_json(nullptr)},
                              {"pass", ok}});
            report.lines << QStringLiteral("%1\t%2 ≤ %3%4\t%5\t%6")
                                .arg(stepName(s), QString::fromUtf8(limit.kind->label),
                                     formatShortest(limit.value), QString::fromUtf8(limit.kind->unit),
                                     value ? figure(*value) : QStringLiteral("—（%1）").arg(metric.reason),
                                     ok ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
        }
    }
    report.details["branch"] = kBranches[runPlan.branch].word;
    report.details["controlled"] = utf8(record.controlledName);
    ordered_json gains = ordered_json::object();
    // A gain without a value is written as null, so its name still shows up in the report.
    for (const step::NamedValue& g : record.gains)
        gains[utf8(g.name)] = g.value ? ordered_json(*g.value) : ordered_json(nullptr);
    report.details["gains"] = gains;
    report.details["steps"] = steps;
    if (!plan.limits.empty()) {
        report.details["limits"] = limits;
        report.details["pass"] = pass;
    }
    // The sample curves are kept apart from `details`, in the part meant for the report alone;
    // stepPlotSvg draws such a plot.
    report.reportOnly["plot"] = plotted;
    report.code = pass ? kDone : kDiffers;
    report.summary = plan.limits.empty() ? QStringLiteral("测试完成")
                                         : (pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    co_return report;
}

}  // namespace

CliCommand steptestCommand() {
    CommandShape shape{
        QStringLiteral("steptest"),
        QStringLiteral("steptest --branch B --from X --to Y [--hold S] [--back] [--limit NAME=MAX]...\n"
                       "                                      阶跃测试（B：carrier、capillary、purge；"
                       "NAME：overshoot、settling、sse、rise、deadtime、noise、iae）")};
    shape.flags = {QStringLiteral("--back")};
    shape.valued = {QStringLiteral("--branch"), QStringLiteral("--from"), QStringLiteral("--to"),
                    QStringLiteral("--hold"), QStringLiteral("--limit")};
    shape.takesReport = true;
    // An empty string means the options are accepted. The plan itself is thrown away and worked
    // out again for each device run.
    shape.check = [](const CliOptions& o) {
        if (!o.arguments.isEmpty())
            return QStringLiteral("steptest 不接受参数：%1").arg(o.arguments.front());
        QString error;
        planOf(o, &error);
        return error;
    };
    return {shape, steptestOnDevice, {}};
}
