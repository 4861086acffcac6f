// calibrate: the calibration wizard's run from the command line (checks::runCalibration). The reference
// flow comes from a Modbus reference meter on the same line (--reference PORT:ADDRESS:REGISTER:TYPE, read
// at its own address) or is typed at each point (--typed: the command asks on stderr and reads a line
// from stdin). The certificate is written as a file; the table is burnt only with --burn. Exits 0 when
// every as-left error is within the tolerance, 3 when one is not.

#include "checks/calibration.h"
#include "cli/check_cli.h"
#include "cli/commands.h"
#include "models/device.h"
#include "models/safe_file.h"
#include "models/value_parse.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cmath>
#include <iostream>
#include <string>

namespace {

// run is handed to runCalibration; the rest stays with the command. No meter means typed
// references, and an empty certificate means the default path.
struct Plan {
    checks::CalibrationPlan run;
    std::optional<checks::ReferenceMeter> meter;
    double tolerance = 1.0;  // % of reading, as left
    QString certificate;
};

// Turns the options into a plan, or sets error and returns none. Each number is read only if the
// one before it was valid, so error keeps the first problem and testing the last number covers
// them all. It serves both the check before the run and the run itself, so it must give the same
// answer for the same options.
std::optional<Plan> planOf(const CliOptions& o, QString* error) {
    Plan plan;
    const auto branch = checkcli::branchOption(o, "calibrate", error);
    if (!branch)
        return std::nullopt;
    plan.run.branch = *branch;
    const auto points = checkcli::numberOption(o, "--points", 5, checks::kMinCalibrationPoints,
                                               checks::kMaxCalibrationPoints, error);
    const auto settle = points ? checkcli::numberOption(o, "--settle", 3, 0, 600, error) : std::nullopt;
    const auto average = settle ? checkcli::numberOption(o, "--average", 2, 0.2, 600, error) : std::nullopt;
    const auto tolerance =
        average ? checkcli::numberOption(o, "--tolerance", 1, 0.001, 100, error) : std::nullopt;
    if (!tolerance)
        return std::nullopt;
    // The option is read as a double: 2.5 lies within the range, but the cast below would quietly
    // make it 2 points.
    if (*points != std::floor(*points)) {
        *error = QStringLiteral("--points 须为整数");
        return std::nullopt;
    }
    plan.run.points = int(*points);
    plan.run.settleSeconds = *settle;
    plan.run.averageSeconds = *average;
    plan.tolerance = *tolerance;
    plan.run.burn = o.has(QStringLiteral("--burn"));
    const bool typed = o.has(QStringLiteral("--typed"));
    // Equal means both options were given or neither; exactly one must be.
    if (typed == o.has(QStringLiteral("--reference"))) {
        *error = QStringLiteral("calibrate 需要 --reference PORT:ADDRESS:REGISTER:TYPE 或 --typed（二选一）");
        return std::nullopt;
    }
    if (!typed) {
        plan.meter = checks::parseReferenceMeter(o.value(QStringLiteral("--reference")), error);
        if (!plan.meter)
            return std::nullopt;
        // The meter is read through the link of the device being calibrated, so the command must
        // name one port only, and it must be the meter's.
        if (!o.ports.contains(plan.meter->device.port) || o.ports.size() != 1) {
            *error = QStringLiteral("参考流量计须在被标定设备的同一串口上：%1").arg(plan.meter->device.port);
            return std::nullopt;
        }
        plan.run.referenceName = QStringLiteral("参考流量计 %1 地址 %2 输入寄存器 %3")
                                     .arg(plan.meter->device.port)
                                     .arg(plan.meter->device.address)
                                     .arg(plan.meter->address);
    } else {
        plan.run.referenceName = QStringLiteral("手动输入的参考流量");
    }
    plan.certificate = o.value(QStringLiteral("--certificate"));
    return plan;
}

// Asks for the reference flow at a point on the terminal: a number, or an empty line to give up.
Task<std::optional<double>> askTyped(checks::ReferenceAsk ask) {
    // The prompt goes out through console::error to keep it apart from the results. ask.point
    // counts from 0, hence the + 1.
    console::error(
        QStringLiteral("%1第 %2/%3 点：压力 %4 kPa，设备流量 %5 mL/min。请输入参考流量（mL/min，空行放弃）：")
            .arg(ask.asLeft ? QStringLiteral("标定后 ") : QString())
            .arg(ask.point + 1)
            .arg(ask.points)
            .arg(ask.pressure)
            .arg(ask.deviceFlow, 0, 'f', 4));
    // Flushed before the blocking read, or the prompt could still sit in a buffer while the user
    // is expected to answer it.
    console::flush();
    std::string line;
    // End of input leaves the loop just as an empty line does, and both return no value. Text that
    // is not a number is asked for again rather than ending the point.
    while (std::getline(std::cin, line)) {
        const QString text = QString::fromStdString(line).trimmed();
        if (text.isEmpty())
            break;
        // A value that parses but is infinite or NaN is refused as well, since it would spoil the
        // errors computed from it.
        if (const auto v = parseDecimalValue(text); v && std::isfinite(*v))
            co_return *v;
        console::error(QStringLiteral("不是数字：%1，请重新输入：").arg(text));
    }
    co_return std::nullopt;
}

// Builds the path used without --certificate, creating the folder if needed. The name joins the
// branch word and the start time to the second, as in calibration-purge-yyyyMMdd-HHmmss.txt, which
// keeps runs apart.
QString defaultCertificate(const checks::CalibrationResult& result) {
    const QString folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                               .filePath(QStringLiteral("certificates"));
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("calibration-%1-%2.txt")
                                     .arg(QString::fromLatin1(checks::branchWord(result.branch)),
                                          result.startedAt.toString(QStringLiteral("yyyyMMdd-HHmmss"))));
}

