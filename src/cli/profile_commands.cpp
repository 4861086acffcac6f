// The register and profile commands: ports, read, write, snapshot, diff, apply, burn, watch. Each is a
// coroutine over one device's link; it checks what it can before any port is opened (exit 2), sends
// nothing it would have to refuse, and never replaces a file with less than it held.
//
// Each sequence is started in a statement of its own and then awaited: g++ 12 destroys a temporary made
// inside a co_await expression twice (the second destruction of a finished Task crashes).

#include "cli/commands.h"
#include "models/device.h"
#include "models/register_batches.h"
#include "models/safe_file.h"
#include "models/value_parse.h"
#include "profiles/profile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The order decides the code when several fates occur together. A cancelled run is interrupted
// whatever else it holds, and a failure outranks a mismatch: one Unanswered beside one Mismatch
// gives 1, not 3.
int exitCodeOf(const SequenceResult& r) {
    if (r.cancelled)
        return kInterrupted;
    if (r.count(RegisterFate::Unanswered) || r.count(RegisterFate::Refused) ||
        r.count(RegisterFate::NotAttempted))
        return kDeviceFailure;
    return r.count(RegisterFate::Mismatch) ? kDiffers : kDone;
}

// A register without a value becomes null, so a reader can tell it from a real 0.
ordered_json valueJson(const ProfileRegister& reg, std::optional<double> value) {
    if (!value)
        return nullptr;
    // Whole registers are printed as integers, 5 and not 5.0.
    if (reg.type == DataType::Int)
        return static_cast<std::int64_t>(*value);
    // The detour through float puts every value at single precision, so a 0.1 parsed from a file
    // and a 0.1 read as a float both print as 0.10000000149011612 instead of looking different.
    return static_cast<double>(static_cast<float>(*value));
}

