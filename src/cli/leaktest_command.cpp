// leaktest: the pressure-decay leak test of a capillary or purge branch from the command line. The same
// test as the window's 检漏 (checks::runLeakTest): pressurise, settle, shut the valves, sample, fit the
// decay rate, judge it against the limit; valve mode, control switch and set-point put back on every
// end. PASS exits 0, FAIL 3; the run goes into the checks' journal with its decay curve.

#include "checks/leak_test.h"
#include "cli/check_cli.h"
#include "cli/commands.h"
#include "models/device.h"

namespace {

// Both the parser's check and the run build the plan here, so the two cannot disagree about what
// is accepted. Returns nothing with the reason in *error as soon as one option fails; options that
// were not given keep the plan's own values.
std::optional<checks::LeakPlan> planOf(const CliOptions& o, QString* error) {
    checks::LeakPlan plan;
    const auto branch = checkcli::branchOption(o, "leaktest", error);
    if (!branch)
        return std::nullopt;
    plan.branch = *branch;
    // Each number is looked at only when the one before it was accepted, so the test of `limit`
    // covers all four and *error keeps the first reason. A bad --settle, for example, leaves
    // `seconds` and `limit` empty without parsing them.
    const auto pressure = checkcli::numberOption(o, "--pressure", plan.pressure, 1, 400, error);
    const auto settle =
        pressure ? checkcli::numberOption(o, "--settle", plan.settleSeconds, 0, 600, error) : std::nullopt;
    const auto seconds =
        settle ? checkcli::numberOption(o, "--seconds", plan.testSeconds, 2, 3600, error) : std::nullopt;
    const auto limit =
        seconds ? checkcli::numberOption(o, "--limit", plan.limit, 1e-6, 1e6, error) : std::nullopt;
    if (!limit)
        return std::nullopt;
    plan.pressure = *pressure;
    plan.settleSeconds = *settle;
    plan.testSeconds = *seconds;
    plan.limit = *limit;
    plan.retest = o.has(QStringLiteral("--retest"));
    // Options that are each in range can still make a plan that does not hold together, so the
    // whole is judged once more after it is filled.
    if (const QString why = checks::leakPlanProblem(plan); !why.isEmpty()) {
        *error = why;
        return std::nullopt;
    }
    return plan;
}

Task<DeviceReport> leaktestOnDevice(DeviceRun& run) {
    QString error;
    // Dereferenced without a test: the command's check has already built a plan from the same
    // options.
    const checks::LeakPlan plan = *planOf(run.options, &error);
    const checks::DeviceRef device = checkcli::deviceOf(run);
    // Kept for the whole coroutine, because the test and the later restore both work through its
    // control.
    checkcli::RunControl rc = checkcli::controlFor(run);
    auto testing = checks::runLeakTest(run.link, device, plan, rc.control);
    checks::LeakResult result = co_await testing;
    // What the test could not put back is tried again here, before the report is made, so that the
    // verdict below sees what is still pending.
    if (result.restorer.hasPending()) {
        auto restoring = checkcli::restoreWhenBack(run, result.restorer, *rc.control);
        co_await restoring;
    }

    DeviceReport report;
    report.details = checks::leakJson(result, 2000);
    // Only the device's JSON line loses the id; the journal entry is built afresh further down and
    // keeps it.
    report.details.erase("id");
    // The decay curves on the --report page, drawn as the step plots are.
    ordered_json plot = ordered_json::array();
    for (const checks::LeakAttempt& a : result.attempts) {
        ordered_json samples = ordered_json::array();
        for (const checks::Point& p : checks::thinned(a.curve, 600)) samples.push_back({p.t, p.value});
        // An attempt without samples has no first or last point to read, so it gets no plot,
        // though its result line is still printed below.
        if (!a.curve.empty())
            plot.push_back(
                {{"from", a.curve.front().value}, {"to", a.curve.back().value}, {"samples", samples}});
    }
    report.reportOnly["plot"] = plot;
    for (std::size_t i = 0; i < result.attempts.size(); ++i) {
        const checks::LeakAttempt& a = result.attempts[i];
        report.lines << QStringLiteral("%1\t第 %2 次\t起始 %3 kPa\t泄漏率 %4\t限值 %5 kPa/min\t%6")
                            .arg(checks::branchLabel(plan.branch))
                            .arg(i + 1)
                            .arg(QString::number(a.shutPressure, 'f', 1), checks::rateText(a),
                                 QString::number(plan.limit),
                                 a.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    }
    // A test that did not run to its end leaves before the journal and the verdict; the lines of
    // the attempts it made stay in the report.
    if (!result.completed) {
        checkcli::endUnfinished(run, report, QStringLiteral("检漏"), result.failure,
                                QStringLiteral("，不判合格，未记录"));
        co_return report;
    }
    checkcli::journal(run, "leak", checks::leakJson(result, 300));
    checkcli::endJudged(report, result.pass, result.restorer.hasPending());
    co_return report;
}

}  // namespace

CliCommand leaktestCommand() {
    CommandShape shape{
        QStringLiteral("leaktest"),
        QStringLiteral(
            "leaktest --branch B [--pressure KPA] [--settle S] [--seconds S] [--limit KPA_PER_MIN]"
            " [--retest]\n"
            "                                      压力衰减检漏（B：capillary、purge；默认 100 kPa、"
            "稳定 5 s、测量 30 s、限值 1 kPa/min）")};
    shape.flags = {QStringLiteral("--retest")};
    shape.valued = {QStringLiteral("--branch"), QStringLiteral("--pressure"), QStringLiteral("--settle"),
                    QStringLiteral("--seconds"), QStringLiteral("--limit")};
    shape.takesReport = true;
    // Runs planOf on the parsed options ahead of any device, which is what lets leaktestOnDevice
    // take the plan for granted.
    shape.check = checkcli::planCheck("leaktest", planOf);
    return {shape, leaktestOnDevice, {}};
}
