#include "stepbench/step_journal.h"

#include "models/chart_csv.h"
#include "models/number_format.h"
#include "models/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>

Q_LOGGING_CATEGORY(lcStepBench, "flowdeck.stepbench")

namespace step {

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}
QString qstr(const Json& j) {
    // get() throws a JSON exception when the value is not a string; fromJsonLine() turns that into
    // a refused line.
    return QString::fromUtf8(j.get<std::string>());
}

// An absent number is written as null rather than left out, because the readers fetch the key with
// at() and would refuse a line without it.
Json optionalNumber(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}
// A key that should hold a whole number but holds something else (a fraction, a number beyond int):
// the line is refused, naming the key. get<int>() would convert it unchecked.
struct NotAWholeNumber {
    // Not derived from the JSON library's exceptions, so fromJsonLine() needs a catch of its own
    // for it.
    std::string key;
};
int wholeNumber(const Json& object, const char* key) {
    const Json& v = object.at(key);
    // Unsigned is tested first because is_number_integer() is true for unsigned values as well:
    // 18446744073709551615 read as int64 would become -1 and pass the range check. A number
    // written as 3.0 is a floating-point value and is refused like 1.5.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::uint64_t(INT_MAX)
                      : v.is_number_integer()
                          ? v.get<std::int64_t>() >= INT_MIN && v.get<std::int64_t>() <= INT_MAX
                          : false;
    if (!fits)
        throw NotAWholeNumber{key};
    return v.get<int>();
}

std::optional<double> optionalNumber(const Json& j) {
    return j.is_null() ? std::nullopt : std::optional<double>(j.get<double>());
}

// Writes one key or the other, depending on whether a value is present, so a metric of 0 is still
// stored as a value and not as a reason.
Json metricJson(const Metric& m) {
    return m.value ? Json{{"value", *m.value}} : Json{{"reason", utf8(m.reason)}};
}
Metric metricFrom(const Json& j) {
    return j.contains("value") ? Metric::of(j.at("value").get<double>())
                               : Metric::absent(qstr(j.at("reason")));
}

// The metrics by name, in the order a table shows them.
struct MetricField {
    const char* key;
    // A pointer to member lets stepJson() and stepFrom() loop over the same table, so the keys
    // written and the keys read cannot drift apart.
    Metric StepMetrics::*member;
};
// Each key is required on reading. Adding or renaming an entry makes the lines already in a
// journal fail in stepFrom(), and load() would then skip them.
constexpr MetricField kMetricFields[] = {
    {"deadTime", &StepMetrics::deadTime},
    {"riseTime", &StepMetrics::riseTime},
    {"overshoot", &StepMetrics::overshoot},
    {"settlingTime", &StepMetrics::settlingTime},
    {"steadyStateError", &StepMetrics::steadyStateError},
    {"noiseSigma", &StepMetrics::noiseSigma},
    {"iae", &StepMetrics::iae},
};

// Gains and filters are the device's single-precision values: written as the shortest number that reads
// back as the same single (1.08485, not the double expansion 1.0848476886749268).
Json singleNumber(const std::optional<double>& v) {
    return v ? Json(formatShortestSingle(*v).toDouble()) : Json(nullptr);
}
Json valuesJson(const std::vector<NamedValue>& values) {
    Json list = Json::array();
    for (const NamedValue& v : values)
        list.push_back({{"name", utf8(v.name)}, {"address", v.address}, {"value", singleNumber(v.value)}});
    return list;
}
std::vector<NamedValue> valuesFrom(const Json& list) {
    std::vector<NamedValue> values;
    for (const Json& v : list)
        values.push_back({qstr(v.at("name")), wholeNumber(v, "address"), optionalNumber(v.at("value"))});
    return values;
}

Json stepJson(const StepRecord& s) {
    Json metrics = Json::object();
    for (const MetricField& f : kMetricFields) metrics[f.key] = metricJson(s.metrics.*f.member);
    Json samples = Json::array();
    // Each sample is a bare pair, time first, such as [0.5,12.3]; stepFrom() relies on that order.
    for (const Sample& sample : s.samples) samples.push_back(Json::array({sample.t, sample.value}));
    return {{"from", s.from}, {"to", s.to}, {"metrics", metrics}, {"samples", samples}};
}
// The metrics are taken as stored and not computed again from the samples, so a run keeps the
// numbers it was saved with. A missing key or a sample with fewer than two elements throws.
StepRecord stepFrom(const Json& j) {
    StepRecord s;
    s.from = j.at("from").get<double>();
    s.to = j.at("to").get<double>();
    for (const MetricField& f : kMetricFields) s.metrics.*f.member = metricFrom(j.at("metrics").at(f.key));
    for (const Json& sample : j.at("samples"))
        s.samples.push_back({sample.at(0).get<double>(), sample.at(1).get<double>()});
    return s;
}

// Looks at the id alone, not at format or version, so a run can be removed even if fromJsonLine()
// would refuse its line. The checks run left to right: operator[] on a const object needs a key
// that is known to exist.
QString idOfLine(const QByteArray& line) {
    const Json j = Json::parse(line.toStdString(), nullptr, false);
    return j.is_object() && j.contains("id") && j["id"].is_string() ? qstr(j["id"]) : QString();
}

}  // namespace