// Rows keep the order of the sequence. "written" stands apart from "outcome" because a register
// can have been written and still not have ended well, for instance when its read-back differs.
ordered_json resultJson(const SequenceResult& r) {
    ordered_json rows = ordered_json::array();
    for (const RegisterResult& x : r.registers) {
        ordered_json row;
        row["name"] = utf8(x.reg.name);
        row["address"] = x.reg.address;
        row["type"] = std::string(valueName(x.reg.type));
        row["outcome"] = utf8(fateText(x.fate));
        row["written"] = x.written;
        row["value"] = valueJson(x.reg, x.value);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The text form of the same rows, tab-separated, with "-" where no value was read.
QStringList resultLines(const SequenceResult& r) {
    QStringList lines;
    for (const RegisterResult& x : r.registers) {
        lines << QStringLiteral("%1\t%2\t%3\t%4")
                     .arg(x.reg.name)
                     .arg(x.reg.address)
                     .arg(x.value ? valueText(x.reg.type, *x.value) : QStringLiteral("-"))
                     .arg(fateText(x.fate));
    }
    return lines;
}

// Exit code, JSON and text are all derived from the one result, so they cannot contradict each
// other. `verb` only words the summary.
DeviceReport sequenceReport(const SequenceResult& r, const QString& verb) {
    DeviceReport report;
    report.code = exitCodeOf(r);
    report.details["values"] = resultJson(r);
    report.details["summary"] = utf8(r.summary(verb));
    report.lines = resultLines(r);
    report.summary = r.summary(verb);
    return report;
}

// For a command that stops before it talks to the device. The reason must already have gone
// through run.error: the summary is left empty, and the runner takes the JSON "error" from the
// recorded lines.
DeviceReport failedReport() {
    DeviceReport report;
    report.code = kDeviceFailure;
    return report;
}

// A sequence's control that Ctrl-C cancels and that shows its progress on a terminal.
struct ControlledSequence {
    SequenceControl control;
    interruption::Token token;
};
// The progress callback refers to `run`, which therefore has to outlive the sequence. The caller
// keeps the returned object until the awaited sequence has ended, since dropping the token takes
// the cancellation away.
ControlledSequence controlled(const DeviceRun& run, const QString& what) {
    ControlledSequence c;
    c.control.progress = [&run, what](int done, int total) { run.progress(what, done, total); };
    // The callback cancels its own copy of the control, which relies on copies sharing one
    // cancelled state. When Ctrl-C came earlier it is called at once, and the sequence starts out
    // cancelled.
    c.token = interruption::onInterrupt([control = c.control]() mutable { control.cancel(); });
    return c;
}

// The registers the words name, or the first reason one cannot be found.
std::optional<std::vector<ProfileRegister>> resolve(const QStringList& words, RegisterType kind,
                                                    QString* error) {
    // The result follows the order of the words and keeps a register named twice; no words give an
    // empty list, not a failure.
    std::vector<ProfileRegister> regs;
    for (const QString& word : words) {
        const RegisterLookup found = findRegister(word, kind);
        if (!found.reg) {
            *error = found.error;
            return std::nullopt;
        }
        regs.push_back(*found.reg);
    }
    return regs;
}

// REG=VALUE words as values to write: each register found, its value parsed, and the value one that may
// be written (a status value never may). Nothing is sent when one word fails.
std::optional<std::vector<ProfileValue>> parseAssignments(const QStringList& words, QString* error) {
    std::vector<ProfileValue> values;
    for (const QString& word : words) {
        if (!word.contains(QLatin1Char('='))) {
            *error = QStringLiteral("write 的参数应为 REG=VALUE：%1").arg(word);
            return std::nullopt;
        }
        // Split at the last "=", so the value never contains one: "A=B=5" is the name "A=B" with
        // the value "5".
        const int split = int(word.lastIndexOf(QLatin1Char('=')));
        const QString name = word.left(split);
        const QString text = word.mid(split + 1);
        const RegisterLookup found = findRegister(name);
        if (!found.reg) {
            *error = found.error;
            return std::nullopt;
        }
        ParsedValue parsed = parseRegisterValue(found.reg->type, text);
        // "1.5" for an int register is a number, refused by the write rule as not whole.
        if (!parsed.value && found.reg->type == DataType::Int)
            if (const auto decimal = parseDecimalValue(text))
                parsed = ParsedValue::accepted(*decimal);
        // Read-only is asked first, so a status register is refused as such even when its value is
        // not a number either. The 0 passed to writeRefusal is only a filler, as there may be no
        // parsed value to give.
        if (found.reg->readOnly() || !parsed.value) {
            *error = found.reg->readOnly() ? writeRefusal(*found.reg, 0)
                                           : QStringLiteral("%1 的值“%2”不是数").arg(found.reg->name, text);
            return std::nullopt;
        }
        // The write rule has the last word on a value that parsed, such as 1.5 for an int
        // register.
        if (const QString refusal = writeRefusal(*found.reg, *parsed.value); !refusal.isEmpty()) {
            *error = refusal;
            return std::nullopt;
        }
        values.push_back({*found.reg, *parsed.value});
    }
    return values;
}

// The registers a comparison has to read: just those the file names, in the file's order.
std::vector<ProfileRegister> registersOf(const Profile& p) {
    std::vector<ProfileRegister> regs;
    for (const ProfileValue& v : p.values) regs.push_back(v.reg);
    return regs;
}

// Qt builds this location from the organization and application names, which main sets before any
// command runs; changing them there moves the backups.
QString backupFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/backups");
}

// The time to the millisecond plus port and address keeps the backups of devices written at the
// same time apart. The file is saved as new only, so a name that did clash would stop apply and
// not overwrite an older backup.
QString backupPath(const CliDevice& device) {
    const QString dir = backupFolder();
    return dir + QStringLiteral("/backup-%1-%2.json")
                     .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")),
                          expandFilePattern(QStringLiteral("{port}-{address}"), device.port, device.address));
}

// An empty string means the words are fine. The registers found are dropped, as only the reason
// matters here; watch looks among the status values and read among the configuration.
QString checkReadWords(const CliOptions& o) {
    if (o.arguments.isEmpty())
        return QStringLiteral("%1 需要至少一个寄存器").arg(o.command);
    QString error;
    resolve(o.arguments, o.command == QLatin1String("watch") ? RegisterType::Status : RegisterType::Config,
            &error);
    return error;
}

// Loads the file only to learn whether it can be used, before a port is opened. compareWithFile
// loads it again for each device and so has an error path of its own.
QString checkProfileFile(const CliOptions& o) {
    if (o.arguments.size() != 1)
        return QStringLiteral("%1 需要一个配置文件").arg(o.command);
    const ProfileParse file = loadProfile(o.arguments.front());
    return file.profile ? QString() : QStringLiteral("%1：%2").arg(o.arguments.front(), file.error);
}

