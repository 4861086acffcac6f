/*
 * Works out which part of the plotted series is visible, the value range it needs, where its lines
 * break and what the markers read. Most functions take the series as spans they do not own and
 * keep nothing between calls; ChartViewRange remembers only the zoom window and is handed the
 * current data span each time, while ChartSnapshot owns copies. Samples are read oldest first: the
 * binary searches and the use of first and last elements as bounds need times and stamps that
 * never decrease within a series.
 */
#include "models/chart_view.h"

#include "models/number_format.h"

#include <algorithm>
#include <cmath>

namespace {

// Never zoom narrower than this share of the data: below it a window shows at most a sample or two.
constexpr double kMinimumWidthShare = 1e-3;

// Time and data can differ in length; the shorter one counts, so an index below the result is
// valid in both.
std::size_t samplesOf(const ChartData& series) {
    return std::min(series.time.size(), series.data.size());
}

void widenFlat(ValueBounds& b) {
    if (b.min == b.max) {
        b.min -= 1;
        b.max += 1;
    }
}

}  // namespace

std::optional<TimeWindow> dataSpan(std::span<const ChartData> series) {
    std::optional<TimeWindow> span;
    for (const ChartData& s : series) {
        const std::size_t n = samplesOf(s);
        if (n == 0)
            continue;
        // Times never decrease within a series, so its ends are its bounds.
        const TimeWindow own{s.time[0], s.time[n - 1]};
        if (!span)
            span = own;
        else
            span = TimeWindow{std::min(span->from, own.from), std::max(span->to, own.to)};
    }
    return span;
}

// With times 1, 2, 4 a request for 3 gives index 2, and so does a request for 9, past the end.
std::optional<std::size_t> sampleAtOrAfter(const ChartData& series, double time) {
    const std::size_t n = samplesOf(series);
    if (n == 0)
        return std::nullopt;
    for (std::size_t g = 0; g < n; ++g) {
        if (!(series.time[g] < time))
            return g;
    }
    return n - 1;
}

// With times 0, 1, 2, 3, 4 and the window 1.5..2.5 the searches find only sample 2; one step
// outward on each side makes it 1, 2, 3. A window that falls between two samples still gets both
// neighbours, so a line can cross it.
ChartData clipToWindow(const ChartData& series, TimeWindow window) {
    const std::size_t n = samplesOf(series);
    const auto times = series.time.first(n);
    std::size_t first =
        std::size_t(std::lower_bound(times.begin(), times.end(), window.from) - times.begin());
    std::size_t last = std::size_t(std::upper_bound(times.begin(), times.end(), window.to) - times.begin());
    if (first > 0)
        --first;
    if (last < n)
        ++last;
    ChartData clipped = series;
    clipped.time = series.time.subspan(first, last - first);
    clipped.data = series.data.subspan(first, last - first);
    // Stamps and segment flags are matched to samples by position. They are cut with the same
    // offsets when they reach the end of the cut, and dropped whole otherwise.
    if (series.stamps.size() >= last)
        clipped.stamps = series.stamps.subspan(first, last - first);
    else
        clipped.stamps = {};
    if (series.segmentStarts.size() >= last)
        clipped.segmentStarts = series.segmentStarts.subspan(first, last - first);
    else
        clipped.segmentStarts = {};
    return clipped;
}

std::vector<std::size_t> segmentBreaks(const ChartData& series) {
    std::vector<std::size_t> breaks;
    const std::size_t n = std::min(samplesOf(series), series.segmentStarts.size());
    // Starts at 1 because the first sample has no line before it to break. A series without flags
    // gives n = 0 and no breaks.
    for (std::size_t i = 1; i < n; ++i) {
        if (series.segmentStarts[i] != 0)
            breaks.push_back(i);
    }
    return breaks;
}

