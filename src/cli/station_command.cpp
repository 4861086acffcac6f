// station run: a production station's recipe on each device, one test record, JUnit file and
// certificate per device and run (src/station). The serials come one per device in the order the
// devices are listed (ports, then addresses on each), or from a file, or from the register the recipe
// names.

#include "cli/commands.h"
#include "models/device.h"
#include "models/safe_file.h"
#include "station/recipe.h"
#include "station/station_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// "--serial A,B" (or repeated), or "--serial @FILE" with one serial a line.
QStringList serialsGiven(const CliOptions& o, QString* error) {
    // Values keep the order in which they were given, and that order later decides which device
    // gets which serial. An at-file and plain lists may be mixed across repeated options.
    QStringList serials;
    for (const QString& value : o.values(QStringLiteral("--serial"))) {
        if (value.startsWith(QLatin1Char('@'))) {
            QFile file(value.mid(1));
            // An unreadable file drops the serials collected so far and sets the error, so a
            // caller has to look at the error before it reads an empty list as "none given".
            if (!file.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("无法读取 %1：%2").arg(value.mid(1), cannotReadReason(value.mid(1)));
                return {};
            }
            // Trimming takes off the carriage return of a CRLF file as well as stray blanks. A
            // comma inside a line is kept as part of that serial, unlike on the command line.
            for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
                if (!line.trimmed().isEmpty())
                    serials << line.trimmed();
            }
            // Without this the "@FILE" text itself would go through the comma split below and be
            // added as a serial.
            continue;
        }
        // Blank parts hold no place: "A,,B" gives A and B, so the second device gets B.
        for (const QString& part : value.split(QLatin1Char(','))) {
            if (!part.trimmed().isEmpty())
                serials << part.trimmed();
        }
    }
    return serials;
}

// Returns the message to show, or an empty string when the arguments can be run. The tests go from
// usage to recipe to serials because the later ones need what the earlier ones loaded.
QString checkStation(const CliOptions& o) {
    if (o.arguments.size() != 2 || o.arguments.front() != QLatin1String("run"))
        return QStringLiteral("用法：station run RECIPE --serial SN");
    const station::RecipeParse recipe = station::loadRecipe(o.arguments.at(1));
    if (!recipe.recipe)
        return recipe.error;
    QString error;
    QStringList serials = serialsGiven(o, &error);
    if (!error.isEmpty())
        return error;
    if (serials.isEmpty() && recipe.recipe->serialRegister.isEmpty())
        return QStringLiteral("station run 需要 --serial（配方未指定 serialRegister）");
    // Serials are picked by position, so a short list would leave a device with an empty serial
    // and a long one would leave serials unused.
    if (!serials.isEmpty() && serials.size() != o.deviceCount())
        return QStringLiteral("--serial 给了 %1 个序列号，设备有 %2 台（每台一个，按顺序）")
            .arg(serials.size())
            .arg(o.deviceCount());
    // Done after the count test on purpose: "A,A" for two devices passes the count and is reported
    // as a duplicate, where removing first would have reported one serial for two devices.
    if (serials.removeDuplicates() > 0)
        return QStringLiteral("--serial 中有重复的序列号");
    return {};
}

// Position of a device with the ports as the outer order and the addresses as the inner one. With
// two ports and three addresses, the third address on the second port is 1 * 3 + 2 = 5, the sixth
// serial.
int deviceIndex(const CliOptions& o, const CliDevice& device) {
    const auto port = o.ports.indexOf(device.port);
    const auto address =
        std::find(o.addresses.begin(), o.addresses.end(), device.address) - o.addresses.begin();
    return int(port * qsizetype(o.addresses.size()) + address);
}

int exitFor(station::Outcome outcome) {
    switch (outcome) {
        case station::Outcome::Pass:
            return kDone;
        case station::Outcome::Fail:
            return kDiffers;
        case station::Outcome::Error:
            return kDeviceFailure;
        case station::Outcome::Aborted:
            return kInterrupted;
    }
    // Reached by a value outside the enumerators, which then counts as a device failure and not as
    // success.
    return kDeviceFailure;
}

