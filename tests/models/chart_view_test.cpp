/*
 * Exercises the calculations behind the chart: which window is visible, which samples and value
 * bounds fall in it, where segments and sampling gaps lie, and what the markers compare. Samples
 * come either from plain vectors or from a register filled through appendChartSample and read with
 * ChartData::fromRegister. A register keeps its newest 300 samples, so positions shift as it
 * fills, and several tests check that marks and markers follow their samples. startNewChartSegment
 * names no register: it concerns the next sample of registers that already hold some.
 */
#include "models/chart_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds the vectors behind chart(); the tests keep it in a named local so that they live as long
// as the chart made from them.
struct Samples {
    std::vector<double> time;
    std::vector<double> data;
    QString name = QStringLiteral("A");
    std::vector<ChartClock::time_point> stamps;
    ChartData chart() const { return {time, data, name, stamps}; }
};

TEST(ChartViewRange, ZoomKeepsTheAnchorAndPanStaysInsideTheData) {
    const TimeWindow data{0, 100};
    ChartViewRange view;
    EXPECT_EQ(view.visible(data, false), data);

    // Factor 0.5 halves the width from 100 to 50; the start is 25 - 0.25 * 50 = 12.5.
    view.zoom(data, false, 25, 0.5);  // the anchor at a quarter keeps its quarter
    EXPECT_EQ(view.visible(data, false), (TimeWindow{12.5, 62.5}));

    // Panning past an end stops there and keeps the width of 50, so the window is moved, not cut.
    view.pan(data, -100);
    EXPECT_EQ(view.visible(data, false), (TimeWindow{0, 50}));
    view.pan(data, 1000);
    EXPECT_EQ(view.visible(data, false), (TimeWindow{50, 100}));

    // Following live data: same width, ending at the newest sample.
    EXPECT_EQ(view.visible(TimeWindow{0, 300}, true), (TimeWindow{250, 300}));

    // Four times 50 is 200, more than the 100 there are, so the zoom is dropped rather than held
    // at the data's width.
    view.zoom(data, false, 75, 4);  // wider than the data: the full view again
    EXPECT_FALSE(view.zoomed());
    EXPECT_EQ(view.visible(data, false), data);
}

TEST(ChartView, ClipKeepsOneNeighbourOnEachSide) {
    const Samples s{{0, 1, 2, 3, 4, 5}, {0, 10, 20, 30, 40, 50}};
    // Samples 2 and 3 lie in the window; 1 and 4 are kept so that a line can still run to both
    // edges.
    const ChartData clipped = clipToWindow(s.chart(), {2, 3.5});
    EXPECT_EQ(std::vector<double>(clipped.time.begin(), clipped.time.end()),
              (std::vector<double>{1, 2, 3, 4}));
    // Values are cut with the same bounds as times: 10 belongs to time 1.
    EXPECT_EQ(clipped.data.front(), 10);
}