std::string toJsonLine(const StepRunRecord& run) {
    Json steps = Json::array();
    for (const StepRecord& s : run.steps) steps.push_back(stepJson(s));
    Json j{
        {"format", kJournalFormat},
        {"version", kJournalVersion},
        {"id", utf8(run.id)},
        {"startedAt", utf8(run.startedAt.toString(Qt::ISODateWithMs))},
        {"branch", run.branch},
        {"pidGroup", run.pidGroup},
        {"controlSwitch", optionalNumber(run.controlSwitch)},
        {"deviceAddress", run.deviceAddress},
        {"controlled", utf8(run.controlledName)},
        {"gains", valuesJson(run.gains)},
        {"filters", valuesJson(run.filters)},
        {"startValue", run.startValue},
        {"targetValue", run.targetValue},
        {"holdSeconds", run.holdSeconds},
        {"stepBack", run.stepBack},
        {"steps", steps},
    };
    // Optional: a line without it is a bench run (and every reader of version 1 skips keys it does not
    // know).
    if (!run.autotuneRun.isEmpty())
        j["autotune"] = {{"run", utf8(run.autotuneRun)}, {"trial", run.autotuneTrial}};
    // dump() without an indent adds no line breaks and escapes those inside strings, so a record
    // stays on one line; load() and remove() split the file on that basis.
    return j.dump();
}

std::optional<StepRunRecord> fromJsonLine(const std::string& line, QString* why) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and is refused by the next check.
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) {
        *why = QStringLiteral("不是 JSON 对象");
        return std::nullopt;
    }
    // value() would throw on a "format" that is not a string: a line from elsewhere is refused, not fatal.
    const auto format = j.find("format");
    if (format == j.end() || !format->is_string() || format->get<std::string>() != kJournalFormat) {
        *why = QStringLiteral("格式名不是 %1").arg(QLatin1String(kJournalFormat));
        return std::nullopt;
    }
    const auto version = j.find("version");
    // The number must be stored as an integer, so 1.0 is refused although it equals 1.
    if (version == j.end() || !version->is_number_integer() || *version != kJournalVersion) {
        *why = QStringLiteral("不支持的版本");
        return std::nullopt;
    }
    // at() and get() throw on a missing key or a wrong type. The run is returned after the last
    // field has been read, so a half-filled one never gets out.
    try {
        StepRunRecord run;
        run.id = qstr(j.at("id"));
        // A text that is not such a date gives an invalid QDateTime rather than an exception, so
        // it does not refuse the line.
        run.startedAt = QDateTime::fromString(qstr(j.at("startedAt")), Qt::ISODateWithMs);
        run.branch = wholeNumber(j, "branch");
        run.pidGroup = wholeNumber(j, "pidGroup");
        run.controlSwitch = optionalNumber(j.at("controlSwitch"));
        run.deviceAddress = wholeNumber(j, "deviceAddress");
        run.controlledName = qstr(j.at("controlled"));
        run.gains = valuesFrom(j.at("gains"));
        run.filters = valuesFrom(j.at("filters"));
        run.startValue = j.at("startValue").get<double>();
        run.targetValue = j.at("targetValue").get<double>();
        run.holdSeconds = j.at("holdSeconds").get<double>();
        run.stepBack = j.at("stepBack").get<bool>();
        for (const Json& s : j.at("steps")) run.steps.push_back(stepFrom(s));
        // The check has to come before j["autotune"], since operator[] on a const object must not
        // be used with a missing key.
        if (j.contains("autotune")) {
            run.autotuneRun = qstr(j["autotune"].at("run"));
            run.autotuneTrial = wholeNumber(j["autotune"], "trial");
        }
        return run;
    } catch (const Json::exception& e) {
        *why = QString::fromUtf8(e.what());
        return std::nullopt;
    } catch (const NotAWholeNumber& e) {
        *why = QStringLiteral("“%1”不是整数或超出范围").arg(QString::fromStdString(e.key));
        return std::nullopt;
    }
}

QString StepJournal::defaultPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("step-runs.jsonl"));
}

