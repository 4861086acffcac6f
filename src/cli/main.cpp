// flowdeck-cli: the device link and the profile sequences without a display. One command per run, for
// one device or many: every address on a port in turn over one link, the ports at the same time. The
// commands are coroutines on QCoreApplication's own event loop; the program ends with the worst of the
// devices' exit codes.

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/commands.h"
#include "cli/station_report.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "models/safe_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <vector>

namespace {

// The command table: one row per command, in the order the usage text lists them.
const std::vector<CliCommand>& commandTable() {
    static const std::vector<CliCommand> table{
        portsCommand(),    readCommand(),     writeCommand(),     snapshotCommand(),  diffCommand(),
        applyCommand(),    burnCommand(),     watchCommand(),     steptestCommand(),  reportCommand(),
        autotuneCommand(), stationCommand(),  leaktestCommand(),  zerocheckCommand(), calibrateCommand(),
    };
    return table;
}

std::vector<CommandShape> commandShapes() {
    std::vector<CommandShape> shapes;
    for (const CliCommand& c : commandTable()) shapes.push_back(c.shape);
    return shapes;
}

const CliCommand& commandNamed(const QString& name) {
    for (const CliCommand& c : commandTable()) {
        if (c.shape.name == name)
            return c;
    }
    Q_UNREACHABLE();
}

// One run over every device: prints each device's result as it ends and keeps it for the report.
struct Station {
    Station(const CliCommand& c, const CliOptions& o) : command(c), options(o) {}
    const CliCommand& command;
    const CliOptions& options;
    QDateTime started = QDateTime::currentDateTime();
    std::vector<StationDevice> devices;
    int worst = kDone;
    int portsRunning = 0;
    bool tableHeaderShown = false;

    bool several() const { return options.deviceCount() > 1; }

    void finished(const CliDevice& device, const DeviceReport& report, double elapsed) {
        worst = worseExit(worst, report.code);
        devices.push_back({device, report, elapsed});
        if (options.json) {
            console::jsonLine(deviceLine(device, options.command, report, elapsed));
            return;
        }
        if (!several()) {
            for (const QString& line : report.lines) console::result(line);
            // Results that did not reach stdout end the run with that one error line, not a summary
            // that reads as success.
            console::flush();
            // Said once: not again beside the same result line or the error that told it.
            const bool repeated = report.summaryTold || !console::stdoutFailure().isEmpty() ||
                                  (!report.lines.isEmpty() && report.lines.back() == report.summary);
            if (!report.summary.isEmpty() && !repeated)
                console::note(report.summary);
            return;
        }
        if (!tableHeaderShown) {
            console::result(QStringLiteral("端口\t地址\t命令\t结果\t用时\t说明"));
            tableHeaderShown = true;
        }
        console::result(QStringLiteral("%1\t%2\t%3\t%4\t%5 s\t%6")
                            .arg(device.port)
                            .arg(device.address)
                            .arg(options.command, outcomeText(report.code))
                            .arg(elapsed, 0, 'f', 1)
                            .arg(report.summary));
        console::flush();
    }
};

Task<> runPort(Station& station, QString port) {
    const CliOptions& o = station.options;
    SerialModel link;
    // The link's own log lines (a time-out, a lost port) reach stderr with --verbose, each as it comes.
    LogNotifier log;
    if (o.verbose) {
        link.setUiContext(&log);
        QObject::connect(&log, &LogNotifier::changed, &log, [&log, port] {
            const QString text = log.message().trimmed();
            if (text.isEmpty())
                return;
            // One line per message: its time stamp and its text.
            console::error(QStringLiteral("%1: %2").arg(
                port, text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char(' '))));
            log.cleanMessage();
        });
    }
    link.setPortName(port);
    link.setBaudRate(o.baudRate);
    if (o.responseTimeoutMs)
        link.setResponseTimeout(std::chrono::milliseconds(*o.responseTimeoutMs));
    link.setDeviceAddress(o.addresses.front());
    link.open();
    QString openFailure;
    if (!link.isOpen()) {
        openFailure = openFailureLine(link);
        console::error(openFailure);
    }
    for (int address : o.addresses) {
        const CliDevice device{port, address};
        DeviceReport report;
        QElapsedTimer clock;
        clock.start();
        if (!openFailure.isEmpty() && !station.command.runsOnClosedPort) {
            report.code = kDeviceFailure;
            report.details["error"] = utf8(openFailure);
            if (station.several())
                report.summary = openFailure;
        } else if (interruption::requested() && !station.command.runsAfterInterrupt) {
            report.code = kInterrupted;
            report.summary = QStringLiteral("未执行（已中断）");
        } else {
            link.setDeviceAddress(address);
            DeviceRun run{link, o, device, station.several(), {}};
            auto running = station.command.run(run);
            report = co_await running;
            if (!run.errors.isEmpty() && !report.details.contains("error"))
                report.details["error"] = utf8(run.errors.front());
            if (interruption::requested())
                report.code = kInterrupted;
        }
        station.finished(device, report, double(clock.nsecsElapsed()) / 1e9);
    }
    link.close();
    if (--station.portsRunning == 0)
        QCoreApplication::exit(station.worst);
}

