// flowdeck-cli: the device link and the profile sequences without a display. One command per run; the
// command is a coroutine on QCoreApplication's own event loop and ends the program with its exit code.

#include "cli/cli_options.h"
#include "models/device.h"
#include "models/profile.h"
#include "models/register_batches.h"
#include "models/task.h"
#include "models/value_parse.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <coroutine>
#include <cstdio>

using ordered_json = nlohmann::ordered_json;

namespace {

enum ExitCode { kDone = 0, kDeviceFailure = 1, kUsage = 2, kDiffers = 3 };

void errorLine(const QString& text) {
    std::fprintf(stderr, "flowdeck-cli: %s\n", qUtf8Printable(text));
}
void out(const QString& text) {
    std::fprintf(stdout, "%s\n", qUtf8Printable(text));
}
void outJson(const ordered_json& doc) {
    std::fprintf(stdout, "%s\n", doc.dump(2).c_str());
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

// Resumes the coroutine after `ms` on the event loop (the pause between two rounds of watch).
struct Delay {
    int ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        QTimer::singleShot(ms, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

int exitCodeOf(const SequenceResult& r) {
    if (r.count(RegisterFate::Unanswered) || r.count(RegisterFate::Refused) ||
        r.count(RegisterFate::NotAttempted))
        return kDeviceFailure;
    return r.count(RegisterFate::Mismatch) ? kDiffers : kDone;
}

ordered_json resultJson(const SequenceResult& r) {
    ordered_json rows = ordered_json::array();
    for (const RegisterResult& x : r.registers) {
        ordered_json row;
        row["name"] = utf8(x.reg.name);
        row["address"] = x.reg.address;
        row["type"] = std::string(valueName(x.reg.type));
        row["outcome"] = utf8(fateText(x.fate));
        row["written"] = x.written;
        if (x.value)
            row["value"] = *x.value;
        else
            row["value"] = nullptr;
        rows.push_back(std::move(row));
    }
    return rows;
}

void printResult(const CliOptions& o, const SequenceResult& r, const QString& verb) {
    if (o.json) {
        outJson({{"result", resultJson(r)}, {"summary", utf8(r.summary(verb))}});
        return;
    }
    for (const RegisterResult& x : r.registers) {
        out(QStringLiteral("%1\t%2\t%3\t%4")
                .arg(x.reg.name)
                .arg(x.reg.address)
                .arg(x.value ? valueText(x.reg.type, *x.value) : QStringLiteral("-"))
                .arg(fateText(x.fate)));
    }
    std::fprintf(stderr, "%s\n", qUtf8Printable(r.summary(verb)));
}

SequenceControl progressOnStderr(const QString& what) {
    SequenceControl control;
    control.progress = [what](int done, int total) {
        std::fprintf(stderr, "\r%s %d/%d", qUtf8Printable(what), done, total);
        if (done == total)
            std::fprintf(stderr, "\n");
    };
    return control;
}

// The registers the words name; empty with an error line printed when one cannot be found.
std::optional<std::vector<ProfileRegister>> resolve(const QStringList& words, RegisterType kind) {
    std::vector<ProfileRegister> regs;
    for (const QString& word : words) {
        const RegisterLookup found = findRegister(word, kind);
        if (!found.reg) {
            errorLine(found.error);
            return std::nullopt;
        }
        regs.push_back(*found.reg);
    }
    return regs;
}

std::optional<std::vector<ProfileValue>> parseAssignments(const QStringList& words) {
    std::vector<ProfileValue> values;
    for (const QString& word : words) {
        const QString name = word.section(QLatin1Char('='), 0, 0);
        const QString text = word.section(QLatin1Char('='), 1);
        const RegisterLookup found = findRegister(name);
        if (!found.reg) {
            errorLine(found.error);
            return std::nullopt;
        }
        const ParsedValue parsed = parseRegisterValue(found.reg->type, text);
        if (!parsed.value || !valueFits(*found.reg, *parsed.value)) {
            errorLine(QStringLiteral("%1 的值“%2”无效（范围 %3..%4）")
                          .arg(found.reg->name, text, valueText(found.reg->type, found.reg->minimum),
                               valueText(found.reg->type, found.reg->maximum)));
            return std::nullopt;
        }
        values.push_back({*found.reg, *parsed.value});
    }
    return values;
}

std::vector<ProfileRegister> registersOf(const Profile& p) {
    std::vector<ProfileRegister> regs;
    for (const ProfileValue& v : p.values) regs.push_back(v.reg);
    return regs;
}

QString backupPath() {
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/backups");
    QDir().mkpath(dir);
    return dir + QStringLiteral("/backup-%1.json")
                     .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));
}

// Each sequence is started in a statement of its own and then awaited: g++ 12 destroys a temporary made
// inside a co_await expression twice (its control's shared flag was freed while still in use).
Task<int> readCommand(SerialModel& link, const CliOptions& o) {
    const auto regs = resolve(o.arguments, RegisterType::Config);
    if (!regs)
        co_return kUsage;
    auto reading = readRegisters(link, *regs, {});
    const SequenceResult r = co_await reading;
    printResult(o, r, QStringLiteral("读取"));
    co_return exitCodeOf(r);
}

Task<int> writeCommand(SerialModel& link, const CliOptions& o) {
    const auto values = parseAssignments(o.arguments);
    if (!values)
        co_return kUsage;
    auto writing = writeValues(link, *values, {});
    const SequenceResult r = co_await writing;
    printResult(o, r, QStringLiteral("写入"));
    co_return exitCodeOf(r);
}

Task<int> snapshotCommand(SerialModel& link, const CliOptions& o) {
    auto reading = readRegisters(link, profileCatalogue(), progressOnStderr(QStringLiteral("读取")));
    const SequenceResult r = co_await reading;
    const Profile p = profileOf(r, link);
    QString error;
    if (!saveProfile(p, o.output, &error)) {
        errorLine(error);
        co_return kDeviceFailure;
    }
    if (o.json)
        outJson({{"file", utf8(o.output)}, {"result", resultJson(r)}});
    else
        out(QStringLiteral("%1：%2").arg(o.output, r.summary(QStringLiteral("读取"))));
    for (const QString& name : p.missing) errorLine(QStringLiteral("未读到：%1").arg(name));
    co_return exitCodeOf(r);
}

void printDiff(const CliOptions& o, const std::vector<DiffRow>& rows) {
    if (o.json) {
        ordered_json list = ordered_json::array();
        for (const DiffRow& row : rows) {
            ordered_json j;
            j["name"] = utf8(row.reg.name);
            j["address"] = row.reg.address;
            j["device"] = row.device ? ordered_json(*row.device) : ordered_json(nullptr);
            j["file"] = row.file ? ordered_json(*row.file) : ordered_json(nullptr);
            j["differs"] = row.differs;
            list.push_back(std::move(j));
        }
        outJson({{"differences", differingCount(rows)}, {"rows", list}});
        return;
    }
    for (const DiffRow& row : rows) {
        if (!row.differs)
            continue;
        const auto text = [&](const std::optional<double>& v) {
            return v ? valueText(row.reg.type, *v) : QStringLiteral("-");
        };
        out(QStringLiteral("%1\t%2\t设备 %3\t文件 %4")
                .arg(row.reg.name)
                .arg(row.reg.address)
                .arg(text(row.device), text(row.file)));
    }
    std::fprintf(stderr, "%d 项不同\n", differingCount(rows));
}

// The profile file beside the device's values of its registers. `failure` is kDone when both were read:
// kUsage when the file cannot be used, kDeviceFailure when the device did not answer every register
// (an error line printed for each).
struct Comparison {
    int failure = kDone;
    Profile device;
    std::vector<DiffRow> rows;
};

Task<Comparison> compareWithFile(SerialModel& link, const QString& path) {
    const ProfileParse file = loadProfile(path);
    if (!file.profile) {
        errorLine(file.error);
        co_return Comparison{kUsage, {}, {}};
    }
    auto reading = readRegisters(link, registersOf(*file.profile), progressOnStderr(QStringLiteral("读取")));
    const SequenceResult r = co_await reading;
    if (!r.allDone()) {
        for (const RegisterResult& x : r.registers) {
            if (x.fate != RegisterFate::Done)
                errorLine(QStringLiteral("%1：%2").arg(x.reg.name, fateText(x.fate)));
        }
        co_return Comparison{kDeviceFailure, {}, {}};
    }
    Profile device = profileOf(r, link);
    std::vector<DiffRow> rows = diffProfile(*file.profile, device);
    co_return Comparison{kDone, std::move(device), std::move(rows)};
}

Task<int> diffCommand(SerialModel& link, const CliOptions& o) {
    const Comparison compared = co_await compareWithFile(link, o.arguments.front());
    if (compared.failure != kDone)
        co_return compared.failure;
    printDiff(o, compared.rows);
    co_return differingCount(compared.rows) ? kDiffers : kDone;
}

// Burns the configuration into the device's flash; false with an error line when it did not answer.
Task<bool> burnDevice(SerialModel& link) {
    const BatchResult r = co_await burn(link);
    if (!r.ok)
        errorLine(QStringLiteral("烧录无应答"));
    co_return r.ok;
}

Task<int> burnCommand(SerialModel& link, const CliOptions& o) {
    if (!co_await burnDevice(link))
        co_return kDeviceFailure;
    if (o.json)
        outJson({{"burned", true}});
    else
        out(QStringLiteral("烧录完成"));
    co_return kDone;
}

Task<int> applyCommand(SerialModel& link, const CliOptions& o) {
    Comparison compared = co_await compareWithFile(link, o.arguments.front());
    if (compared.failure != kDone)
        co_return compared.failure;
    std::vector<DiffRow>& rows = compared.rows;
    for (DiffRow& row : rows) row.ticked = row.differs && (o.includeComms || !row.reg.changesLink);
    const std::vector<ProfileValue> values = tickedValues(rows);
    if (!values.empty()) {
        const QString backup = backupPath();
        QString error;
        if (!saveProfile(backupOf(rows, compared.device), backup, &error)) {
            errorLine(error);
            co_return kDeviceFailure;
        }
        std::fprintf(stderr, "备份：%s\n", qUtf8Printable(backup));
    }
    auto writing = writeValues(link, values, progressOnStderr(QStringLiteral("写入")));
    const SequenceResult r = co_await writing;
    printResult(o, r, QStringLiteral("写入"));
    const int code = exitCodeOf(r);
    if (code != kDone || !o.burnAfter)
        co_return code;
    if (!co_await burnDevice(link))
        co_return kDeviceFailure;
    std::fprintf(stderr, "烧录完成\n");
    co_return kDone;
}

Task<int> watchCommand(SerialModel& link, const CliOptions& o) {
    const auto regs = resolve(o.arguments, RegisterType::Status);
    if (!regs)
        co_return kUsage;
    QFile csv(o.csv);
    if (!o.csv.isEmpty() && !csv.open(QIODevice::WriteOnly)) {
        errorLine(QStringLiteral("无法写入 %1：%2").arg(o.csv, csv.errorString()));
        co_return kDeviceFailure;
    }
    const auto appendToCsv = [&csv](const QStringList& fields) {
        if (csv.isOpen())
            csv.write((fields.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8());
    };
    QStringList header{QStringLiteral("time")};
    for (const ProfileRegister& r : *regs) header << r.name;
    if (!o.json)
        out(header.join(QLatin1Char(',')));
    appendToCsv(header);
    const QDateTime end = QDateTime::currentDateTime().addMSecs(qint64(o.seconds * 1000));
    int rounds = 0;
    while (QDateTime::currentDateTime() < end) {
        auto reading = readRegisters(link, *regs, {});
        const SequenceResult r = co_await reading;
        if (!r.allDone()) {
            errorLine(r.summary(QStringLiteral("读取")));
            co_return kDeviceFailure;
        }
        QStringList line{QDateTime::currentDateTime().toString(Qt::ISODateWithMs)};
        ordered_json row{{"time", utf8(line.front())}};
        for (const RegisterResult& x : r.registers) {
            line << valueText(x.reg.type, *x.value);
            row[utf8(x.reg.name)] = *x.value;
        }
        if (o.json)
            std::fprintf(stdout, "%s\n", row.dump().c_str());
        else
            out(line.join(QLatin1Char(',')));
        appendToCsv(line);
        std::fprintf(stderr, "\r%d", ++rounds);
        std::fflush(stdout);
        co_await Delay{200};
    }
    std::fprintf(stderr, "\n");
    co_return kDone;
}

Task<int> runCommand(SerialModel& link, const CliOptions& o) {
    if (o.command == QLatin1String("read"))
        co_return co_await readCommand(link, o);
    if (o.command == QLatin1String("write"))
        co_return co_await writeCommand(link, o);
    if (o.command == QLatin1String("snapshot"))
        co_return co_await snapshotCommand(link, o);
    if (o.command == QLatin1String("diff"))
        co_return co_await diffCommand(link, o);
    if (o.command == QLatin1String("apply"))
        co_return co_await applyCommand(link, o);
    if (o.command == QLatin1String("burn"))
        co_return co_await burnCommand(link, o);
    co_return co_await watchCommand(link, o);
}

// Ends the event loop with the command's code; a command that ended before the loop started (a usage
// error found without any request) leaves its code in `finished`.
Task<> runAndQuit(SerialModel& link, CliOptions o, std::optional<int>& finished) {
    const int code = co_await runCommand(link, o);
    std::fflush(stdout);
    finished = code;
    QCoreApplication::exit(code);
}

int listPorts(const CliOptions& o) {
    SerialModel link;
    link.refreshPort();
    if (o.json) {
        ordered_json list = ordered_json::array();
        for (const QString& p : link.portList()) list.push_back(utf8(p));
        outJson(list);
    } else {
        for (const QString& p : link.portList()) out(p);
    }
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("TORVA"));
    QCoreApplication::setApplicationName(QStringLiteral("Flowdeck"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FLOWDECK_VERSION));
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fprintf(stdout, "%s", qUtf8Printable(cliUsage()));
        return kDone;
    }
    const CliParse parsed = parseCliArguments(args);
    if (!parsed.options) {
        errorLine(parsed.error);
        std::fprintf(stderr, "%s", qUtf8Printable(cliUsage()));
        return kUsage;
    }
    const CliOptions& o = *parsed.options;
    if (o.command == QLatin1String("ports"))
        return listPorts(o);

    SerialModel link;
    link.setPortName(o.port);
    link.setBaudRate(o.baudRate);
    link.setDeviceAddress(o.deviceAddress);
    link.open();
    if (!link.isOpen()) {
        errorLine(QStringLiteral("无法打开 %1：%2").arg(o.port, link.lastOpenError()));
        return kDeviceFailure;
    }
    std::optional<int> finished;
    Task<> command = runAndQuit(link, o, finished);
    const int code = finished ? *finished : app.exec();
    link.close();
    return code;
}