Task<DeviceReport> calibrateOnDevice(DeviceRun& run) {
    QString error;
    // Dereferenced without a test: this relies on shape.check having accepted the same options
    // through planOf beforehand.
    Plan plan = *planOf(run.options, &error);
    const checks::DeviceRef device = checkcli::deviceOf(run);
    // Both sources have the same shape, so runCalibration need not know whether a meter or a
    // person supplies the flow.
    plan.run.reference =
        plan.meter ? checks::meterSource(run.link, *plan.meter) : checks::ReferenceSource(askTyped);
    plan.run.backupFolder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                .filePath(QStringLiteral("backups"));
    checkcli::RunControl rc = checkcli::controlFor(run);
    // The task is kept in a named variable before it is awaited, as in autotune_command.cpp, where
    // the trouble g++ 12 has with temporaries inside co_await is described.
    auto calibrating = checks::runCalibration(run.link, device, plan.run, rc.control);
    checks::CalibrationResult result = co_await calibrating;
    // Values not yet put back are tried again before the report is built, so the hasPending passed
    // to endJudged reflects this second attempt.
    if (result.restorer.hasPending()) {
        auto restoring = checkcli::restoreWhenBack(run, result.restorer, *rc.control);
        co_await restoring;
    }

    DeviceReport report;
    report.details = checks::calibrationJson(result);
    // The id is dropped from the report only; the journal entries below build their JSON afresh
    // and keep it.
    report.details.erase("id");
    const QString tool = QStringLiteral("flowdeck-cli %1").arg(QCoreApplication::applicationVersion());
    const QString certificate = checks::certificateText(result, tool);
    // The certificate's lines double as the report's. Empty lines at its end, such as the one a
    // final newline leaves after splitting, are removed.
    report.lines = certificate.split(QLatin1Char('\n'));
    while (!report.lines.isEmpty() && report.lines.back().isEmpty()) report.lines.removeLast();
    // Comes before the completed test, so an interrupted run that measured at least one as-found
    // point still leaves a certificate. With no points there is nothing to certify and no file is
    // written.
    if (!result.asFound.empty()) {
        const QString path =
            plan.certificate.isEmpty() ? defaultCertificate(result) : run.fileName(plan.certificate);
        if (saveFileSafely(path, certificate.toUtf8(), &error)) {
            report.details["certificate"] = utf8(path);
            run.note(QStringLiteral("证书：%1").arg(path));
        } else {
            run.error(error);
            report.code = kDeviceFailure;
        }
    }
    // An unfinished run is journaled only when result.written is set; a completed one is journaled
    // in either case.
    if (!result.completed) {
        checkcli::endUnfinished(run, report, QStringLiteral("标定"), result.failure, QString());
        if (result.written)
            checkcli::journal(run, "calibration", checks::calibrationJson(result));
        co_return report;
    }
    checkcli::journal(run, "calibration", checks::calibrationJson(result));
    const auto worst = result.worstAsLeft();
    // Without any as-left error there is nothing to judge, and the run does not pass. The sign is
    // ignored: at a tolerance of 1, a worst error of -0.8 passes and -1.2 does not.
    const bool pass = worst && std::fabs(*worst) <= plan.tolerance;
    report.details["tolerance"] = plan.tolerance;
    report.details["pass"] = pass;
    checkcli::endJudged(report, pass, result.restorer.hasPending());
    co_return report;
}

}  // namespace

CliCommand calibrateCommand() {
    CommandShape shape{
        QStringLiteral("calibrate"),
        QStringLiteral(
            "calibrate --branch B [--points N] (--reference PORT:ADDRESS:REGISTER:TYPE | --typed)\n"
            "          [--settle S] [--average S] [--tolerance PCT] [--certificate FILE] [--burn]\n"
            "                                      标定向导（B：capillary、purge；N：2..5，默认 5；"
            "不加 --burn 不烧录）")};
    // These two lists must name every option planOf reads: flags stand alone, valued ones take the
    // next word.
    shape.flags = {QStringLiteral("--typed"), QStringLiteral("--burn")};
    shape.valued = {QStringLiteral("--branch"),     QStringLiteral("--points"),
                    QStringLiteral("--reference"),  QStringLiteral("--settle"),
                    QStringLiteral("--average"),    QStringLiteral("--tolerance"),
                    QStringLiteral("--certificate")};
    shape.takesReport = true;
    // Runs planOf ahead of the command, so wrong options are refused before calibrateOnDevice
    // starts.
    shape.check = checkcli::planCheck("calibrate", planOf);
    return {shape, calibrateOnDevice, {}};
}
