// Recording against kd71-sim on a pty at 9600 baud with wire timing: the times in the data file are the
// rounds' measured times, so a record of N seconds ends near N whatever a round of reads takes (eight
// float reads take about 210 ms at 9600 baud, not the 100 ms a sample index x 0.1 would claim).
#include "models/real_time_sampler.h"
#include "models/register_batches.h"
#include "models/tvdata_reader.h"
#include "pages/kd71_registers.h"
#include "sim_link_fixture.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <variant>

namespace {

using RecordingE2E = SimLinkTest;

TEST_F(RecordingE2E, EightFloatRegistersAt9600RecordTheirRealTimes) {
    connect({"--line-timing"}, 9600);
    std::vector<RegisterPtr> registers;
    for (const RegisterPtr& reg : tunningStatusRegisters()) {
        if (reg->dataType == DataType::Float && registers.size() < 8)
            registers.push_back(reg);
    }
    ASSERT_EQ(registers.size(), 8u);
    // FLOWDECK_RECORD_SECONDS makes it the 20 s run of the README; the test itself keeps it short.
    const double seconds = qEnvironmentVariableIsSet("FLOWDECK_RECORD_SECONDS")
                               ? qEnvironmentVariable("FLOWDECK_RECORD_SECONDS").toDouble()
                               : 3.0;
    const QString path = dir.filePath(QStringLiteral("eight.tvdata"));
    double index = 1;
    RealTimeSampler sampler(*link, index, RealTimeSampler::Counting::PerBatch);

    link->startRecord(path);
    const auto started = std::chrono::steady_clock::now();
    QEventLoop loop;
    QTimer sampling;
    QObject::connect(&sampling, &QTimer::timeout, &loop, [&] {
        if (std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(seconds)) {
            loop.quit();
            return;
        }
        sampler.tick(registers);
    });
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, &loop, [&] { link->pollTick(); });
    sampling.start(5);
    retry.start(500);
    loop.exec();
    link->stopRecord();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const auto content = readTvdataFile(path);
    ASSERT_TRUE(std::holds_alternative<TvdataContent>(content)) << std::get<QString>(content).toStdString();
    const TvdataContent& file = std::get<TvdataContent>(content);
    ASSERT_EQ(file.series.size(), 8u);
    const std::vector<double>& times = file.series[0].seconds;
    ASSERT_GE(times.size(), 5u);
    const double last = times.back();
    const double perRound = (times.back() - times.front()) / double(times.size() - 1);
    RecordProperty("last_time_s", QString::number(last).toStdString());
    RecordProperty("elapsed_s", QString::number(elapsed).toStdString());
    RecordProperty("seconds_per_round", QString::number(perRound).toStdString());
    std::printf("recorded %.3f s in %.3f s, %zu rounds, %.1f ms per round\n", last, elapsed, times.size(),
                perRound * 1000);
    EXPECT_NEAR(last, elapsed, 0.3);
    // Eight float reads at 9600 baud: about 20 ms each on the wire with the silences.
    EXPECT_GT(perRound, 0.15);
    EXPECT_TRUE(file.problems.empty());
}

// Real time as the pages run it: a sampling plan on the link's own thread. Every value in the recording
// was sent by the device for that very register (its trace is the record), the rounds hold all eight,
// and a page's read in the middle of it is answered (the plan leaves the line and takes it back) and
// recorded as a configuration entry the file reader takes back, its name's space and all.
class RealTimePlanE2E : public SimLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealTimePlanE2E, RecordsEachRegisterFromItsOwnAnswersAndLetsAPageReadThrough) {
    connect(GetParam() ? std::vector<std::string>{"--line-timing"} : std::vector<std::string>{}, 9600);
    std::vector<RegisterPtr> registers;
    for (const RegisterPtr& reg : tunningStatusRegisters()) {
        if (reg->dataType == DataType::Float && registers.size() < 8)
            registers.push_back(reg);
    }
    const QString path = dir.filePath(QStringLiteral("plan.tvdata"));
    double index = 1;
    RealTimeLoop realTime(*link, index, {[&] { return registers; }, {}, {}});
    link->startRecord(path);
    realTime.start();

    const RegisterPtr gain =
        makeRegister(QStringLiteral("载气 P"), RegisterType::Config, 22, DataType::Float);
    std::optional<Task<bool>> pageRead;
    QEventLoop loop;
    QTimer::singleShot(700, &loop, [&] { pageRead.emplace(awaitRead(*link, gain)); });
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, &loop, [&] { link->pollTick(); });
    retry.start(500);
    loop.exec();
    realTime.stop();
    link->stopRecord();

    ASSERT_TRUE(pageRead && pageRead->isDone());
    EXPECT_TRUE(pageRead->result());
    EXPECT_TRUE(gain->data.has_value());

    std::map<int, std::set<double>> sent;
    for (const TraceLine& t : readTrace(tracePath)) {
        if (t.function == 4 && t.fate == "reply")
            sent[t.address].insert(wordsValue(t.words));
    }
    const auto content = readTvdataFile(path);
    ASSERT_TRUE(std::holds_alternative<TvdataContent>(content)) << std::get<QString>(content).toStdString();
    const TvdataContent& file = std::get<TvdataContent>(content);
    ASSERT_EQ(file.series.size(), registers.size());
    for (const TvdataSeries& series : file.series) {
        const auto reg = std::find_if(registers.begin(), registers.end(),
                                      [&](const RegisterPtr& r) { return r->name == series.name; });
        ASSERT_NE(reg, registers.end()) << series.name.toStdString();
        EXPECT_GE(series.value.size(), 5u) << series.name.toStdString();
        // A round stopped halfway leaves the later registers one value short.
        EXPECT_LE(std::max(file.series[0].value.size(), series.value.size()) -
                      std::min(file.series[0].value.size(), series.value.size()),
                  1u);
        for (double value : series.value)
            EXPECT_EQ(sent[(*reg)->address].count(value), 1u) << series.name.toStdString() << " " << value;
    }
    for (const auto& problem : file.problems) ADD_FAILURE() << problem.toStdString();
    ASSERT_EQ(file.config.size(), 1u);
    EXPECT_EQ(file.config[0].name, gain->name);
    EXPECT_EQ(file.config[0].value, *gain->data);
}

INSTANTIATE_TEST_SUITE_P(LineTiming, RealTimePlanE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithLineTiming" : "AnsweringAtOnce";
                         });

}  // namespace
