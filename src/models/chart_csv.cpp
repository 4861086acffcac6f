/*
 * Merges the samples of several series into one table keyed by sample index and writes it as text;
 * two small helpers turn such text into bytes and put bytes on disk. The table takes two passes:
 * the first fills an ordered map of rows and finds the earliest arrival, the second prints.
 * Elapsed times and segment numbers have to wait for the second, because a later series can still
 * add an earlier arrival or a segment start.
 */
#include "models/chart_csv.h"

#include "models/chart_view.h"
#include "models/number_format.h"
#include "models/safe_file.h"

#include <algorithm>
#include <map>
#include <vector>

namespace {

// Inner quotes are doubled before the outer ones go on: a"b becomes "a""b".
QString csvField(const QString& text) {
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    QString quoted = text;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

struct Row {
    std::vector<std::optional<double>> values;
    std::optional<ChartClock::time_point> arrived;  // the earliest arrival among the row's samples
    bool startsSegment = false;                     // one of its samples starts a new segment
};

}  // namespace

QString chartCsv(std::span<const ChartData> series) {
    std::map<double, Row> rows;
    std::optional<ChartClock::time_point> firstArrival;
    for (std::size_t m = 0; m < series.size(); ++m) {
        const ChartData& s = series[m];
        const std::size_t n = std::min(s.time.size(), s.data.size());
        const bool stamped = s.stamps.size() >= n;
        for (std::size_t i : segmentBreaks(s)) rows[s.time[i]].startsSegment = true;
        for (std::size_t i = 0; i < n; ++i) {
            Row& row = rows[s.time[i]];
            // The row may come from another series or from the break loop above, which leaves it
            // without values; resizing gives each series a slot and keeps values already set.
            row.values.resize(series.size());
            row.values[m] = s.data[i];
            if (stamped) {
                const ChartClock::time_point at = s.stamps[i];
                row.arrived = row.arrived ? std::min(*row.arrived, at) : at;
                firstArrival = firstArrival ? std::min(*firstArrival, at) : at;
            }
        }
    }

    QString text = QStringLiteral("# flowdeck-chart-csv %1\nindex,elapsed_s,segment").arg(kChartCsvVersion);
    for (const ChartData& s : series) text += u',' + csvField(s.name);
    text += u'\n';
    int segment = 1;
    for (const auto& [index, row] : rows) {
        text += formatShortest(index) + u',';
        if (row.arrived && firstArrival)
            text += formatShortest(std::chrono::duration<double>(*row.arrived - *firstArrival).count());
        // Breaks count per row, not per series: two series that both break at index 12 raise the
        // number once, so rows 10, 11, 12 read 1, 1, 2.
        if (row.startsSegment && index != rows.begin()->first)
            ++segment;
        text += u',' + QString::number(segment);
        for (std::size_t m = 0; m < series.size(); ++m) {
            text += u',';
            if (m < row.values.size() && row.values[m])
                text += formatShortest(*row.values[m]);
        }
        text += u'\n';
    }
    return text;
}

QByteArray csvFileBytes(const QString& text) {
    return QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
}

std::optional<QString> saveFileAtomically(const QString& path, const QByteArray& bytes) {
    QString error;
    if (saveFileSafely(path, bytes, &error))
        return std::nullopt;
    return error;
}
