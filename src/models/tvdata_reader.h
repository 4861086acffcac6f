#pragma once

// Reading back a data file (.tvdata) that recording wrote, for the viewer. The recorder appends, per
// round of status reads, a line "时间(s) <time> <name> <value> <name> <value> ... " and, for a
// configuration read answered while recording, "<name>, <value>, " inside the current line. The time is
// the measured time of the round's first answer in seconds since the record started; files of earlier
// versions hold the sample index x 0.1 there instead. Both read alike: the time as seconds, and the
// round's place in the file as its sample number. The file may
// hold several records one after another, and its last line may have been cut short (the program ended
// while writing); that tail is dropped without complaint. Any other line that cannot be read is skipped
// and named with its number, so one damaged line never hides a whole recording.

#include <QString>
#include <QStringView>

#include <variant>
#include <vector>

struct TvdataSeries {
    QString name;
    std::vector<double> index;  // the round's number in the file (1 for the first time header)
    std::vector<double> value;
    std::vector<double> seconds;  // the round's time, never decreasing along the file
};

struct TvdataConfigEntry {
    QString name;
    double value = 0;
    int line = 0;  // 1-based
};

struct TvdataContent {
    // In the order of the file's first whole round (the one holding the most series), which is the order
    // the live chart showed them in and gives them the same colours; a first, partial round does not
    // decide it. Series outside that round follow in order of first appearance.
    std::vector<TvdataSeries> series;
    std::vector<TvdataConfigEntry> config;
    std::vector<QString> problems;  // one text per skipped line, naming its number
    // Where a later record in the same file begins (seconds, as in `seconds`).
    std::vector<double> recordStarts;
    bool lastLineCut = false;
};

TvdataContent parseTvdata(QStringView text);

// Reads and parses a file. The error text names the path when the file cannot be read or holds no
// sample at all.
std::variant<TvdataContent, QString> readTvdataFile(const QString& path);