// A new segment often follows a pause as well, so the same index can come from both sources;
// sorting first brings the repeats together, which unique needs.
std::vector<std::size_t> lineBreaks(const ChartData& series, bool sampling) {
    std::vector<std::size_t> breaks = segmentBreaks(series);
    if (sampling) {
        const std::vector<std::size_t> gaps = samplingGaps(series);
        breaks.insert(breaks.end(), gaps.begin(), gaps.end());
        std::sort(breaks.begin(), breaks.end());
        breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    }
    return breaks;
}

TimeWindow ChartViewRange::visible(TimeWindow data, bool followLive) const {
    if (!m_window)
        return data;
    // The stored window gives only its width here: 10 wide with data ending at 250 shows 240..250.
    if (followLive)
        return {data.to - m_window->width(), data.to};
    return *m_window;
}

// With 0..100 shown, anchor 25 and factor 0.5, the new width is 50 and the anchor's share 0.25, so
// the window becomes 12.5..62.5. Starting from visible() matters when following live data, where
// the stored window is not the one on screen.
void ChartViewRange::zoom(TimeWindow data, bool followLive, double anchor, double factor) {
    const TimeWindow shown = visible(data, followLive);
    const double minimum = data.width() * kMinimumWidthShare;
    const double width = std::max(shown.width() * factor, minimum);
    // The negated comparisons also catch NaN, and a data span of zero width ends here too; each
    // case falls back to the full view.
    if (!(width < data.width()) || !(width > 0)) {
        m_window.reset();
        return;
    }
    // The anchor keeps its share of the window on both sides.
    const double share =
        shown.width() > 0 ? std::clamp((anchor - shown.from) / shown.width(), 0.0, 1.0) : 1.0;
    // The share is clamped to 0..1, so an anchor right of the shown window becomes the new
    // window's right end.
    TimeWindow next{anchor - share * width, anchor - share * width + width};
    m_window = next;
    // The window must be stored before this call, since pan does nothing without one. A result of
    // -10..40 over data 0..100 is shifted to 0..50, with its width kept.
    pan(data, 0);  // back inside the data
}

void ChartViewRange::pan(TimeWindow data, double delta) {
    if (!m_window)
        return;
    const double width = m_window->width();
    // The inner max keeps the upper limit from falling below the lower one, which std::clamp
    // requires; a window wider than the data then starts at data.from.
    double from = std::clamp(m_window->from + delta, data.from, std::max(data.from, data.to - width));
    m_window = TimeWindow{from, from + width};
}

ValueBounds seriesValueBounds(const ChartData& series, TimeWindow window) {
    ValueBounds b;
    bool seen = false;
    const std::size_t n = samplesOf(series);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = series.time[i];
        const double v = series.data[i];
        // Both window edges count as inside. NaN and infinite values are skipped, as one of them
        // would spoil the range for the rest.
        if (t < window.from || t > window.to || !std::isfinite(v))
            continue;
        if (!seen) {
            b.min = b.max = v;
            seen = true;
        } else {
            b.min = std::min(b.min, v);
            b.max = std::max(b.max, v);
        }
    }
    if (seen)
        widenFlat(b);
    return b;
}

ValueBounds visibleValueBounds(std::span<const ChartData> series, const std::vector<bool>& hidden,
                               TimeWindow window) {
    // Each series is checked for a usable sample before its bounds are merged, because
    // seriesValueBounds answers -1..1 when it finds none. Merged blindly, an empty series beside
    // one at 300..310 would stretch the range to -1..310.
    std::optional<ValueBounds> all;
    for (std::size_t m = 0; m < series.size(); ++m) {
        // A series beyond the end of the hidden list counts as shown.
        if (m < hidden.size() && hidden[m])
            continue;
        const std::size_t n = samplesOf(series[m]);
        bool any = false;
        for (std::size_t i = 0; i < n && !any; ++i)
            any = series[m].time[i] >= window.from && series[m].time[i] <= window.to &&
                  std::isfinite(series[m].data[i]);
        if (!any)
            continue;
        const ValueBounds own = seriesValueBounds(series[m], window);
        if (!all)
            all = own;
        else
            all = ValueBounds{std::min(all->min, own.min), std::max(all->max, own.max)};
    }
    return all.value_or(ValueBounds{});
}

