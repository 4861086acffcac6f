#pragma once

// What part of a chart is shown and what two markers measure: the arithmetic behind the scope's zoom,
// pan, legend and markers, kept apart from drawing so that it can be checked without a display.

#include "models/define.h"

#include <QString>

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

// A copy of series that no longer follows the registers: the picture a paused scope keeps while the
// registers' buffers go on filling, and the content of a file opened in the viewer.
struct ChartSnapshot {
    struct Series {
        QString name;
        std::vector<double> time;
        std::vector<double> data;
        std::vector<ChartClock::time_point> stamps;  // empty when unknown
    };
    std::vector<Series> series;

    static ChartSnapshot of(std::span<const ChartData> charts);
    // Spans into this snapshot: valid while it lives unchanged.
    std::vector<ChartData> charts() const;
};