// ---------------------------------------------------------------------------------------------------

Task<DeviceReport> readOnDevice(DeviceRun& run) {
    QString error;
    // Dereferenced below without a test, because checkReadWords resolved the same words before the
    // run began.
    const auto regs = resolve(run.options.arguments, RegisterType::Config, &error);
    // A named local, so that its token lives across the co_await and Ctrl-C can still reach the
    // read.
    auto sequence = controlled(run, QStringLiteral("读取"));
    auto reading = readRegisters(run.link, *regs, sequence.control);
    const SequenceResult r = co_await reading;
    co_return sequenceReport(r, QStringLiteral("读取"));
}

Task<DeviceReport> writeOnDevice(DeviceRun& run) {
    QString error;
    // The command's check parsed the same words successfully, which is why the values are used
    // without a test.
    const auto values = parseAssignments(run.options.arguments, &error);
    auto sequence = controlled(run, QStringLiteral("写入"));
    auto writing = writeValues(run.link, *values, sequence.control);
    const SequenceResult r = co_await writing;
    co_return sequenceReport(r, QStringLiteral("写入"));
}

Task<DeviceReport> snapshotOnDevice(DeviceRun& run) {
    // The pattern is filled in per device, which gives each device of a run a file of its own.
    const QString path = run.fileName(run.options.value(QStringLiteral("--output")));
    // Asked before the read, so that a destination that cannot be written does not cost a pass
    // over the whole catalogue.
    if (const QString problem = destinationProblem(path); !problem.isEmpty()) {
        run.error(problem);
        co_return failedReport();
    }
    auto sequence = controlled(run, QStringLiteral("读取"));
    auto reading = readRegisters(run.link, profileCatalogue(), sequence.control);
    const SequenceResult r = co_await reading;
    const Profile p = profileOf(r, run.link);
    DeviceReport report;
    report.code = exitCodeOf(r);
    report.summary = r.summary(QStringLiteral("读取"));
    ordered_json missing = ordered_json::array();
    for (const QString& name : p.missing) missing.push_back(utf8(name));
    // Stays null until the file is really saved. These details are filled in before the early
    // returns below, so a failed snapshot still reports how much was read and what is missing.
    report.details["file"] = nullptr;
    report.details["read"] = int(p.values.size());
    report.details["missing"] = missing;
    const bool partial = !r.allDone();
    if (partial && !run.options.has(QStringLiteral("--allow-partial"))) {
        // A snapshot with holes must not take the place of a whole one: the file stays as it was.
        run.error(QStringLiteral("%1 个寄存器未读到，未写入 %2%3")
                      .arg(p.missing.size())
                      .arg(path, QFileInfo::exists(path) ? QStringLiteral("（原文件保持不变）") : QString()));
        // Raises the code to at least a device failure, yet keeps 130 when Ctrl-C was what left
        // the holes.
        report.code = worseExit(report.code, kDeviceFailure);
        co_return report;
    }
    QString error;
    // Even with --allow-partial an incomplete profile may only become a new file; an existing one
    // is replaced by a complete read alone.
    if (!saveProfile(p, path, &error, partial ? SaveMode::NewFileOnly : SaveMode::Replace)) {
        // Told once, as the error: "成功 59" beside it would read as if the snapshot were kept.
        run.error(error);
        report.summary = error;
        report.summaryTold = true;
        report.code = worseExit(report.code, kDeviceFailure);
        co_return report;
    }
    report.details["file"] = utf8(path);
    report.lines << path;
    if (!p.missing.isEmpty())
        run.note(
            QStringLiteral("不完整的配置，%1 个未读到（列在文件的 \"missing\" 下）").arg(p.missing.size()));
    co_return report;
}

// Either side may be without a value and is then null.
ordered_json diffJson(const DiffRow& row) {
    ordered_json j;
    j["name"] = utf8(row.reg.name);
    j["address"] = row.reg.address;
    j["device"] = valueJson(row.reg, row.device);
    j["file"] = valueJson(row.reg, row.file);
    return j;
}