std::optional<MarkerComparison> compareMarkers(std::span<const ChartData> series,
                                               const std::vector<bool>& hidden, double timeA, double timeB) {
    MarkerComparison c;
    bool first = true;
    for (std::size_t m = 0; m < series.size(); ++m) {
        if (m < hidden.size() && hidden[m])
            continue;
        const ChartData& s = series[m];
        const auto a = sampleAtOrAfter(s, timeA);
        const auto b = sampleAtOrAfter(s, timeB);
        if (!a || !b)
            continue;
        if (first) {
            // The samples of the first shown series say where the markers stand.
            first = false;
            c.indexA = s.time[*a];
            c.indexB = s.time[*b];
            // Both stamps must exist. The difference is signed: it is negative when B's sample
            // arrived before A's.
            if (s.stamps.size() > std::max(*a, *b))
                c.elapsedSeconds = std::chrono::duration<double>(s.stamps[*b] - s.stamps[*a]).count();
        }
        c.series.push_back({s.name, s.data[*a], s.data[*b]});
    }
    if (first)
        return std::nullopt;
    return c;
}

QString markerText(const MarkerComparison& c) {
    QString text =
        QStringLiteral("A: %1  B: %2\nΔ序号: %3\n")
            .arg(formatShortest(c.indexA), formatShortest(c.indexB), formatShortest(c.indexDelta()));
    text += QStringLiteral("Δ时间: ") +
            (c.elapsedSeconds ? formatPrecision8(*c.elapsedSeconds) + QStringLiteral(" s")
                              : QStringLiteral("-")) +
            u'\n';
    for (const MarkerSeriesDelta& s : c.series) {
        // The four texts are filled in by one arg call, so a series name that itself holds %2 is
        // not taken for a placeholder.
        text += QStringLiteral("%1\n  A %2  B %3\n  Δ %4\n")
                    .arg(s.name, formatPrecision8(s.valueA), formatPrecision8(s.valueB),
                         formatPrecision8(s.delta()));
    }
    return text;
}

namespace {

bool shown(const std::vector<bool>& hidden, std::size_t m) {
    return !(m < hidden.size() && hidden[m]);
}

}  // namespace

// The first shown series with samples decides alone. Its stamp is stored with the time so that
// markerTime can find the same sample again after the axis has changed.
std::optional<ChartMarker> markerAt(std::span<const ChartData> series, const std::vector<bool>& hidden,
                                    double time) {
    for (std::size_t m = 0; m < series.size(); ++m) {
        if (!shown(hidden, m))
            continue;
        const ChartData& s = series[m];
        const auto i = sampleAtOrAfter(s, time);
        if (!i)
            continue;
        ChartMarker marker{s.time[*i], std::nullopt};
        if (s.stamps.size() > *i)
            marker.stamp = s.stamps[*i];
        return marker;
    }
    return std::nullopt;
}

std::optional<double> markerTime(std::span<const ChartData> series, const std::vector<bool>& hidden,
                                 const ChartMarker& marker) {
    // These two flags separate the outcomes when no stamp matches: no samples to judge by keeps
    // the marker, samples that are all newer than the marker drop it.
    bool anySamples = false;
    bool stillHeld = false;
    for (std::size_t m = 0; m < series.size(); ++m) {
        if (!shown(hidden, m))
            continue;
        const ChartData& s = series[m];
        const std::size_t n = samplesOf(s);
        if (n == 0)
            continue;
        anySamples = true;
        if (marker.stamp && s.stamps.size() >= n) {
            const auto stamps = s.stamps.first(n);
            const auto it = std::lower_bound(stamps.begin(), stamps.end(), *marker.stamp);
            // An exact match gives the sample's present time on this axis, which can differ from
            // marker.time.
            if (it != stamps.end() && *it == *marker.stamp)
                return s.time[std::size_t(it - stamps.begin())];
            // Without a match the marker still counts as held if it is not older than this series'
            // oldest sample. With stamps at 10, 11 and 12 s, a marker stamped 9 s is gone, while
            // one at 11.5 s keeps its stored time.
            stillHeld = stillHeld || !(*marker.stamp < stamps.front());
        } else {
            stillHeld = stillHeld || !(marker.time < s.time[0]);
        }
    }
    // With nothing shown (every series hidden) there is nothing to judge by: the marker stays.
    if (anySamples && !stillHeld)
        return std::nullopt;
    return marker.time;
}

