#include "models/tvdata_reader.h"

#include "models/frame_codec.h"
#include "models/recording_writer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

namespace {

// Two cycles, configuration replies inside the second (one named with a space, as the PID gains are), a
// damaged line, and a last line cut inside a value (the program ended while appending).
const QString kFixture = QStringLiteral(
    "\n"
    "时间(s) 0.1 柱前压 12.5 流量 300.0 \n"
    "时间(s) 0.2 柱前压 12.75 分流比, 20.0, 载气 P, 3.5, \n"
    "时间(s) 0.30000000000000004 柱前压 1x3 流量 301.0 \n"
    "时间(s) 0.4 流量 302.0 柱前压 13.0 \n"
    "时间(s) 0.5 柱前压 13.5 流量 3e");

TEST(TvdataReader, ReadsCyclesAndConfigurationSkipsADamagedLineAndDropsACutTail) {
    const TvdataContent content = parseTvdata(kFixture);
    ASSERT_EQ(content.series.size(), 2u);
    EXPECT_EQ(content.series[0].name, QStringLiteral("柱前压"));
    EXPECT_EQ(content.series[0].index, (std::vector<double>{1, 2, 4, 5}));
    EXPECT_EQ(content.series[0].value, (std::vector<double>{12.5, 12.75, 13.0, 13.5}));
    EXPECT_EQ(content.series[0].seconds, (std::vector<double>{0.1, 0.2, 0.4, 0.5}));
    EXPECT_EQ(content.series[1].name, QStringLiteral("流量"));
    EXPECT_EQ(content.series[1].index, (std::vector<double>{1, 4}));
    ASSERT_EQ(content.config.size(), 2u);
    EXPECT_EQ(content.config[0].name, QStringLiteral("分流比"));
    EXPECT_EQ(content.config[0].value, 20.0);
    EXPECT_EQ(content.config[0].line, 3);
    EXPECT_EQ(content.config[1].name, QStringLiteral("载气 P"));
    EXPECT_EQ(content.config[1].value, 3.5);
    ASSERT_EQ(content.problems.size(), 1u);
    EXPECT_TRUE(content.problems[0].startsWith(QStringLiteral("第 4 行")))
        << content.problems[0].toStdString();
    EXPECT_TRUE(content.lastLineCut);
}

// Recording starts while a round is on the line: the file's first round holds only its last answers
// (sometimes stamped before the record's start). The series take the order of a whole round, the order
// the live chart drew them in, so each keeps its colour in the viewer.
TEST(TvdataReader, SeriesFollowAWholeRoundNotAPartialFirstOne) {
    const TvdataContent content =
        parseTvdata(QStringLiteral("\n"
                                   "时间(s) -0.03 温度 30.0 累计流量 7.0 \n"
                                   "时间(s) 0.2 柱前压 1.0 载气流量 5.0 温度 30.5 累计流量 7.5 \n"
                                   "时间(s) 0.4 柱前压 1.5 载气流量 5.5 温度 31.0 累计流量 8.0 \n"
                                   "时间(s) 0.6 柱前压 2.0 载气流量 6.0 "));
    std::vector<QString> names;
    for (const TvdataSeries& s : content.series) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("柱前压"), QStringLiteral("载气流量"),
                                           QStringLiteral("温度"), QStringLiteral("累计流量")}));
    EXPECT_EQ(content.series[2].value, (std::vector<double>{30.0, 30.5, 31.0}))
        << "the partial round is read";
    EXPECT_EQ(content.series[2].seconds.front(), -0.03);
}