// One tab-separated line per differing row, "-" for a side without a value. Equal rows are skipped
// here, so callers can pass the full list.
QStringList diffLines(const std::vector<DiffRow>& rows) {
    QStringList lines;
    for (const DiffRow& row : rows) {
        if (!row.differs)
            continue;
        const auto text = [&](const std::optional<double>& v) {
            return v ? valueText(row.reg.type, *v) : QStringLiteral("-");
        };
        lines << QStringLiteral("%1\t%2\t设备 %3\t文件 %4")
                     .arg(row.reg.name)
                     .arg(row.reg.address)
                     .arg(text(row.device), text(row.file));
    }
    return lines;
}

// The profile file beside the device's values of its registers. `code` is kDone when both were read;
// else the device did not answer every register (an error line for each) or Ctrl-C came.
struct Comparison {
    int code = kDone;
    Profile device;
    std::vector<DiffRow> rows;
};

Task<Comparison> compareWithFile(DeviceRun& run) {
    const ProfileParse file = loadProfile(run.options.arguments.front());
    if (!file.profile) {
        run.error(file.error);
        // A file that loaded during the check but no longer does ends with the same code the check
        // would have given.
        co_return Comparison{kUsage, {}, {}};
    }
    auto sequence = controlled(run, QStringLiteral("读取"));
    auto reading = readRegisters(run.link, registersOf(*file.profile), sequence.control);
    const SequenceResult r = co_await reading;
    if (!r.allDone()) {
        // After Ctrl-C the unread registers are no fault of the device, so they get no error
        // lines; the exit code tells of the interruption.
        if (!r.cancelled) {
            for (const RegisterResult& x : r.registers) {
                if (x.fate != RegisterFate::Done)
                    run.error(QStringLiteral("%1：%2").arg(x.reg.name, fateText(x.fate)));
            }
        }
        co_return Comparison{exitCodeOf(r), {}, {}};
    }
    // Apply needs the device's profile as well as the rows, because its backup is made from both.
    Profile device = profileOf(r, run.link);
    std::vector<DiffRow> rows = diffProfile(*file.profile, device);
    co_return Comparison{kDone, std::move(device), std::move(rows)};
}

Task<DeviceReport> diffOnDevice(DeviceRun& run) {
    auto comparing = compareWithFile(run);
    const Comparison compared = co_await comparing;
    DeviceReport report;
    // When the comparison failed, its code goes out with no differences listed, so that an unread
    // device does not pass for one that matches.
    report.code = compared.code;
    if (compared.code != kDone)
        co_return report;
    // The address and baud rate rows differ on every other device of a multi-drop line: left out, as
    // apply leaves them, unless asked for.
    std::vector<DiffRow> rows;
    for (const DiffRow& row : compared.rows) {
        if (!row.reg.changesLink || run.options.has(QStringLiteral("--include-comms")))
            rows.push_back(row);
    }
    // The JSON list, the text lines and the count are all taken from the filtered rows. If the
    // address is the one difference and --include-comms is absent, the list is empty, the count is
    // 0 and the exit code is 0.
    ordered_json list = ordered_json::array();
    for (const DiffRow& row : rows) {
        if (row.differs)
            list.push_back(diffJson(row));
    }
    const int differing = differingCount(rows);
    report.details["differences"] = list;
    report.lines = diffLines(rows);
    report.summary = QStringLiteral("%1 项不同").arg(differing);
    report.code = differing ? kDiffers : kDone;
    co_return report;
}

// Burns the configuration into the device's flash and asks the device's error code whether it took;
// an error line when it did not. The report gets "burned" and the code read ("errorCode").
Task<bool> burnDevice(DeviceRun& run, DeviceReport& report) {
    auto burning = burnAndCheck(run.link);
    const BurnResult r = co_await burning;
    // An error the device already held before the burn is a note and not an error line, so it does
    // not become the "error" of the JSON line.
    if (r.clearedBefore)
        run.note(QStringLiteral("烧录前的%1已清除").arg(deviceErrorText(*r.clearedBefore)));
    if (!r.ok())
        run.error(r.failure());
    // The report is filled through a reference across a co_await, so it has to be a local of the
    // awaiting coroutine, as it is in both callers.
    report.details["burned"] = r.ok();
    // Null when no error code was read, which keeps that case apart from a code of 0.
    report.details["errorCode"] = r.errorCode ? ordered_json(*r.errorCode) : ordered_json(nullptr);
    co_return r.ok();
}

