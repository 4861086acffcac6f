#pragma once

// What every flowdeck-cli command shares: the exit codes, the console (results on stdout, messages on
// stderr, a progress line only on a terminal), Ctrl-C turned into a cancellation on the event loop,
// and the run of one command on one device (its link, its options, what it reports).
//
// A command is a coroutine over one device's link that hands back a DeviceReport; the runner in
// main.cpp opens one link per port, runs the command for each address on it in turn (ports at the same
// time), prints one line per device and ends with the worst code of them.

#include "cli/cli_options.h"
#include "models/task.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SerialModel;
class QObject;

using ordered_json = nlohmann::ordered_json;

// Exit codes, documented in the usage text and the README.
enum CliExit {
    kDone = 0,
    kDeviceFailure = 1,  // the device or the port failed, or a file could not be written
    kUsage = 2,          // the command line or an input file is wrong; nothing was sent
    kDiffers = 3,        // a read-back differs, a profile differs, or a steptest limit failed
    kInterrupted = 130,  // Ctrl-C, SIGTERM or SIGHUP: what the command changed was restored
};
// The code a run of several devices ends with: interrupted, then usage, device failure, differs, done.
int worseExit(int a, int b);

std::string utf8(const QString& s);

// ---------------------------------------------------------------------------------------------------
// The console: UTF-8 to pipes and files; wide writes to a Windows console so Chinese shows whatever its
// code page. Messages go to stderr as "flowdeck-cli: TEXT".

namespace console {
void setQuiet(bool quiet);               // drops the messages that are not errors, and the progress line
void setVerbose(bool verbose);           // lets the link's own log lines (Qt messages) through to stderr
void installMessageFilter();             // Qt's debug/info/warning messages only with --verbose
void result(const QString& line);        // stdout
void jsonLine(const ordered_json& doc);  // stdout, one line
void error(const QString& line);         // stderr, always
void note(const QString& line);          // stderr, unless --quiet
// "读取 12/59" rewritten in place on a terminal; nothing when stderr is not one or with --quiet.
void progress(const QString& what, int done, int total);
bool progressShown();
void flush();
// Why stdout could not take the results (a full disk, a closed pipe), once a write or the last flush
// failed; empty while everything reached it.
QString stdoutFailure();
}  // namespace console

// ---------------------------------------------------------------------------------------------------
// Ctrl-C (SIGINT, SIGTERM and SIGHUP on POSIX, the console's control handler on Windows). The signal only
// wakes the event loop; there every registered cancellation runs, so a sequence stops between two requests
// and its command restores what it changed before it returns. A second Ctrl-C ends the program at once.

namespace interruption {
void install(QObject* context);
bool requested();
// Runs the callback on the event loop when Ctrl-C comes (at once when it already came), as long as the
// returned token is kept.
using Token = std::shared_ptr<void>;
[[nodiscard]] Token onInterrupt(std::function<void()> callback);
// For tests: as if Ctrl-C had been pressed.
void simulate();
}  // namespace interruption

// ---------------------------------------------------------------------------------------------------
// One device of a run and its result.

struct CliDevice {
    QString port;
    int address = 1;
};

struct DeviceReport {
    int code = kDone;
    ordered_json details = ordered_json::object();  // merged into the device's JSON line
    QStringList lines;                              // the result lines a single device prints on stdout
    QString summary;  // one short line: the table's last column, stderr for a single device
    // The summary was already told as an error line (a single device does not repeat it).
    bool summaryTold = false;
    // What only the --report page shows (the step plot's samples): kept out of the JSON line.
    ordered_json reportOnly = ordered_json::object();
};
// The JSON line's "outcome" for an exit code: ok, differs, failed, usage, interrupted.
const char* outcomeWord(int code);
// The table's words for the same.
QString outcomeText(int code);

// What a command sees while it runs for one device.
struct DeviceRun {
    SerialModel& link;
    const CliOptions& options;
    CliDevice device;
    bool several = false;  // more than one device in this run: messages name the device
    // The error lines this device gave: the first goes into its JSON line as "error".
    mutable QStringList errors;

    // A message about this device on stderr ("PORT@ADDRESS: " in front with several devices).
    void error(const QString& text) const;
    void note(const QString& text) const;
    void progress(const QString& what, int done, int total) const;
    // A file name pattern with {port} and {address} filled in for this device.
    QString fileName(const QString& pattern) const;
};

// The PID group a branch's loop uses on this device: the capillary branch's follows the split mode,
// read from the device as on the tuning page. Nothing, with an error line, when the read failed.
Task<std::optional<int>> readPidGroup(DeviceRun& run, int branch);

using CommandRun = std::function<Task<DeviceReport>(DeviceRun&)>;

// One row of the command table: its words for the parser, and what it runs for each device.
struct CliCommand {
    CommandShape shape;
    CommandRun run;  // for each device in turn
    // Instead of `run`, for a command that needs no device (ports): its exit code.
    std::function<int(const CliOptions&)> standalone;
    // `run` is called for every device even when its port did not open (the station writes each module's
    // record, an ERROR one naming the port, so that no module of a run is left without one).
    bool runsOnClosedPort = false;
    // `run` is called for the devices still to come after Ctrl-C, SIGTERM or SIGHUP too (the station
    // writes their ABORTED records without sending them anything).
    bool runsAfterInterrupt = false;
};

// Resumes the coroutine after `ms` on the event loop.
struct Delay {
    int ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const;
    void await_resume() const noexcept {}
};

// The one-line reason a port did not open, in the window's words.
QString openFailureLine(const SerialModel& link);

// The device's JSON line: port, address, command, outcome, elapsed, then the command's own keys.
ordered_json deviceLine(const CliDevice& device, const QString& command, const DeviceReport& report,
                        double elapsedSeconds);
