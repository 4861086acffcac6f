#pragma once

// What part of a chart is shown and what two markers measure: the arithmetic behind the scope's zoom,
// pan, legend and markers, kept apart from drawing so that it can be checked without a display.

#include "models/define.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// A stretch of the time (sample index) axis.
struct TimeWindow {
    double from = 0;
    double to = 0;
    double width() const { return to - from; }
    bool operator==(const TimeWindow&) const = default;
};

// First to last sample time over every series; none without samples.
std::optional<TimeWindow> dataSpan(std::span<const ChartData> series);

// The sample read out at a time: the first whose time is not less than `time`, else the last. None for a
// series without samples. (The same rule picks the read-out under the cursor.)
std::optional<std::size_t> sampleAtOrAfter(const ChartData& series, double time);

// The samples of a series that a window shows, with one neighbour on each side so that lines reach the
// window's edges. Spans into the same buffers.
ChartData clipToWindow(const ChartData& series, TimeWindow window);

// The zoom state of the time axis. Without zoom the whole data span is shown. A zoomed window that
// follows live data keeps its width and ends at the newest sample; otherwise it stays where it is.
class ChartViewRange {
  public:
    bool zoomed() const { return m_window.has_value(); }
    TimeWindow visible(TimeWindow data, bool followLive) const;
    // Narrows (factor < 1) or widens (factor > 1) the shown window so that the time `anchor` keeps its
    // place on screen. Widening to the whole span or beyond is the full view again.
    void zoom(TimeWindow data, bool followLive, double anchor, double factor);
    // Moves the shown window by `delta` along the time axis, kept inside the data.
    void pan(TimeWindow data, double delta);
    void reset() { m_window.reset(); }

  private:
    std::optional<TimeWindow> m_window;
};

// Value bounds of the samples inside `window` (hidden series left out), widened like the chart's ranges
// when empty or flat: y 0 gets -1..1, a single value v gets v-1..v+1.
struct ValueBounds {
    double min = -1;
    double max = 1;
};
ValueBounds visibleValueBounds(std::span<const ChartData> series, const std::vector<bool>& hidden,
                               TimeWindow window);
ValueBounds seriesValueBounds(const ChartData& series, TimeWindow window);

// What two markers measure: per series the values at each marker and their difference, and between the
// markers the difference of sample index and of arrival time (seconds, when the samples carry stamps).
struct MarkerSeriesDelta {
    QString name;
    double valueA = 0;
    double valueB = 0;
    double delta() const { return valueB - valueA; }
};
struct MarkerComparison {
    double indexA = 0;
    double indexB = 0;
    std::optional<double> elapsedSeconds;
    std::vector<MarkerSeriesDelta> series;
    double indexDelta() const { return indexB - indexA; }
};
std::optional<MarkerComparison> compareMarkers(std::span<const ChartData> series,
                                               const std::vector<bool>& hidden, double timeA, double timeB);
// The comparison as the panel shows it beside the chart.
QString markerText(const MarkerComparison& comparison);

// A marker holds on to the sample it was placed on: by the sample's arrival stamp when the samples
// carry stamps (the same sample whatever the time axis shows), else by its time.
struct ChartMarker {
    double time = 0;  // the sample's time on the axis it was placed on
    std::optional<ChartClock::time_point> stamp;
    bool operator==(const ChartMarker&) const = default;
};
// The marker for the sample read out at `time` (the first shown sample not before it, else the last);
// none without samples.
std::optional<ChartMarker> markerAt(std::span<const ChartData> series, const std::vector<bool>& hidden,
                                    double time);
// Where a marker's sample stands now on the chart's time axis; none once it has left the buffers of every
// shown series (older than each one's oldest sample), so it cannot be shown on another sample instead.
// With no shown samples at all the marker keeps its time.
std::optional<double> markerTime(std::span<const ChartData> series, const std::vector<bool>& hidden,
                                 const ChartMarker& marker);

// Sampling gaps: where sampling stopped and later resumed (a lost port, real time switched off, a paused
// link). A sample follows a gap when it arrived much later than the samples usually follow each other:
// more than kGapFactor times the series' median interval and at least kMinimumGap. Only samples that
// carry stamps can tell; the result lists the index of each sample that resumed, ascending.
inline constexpr double kGapFactor = 4;
inline constexpr std::chrono::milliseconds kMinimumGap{1000};
std::vector<std::size_t> samplingGaps(const ChartData& series);
// Where a new segment starts (startNewChartSegment: another session of the link): the index of each such
// sample after the first, ascending.
std::vector<std::size_t> segmentBreaks(const ChartData& series);
// Where a series' line is broken: its segment starts and, with `sampling`, its sampling gaps; each index
// is the first sample after a break, ascending, without repeats.
std::vector<std::size_t> lineBreaks(const ChartData& series, bool sampling);

// What the chart's time axis shows: the sample numbers, or seconds since the first sample arrived.
enum class TimeAxis { SampleNumbers, Seconds };
// The seconds of each sample since `origin` (the series' stamps); empty when it carries none.
std::vector<double> secondsSince(const ChartData& series, ChartClock::time_point origin);
// The earliest stamp over the series; none when none carries stamps.
std::optional<ChartClock::time_point> earliestStamp(std::span<const ChartData> series);

// A copy of series that no longer follows the registers: the picture a paused scope keeps while the
// registers' buffers go on filling, and the content of a file opened in the viewer.
struct ChartSnapshot {
    struct Series {
        QString name;
        std::vector<double> time;
        std::vector<double> data;
        std::vector<ChartClock::time_point> stamps;  // empty when unknown
        std::vector<std::uint8_t> segmentStarts;     // empty when one segment
    };
    std::vector<Series> series;

    static ChartSnapshot of(std::span<const ChartData> charts);
    // Spans into this snapshot: valid while it lives unchanged.
    std::vector<ChartData> charts() const;
};