Task<DeviceReport> burnOnDevice(DeviceRun& run) {
    DeviceReport report;
    auto burning = burnDevice(run, report);
    const bool burned = co_await burning;
    report.code = burned ? kDone : kDeviceFailure;
    // Nothing else in this command records an error, so the first line is the one burnDevice gave.
    report.summary = burned ? QStringLiteral("烧录完成") : run.errors.value(0);
    report.summaryTold = !burned;  // burnDevice told it as an error
    if (burned)
        report.lines << report.summary;
    co_return report;
}

// Compares, picks the rows, checks every value, saves the backup, writes, and burns last if asked.
// Each step returns on failure, so up to the write a return leaves the device as it was.
Task<DeviceReport> applyOnDevice(DeviceRun& run) {
    const CliOptions& o = run.options;
    // The backup comes before the first write: a folder that cannot take it stops apply before the
    // device is even read.
    QDir().mkpath(backupFolder());
    // The name here only probes the folder; the real file gets its name from backupPath. A folder
    // that mkpath could not make shows up in this test too.
    if (const QString problem = destinationProblem(backupFolder() + QStringLiteral("/backup.json"));
        !problem.isEmpty()) {
        run.error(QStringLiteral("未写入任何值：备份%1").arg(problem));
        co_return failedReport();
    }
    auto comparing = compareWithFile(run);
    Comparison compared = co_await comparing;
    DeviceReport report;
    report.code = compared.code;
    if (compared.code != kDone)
        co_return report;
    // A reference into `compared`, which stays alive to the end: the ticks are set in place, and
    // the backup and the undo read the same rows later.
    std::vector<DiffRow>& rows = compared.rows;
    const bool includeComms = o.has(QStringLiteral("--include-comms"));
    ordered_json differences = ordered_json::array();
    for (DiffRow& row : rows) {
        // A row that changes the link is written only on request, since the device could stop
        // answering at the address or speed this link uses. Such a row stays unticked even when it
        // differs.
        row.ticked = row.differs && (includeComms || !row.reg.changesLink);
        if (row.ticked)
            differences.push_back(diffJson(row));
    }
    report.details["differences"] = differences;
    // From here on only the ticked rows count: they are what is checked and written.
    const std::vector<ProfileValue> values = tickedValues(rows);
    // Every value is checked before the first is sent: half a profile is worse than none.
    for (const ProfileValue& v : values) {
        if (const QString refusal = writeRefusal(v.reg, v.value); !refusal.isEmpty()) {
            run.error(QStringLiteral("未写入任何值：%1").arg(refusal));
            // A value that may not be written is a fault of the file, hence the usage code and not
            // a device failure.
            report.code = kUsage;
            co_return report;
        }
    }
    // When nothing differs there is no backup to make. The code still goes on with an empty list
    // and, if that write ends in kDone, to the --burn step.
    if (!values.empty()) {
        const QString backup = backupPath(run.device);
        QString error;
        // This save has to succeed before the first write: it holds the values needed to take the
        // device back.
        if (!saveProfile(backupOf(rows, compared.device), backup, &error, SaveMode::NewFileOnly)) {
            run.error(QStringLiteral("未写入任何值：备份%1").arg(error));
            report.code = kDeviceFailure;
            co_return report;
        }
        report.details["backup"] = utf8(backup);
        run.note(QStringLiteral("备份：%1").arg(backup));
    }
    auto sequence = controlled(run, QStringLiteral("写入"));
    auto writing = writeValues(run.link, values, sequence.control);
    const SequenceResult r = co_await writing;
    report.code = exitCodeOf(r);
    report.details["values"] = resultJson(r);
    report.lines = resultLines(r);
    report.summary = r.summary(QStringLiteral("写入"));
    // Undoes an interrupted apply. If A was to go from 10 to 20 and B from 5 to 7, and Ctrl-C came
    // after A was written, the undo list holds A=10 alone.
    if (r.cancelled) {
        // Ctrl-C: what was written goes back to what the device held before.
        std::vector<ProfileValue> undo;
        for (const RegisterResult& x : r.registers) {
            const auto before = std::find_if(rows.begin(), rows.end(),
                                             [&](const DiffRow& row) { return row.reg.name == x.reg.name; });
            // A register that was never written needs no undo, and one without an earlier value
            // has nothing to return to.
            if (x.written && before != rows.end() && before->device)
                undo.push_back({x.reg, *before->device});
        }
        // An empty control on purpose: the one used for the write is already cancelled and would
        // stop the restore as well.
        auto restoring = writeValues(run.link, undo, {});
        const SequenceResult restored = co_await restoring;
        run.note(restored.summary(QStringLiteral("恢复")));
        // The report keeps the interrupted code and the rows of the write; how the restore went is
        // told by the note.
        co_return report;
    }
    // Flash is touched only after a write in which every register came out right; a single
    // mismatch already ends the command here.
    if (report.code != kDone || !o.has(QStringLiteral("--burn")))
        co_return report;
    auto burning = burnDevice(run, report);
    const bool burned = co_await burning;
    if (!burned) {
        report.code = kDeviceFailure;
        // Takes the newest error line, which is the one burnDevice has just added.
        report.summary += QStringLiteral("；未烧录：") + run.errors.value(run.errors.size() - 1);
        co_return report;
    }
    report.summary += QStringLiteral("；已烧录");
    co_return report;
}