std::vector<std::size_t> samplingGaps(const ChartData& series) {
    const std::size_t n = std::min(samplesOf(series), series.stamps.size());
    std::vector<std::size_t> gaps;
    // At least one interval is needed for a median. With exactly one, the interval is its own
    // median and cannot exceed the limit, so two samples never show a gap.
    if (n < 2)
        return gaps;
    std::vector<ChartClock::duration> intervals;
    intervals.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) intervals.push_back(series.stamps[i] - series.stamps[i - 1]);
    // The search for the median reorders its input, so it works on a copy; the original order is
    // needed below to turn an interval into a sample index.
    std::vector<ChartClock::duration> sorted = intervals;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const auto median = sorted[sorted.size() / 2];
    // Intervals of 100, 100, 5000 and 100 ms have the median 100, so four times that is 400 and
    // the 1000 ms minimum applies. Only the 5000 exceeds it, at i = 2, and sample 3 is reported.
    // The median is used because a few long pauses hardly move it, unlike a mean.
    const auto limit = std::max<ChartClock::duration>(
        kMinimumGap, std::chrono::duration_cast<ChartClock::duration>(median * kGapFactor));
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (intervals[i] > limit)
            gaps.push_back(i + 1);
    }
    return gaps;
}

std::vector<double> secondsSince(const ChartData& series, ChartClock::time_point origin) {
    std::vector<double> seconds;
    const std::size_t n = std::min(samplesOf(series), series.stamps.size());
    // All or nothing: a partly stamped series gives an empty list, so a non-empty result has one
    // entry per sample.
    if (series.stamps.size() < samplesOf(series))
        return seconds;
    seconds.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        seconds.push_back(std::chrono::duration<double>(series.stamps[i] - origin).count());
    return seconds;
}

std::optional<ChartClock::time_point> earliestStamp(std::span<const ChartData> series) {
    std::optional<ChartClock::time_point> earliest;
    for (const ChartData& s : series) {
        // Partly stamped series are left out, the same condition under which secondsSince gives
        // nothing.
        if (s.stamps.empty() || s.stamps.size() < samplesOf(s) || samplesOf(s) == 0)
            continue;
        if (!earliest || s.stamps[0] < *earliest)
            earliest = s.stamps[0];
    }
    return earliest;
}

ChartSnapshot ChartSnapshot::of(std::span<const ChartData> charts) {
    ChartSnapshot snapshot;
    for (const ChartData& c : charts) {
        const std::size_t n = samplesOf(c);
        Series s{c.name,
                 {c.time.begin(), c.time.begin() + std::ptrdiff_t(n)},
                 {c.data.begin(), c.data.begin() + std::ptrdiff_t(n)},
                 {},
                 {}};
        // Stamps and flags are copied for all n samples or left empty, so the copy never holds a
        // partial list.
        if (c.stamps.size() >= n)
            s.stamps.assign(c.stamps.begin(), c.stamps.begin() + std::ptrdiff_t(n));
        if (c.segmentStarts.size() >= n)
            s.segmentStarts.assign(c.segmentStarts.begin(), c.segmentStarts.begin() + std::ptrdiff_t(n));
        snapshot.series.push_back(std::move(s));
    }
    return snapshot;
}

std::vector<ChartData> ChartSnapshot::charts() const {
    std::vector<ChartData> charts;
    charts.reserve(series.size());
    for (const Series& s : series) charts.push_back({s.time, s.data, s.name, s.stamps, s.segmentStarts});
    return charts;
}