namespace {

// A deleted run: a line of its own naming it, so that deleting appends like every other change.
std::string removalLine(const QString& id) {
    return Json{{"format", kJournalFormat}, {"version", kJournalVersion}, {"removed", utf8(id)}}.dump();
}
// The id a removal line names; empty for any other line.
QString removedId(const Json& j) {
    const auto removed = j.find("removed");
    return removed != j.end() && removed->is_string() ? qstr(*removed) : QString();
}

// Calls `take` with each whole line of the file and the offset it starts at, the last line first,
// until it returns false. Reads backwards a block at a time, so the newest runs of a journal of any
// size cost the same.
template <typename Take>
void forEachLineFromTheEnd(QFile& file, Take take) {
    constexpr qint64 kBlock = 64 * 1024;
    qint64 position = file.size();
    QByteArray carry;  // the start of the line the previous block began within
    // The lines of `text`, which starts at `offset` in the file, last first.
    const auto takeLines = [&](const QByteArray& text, qint64 offset) {
        qsizetype end = text.size();
        while (end > 0) {
            const qsizetype start = text.lastIndexOf('\n', end - 1) + 1;
            const QByteArray line = text.mid(start, end - start);
            end = start - 1;
            if (!line.trimmed().isEmpty() && !take(line, offset + start))
                return false;
        }
        return true;
    };
    while (position > 0) {
        const qint64 size = std::min(kBlock, position);
        position -= size;
        if (!file.seek(position))
            return;
        QByteArray block = file.read(size) + carry;
        carry.clear();
        qint64 offset = position;
        if (position > 0) {
            const qsizetype firstBreak = block.indexOf('\n');
            if (firstBreak < 0) {
                carry = std::move(block);
                continue;
            }
            carry = block.left(firstBreak);
            block = block.mid(firstBreak + 1);
            offset += firstBreak + 1;
        }
        if (!takeLines(block, offset))
            return;
    }
    takeLines(carry, 0);
}

// The line number (from 1) of the line that starts at `offset`: counted only for a line that is
// named as a problem, which is rare.
int lineNumberAt(QFile& file, qint64 offset) {
    const qint64 kept = file.pos();
    file.seek(0);
    const int number = int(file.read(offset).count('\n')) + 1;
    file.seek(kept);
    return number;
}

}  // namespace

StepJournal::Loaded StepJournal::load(int limit) const {
    Loaded loaded;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return loaded;
    // Shared: lines being appended meanwhile are read whole or not at all.
    const FileLock lock(file, FileLock::Mode::Shared);
    QSet<QString> removed;
    std::vector<StepRunRecord> newestFirst;
    forEachLineFromTheEnd(file, [&](const QByteArray& line, qint64 offset) {
        const Json j = Json::parse(line.toStdString(), nullptr, false);
        if (const QString id = j.is_object() ? removedId(j) : QString(); !id.isEmpty()) {
            removed.insert(id);
            return true;
        }
        QString why;
        if (auto run = fromJsonLine(line.toStdString(), &why)) {
            if (!removed.contains(run->id))
                newestFirst.push_back(std::move(*run));
            return static_cast<int>(newestFirst.size()) < limit;
        }
        const QString problem = QStringLiteral("阶跃测试记录 %1 第 %2 行无法读取，已跳过：%3")
                                    .arg(m_path)
                                    .arg(lineNumberAt(file, offset))
                                    .arg(why);
        qCWarning(lcStepBench).noquote() << problem;
        loaded.problems << problem;
        return true;
    });
    loaded.runs.assign(std::make_move_iterator(newestFirst.rbegin()),
                       std::make_move_iterator(newestFirst.rend()));
    return loaded;
}

bool StepJournal::appendLine(const std::string& line, QString* error) const {
    // Every writer (the window, each flowdeck-cli) appends under the same lock.
    return appendJournalLine(m_path, QByteArray::fromStdString(line), error);
}

bool StepJournal::append(const StepRunRecord& run, QString* error) {
    return appendLine(toJsonLine(run), error);
}

bool StepJournal::remove(const QString& id, QString* error) {
    return appendLine(removalLine(id), error);
}

QString runLabel(const StepRunRecord& run) {
    QStringList parts{run.startedAt.toString(QStringLiteral("MM-dd HH:mm:ss"))};
    for (std::size_t i = 0; i < run.gains.size() && i < 3; ++i) {
        const auto& v = run.gains[i].value;
        parts << QStringLiteral("%1=%2").arg(QStringLiteral("PID").at(static_cast<qsizetype>(i)),
                                             v ? formatShortestSingle(*v) : QStringLiteral("?"));
    }
    return parts.join(QLatin1Char(' '));
}

QString csvText(std::span<const StepRunRecord> runs) {
    QString text;
    for (const StepRunRecord& run : runs) {
        // Each step gets a block of its own, numbered from 1, so a run that stepped back gives
        // two. A run without steps adds nothing.
        for (std::size_t i = 0; i < run.steps.size(); ++i) {
            const StepRecord& s = run.steps[i];
            // Passing the texts in one arg() call fills the places together, so a percent sign
            // inside one of them is not taken for a placeholder.
            text += QStringLiteral("# %1 %2 -> %3\n")
                        .arg(runLabel(run), formatShortest(s.from), formatShortest(s.to));
            text += QStringLiteral("run,step,t_s,%1\n").arg(run.controlledName);
            for (const Sample& sample : s.samples)
                text += QStringLiteral("%1,%2,%3,%4\n")
                            .arg(run.id)
                            .arg(i + 1)
                            .arg(formatShortest(sample.t), formatShortest(sample.value));
            text += QLatin1Char('\n');
        }
    }
    return text;
}

bool exportCsv(const QString& path, std::span<const StepRunRecord> runs, QString* error) {
    return saveFileSafely(path, csvFileBytes(csvText(runs)), error);
}

}  // namespace step
