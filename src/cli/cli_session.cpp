/*
 * Gives the commands their surroundings: console output, interruption, exit codes, the JSON line
 * for each device and a few steps that wait on the event loop. Results go to stdout, while errors,
 * notes and progress go to stderr. The console and interruption states are globals of the process,
 * shared by all device runs. A signal or console event is first handed to the event loop, where
 * fire() runs the callbacks whose tokens are still held, so install() has to come before an
 * interrupt can be handled this way.
 */
#include "cli/cli_session.h"

#include "models/device.h"
#include "models/open_failure.h"
#include "models/safe_file.h"
#include "models/tuning_state.h"
#include "pages/kd71_registers.h"
#include "profiles/profile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <list>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#endif

// Compares by severity, not by number: for 3 (differs) and 1 (device failure) the result is 1, as
// their ranks are 1 and 2. On equal ranks `a` is kept.
int worseExit(int a, int b) {
    const auto rank = [](int code) {
        switch (code) {
            case kDone:
                return 0;
            case kDiffers:
                return 1;
            case kDeviceFailure:
                return 2;
            case kUsage:
                return 3;
            default:
                return 4;  // interrupted
        }
    };
    return rank(b) > rank(a) ? b : a;
}

// These words go into the JSON line, so scripts may depend on them; outcomeText holds the wording
// for people. In both, a code not listed counts as interrupted.
const char* outcomeWord(int code) {
    switch (code) {
        case kDone:
            return "ok";
        case kDiffers:
            return "differs";
        case kDeviceFailure:
            return "failed";
        case kUsage:
            return "usage";
        default:
            return "interrupted";
    }
}

