/*
 * Turns the start-up arguments into choices for the device link and carries them out. The raw
 * arguments can be tested for a help request before any parsing; parseCommandLine then yields
 * options, a help request or an error, with the help text filled in every case. finishCommandLine
 * ends a run that asked for help or was refused, while applyCommandLine gives accepted choices
 * both to the SerialModel and to the port dialog's selected values, so that the two agree.
 */
#include "app/command_line.h"

#include "models/device.h"
#include "models/link/open_failure.h"
#include "widgets/com_widget.h"

#include <QCommandLineParser>
#include <QFileInfo>
#ifdef _WIN32
#include <QMessageBox>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <limits>
#include <string_view>

// The first problem found ends the parse, and choices stored before it stay in the result, so
// error and helpRequested have to be looked at before options. Help is tested ahead of stray
// arguments and bad values: --help --baud x still asks for help.
CommandLineParse parseCommandLine(const QStringList& arguments) {
    CommandLineParse result;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Flowdeck: set-up and tuning of KD71 gas controllers."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serial port to choose in the port dialog (a device path or "
                                                 "COM name); listed there even when it is not enumerated."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("Baud rate to choose (default 9600)."),
                                  QStringLiteral("RATE"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral(
            "How long to wait for an answer before a request is sent again, 100-5000 ms (default 500)."),
        QStringLiteral("MS"));
    const QCommandLineOption connect(QStringLiteral("connect"),
                                     QStringLiteral("Open the chosen port once the window is shown."));
    parser.addOptions({help, port, baud, timeout, connect});
    // Taken before parsing, so that a refused command line carries the help text too.
    result.helpText = parser.helpText();
    // Without an application object (help asked for before Qt starts) Qt knows no program name.
    const QString program = QFileInfo(arguments.value(0, QStringLiteral("flowdeck"))).fileName();
    result.helpText.replace(QStringLiteral("<executable_name>"), program);

    // Unlike process(), parse() neither prints nor exits, which leaves both to the caller.
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (parser.isSet(help)) {
        result.helpRequested = true;
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
        return result;
    }
    if (parser.isSet(port)) {
        const QString name = parser.value(port).trimmed();
        if (name.isEmpty()) {
            result.error = QStringLiteral("--port needs a port name.");
            return result;
        }
        result.options.port = name;
    }
    if (parser.isSet(baud)) {
        bool ok = false;
        // Read as 64 bits so that a rate too large for int is refused by the range check instead
        // of wrapping in the cast: 3000000000 parses, then exceeds 2147483647. Text such as 9600.5
        // leaves ok false.
        const qlonglong rate = parser.value(baud).trimmed().toLongLong(&ok);
        // The same bounds as a rate typed into the dialog.
        if (!ok || rate < 1 || rate > std::numeric_limits<int>::max()) {
            result.error = QStringLiteral("--baud needs a whole number of at least 1, not '%1'.")
                               .arg(parser.value(baud));
            return result;
        }
        result.options.baudRate = int(rate);
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        const qlonglong ms = parser.value(timeout).trimmed().toLongLong(&ok);
        // The limits come from SerialModel, but the message and the option's description spell
        // them out, so a change there has to reach both texts.
        if (!ok || ms < SerialModel::kMinResponseTimeout.count() ||
            ms > SerialModel::kMaxResponseTimeout.count()) {
            result.error =
                QStringLiteral("--timeout needs a whole number of milliseconds from 100 to 5000, not '%1'.")
                    .arg(parser.value(timeout));
            return result;
        }
        result.options.responseTimeout = int(ms);
    }
    result.options.connect = parser.isSet(connect);
    if (result.options.connect && !result.options.port) {
        result.error = QStringLiteral("--connect needs --port.");
        return result;
    }
    return result;
}

// Whole arguments are compared, and -- ends the search as it ends the options for the parser:
// flowdeck -- --help gives false.
bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--")
            break;
        if (argument == "-h" || argument == "--help" || argument == "-?")
            return true;
    }
    return false;
}

#ifdef _WIN32
namespace {
// flowdeck.exe is a window program: started from a console it gets no standard output of its own, and
// its help would go nowhere. It writes to the console it was started from, if any; output the caller
// redirected (a pipe, a file) stays where it goes.
void useParentConsole() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // Attaching gives the process a console but does not redirect the C streams, so they are
    // reopened on it.
    static_cast<void>(std::freopen("CONOUT$", "w", stdout));
    static_cast<void>(std::freopen("CONOUT$", "w", stderr));
}
}  // namespace
#endif

// An empty error alone selects the help branch, whatever helpRequested says. The texts go out
// through fputs, so a % in a quoted argument is printed as it stands.
int finishCommandLine(const CommandLineParse& parse) {
#ifdef _WIN32
    useParentConsole();
#endif
    if (parse.error.isEmpty()) {
        std::fputs(qPrintable(parse.helpText), stdout);
        return 0;
    }
    const QString message = parse.error + QStringLiteral("\n\n") + parse.helpText;
    std::fputs(qPrintable(message), stderr);
#ifdef _WIN32
    // A program started from a shortcut has no console to print to.
    QMessageBox::warning(nullptr, QStringLiteral("Flowdeck"), message);
#endif
    return 2;
}

// Choices not given leave link and dialog as they were. The queued opening is tied to model and is
// dropped if the model goes first; if the window goes first, the QPointer reads null.
void applyCommandLine(const CommandLineOptions& options, SerialModel& model, QWidget* window) {
    if (options.port) {
        // Normalized once, so the port list, the link and the dialog hold the same spelling.
        const QString port = normalizedPortName(*options.port);
        listSerialPort(port);
        model.refreshPort();
        model.setPortName(port);
        selectedPort = port;
    }
    if (options.baudRate) {
        model.setBaudRate(*options.baudRate);
        selectedBaudRate = *options.baudRate;
    }
    if (options.responseTimeout) {
        model.setResponseTimeout(std::chrono::milliseconds(*options.responseTimeout));
        selectedResponseTimeout = *options.responseTimeout;
    }
    if (!options.connect || !options.port)
        return;
    // From the event loop, so the window is on screen first and shows the outcome.
    QTimer::singleShot(0, &model,
                       [&model, context = QPointer<QWidget>(window)] { openPortAndReport(model, context); });
}