Task<DeviceReport> watchOnDevice(DeviceRun& run) {
    const CliOptions& o = run.options;
    QString error;
    // Found already by the command's check, so the list is dereferenced without a test.
    const auto regs = resolve(o.arguments, RegisterType::Status, &error);
    DeviceReport report;
    const QString csvPath = run.fileName(o.value(QStringLiteral("--csv")));
    RowFile csv;
    // The byte-order mark lets a spreadsheet read the names as UTF-8; rows end with LF on every system.
    if (!csvPath.isEmpty() && (!csv.open(csvPath, &error) || !csv.append("\xEF\xBB\xBF", &error))) {
        run.error(error);
        report.code = kDeviceFailure;
        co_return report;
    }
    // Each row reaches the file as it comes: Ctrl-C or a lost port loses nothing. A row that does not
    // fit ends the watch: a CSV with a gap would read as whole.
    bool csvFailed = false;
    // True also when no CSV was asked for, so callers need not tell the two cases apart. After one
    // failure it appends nothing more and stays false, which keeps the error to a single line.
    const auto appendToCsv = [&](const QStringList& fields) {
        if (csv.isOpen() && !csvFailed &&
            !csv.append((fields.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8(), &error)) {
            csvFailed = true;
            run.error(error);
        }
        return !csvFailed;
    };
    QStringList header{QStringLiteral("time")};
    for (const ProfileRegister& r : *regs) header << r.name;
    // With --json each row carries its register names as keys, so stdout needs no header; the CSV
    // file gets one either way.
    if (!o.json)
        console::result(header.join(QLatin1Char(',')));
    if (!appendToCsv(header)) {
        report.code = kDeviceFailure;
        co_return report;
    }
    // toInt needs no test of its own, as the check let through only whole numbers from 1 to
    // 3600000.
    const int interval =
        o.has(QStringLiteral("--interval")) ? o.value(QStringLiteral("--interval")).toInt() : 250;
    // Without --seconds the empty text converts to 0, which the loop takes as no time limit.
    const double seconds = o.value(QStringLiteral("--seconds")).toDouble();
    QElapsedTimer clock;
    clock.start();
    int rounds = 0;
    // One control serves all rounds, so a single registration lets Ctrl-C stop whichever read is
    // under way.
    auto sequence = controlled(run, QString());
    // Otherwise each round would rewrite a progress line between the rows.
    sequence.control.progress = nullptr;
    // The time is tested only before a round, so one that began in time is finished. With
    // --seconds 1 and the default 250 ms, quick reads start at about 0, 250, 500 and 750 ms: four
    // rounds.
    while (!interruption::requested() && (seconds <= 0 || clock.elapsed() < qint64(seconds * 1000))) {
        const qint64 roundStart = clock.elapsed();
        auto reading = readRegisters(run.link, *regs, sequence.control);
        const SequenceResult r = co_await reading;
        // The half-read row is dropped and no error is given; the runner sets the interrupted code
        // once the command returns.
        if (r.cancelled)
            break;
        // Past this test every register has a value, which the loop below depends on when it
        // dereferences x.value.
        if (!r.allDone()) {
            run.error(r.summary(QStringLiteral("读取")));
            report.code = kDeviceFailure;
            break;
        }
        QStringList line{QDateTime::currentDateTime().toString(Qt::ISODateWithMs)};
        ordered_json row{{"time", utf8(line.front())}};
        for (const RegisterResult& x : r.registers) {
            line << valueText(x.reg.type, *x.value);
            row[utf8(x.reg.name)] = valueJson(x.reg, x.value);
        }
        if (o.json)
            console::jsonLine(row);
        else
            console::result(line.join(QLatin1Char(',')));
        // Flushed row by row so that a program reading the pipe sees each one as it comes, and so
        // that a failed write is known to the stdoutFailure test below.
        console::flush();
        // Leaving here or at the next test skips the count, so `rounds` holds only the rows that
        // got through.
        if (!appendToCsv(line))
            break;
        if (const QString failure = console::stdoutFailure(); !failure.isEmpty())
            break;  // told once by the runner at the end
        ++rounds;
        // Rounds start every `interval` ms; a round that takes longer than that (a slow line) is
        // followed by the next at once, so the pace is never faster than the line allows.
        const qint64 wait = interval - (clock.elapsed() - roundStart);
        // With an interval of 250 ms, a round of 80 ms waits 170; one of 300 ms gives -50, raised
        // to 0. Even a wait of 0 passes through the event loop, which gives a pending Ctrl-C its
        // turn.
        co_await Delay{int(std::max<qint64>(0, wait))};
    }
    // finish comes before the csvFailed test so that an open file is finished even after a failed
    // row; its error is told only when no row error was told before.
    if (csv.isOpen() && !csv.finish(&error) && !csvFailed) {
        run.error(error);
        csvFailed = true;
    }
    // A faulty CSV fails the command even if every read succeeded.
    if (csvFailed)
        report.code = kDeviceFailure;
    report.details["rounds"] = rounds;
    report.summary = QStringLiteral("%1 轮").arg(rounds);
    co_return report;
}

// Lists the ports without opening one. With --json they form one array on one line, otherwise one
// port per line; finding none is still a success.
int listPorts(const CliOptions& o) {
    SerialModel link;
    link.refreshPort();
    if (o.json) {
        ordered_json list = ordered_json::array();
        for (const QString& p : link.portList()) list.push_back(utf8(p));
        console::jsonLine(list);
    } else {
        for (const QString& p : link.portList()) console::result(p);
    }
    return kDone;
}

}  // namespace