// The link's session changed (a reconnect, another port or address): the register's next sample starts
// a segment; the mark moves out with its sample, and a clip keeps it on its sample.
TEST(ChartSegments, TheFirstSampleOfANewSessionStartsASegment) {
    auto reg = makeRegister(QStringLiteral("流量"), RegisterType::Status, 1, DataType::Float);
    auto fresh = makeRegister(QStringLiteral("压力"), RegisterType::Status, 2, DataType::Float);
    reg->appendChartSample(0, 0);
    reg->appendChartSample(1, 1);
    startNewChartSegment();
    startNewChartSegment();  // told twice for one change: still one segment start
    reg->appendChartSample(2, 2);
    reg->appendChartSample(3, 3);
    fresh->appendChartSample(2, 5);  // its first sample: nothing before it to keep apart

    const ChartData chart = ChartData::fromRegister(*reg);
    // Breaks are positions in the chart's samples, not times, so they change whenever samples are
    // cut off in front.
    EXPECT_EQ(segmentBreaks(chart), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(ChartData::fromRegister(*fresh).segmentStarts.empty());
    EXPECT_EQ(segmentBreaks(clipToWindow(chart, {1.5, 3})), (std::vector<std::size_t>{1}))
        << "the clip starts at sample 1, one before the window";
    const ChartSnapshot snapshot = ChartSnapshot::of(std::vector<ChartData>{chart});
    EXPECT_EQ(segmentBreaks(snapshot.charts()[0]), (std::vector<std::size_t>{2}));

    // The register held 4 samples; 298 more make 302, so the two oldest leave and the marked one
    // moves to position 0.
    for (std::size_t i = 0; i < kChartBufferLimit - 2; ++i) reg->appendChartSample(4.0 + double(i), 0);
    EXPECT_EQ(segmentBreaks(ChartData::fromRegister(*reg)), (std::vector<std::size_t>{}))
        << "the start is the oldest sample now: nothing before it";
    // One more sample pushes the marked one out, and the marks become empty rather than a row of
    // zeros.
    reg->appendChartSample(1000, 0);
    EXPECT_TRUE(ChartData::fromRegister(*reg).segmentStarts.empty());

    // Buffers emptied behind the register's back (a clear) keep in step.
    reg->chartTimeBuff.emplace();
    reg->chartValueBuff.emplace();
    // Only the time and value buffers were replaced, so this append has to bring the segment marks
    // back in line with them. The break then falls at position 1, the sample after the new segment
    // was announced.
    reg->appendChartSample(2000, 0);
    startNewChartSegment();
    reg->appendChartSample(2001, 0);
    EXPECT_EQ(segmentBreaks(ChartData::fromRegister(*reg)), (std::vector<std::size_t>{1}));
}

TEST(ChartView, ValueBoundsFollowTheVisibleShownSamples) {
    const Samples a{{0, 1, 2, 3}, {5, -7, 2, 100}};
    const Samples b{{0, 1, 2, 3}, {1000, 1000, 1000, 1000}, QStringLiteral("B")};
    const std::vector<ChartData> charts{a.chart(), b.chart()};
    const std::vector<bool> hideB{false, true};
    // Only -7 and 2 count: 5 and 100 lie outside the window, and B's 1000 is hidden.
    const ValueBounds bounds = visibleValueBounds(charts, hideB, {1, 2});
    EXPECT_EQ(bounds.min, -7);
    EXPECT_EQ(bounds.max, 2);
    // A constant series would give a range of no height, so it is widened by 1 on each side of
    // 1000.
    const ValueBounds flat = visibleValueBounds(charts, std::vector<bool>{true, false}, {0, 3});
    EXPECT_EQ(flat.min, 999);
    EXPECT_EQ(flat.max, 1001);
}

TEST(ChartView, MarkersCompareIndexArrivalAndEachShownSeries) {
    const ChartClock::time_point t0{};
    const Samples a{
        {10, 11, 12, 13}, {1, 2, 4, 8}, QStringLiteral("A"), {t0, t0 + 250ms, t0 + 600ms, t0 + 1s}};
    const Samples b{{10, 11, 12, 13}, {0, 0, 0, 3}, QStringLiteral("B")};
    const std::vector<ChartData> charts{a.chart(), b.chart()};

    // An empty hidden list shows every series. 10.5 lies midway between 10 and 11 and goes to 11;
    // the time between the markers is 1000 - 250 ms = 0.75 s, and A's values differ by 8 - 2 = 6.
    const auto c = compareMarkers(charts, {}, 10.5, 13);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->indexA, 11);
    EXPECT_EQ(c->indexB, 13);
    EXPECT_EQ(c->indexDelta(), 2);
    ASSERT_TRUE(c->elapsedSeconds);
    EXPECT_DOUBLE_EQ(*c->elapsedSeconds, 0.75);
    ASSERT_EQ(c->series.size(), 2u);
    EXPECT_EQ(c->series[0].delta(), 6);
    EXPECT_EQ(c->series[1].delta(), 3);

    // A hidden first series: the markers stand on the next one, which carries no arrival times.
    const auto hidden = compareMarkers(charts, std::vector<bool>{true, false}, 10.5, 13);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->elapsedSeconds);
    EXPECT_EQ(hidden->series.size(), 1u);
    EXPECT_TRUE(markerText(*hidden).contains(QStringLiteral("Δ时间: -")));

    // Without a series there is no sample to stand on, so there is no comparison.
    EXPECT_FALSE(compareMarkers({}, {}, 0, 1));
}

TEST(ChartView, SnapshotKeepsThePictureWhileTheRegisterFillsOn) {
    RegisterInformation reg(QStringLiteral("柱前压"), RegisterType::Status, 1, DataType::Float);
    // No arrival time is passed, yet the snapshot below has 300 stamps: the register stamps such
    // samples itself.
    for (int i = 0; i < 400; ++i) reg.appendChartSample(i, i * 2.0);
    const ChartData live = ChartData::fromRegister(reg);
    const ChartSnapshot snapshot = ChartSnapshot::of(std::span<const ChartData>(&live, 1));
    // This pushes sample 100 out of the register, while the snapshot must still begin with it.
    reg.appendChartSample(400, 0);
    const std::vector<ChartData> frozen = snapshot.charts();
    ASSERT_EQ(frozen.size(), 1u);
    EXPECT_EQ(frozen[0].time.size(), 300u);
    EXPECT_EQ(frozen[0].time.front(), 100);
    EXPECT_EQ(frozen[0].time.back(), 399);
    EXPECT_EQ(frozen[0].stamps.size(), 300u);
    EXPECT_EQ(reg.chartTimeBuff->back(), 400);
}

}  // namespace