int writeReport(const Station& station, const QString& path) {
    QString error;
    if (!saveStationReport(path, station.options, station.started, station.devices, &error)) {
        console::error(error);
        return kDeviceFailure;
    }
    console::note(QStringLiteral("报告：%1").arg(path));
    return kDone;
}

// The results that did not reach stdout (a full disk, a closed pipe) fail the run: one line says so.
int withStdoutChecked(int code) {
    console::flush();
    const QString failure = console::stdoutFailure();
    if (failure.isEmpty())
        return code;
    console::error(failure);
    return worseExit(code, kDeviceFailure);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("TORVA"));
    QCoreApplication::setApplicationName(QStringLiteral("Flowdeck"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FLOWDECK_VERSION));
    console::installMessageFilter();
    const std::vector<CommandShape> shapes = commandShapes();
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        console::result(cliUsage(shapes).trimmed());
        return withStdoutChecked(kDone);
    }
    if (args.contains(QStringLiteral("--version"))) {
        console::result(QStringLiteral("flowdeck-cli %1").arg(QCoreApplication::applicationVersion()));
        return kDone;
    }
    const CliParse parsed = parseCliArguments(args, shapes);
    if (!parsed.options) {
        // One line: the usage text is what --help is for.
        console::error(parsed.error);
        return kUsage;
    }
    const CliOptions& o = *parsed.options;
    console::setQuiet(o.quiet);
    console::setVerbose(o.verbose);
    // --verbose needs no logging rule of the user's: the link's trace (frames sent and heard) is on.
    if (o.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("flowdeck.*.debug=true"));
    const CliCommand& command = commandNamed(o.command);
    if (command.standalone)
        return withStdoutChecked(command.standalone(o));
    // A page that cannot be saved is found before the devices are read for it.
    for (const QString& page :
         {o.report, o.command == QLatin1String("report") ? o.value(QStringLiteral("--output")) : QString()}) {
        if (const QString problem = page.isEmpty() ? QString() : destinationProblem(page);
            !problem.isEmpty()) {
            console::error(problem);
            return kDeviceFailure;
        }
    }

    interruption::install(&app);
    Station station{command, o};
    station.portsRunning = int(o.ports.size());
    std::vector<Task<>> ports;
    for (const QString& port : o.ports) ports.push_back(runPort(station, port));
    // Every port may have failed to open before the loop starts; then there is nothing to wait for.
    const int code = station.portsRunning == 0 ? station.worst : app.exec();
    int result = code;
    if (!o.report.isEmpty())
        result = worseExit(result, writeReport(station, o.report));
    if (o.command == QLatin1String("report"))
        result = worseExit(result, writeReport(station, o.value(QStringLiteral("--output"))));
    return withStdoutChecked(result);
}