QString outcomeText(int code) {
    switch (code) {
        case kDone:
            return QStringLiteral("完成");
        case kDiffers:
            return QStringLiteral("不符");
        case kDeviceFailure:
            return QStringLiteral("失败");
        case kUsage:
            return QStringLiteral("用法错误");
        default:
            return QStringLiteral("中断");
    }
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

// ---------------------------------------------------------------------------------------------------

namespace console {
namespace {

bool g_quiet = false;
bool g_verbose = false;
bool g_progressOnLine = false;  // a progress line is on the terminal and needs ending first
int g_stdoutErrno = 0;          // the first failed write of the results

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

// A result that did not reach stdout is a failed command: a script would read a short file as whole.
void noteStdoutError(std::FILE* stream) {
    // Only the first failure is kept. If errno is 0 by now, EIO stands in for it, because 0 in
    // g_stdoutErrno means that no write has failed.
    if (stream == stdout && g_stdoutErrno == 0 && std::ferror(stdout))
        g_stdoutErrno = errno != 0 ? errno : EIO;
}

// Writes one line. A Windows console gets UTF-16 through WriteConsoleW (its code page, 936 or 437,
// would garble UTF-8); a pipe or a file gets UTF-8 bytes everywhere.
void writeLine(std::FILE* stream, const QString& line) {
#ifdef _WIN32
    const HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, which is how a redirected stream is told
    // apart.
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // WriteConsoleW bypasses the stream's buffer, so text still waiting there has to go out
        // first to keep the order.
        std::fflush(stream);
        const std::wstring wide = (line + QLatin1Char('\n')).toStdWString();
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
#endif
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    noteStdoutError(stream);
}

void endProgressLine() {
    if (g_progressOnLine) {
        std::fputs("\n", stderr);
        g_progressOnLine = false;
    }
}

void filter(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // A fatal message is shown even without --verbose, since the process ends here and the text
    // would otherwise be lost.
    if (type == QtFatalMsg) {
        endProgressLine();
        writeLine(stderr, text);
        std::abort();
    }
    if (!g_verbose)
        return;
    endProgressLine();
    // Messages logged without a category carry the name "default", which would say nothing as a
    // prefix.
    const QString category = context.category && qstrcmp(context.category, "default") != 0
                                 ? QStringLiteral("%1: ").arg(QLatin1String(context.category))
                                 : QString();
    writeLine(stderr, category + text);
}

}  // namespace

void setQuiet(bool quiet) {
    g_quiet = quiet;
}
void setVerbose(bool verbose) {
    g_verbose = verbose;
}
void installMessageFilter() {
    qInstallMessageHandler(filter);
}

void result(const QString& line) {
    writeLine(stdout, line);
}

void jsonLine(const ordered_json& doc) {
    // An indent of -1 keeps the document on one line. The replace handler puts a substitute
    // character in place of invalid UTF-8, where the default would throw.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    writeLine(stdout, QString::fromStdString(text));
    std::fflush(stdout);  // a script reading line by line sees each device as it ends
    // Buffered output may fail only when it is flushed, so the stream is checked again after the
    // check in writeLine.
    noteStdoutError(stdout);
}

// Printed even with --quiet, unlike note().
void error(const QString& line) {
    endProgressLine();
    writeLine(stderr, QStringLiteral("flowdeck-cli: ") + line);
}

void note(const QString& line) {
    if (g_quiet)
        return;
    endProgressLine();
    writeLine(stderr, line);
}

bool progressShown() {
    // The terminal test is made once per process, while g_quiet is read on each call, so a later
    // setQuiet still takes effect.
    static const bool terminal = isTerminal(stderr);
    return terminal && !g_quiet;
}

void progress(const QString& what, int done, int total) {
    if (!progressShown())
        return;
    // The carriage return lets each call overwrite the line before it. At 3/10 the line stays open
    // and the flag is set; at 10/10 the newline is written here and the flag cleared, so
    // endProgressLine adds no second one.
    std::fprintf(stderr, "\r%s %d/%d", qUtf8Printable(what), done, total);
    g_progressOnLine = done < total;
    if (done >= total)
        std::fputs("\n", stderr);
    std::fflush(stderr);
}

// Has to run before stdoutFailure() is asked, or a failure of results still in the buffer would go
// unnoticed.
void flush() {
    endProgressLine();
    std::fflush(stdout);
    noteStdoutError(stdout);
    std::fflush(stderr);
}

QString stdoutFailure() {
    return g_stdoutErrno == 0 ? QString()
                              : QStringLiteral("无法写入标准输出：%1").arg(systemErrorText(g_stdoutErrno));
}

}  // namespace console

// ---------------------------------------------------------------------------------------------------

namespace interruption {
namespace {

struct Callback {
    std::function<void()> run;
};
// The list holds weak pointers, so the token is the owner: dropping it is enough to cancel a
// callback.
std::list<std::weak_ptr<Callback>> g_callbacks;
bool g_requested = false;
QPointer<QObject> g_context;

void fire() {
    // The callbacks are run for the first interrupt only.
    if (g_requested)
        return;
    // Set before the callbacks run, so that one which asks requested() sees true, and one which
    // registers a new callback gets it called through the timer in onInterrupt.
    g_requested = true;
    console::error(QStringLiteral("中断：正在恢复并结束"));
    // A callback may add or drop tokens: walk a copy.
    const auto callbacks = g_callbacks;
    for (const auto& weak : callbacks) {
        // A callback whose token was dropped by an earlier one in this walk is skipped. The locked
        // pointer keeps the current one alive even if it drops its own token.
        if (const auto callback = weak.lock())
            callback->run();
    }
}

#ifdef _WIN32
BOOL WINAPI consoleHandler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    static LONG count = 0;
    // A second event ends the process at once, for the case that the orderly ending hangs. The
    // count is interlocked because the handler runs outside the main thread.
    if (InterlockedIncrement(&count) > 1)
        ExitProcess(kInterrupted);
    // Called on a thread of its own: the work is posted to the event loop.
    if (QObject* context = g_context.data())
        QMetaObject::invokeMethod(
            context, [] { fire(); }, Qt::QueuedConnection);
    // For Ctrl-C, TRUE stops Windows from going on to the default handler, which would end the
    // process before the posted work has run.
    return TRUE;
}
#else
int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_signals = 0;

void onSignal(int) {
    // On a second signal the process leaves at once. _exit may be called in a signal handler,
    // which exit may not, as it runs exit handlers and flushes streams.
    if (g_signals != 0)
        ::_exit(kInterrupted);
    g_signals = 1;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
}
#endif

}  // namespace

void install(QObject* context) {
    // Held as a QPointer, so it turns null when the context is destroyed and the console handler
    // then posts nothing.
    g_context = context;
#ifdef _WIN32
    SetConsoleCtrlHandler(consoleHandler, TRUE);
#else
    // The handler only writes a byte to a pipe; the event loop reads it and does the work.
    if (::pipe(g_pipe) != 0)
        return;
    // Close-on-exec keeps both ends out of programs started from here. The write end is also made
    // non-blocking, so a full pipe cannot hold up the signal handler.
    for (int fd : g_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier] {
        char buffer[16];
        [[maybe_unused]] const auto n = ::read(g_pipe[0], buffer, sizeof buffer);
        // One wake-up is enough, because fire() works only once and a second signal is dealt with
        // in the handler itself.
        notifier->setEnabled(false);
        fire();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls broken off by the signal are restarted where the system allows it, instead of
    // failing with EINTR, so the orderly ending can still use them.
    action.sa_flags = SA_RESTART;
    // A closed terminal or a dropped SSH link (SIGHUP) ends a run like Ctrl-C: what it changed on the
    // device goes back first.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
#endif
}

bool requested() {
    return g_requested;
}

// The caller has to keep the token returned: if it is discarded, the callback is gone at once.
Token onInterrupt(std::function<void()> callback) {
    auto entry = std::make_shared<Callback>(Callback{std::move(callback)});
    // Dropped tokens leave expired entries behind; clearing them on each registration keeps the
    // list from growing over a long run.
    g_callbacks.remove_if([](const std::weak_ptr<Callback>& w) { return w.expired(); });
    g_callbacks.push_back(entry);
    if (g_requested) {
        // Already interrupted: cancel at the next turn of the loop, not inside the caller.
        QTimer::singleShot(0, g_context.data(), [weak = std::weak_ptr<Callback>(entry)] {
            // The timer holds only a weak pointer, so a token dropped before the next turn of the
            // loop still cancels the call.
            if (const auto callback = weak.lock())
                callback->run();
        });
    }
    return entry;
}

void simulate() {
    // Starts where a signal arrives after passing through the event loop. The signal count is not
    // touched, so a real signal afterwards still counts as the first.
    fire();
}

}  // namespace interruption

// ---------------------------------------------------------------------------------------------------

void Delay::await_suspend(std::coroutine_handle<> h) const {
    // Needs a running event loop on this thread. The timer keeps the bare handle, so the coroutine
    // must not be destroyed before it fires.
    QTimer::singleShot(ms, [h] { h.resume(); });
}

namespace {
QString devicePrefix(const DeviceRun& run) {
    // With several devices, port COM3 and address 5 give "COM3@5: "; a single device needs no
    // prefix.
    return run.several ? QStringLiteral("%1@%2: ").arg(run.device.port).arg(run.device.address) : QString();
}
}  // namespace

void DeviceRun::error(const QString& text) const {
    // The list keeps the bare text; the device prefix is added only for the console.
    errors << text;
    console::error(devicePrefix(*this) + text);
}

void DeviceRun::note(const QString& text) const {
    console::note(devicePrefix(*this) + text);
}

void DeviceRun::progress(const QString& what, int done, int total) const {
    // Several devices at once would overwrite each other's line.
    if (!several)
        console::progress(what, done, total);
}

QString DeviceRun::fileName(const QString& pattern) const {
    return expandFilePattern(pattern, device.port, device.address);
}

QString openFailureLine(const SerialModel& link) {
    PortError kind = link.lastOpenErrorKind();
    // libserialport reports a path that does not exist as an invalid argument.
    if (kind == PortError::Other && link.portName().startsWith(QLatin1Char('/')) &&
        !QFileInfo::exists(link.portName()))
        kind = PortError::DeviceGone;
    return openFailureMessage(kind, link.portName(), link.baudRate(), link.lastOpenError());
}

ordered_json deviceLine(const CliDevice& device, const QString& command, const DeviceReport& report,
                        double elapsedSeconds) {
    ordered_json line;
    line["port"] = utf8(device.port);
    line["address"] = device.address;
    line["command"] = utf8(command);
    line["outcome"] = outcomeWord(report.code);
    line["exit"] = report.code;
    // Rounds to whole milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
    line["elapsed"] = std::round(elapsedSeconds * 1000) / 1000;
    // The details come after the fixed fields, in their own order. A detail with the name of a
    // fixed field would replace that field's value.
    for (auto it = report.details.begin(); it != report.details.end(); ++it) line[it.key()] = it.value();
    return line;
}

// Which PID group applies depends on the split mode set on the device, so the mode is read first
// and then combined with the branch.
Task<std::optional<int>> readPidGroup(DeviceRun& run, int branch) {
    const ProfileRegister splitMode{QStringLiteral("分流模式"), RegisterType::Config,
                                    precolumnModeRegister()->address, precolumnModeRegister()->dataType};
    auto readingMode = readRegisters(run.link, {splitMode}, {});
    const SequenceResult mode = co_await readingMode;
    // A refusal brings its own text; otherwise the fate of the one register asked for explains the
    // failure. The error line is given here, so the caller need not report this case again.
    if (!mode.allDone()) {
        run.error(mode.refusal.isEmpty()
                      ? QStringLiteral("读取分流模式失败：%1").arg(fateText(mode.registers.front().fate))
                      : mode.refusal);
        co_return std::nullopt;
    }
    co_return tunning::pidGroupFor(mode.registers.front().value, branch);
}
