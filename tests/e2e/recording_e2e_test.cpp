// Recording against kd71-sim on a pty at 9600 baud with wire timing: the times in the data file are the
// rounds' measured times, so a record of N seconds ends near N whatever a round of reads takes (eight
// float reads take about 210 ms at 9600 baud, not the 100 ms a sample index x 0.1 would claim).
#include "models/real_time_sampler.h"
#include "models/tvdata_reader.h"
#include "pages/kd71_registers.h"
#include "sim_link_fixture.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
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

}  // namespace
