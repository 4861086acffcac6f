#pragma once

// What the check commands (leaktest, zerocheck, calibrate) share on the command line: their number
// options, the check's notes on stderr, Ctrl-C turned into the check's stop, and the values a lost port
// kept from being written back.

#include "checks/check_link.h"
#include "cli/cli_session.h"

#include <functional>
#include <optional>

namespace checkcli {

// The option's number within [lowest, highest], `fallback` when it is absent; none with `error` set when
// it is no number or out of range.
std::optional<double> numberOption(const CliOptions& o, const char* option, double fallback, double lowest,
                                   double highest, QString* error);
// The branch named by --branch (capillary or purge); none with `error` set.
std::optional<int> branchOption(const CliOptions& o, const char* command, QString* error);

// A control whose notes go to stderr and which Ctrl-C stops (as long as the token is kept).
struct RunControl {
    checks::CheckControlPtr control;
    interruption::Token token;
};
RunControl controlFor(DeviceRun& run);

// Values the check could not write back because the port went: the link reopens a lost port by itself,
// so the command waits a while for it and writes them then. True when nothing is left pending (an error
// line names what is).
Task<bool> restoreWhenBack(DeviceRun& run, checks::Restorer& restorer, const checks::CheckControl& control);

// The device the run is pinned to.
checks::DeviceRef deviceOf(const DeviceRun& run);

// Appends the entry to the checks' journal; an error line when it could not.
void journal(DeviceRun& run, const char* kind, const ordered_json& entry);

// A check that did not run to its end: one error line naming why, no verdict, exit 130 when Ctrl-C (or
// a signal) ended it, else 1. `what` names the check ("检漏").
void endUnfinished(DeviceRun& run, DeviceReport& report, const QString& what, const QString& failure,
                   const QString& consequence);
// A check's verdict: PASS exits 0, FAIL 3, worse when a value could not be put back.
void endJudged(DeviceReport& report, bool pass, bool restorePending);

// The command's check of its words before the port opens: no arguments, and a plan `planOf` accepts.
template <typename PlanOf>
std::function<QString(const CliOptions&)> planCheck(const char* command, PlanOf planOf) {
    return [command, planOf](const CliOptions& o) {
        if (!o.arguments.isEmpty())
            return QStringLiteral("%1 不接受参数：%2").arg(QLatin1String(command), o.arguments.front());
        QString error;
        planOf(o, &error);
        return error;
    };
}

}  // namespace checkcli