CliCommand portsCommand() {
    CommandShape shape{QStringLiteral("ports"),
                       QStringLiteral("ports                               列出串口")};
    shape.needsPort = false;
    // `run` is empty and listPorts stands in the standalone place, so main calls it and returns
    // before any port is opened.
    return {shape, {}, listPorts};
}

CliCommand readCommand() {
    CommandShape shape{QStringLiteral("read"),
                       QStringLiteral("read REG...                         读取寄存器")};
    shape.check = checkReadWords;
    return {shape, readOnDevice, {}};
}

CliCommand writeCommand() {
    CommandShape shape{
        QStringLiteral("write"),
        QStringLiteral("write REG=VALUE...                  写入并回读（先检查范围，只读值不写）")};
    // Parses every word just for the error text; writeOnDevice relies on this having passed.
    shape.check = [](const CliOptions& o) {
        if (o.arguments.isEmpty())
            return QStringLiteral("write 需要至少一个 REG=VALUE");
        QString error;
        parseAssignments(o.arguments, &error);
        return error;
    };
    return {shape, writeOnDevice, {}};
}

CliCommand snapshotCommand() {
    CommandShape shape{
        QStringLiteral("snapshot"),
        QStringLiteral("snapshot -o FILE [--allow-partial]  读取全部配置寄存器，全部读到才写入 FILE\n"
                       "                                      （--allow-partial：不完整时只写入新文件）")};
    shape.flags = {QStringLiteral("--allow-partial")};
    shape.valued = {QStringLiteral("--output")};
    shape.takesReport = true;
    shape.check = [](const CliOptions& o) {
        if (!o.arguments.isEmpty())
            return QStringLiteral("snapshot 不接受参数：%1").arg(o.arguments.front());
        const QString output = o.value(QStringLiteral("--output"));
        if (output.isEmpty())
            return QStringLiteral("snapshot 需要 -o FILE");
        // The output name may be a pattern, so it is tested together with the options it will be
        // filled in from.
        return patternCheck(output, o);
    };
    return {shape, snapshotOnDevice, {}};
}

