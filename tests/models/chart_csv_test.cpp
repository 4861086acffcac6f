/*
 * Pins the text chartCsv builds from a set of series, the bytes csvFileBytes makes of such text,
 * and how saveFileAtomically replaces a file. The expected strings are compared whole, so a change
 * to the header line, the number format or the column order fails here.
 */
#include "models/chart_csv.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ChartCsv, OneRowPerIndexWithElapsedSecondsAndEmptyCellsForMissingSamples) {
    const ChartClock::time_point t0 = ChartClock::now();
    // A has indexes 5, 6, 7 and B has 6, 8, so the rows are their union and a series without a
    // sample leaves its cell empty.
    const std::vector<double> timeA{5, 6, 7}, dataA{1.5, 2, 0.1};
    // Elapsed time counts from the earliest stamp, t0 + 100 ms. Index 6 arrived at 350 ms for A
    // and 360 ms for B; the row takes A's: 0.25. Index 8 has only B's stamp: 850 - 100 gives 0.75.
    const std::vector<ChartClock::time_point> stampsA{t0 + 100ms, t0 + 350ms, t0 + 600ms};
    const std::vector<double> timeB{6, 8}, dataB{300, -1e-7};
    const std::vector<ChartClock::time_point> stampsB{t0 + 360ms, t0 + 850ms};
    const std::vector<ChartData> charts{{timeA, dataA, QStringLiteral("流量, 总"), stampsA},
                                        {timeB, dataB, QStringLiteral("压力"), stampsB}};
    EXPECT_EQ(chartCsv(charts), QStringLiteral("# flowdeck-chart-csv 2\n"
                                               "index,elapsed_s,segment,\"流量, 总\",压力\n"
                                               "5.0,0.0,1,1.5,\n"
                                               "6.0,0.25,1,2.0,300.0\n"
                                               "7.0,0.5,1,0.1,\n"
                                               "8.0,0.75,1,,-1e-7\n"));
}

TEST(ChartCsv, SamplesWithoutArrivalTimesLeaveTheElapsedColumnEmpty) {
    const std::vector<double> time{1}, data{2};
    const std::vector<ChartData> charts{{time, data, QStringLiteral("A")}};
    EXPECT_EQ(chartCsv(charts),
              QStringLiteral("# flowdeck-chart-csv 2\nindex,elapsed_s,segment,A\n1.0,,1,2.0\n"));
}

// Samples after a new segment began (another session of the link) are numbered as the next segment, so
// a reader can keep two devices' values apart.
TEST(ChartCsv, RowsAfterASegmentStartBelongToTheNextSegment) {
    const std::vector<double> timeA{1, 2, 3, 4}, dataA{1, 2, 3, 4};
    // Both series flag their sample at index 3, yet the segment number rises once, from 1 to 2,
    // and index 4 stays in 2.
    const std::vector<std::uint8_t> startsA{0, 0, 1, 0};
    const std::vector<double> timeB{2, 3}, dataB{20, 30};
    const std::vector<std::uint8_t> startsB{0, 1};
    const std::vector<ChartData> charts{{timeA, dataA, QStringLiteral("A"), {}, startsA},
                                        {timeB, dataB, QStringLiteral("B"), {}, startsB}};
    EXPECT_EQ(chartCsv(charts), QStringLiteral("# flowdeck-chart-csv 2\nindex,elapsed_s,segment,A,B\n"
                                               "1.0,,1,1.0,\n"
                                               "2.0,,1,2.0,20.0\n"
                                               "3.0,,2,3.0,30.0\n"
                                               "4.0,,2,4.0,\n"));
}

TEST(ChartCsv, SaveReplacesTheFileWholeOrReportsWhy) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    // A false result means success. The second, shorter text must leave no tail of the first
    // behind.
    ASSERT_FALSE(saveFileAtomically(path, "old contents that are longer"));
    ASSERT_FALSE(saveFileAtomically(path, "new"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "new");
    // The missing folder is not created; the save returns an error instead.
    EXPECT_TRUE(saveFileAtomically(dir.filePath(QStringLiteral("missing/out.csv")), "x"));
}

TEST(ChartCsv, FileBytesAreUtf8AfterAByteOrderMark) {
    EXPECT_EQ(csvFileBytes(QStringLiteral("流量,1\n")), QByteArray("\xEF\xBB\xBF") + "流量,1\n");
    // Even an empty text gets the mark.
    EXPECT_EQ(csvFileBytes(QString()), QByteArray("\xEF\xBB\xBF"));
}

}  // namespace
