/*
 * Carries the check commands through the parts of a run that lie around the check itself. Option
 * values are parsed into numbers or refused with a message, a control ties the check's notes and
 * its stop to the run, and the end of the check becomes a summary and an exit code in the
 * DeviceReport. Values still owed to the device stay in the Restorer, which is asked again after
 * the wait whether it has any left.
 */
#include "cli/check_cli.h"

#include "checks/check_journal.h"
#include "models/device.h"
#include "models/value_parse.h"

namespace checkcli {

std::optional<double> numberOption(const CliOptions& o, const char* option, double fallback, double lowest,
                                   double highest, QString* error) {
    const QString name = QLatin1String(option);
    if (!o.has(name))
        return fallback;
    const auto v = parseDecimalValue(o.value(name));
    // The test is a negated "inside the range", not "below or above", so a NaN, which fails every
    // comparison, would be refused as well.
    if (!v || !(*v >= lowest && *v <= highest)) {
        *error = QStringLiteral("%1 的值无效：%2（%3..%4）")
                     .arg(name, o.value(name), QString::number(lowest), QString::number(highest));
        return std::nullopt;
    }
    return v;
}

std::optional<int> branchOption(const CliOptions& o, const char* command, QString* error) {
    const auto branch = checks::pressureBranchNamed(o.value(QStringLiteral("--branch")));
    if (!branch)
        *error = QStringLiteral("%1 需要 --branch capillary|purge").arg(QLatin1String(command));
    return branch;
}

RunControl controlFor(DeviceRun& run) {
    auto control = std::make_shared<checks::CheckControl>();
    // The note callback holds the run by reference, so the run must outlive the control.
    control->onNote = [&run](const QString& text) { run.note(text); };
    // The callback owns a share of the control, so the control lives at least as long as the
    // token.
    interruption::Token token = interruption::onInterrupt([control] { control->stop(); });
    return {control, std::move(token)};
}

Task<bool> restoreWhenBack(DeviceRun& run, checks::Restorer& restorer, const checks::CheckControl& control) {
    constexpr int kWaitMs = 10000;
    constexpr int kStepMs = 200;
    const checks::DeviceRef device = deviceOf(run);
    // Allows 10000 / 200 = 50 passes. Only the pauses are counted, so time spent inside settleOwed
    // makes the real wait longer. With nothing pending the loop is skipped and the result is true
    // at once.
    for (int waited = 0; restorer.hasPending() && waited < kWaitMs; waited += kStepMs) {
        if (run.link.reaches(device) && co_await restorer.settleOwed(run.link, device)) {
            control.note(QStringLiteral("端口已恢复，已写回"));
            break;
        }
        co_await Delay{kStepMs};
    }
    if (restorer.hasPending()) {
        run.error(QStringLiteral("未能恢复：%1").arg(restorer.pending().join(QStringLiteral("，"))));
        co_return false;
    }
    co_return true;
}

checks::DeviceRef deviceOf(const DeviceRun& run) {
    return {run.link.currentDevice().port, run.device.address};
}

void journal(DeviceRun& run, const char* kind, const ordered_json& entry) {
    QString error;
    // A failed append is only reported: the report's exit code is not touched.
    if (!checks::CheckJournal(checks::CheckJournal::defaultPath()).append(kind, entry, &error))
        run.error(error);
}

void endUnfinished(DeviceRun& run, DeviceReport& report, const QString& what, const QString& failure,
                   const QString& consequence) {
    run.error(QStringLiteral("%1未完成：%2%3").arg(what, failure, consequence));
    // The line above has already told the user, which this flag records; the consequence appears
    // in that line but not in the summary.
    report.summaryTold = true;
    report.summary = QStringLiteral("%1未完成：%2").arg(what, failure);
    report.code = interruption::requested() ? kInterrupted : kDeviceFailure;
}

void endJudged(DeviceReport& report, bool pass, bool restorePending) {
    // worseExit keeps a graver code set earlier. A pass with a value still pending ends with the
    // summary PASS but the exit code kDeviceFailure, since the second call below raises only the
    // code.
    report.code = worseExit(report.code, pass ? kDone : kDiffers);
    report.summary = pass ? QStringLiteral("PASS") : QStringLiteral("FAIL");
    if (restorePending)
        report.code = worseExit(report.code, kDeviceFailure);
}

}  // namespace checkcli