CliCommand diffCommand() {
    CommandShape shape{
        QStringLiteral("diff"),
        QStringLiteral("diff FILE [--include-comms]         配置文件与设备比较（地址、波特率只在 "
                       "--include-comms 时比较）")};
    shape.flags = {QStringLiteral("--include-comms")};
    shape.check = checkProfileFile;
    return {shape, diffOnDevice, {}};
}

CliCommand applyCommand() {
    CommandShape shape{
        QStringLiteral("apply"),
        QStringLiteral("apply FILE [--include-comms] [--burn]  写入不同的项（先备份），可随后烧录")};
    // Both flags are read again in applyOnDevice: one decides which rows are ticked, the other
    // whether a burn follows.
    shape.flags = {QStringLiteral("--include-comms"), QStringLiteral("--burn")};
    shape.takesReport = true;
    shape.check = checkProfileFile;
    return {shape, applyOnDevice, {}};
}

CliCommand burnCommand() {
    CommandShape shape{QStringLiteral("burn"), QStringLiteral("burn                                烧录")};
    // A stray word is refused instead of ignored, so a mistyped command line never reaches the
    // flash.
    shape.check = [](const CliOptions& o) {
        return o.arguments.isEmpty() ? QString()
                                     : QStringLiteral("burn 不接受参数：%1").arg(o.arguments.front());
    };
    return {shape, burnOnDevice, {}};
}

CliCommand watchCommand() {
    CommandShape shape{
        QStringLiteral("watch"),
        QStringLiteral("watch REG... [--seconds S] [--interval MS] [--csv FILE]  定时读取状态值\n"
                       "                                      （间隔默认 250 ms；不给 --seconds 时到 "
                       "Ctrl-C 为止）")};
    shape.valued = {QStringLiteral("--seconds"), QStringLiteral("--interval"), QStringLiteral("--csv")};
    shape.check = [](const CliOptions& o) {
        // The rows have columns for the time and the registers but none for the device, so rows of
        // two devices could not be told apart.
        if (o.deviceCount() > 1)
            return QStringLiteral("watch 一次只用于一台设备");
        if (o.has(QStringLiteral("--seconds"))) {
            const auto s = parseDecimalValue(o.value(QStringLiteral("--seconds")));
            // Written as !(x > 0) and not x <= 0, so that a value that is not a number is refused
            // as well.
            if (!s || !(*s > 0))
                return QStringLiteral("--seconds 的值无效：%1（大于 0 的秒数）")
                    .arg(o.value(QStringLiteral("--seconds")));
        }
        if (o.has(QStringLiteral("--interval"))) {
            const auto ms = parseWholeNumber(o.value(QStringLiteral("--interval")));
            // The upper end is one hour, and the whole range fits the int that watchOnDevice
            // converts to.
            if (!ms || *ms < 1 || *ms > 3600000)
                return QStringLiteral("--interval 的值无效：%1（1..3600000 毫秒）")
                    .arg(o.value(QStringLiteral("--interval")));
        }
        // The register words come last, so a bad option is reported before an unknown register.
        return checkReadWords(o);
    };
    return {shape, watchOnDevice, {}};
}

namespace {

// Only reads and reports; main writes the page once all devices have ended, from the details kept
// here. A device that answered in part still gets its rows on the page, along with its failure
// code.
Task<DeviceReport> reportOnDevice(DeviceRun& run) {
    auto sequence = controlled(run, QStringLiteral("读取"));
    auto reading = readRegisters(run.link, profileCatalogue(), sequence.control);
    const SequenceResult r = co_await reading;
    DeviceReport report = sequenceReport(r, QStringLiteral("读取"));
    report.lines.clear();  // the page holds them
    co_return report;
}

}  // namespace

// main knows this command by its name and saves the page to --output itself, so a rename has to be
// made there too. All devices share the one page, which is why the path is used as given and not
// as a pattern per device.
CliCommand reportCommand() {
    CommandShape shape{
        QStringLiteral("report"),
        QStringLiteral("report -o FILE.html                 读取每台设备的配置，写成 HTML 报告")};
    shape.valued = {QStringLiteral("--output")};
    shape.check = [](const CliOptions& o) {
        if (!o.arguments.isEmpty())
            return QStringLiteral("report 不接受参数：%1").arg(o.arguments.front());
        return o.value(QStringLiteral("--output")).isEmpty() ? QStringLiteral("report 需要 -o FILE.html")
                                                             : QString();
    };
    return {shape, reportOnDevice, {}};
}