// Runs the recipe on one device and turns its result into a report. The setup and the step
// callback point into the caller's DeviceRun, so that object has to outlive the whole coroutine,
// suspensions included.
Task<DeviceReport> stationOnDevice(DeviceRun& run) {
    const CliOptions& o = run.options;
    DeviceReport report;
    // The recipe is read from disk again for each device, so it can fail here even though the
    // argument check loaded it.
    const station::RecipeParse parsed = station::loadRecipe(o.arguments.at(1));
    if (!parsed.recipe) {
        run.error(parsed.error);
        report.code = kUsage;
        co_return report;
    }
    const auto recipe = std::make_shared<const station::Recipe>(*parsed.recipe);
    QString error;
    const QStringList serials = serialsGiven(o, &error);
    station::RunSetup setup;
    setup.link = &run.link;
    setup.device = run.link.currentDevice();
    setup.recipe = recipe;
    // With no serials given, value() yields an empty string instead of failing on the index; the
    // check let that through because the recipe names a serial register.
    setup.serial = serials.value(deviceIndex(o, run.device));
    setup.operatorName = o.value(QStringLiteral("--operator"));
    setup.stationId = o.value(QStringLiteral("--station"));
    // The command line wins over the recipe's folder, and the current directory is the last
    // resort.
    setup.folder = o.has(QStringLiteral("--out"))    ? QDir(o.value(QStringLiteral("--out"))).absolutePath()
                   : !recipe->recordFolder.isEmpty() ? recipe->recordFolder
                                                     : QDir::currentPath();
    setup.tool = toolName();
    // A port that opened and went away during an earlier module's run (the adapter pulled) did not fail to
    // open: the record says it was lost.
    if (!run.link.isOpen())
        setup.portProblem = run.link.session() > 0 ? QStringLiteral("串口已断开：%1").arg(run.device.port)
                                                   : openFailureLine(run.link);
    auto control = std::make_shared<station::RunControl>();
    // Stopped before this module's turn came: its run writes the ABORTED record and sends nothing.
    control->cancelRequested = interruption::requested();
    control->onStepFinished = [&run](int, const station::StepOutcome& s) {
        run.note(QStringLiteral("%1：%2%3")
                     .arg(s.name, QLatin1String(station::outcomeWord(s.outcome)),
                          s.reason.isEmpty() ? QString() : QStringLiteral("（%1）").arg(s.reason)));
    };
    // The handler holds its own share of the control object, so an interrupt can't reach a control
    // that is already gone.
    const interruption::Token token = interruption::onInterrupt([control] { control->cancel(); });
    auto running = station::runRecipe(setup, control);
    const station::RunResult result = co_await running;
    const station::TestRecord& r = result.record;
    // What the line reads is what is on file: a record that could not be written is no PASS.
    const bool filed = result.fileError.isEmpty();
    const station::Outcome outcome = filed ? r.outcome : station::worse(r.outcome, station::Outcome::Error);
    const QString reason = filed ? r.reason : result.fileError;
    report.code = exitFor(outcome);
    // The file error replaces the recipe's own reason in the report, and the exit code is raised
    // to at least a device failure whatever the steps gave.
    if (!filed) {
        run.error(result.fileError);
        report.code = worseExit(report.code, kDeviceFailure);
    }
    // Paths are tested on disk because a run may name a file it did not manage to write; such a
    // file shows as null in the details.
    const auto pathIfWritten = [](const QString& path) {
        return QFileInfo::exists(path) ? ordered_json(utf8(path)) : ordered_json(nullptr);
    };
    report.details["serial"] = utf8(r.serial);
    report.details["result"] = station::outcomeWord(outcome);
    report.details["reason"] = reason.isEmpty() ? ordered_json(nullptr) : ordered_json(utf8(reason));
    report.details["failedStep"] =
        result.failedStep.isEmpty() ? ordered_json(nullptr) : ordered_json(utf8(result.failedStep));
    report.details["record"] = pathIfWritten(result.recordPath);
    report.details["junit"] = pathIfWritten(result.junitPath);
    report.details["certificate"] = pathIfWritten(result.certificatePath);
    report.summary =
        QStringLiteral("%1 %2%3").arg(r.serial, QLatin1String(station::outcomeWord(outcome)),
                                      reason.isEmpty() ? QString() : QStringLiteral("：") + reason);
    report.lines << report.summary;
    if (QFileInfo::exists(result.recordPath))
        report.lines << result.recordPath;
    co_return report;
}

}  // namespace

CliCommand stationCommand() {
    CommandShape shape{
        QStringLiteral("station"),
        QStringLiteral(
            "station run RECIPE --serial SN[,SN...|@FILE] [--operator NAME] [--station ID] [--out DIR]\n"
            "                                      按配方测试每台设备，每台写测试记录、JUnit 与证书")};
    shape.valued = {QStringLiteral("--serial"), QStringLiteral("--operator"), QStringLiteral("--station"),
                    QStringLiteral("--out")};
    shape.check = checkStation;
    CliCommand command{shape, stationOnDevice, {}};
    // The device function deals with a closed link and an earlier interrupt itself, passing them
    // to the run as a port problem and a cancel request, so it has to be called in both cases.
    command.runsOnClosedPort = true;
    command.runsAfterInterrupt = true;
    return command;
}
