#include "models/tvdata_reader.h"

#include "models/recording_writer.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

const QString kTimeHeader = QStringLiteral("时间(s)");

std::optional<double> number(QStringView token) {
    bool ok = false;
    const double v = token.toDouble(&ok);
    return ok ? std::optional<double>(v) : std::nullopt;
}

// A status name's spaces are written as no-break spaces (see the writer): they are spaces again here.
QString statusNameFromFile(QStringView token) {
    QString name = token.toString();
    name.replace(QChar(kNameSpaceInFile), u' ');
    return name;
}

struct Sample {
    QString name;
    double round;
    double seconds;
    double value;
};

// What one line holds, or why it cannot be read. `cut` marks a failure at the line's very end, which
// is how a write that was cut short looks.
struct LineResult {
    std::optional<double> time;  // the time after this line (a header inside it, or the one before)
    double round = 0;            // time headers met so far in the file
    std::vector<Sample> samples;
    std::vector<TvdataConfigEntry> config;
    QString error;
    bool cut = false;
};

// Where a configuration entry's name that starts at `first` ends: names may hold spaces ("载气 P, 3, "
// ends at "P,"), and the comma after the name and after its value tells them apart from a status value.
// `first` itself for anything else (a status name is one word; a damaged line is reported as before).
qsizetype configNameEnd(const QList<QStringView>& tokens, qsizetype first) {
    for (qsizetype k = first; k + 1 < tokens.size(); ++k) {
        if (tokens[k] == kTimeHeader || number(tokens[k]))
            return first;
        if (tokens[k].endsWith(u',')) {
            const bool valueFollows = tokens[k + 1].endsWith(u',') && number(tokens[k + 1].chopped(1));
            return valueFollows ? k : first;
        }
    }
    return first;
}

LineResult parseLine(QStringView line, int lineNumber, std::optional<double> time, double round) {
    LineResult r;
    r.time = time;
    r.round = round;
    const QList<QStringView> tokens = line.split(u' ', Qt::SkipEmptyParts);
    auto fail = [&](qsizetype next, const QString& why) {
        r.error = why;
        r.cut = next >= tokens.size() - 1;
        return r;
    };
    QString joinedName;
    for (qsizetype i = 0; i < tokens.size(); i += 2) {
        if (const qsizetype last = configNameEnd(tokens, i); last > i) {
            QStringList words;
            for (qsizetype k = i; k <= last; ++k) words << tokens[k].toString();
            joinedName = words.join(u' ');
            i = last;
        } else {
            joinedName.clear();
        }
        const QStringView token = joinedName.isEmpty() ? tokens[i] : QStringView(joinedName);
        const std::optional<double> value =
            i + 1 < tokens.size()
                ? number(tokens[i + 1].endsWith(u',') ? tokens[i + 1].chopped(1) : tokens[i + 1])
                : std::nullopt;
        if (token == kTimeHeader) {
            r.round += 1;  // a damaged header still takes its place in the count of rounds
            if (!value)
                return fail(i + 1, QStringLiteral("时间后面不是数字"));
            r.time = *value;
        } else if (token.endsWith(u',')) {
            if (!value || !tokens[i + 1].endsWith(u','))
                return fail(i + 1, QStringLiteral("配置项 %1 没有数值").arg(token.chopped(1)));
            r.config.push_back({token.chopped(1).toString(), *value, lineNumber});
        } else {
            if (!value || tokens[i + 1].endsWith(u','))
                return fail(i + 1, QStringLiteral("%1 后面不是数字").arg(token));
            if (!r.time)
                return fail(i + 1, QStringLiteral("%1 之前没有时间").arg(token));
            r.samples.push_back({statusNameFromFile(token), r.round, *r.time, *value});
        }
    }
    return r;
}

// A file may hold several records, each counting its seconds from its own start: a later record goes on
// from where the one before ended, so that time never runs backwards along the file.
struct RecordJoin {
    double offset = 0;
    std::optional<double> last;  // the newest time handed out

    double place(double seconds, TvdataContent& content) {
        double at = seconds + offset;
        if (last && at < *last) {
            offset = *last - seconds;
            at = *last;
            content.recordStarts.push_back(at);
        }
        if (!std::isnan(at))
            last = at;
        return at;
    }
};

void addSamples(TvdataContent& content, const std::vector<Sample>& samples, RecordJoin& join) {
    for (const Sample& s : samples) {
        auto it = std::find_if(content.series.begin(), content.series.end(),
                               [&](const TvdataSeries& series) { return series.name == s.name; });
        if (it == content.series.end()) {
            content.series.push_back({s.name, {}, {}, {}});
            it = content.series.end() - 1;
        }
        it->index.push_back(s.round);
        it->seconds.push_back(join.place(s.seconds, content));
        it->value.push_back(s.value);
    }
}

// The names of each round in the order they were written, rounds in file order.
struct RoundOrder {
    std::vector<std::pair<double, QStringList>> rounds;

    void note(const std::vector<Sample>& samples) {
        for (const Sample& s : samples) {
            if (rounds.empty() || rounds.back().first != s.round)
                rounds.push_back({s.round, {}});
            if (!rounds.back().second.contains(s.name))
                rounds.back().second << s.name;
        }
    }

    // The order of the first round that holds the most series. The first round of a record is usually
    // partial (recording starts while a round is on the line), so its order is not the live chart's;
    // a whole round is, as every round reads the plotted rows in the page's order.
    QStringList wholeRoundOrder() const {
        const QStringList* best = nullptr;
        for (const auto& [round, names] : rounds) {
            if (!best || names.size() > best->size())
                best = &names;
        }
        return best ? *best : QStringList();
    }
};

// Puts the series in the order of a whole round (they were in order of first appearance); series that no
// whole round holds keep their order after them.
void orderAsWholeRound(TvdataContent& content, const QStringList& order) {
    std::stable_sort(content.series.begin(), content.series.end(),
                     [&](const TvdataSeries& a, const TvdataSeries& b) {
                         const auto rank = [&](const QString& name) {
                             const qsizetype at = order.indexOf(name);
                             return at < 0 ? order.size() : at;
                         };
                         return rank(a.name) < rank(b.name);
                     });
}

}  // namespace

TvdataContent parseTvdata(QStringView text) {
    TvdataContent content;
    const QList<QStringView> lines = text.split(u'\n');
    std::optional<double> time;
    double round = 0;
    RecordJoin join;
    RoundOrder order;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QStringView line = lines[n];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const int lineNumber = int(n + 1);
        LineResult r = parseLine(line, lineNumber, time, round);
        round = r.round;
        const bool last = n == lines.size() - 1;
        if (!r.error.isEmpty() && !(last && r.cut)) {
            content.problems.push_back(
                QStringLiteral("第 %1 行无法读取 (%2), 已跳过").arg(lineNumber).arg(r.error));
            continue;
        }
        content.lastLineCut = !r.error.isEmpty();
        // A cut last line keeps what was complete before the cut.
        time = r.time;
        addSamples(content, r.samples, join);
        order.note(r.samples);
        content.config.insert(content.config.end(), r.config.begin(), r.config.end());
    }
    orderAsWholeRound(content, order.wholeRoundOrder());
    return content;
}

std::variant<TvdataContent, QString> readTvdataFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法打开 %1: %2").arg(path, file.errorString());
    TvdataContent content = parseTvdata(QString::fromUtf8(file.readAll()));
    if (content.series.empty() && content.config.empty())
        return QStringLiteral("%1 中没有可读的数据").arg(path);
    return content;
}