// Files of the earlier form hold the sample index x 0.1 as the time; newer ones the measured seconds of
// each round. Both read alike: the rounds are numbered along the file and the time is taken as seconds.
// Records appended one after another go on along the time axis.
TEST(TvdataReader, ReadsTheIndexFormAndTheMeasuredTimeFormAlike) {
    struct Case {
        const char* what;
        QString text;
        std::vector<double> index;
        std::vector<double> seconds;
        std::vector<double> recordStarts;
    };
    const std::vector<Case> cases = {
        {"sample index x 0.1, from a page whose count stood at 1468",
         QStringLiteral("\n时间(s) 146.8 A 1.0 \n时间(s) 146.9 A 2.0 \n时间(s) 147.0 A 3.0 "),
         {1, 2, 3},
         {146.8, 146.9, 147.0},
         {}},
        {"measured seconds of rounds of uneven length",
         QStringLiteral("\n时间(s) 0.031 A 1.0 \n时间(s) 0.24 A 2.0 \n时间(s) 0.5 A 3.0 "),
         {1, 2, 3},
         {0.031, 0.24, 0.5},
         {}},
        {"two records in one file",
         QStringLiteral("\n时间(s) 0.5 A 1.0 \n时间(s) 1.5 A 2.0 \n时间(s) 0.25 A 3.0 \n时间(s) 1.0 A 4.0 "),
         {1, 2, 3, 4},
         {0.5, 1.5, 1.5, 2.25},
         {1.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TvdataContent content = parseTvdata(c.text);
        EXPECT_TRUE(content.problems.empty());
        ASSERT_EQ(content.series.size(), 1u);
        EXPECT_EQ(content.series[0].index, c.index);
        EXPECT_EQ(content.series[0].seconds, c.seconds);
        EXPECT_EQ(content.series[0].value.size(), c.index.size());
        EXPECT_EQ(content.recordStarts, c.recordStarts);
    }
}

TEST(TvdataReader, LinesThatCannotBeRead) {
    struct Case {
        const char* what;
        QString text;
        int badLine;  // 0: none
    };
    const std::vector<Case> cases = {
        {"a value before any time", QStringLiteral("A 1.0 \n时间(s) 0.1 A 2.0 "), 1},
        {"a name where a value belongs, mid file", QStringLiteral("时间(s) 0.1 A B 2.0 \n时间(s) 0.2 A 1.0 "),
         1},
        {"a configuration entry without its value",
         QStringLiteral("时间(s) 0.1 X, A 1.0 \n时间(s) 0.2 A 1.0 "), 1},
        {"a cut time header at the end is no fault", QStringLiteral("时间(s) 0.1 A 1.0 \n时间(s)"), 0},
        {"windows line ends", QStringLiteral("\r\n时间(s) 0.1 A 1.0 \r\n时间(s) 0.2 A 2.0 "), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TvdataContent content = parseTvdata(c.text);
        if (c.badLine == 0) {
            EXPECT_TRUE(content.problems.empty());
        } else {
            ASSERT_EQ(content.problems.size(), 1u);
            EXPECT_TRUE(content.problems[0].startsWith(QStringLiteral("第 %1 行").arg(c.badLine)));
        }
        ASSERT_FALSE(content.series.empty());
    }
}

// A custom page's rows are named by the user and may hold spaces ("my flow"); the record the writer
// makes of them reads back whole, beside a configuration entry named with a space, and another program
// splitting the line at its spaces still finds each name beside its value.
TEST(TvdataReader, AWrittenRecordWithNamesHoldingSpacesReadsBack) {
    using namespace std::chrono_literals;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.tvdata"));
    const RecordingWriter::TimePoint t0{10s};
    RecordingWriter writer;
    writer.start(path, t0);
    for (int round = 1; round <= 2; ++round) {
        const auto at = t0 + round * 100ms;
        writer.recordReply(fc::kReadStatus, QStringLiteral("my flow"), round, 1.5 * round, at);
        writer.recordReply(fc::kReadStatus, QStringLiteral("柱前压"), round, -2.0 * round, at);
        writer.recordReply(fc::kReadConfig, QStringLiteral("载气 P"), round, 3.0, at);
        writer.endRound();
    }
    ASSERT_FALSE(writer.stop());
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QStringList words = QString::fromUtf8(written.readAll()).split(u' ', Qt::SkipEmptyParts);
    EXPECT_EQ(words.mid(2, 2), (QStringList{QStringLiteral("my\u00A0flow"), QStringLiteral("1.5")}));

    const auto read = readTvdataFile(path);
    ASSERT_TRUE(std::holds_alternative<TvdataContent>(read)) << std::get<QString>(read).toStdString();
    const TvdataContent& content = std::get<TvdataContent>(read);
    EXPECT_TRUE(content.problems.empty());
    ASSERT_EQ(content.series.size(), 2u);
    EXPECT_EQ(content.series[0].name, QStringLiteral("my flow"));
    EXPECT_EQ(content.series[0].value, (std::vector<double>{1.5, 3.0}));
    EXPECT_EQ(content.series[1].name, QStringLiteral("柱前压"));
    EXPECT_EQ(content.series[1].value, (std::vector<double>{-2.0, -4.0}));
    ASSERT_EQ(content.config.size(), 2u);
    EXPECT_EQ(content.config[0].name, QStringLiteral("载气 P"));
}

TEST(TvdataReader, AFileWithoutDataIsRefusedWithItsPath) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty.tvdata"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\nnot a record\n");
    file.close();
    const auto result = readTvdataFile(path);
    ASSERT_TRUE(std::holds_alternative<QString>(result));
    EXPECT_TRUE(std::get<QString>(result).contains(path));
    EXPECT_TRUE(std::holds_alternative<QString>(readTvdataFile(dir.filePath(QStringLiteral("none.tvdata")))));
}

}  // namespace