namespace {

// One register filled with samples i = 0..count-1: index i, value i, arriving every 100 ms.
void fill(RegisterInformation& reg, int from, int count) {
    // A fixed start lets a second call continue the first one's timeline: sample 300 arrives 30 s
    // after t0.
    const ChartClock::time_point t0{std::chrono::seconds(100)};
    for (int i = from; i < from + count; ++i) reg.appendChartSample(i, i, t0 + i * 100ms);
}

}  // namespace

// A marker holds on to its sample while the 300-sample buffer moves on, and goes away (never onto
// another sample) once its sample has left.
TEST(ChartView, MarkersKeepTheirSampleAsTheBufferShiftsAndGoWhenItLeaves) {
    struct Case {
        const char* what;
        int moreSamples;  // after the markers were placed on samples 50 and 250 of 0..299
        std::optional<double> a;
        std::optional<double> b;
    };
    // With 50 more samples the buffer holds 50..349, so sample 50 is just still there; with 51 it
    // starts at 51. After 260 more it starts at 260, past both markers.
    const Case cases[] = {
        {"both marked samples still in", 40, 50, 250},
        {"A's sample is the oldest kept", 50, 50, 250},
        {"A's sample just left", 51, std::nullopt, 250},
        {"both left", 260, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterInformation reg(QStringLiteral("流量"), RegisterType::Status, 1, DataType::Float);
        fill(reg, 0, 300);
        std::vector<ChartData> charts{ChartData::fromRegister(reg)};
        // Midway between 49 and 50, the marker goes to 50.
        const auto a = markerAt(charts, {}, 49.5);
        const auto b = markerAt(charts, {}, 250);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->time, 50);
        ASSERT_TRUE(a->stamp);
        fill(reg, 300, c.moreSamples);
        // The charts are read anew but the markers are not, so each must find its sample by what
        // it stored when placed.
        charts = {ChartData::fromRegister(reg)};
        EXPECT_EQ(markerTime(charts, {}, *a), c.a);
        EXPECT_EQ(markerTime(charts, {}, *b), c.b);
        // Without stamps (a file's samples) the time tells the same.
        const ChartMarker byTimeA{a->time, std::nullopt};
        charts[0].stamps = {};
        EXPECT_EQ(markerTime(charts, {}, byTimeA), c.a);
    }
    EXPECT_FALSE(markerAt({}, {}, 1));
}

TEST(ChartView, SamplingGapsAreWhereArrivalsStopAndResume) {
    const ChartClock::time_point t0{};
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> arrivals;
        // Positions of the first sample after each gap.
        std::vector<std::size_t> gaps;
    };
    // A gap is judged against the series' own pace: 410 ms among 210 ms rounds is none, 10 s is
    // one. At a pace of 3 s, only the 21 s pause counts.
    const Case cases[] = {
        {"steady rounds", {0ms, 210ms, 420ms, 630ms, 840ms}, {}},
        {"a round of jitter is no gap", {0ms, 210ms, 620ms, 830ms, 1040ms}, {}},
        {"a 10 s outage", {0ms, 210ms, 420ms, 10420ms, 10630ms, 10840ms}, {3}},
        {"slow rounds: only far beyond their pace", {0ms, 3000ms, 6000ms, 9000ms, 30000ms}, {4}},
        {"one sample", {0ms}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> time, data;
        std::vector<ChartClock::time_point> stamps;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            time.push_back(double(i));
            data.push_back(0);
            stamps.push_back(t0 + c.arrivals[i]);
        }
        const ChartData chart{time, data, QStringLiteral("A"), stamps};
        EXPECT_EQ(samplingGaps(chart), c.gaps);
        const std::vector<double> seconds = secondsSince(chart, t0);
        ASSERT_EQ(seconds.size(), c.arrivals.size());
        EXPECT_DOUBLE_EQ(seconds.back(), std::chrono::duration<double>(c.arrivals.back()).count());
    }
}
