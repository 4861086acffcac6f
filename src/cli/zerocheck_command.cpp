// zerocheck: the zero check of a capillary or purge branch from the command line (checks::runZeroCheck):
// valves shut, the branch empty, the pressure and flow offsets and their noise against limits; with
// --zero the device's zeroing commands for what is beyond its limit, and the check again. Within the
// limits exits 0, beyond them 3; every run goes into the checks' journal, so the offsets across runs
// show a sensor's drift (the previous run's are told beside the new ones).

#include "checks/check_journal.h"
#include "checks/zero_check.h"
#include "cli/check_cli.h"
#include "cli/commands.h"
#include "models/device.h"

namespace {

// Builds the plan from the options. ZeroPlan's own values serve as fallbacks for the two times, so
// their defaults are set in one place. On nullopt the message is in `error`, and the chain below
// stops at the first bad option so that its message survives.
std::optional<checks::ZeroPlan> planOf(const CliOptions& o, QString* error) {
    checks::ZeroPlan plan;
    const auto branch = checkcli::branchOption(o, "zerocheck", error);
    if (!branch)
        return std::nullopt;
    plan.branch = *branch;
    const auto settle = checkcli::numberOption(o, "--settle", plan.settleSeconds, 0, 600, error);
    const auto seconds =
        settle ? checkcli::numberOption(o, "--seconds", plan.seconds, 0.5, 600, error) : std::nullopt;
    // -1 lies outside the accepted range of 1e-6 to 400, so it can only mean that the option was
    // not given. The same holds for the flow limit.
    const auto pressureLimit =
        seconds ? checkcli::numberOption(o, "--pressure-limit", -1, 1e-6, 400, error) : std::nullopt;
    const auto flowLimit =
        pressureLimit ? checkcli::numberOption(o, "--flow-limit", -1, 1e-6, 40, error) : std::nullopt;
    // The last link of the chain: it is empty if any of the four numbers was refused, so one test
    // covers them all.
    if (!flowLimit)
        return std::nullopt;
    plan.settleSeconds = *settle;
    plan.seconds = *seconds;
    // With the option left out, the plan's limit is not touched and the check's default applies.
    if (*pressureLimit > 0)
        plan.pressureLimit = *pressureLimit;
    if (*flowLimit > 0)
        plan.flowLimit = *flowLimit;
    plan.zero = o.has(QStringLiteral("--zero"));
    // Looks at the plan as a whole, once every value is in place, for what the single range checks
    // cannot see.
    if (const QString why = checks::zeroPlanProblem(plan); !why.isEmpty()) {
        *error = why;
        return std::nullopt;
    }
    return plan;
}

// The last zero check of the same branch of the same device, as the journal keeps it.
std::optional<ordered_json> previousCheck(const checks::DeviceRef& device, int branch) {
    // Walks the entries from the back, so the first match is the one journalled last. An entry
    // without "before" holds no reading to compare with and is passed over.
    const auto entries = checks::CheckJournal(checks::CheckJournal::defaultPath()).load("zero");
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const ordered_json& e = *it;
        if (e.value("port", "") == utf8(device.port) && e.value("address", 0) == device.address &&
            e.value("branch", "") == checks::branchWord(branch) && e.contains("before"))
            return e;
    }
    return std::nullopt;
}

// Runs the check, waits for anything still to be restored, then builds the report; only a
// completed check is journalled and judged.
Task<DeviceReport> zerocheckOnDevice(DeviceRun& run) {
    QString error;
    // Dereferenced without a test: the shape's check has to have accepted the same options through
    // the same planOf.
    const checks::ZeroPlan plan = *planOf(run.options, &error);
    const checks::DeviceRef device = checkcli::deviceOf(run);
    // Looked up before the check starts, so the entry this run adds at the end cannot be taken for
    // the previous one.
    const std::optional<ordered_json> previous = previousCheck(device, plan.branch);
    checkcli::RunControl rc = checkcli::controlFor(run);
    auto checking = checks::runZeroCheck(run.link, device, plan, rc.control);
    checks::ZeroResult result = co_await checking;
    // Settings that could not be put back during the check are dealt with before the report is
    // built, so the judgement at the end sees whether any are still pending.
    if (result.restorer.hasPending()) {
        auto restoring = checkcli::restoreWhenBack(run, result.restorer, *rc.control);
        co_await restoring;
    }

    DeviceReport report;
    report.details = checks::zeroJson(result);
    // The id is dropped from the report only. The journal entry below is made afresh from the
    // result and keeps it.
    report.details.erase("id");
    const QString branch = checks::branchLabel(plan.branch);
    if (result.before)
        report.lines << QStringLiteral("%1\t检查\t%2").arg(branch, checks::zeroReadingText(*result.before));
    if (!result.zeroed.empty())
        report.lines << QStringLiteral("%1\t已调零\t%2")
                            .arg(branch, QStringList(result.zeroed.begin(), result.zeroed.end())
                                             .join(QStringLiteral("、")));
    if (result.after)
        report.lines << QStringLiteral("%1\t复查\t%2").arg(branch, checks::zeroReadingText(*result.after));
    if (previous) {
        // The offsets the last check left behind: if it zeroed and measured again, "after" counts.
        // With 1.2 kPa before and 0.05 kPa after, the new reading is set beside 0.05.
        const ordered_json& last =
            previous->contains("after") ? previous->at("after") : previous->at("before");
        report.lines << QStringLiteral("%1\t上次 %2\t压力偏差 %3 kPa\t流量偏差 %4 mL/min")
                            .arg(branch, QString::fromStdString(previous->value("startedAt", "")).left(19))
                            .arg(last.value("pressureOffset", 0.0), 0, 'f', 3)
                            .arg(last.value("flowOffset", 0.0), 0, 'f', 4);
        report.details["previous"] = {{"startedAt", previous->value("startedAt", "")},
                                      {"pressureOffset", last.value("pressureOffset", 0.0)},
                                      {"flowOffset", last.value("flowOffset", 0.0)}};
    }
    // Returns ahead of the journal call, so an unfinished check never becomes the "previous" one
    // of a later run. Lines already gathered stay in the report.
    if (!result.completed) {
        checkcli::endUnfinished(run, report, QStringLiteral("零点检查"), result.failure,
                                QStringLiteral("，不判合格，未记录"));
        co_return report;
    }
    checkcli::journal(run, "zero", checks::zeroJson(result));
    // Takes the pending restore along with the verdict, since limits that were met do not mean the
    // device is back as it was.
    checkcli::endJudged(report, result.pass, result.restorer.hasPending());
    co_return report;
}

}  // namespace

CliCommand zerocheckCommand() {
    CommandShape shape{
        QStringLiteral("zerocheck"),
        QStringLiteral(
            "zerocheck --branch B [--settle S] [--seconds S] [--pressure-limit KPA] [--flow-limit ML]"
            " [--zero]\n"
            "                                      零点检查（阀全关；默认限值为满量程的 1 %；"
            "--zero：超限时调零并复查）")};
    shape.flags = {QStringLiteral("--zero")};
    shape.valued = {QStringLiteral("--branch"), QStringLiteral("--settle"), QStringLiteral("--seconds"),
                    QStringLiteral("--pressure-limit"), QStringLiteral("--flow-limit")};
    shape.takesReport = true;
    // The same planOf as in the device run, so whatever it would refuse there is refused here
    // first.
    shape.check = checkcli::planCheck("zerocheck", planOf);
    return {shape, zerocheckOnDevice, {}};
}
