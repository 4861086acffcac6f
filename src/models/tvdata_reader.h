#pragma once

// Reading back a data file (.tvdata) that recording wrote, for the viewer. The recorder appends, per
// cycle of status reads, a line "时间(s) <index x 0.1> <name> <value> <name> <value> ... " and, for a
// configuration read answered while recording, "<name>, <value>, " inside the current line. The file may
// hold several records one after another, and its last line may have been cut short (the program ended
// while writing); that tail is dropped without complaint. Any other line that cannot be read is skipped
// and named with its number, so one damaged line never hides a whole recording.

#include <QString>
#include <QStringView>

#include <variant>
#include <vector>

struct TvdataSeries {
    QString name;
    std::vector<double> index;  // the sample index (the line's time / 0.1, as the scope counts)
    std::vector<double> value;
};

struct TvdataConfigEntry {
    QString name;
    double value = 0;
    int line = 0;  // 1-based
};

struct TvdataContent {
    std::vector<TvdataSeries> series;  // in order of first appearance
    std::vector<TvdataConfigEntry> config;
    std::vector<QString> problems;  // one text per skipped line, naming its number
    bool lastLineCut = false;
};

TvdataContent parseTvdata(QStringView text);

// Reads and parses a file. The error text names the path when the file cannot be read or holds no
// sample at all.
std::variant<TvdataContent, QString> readTvdataFile(const QString& path);
