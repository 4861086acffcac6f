#pragma once

// Drawing of the scope chart. All the arithmetic (ranges, positions, labels, the read-out and its box)
// is in free functions so that it can be checked without painting; ScopePainter only strokes what they
// compute.

#include "models/chart_view.h"
#include "models/define.h"
#include "widgets/accent_color.h"

#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QLineF>
#include <QList>
#include <QPen>
#include <QRawFont>
#include <QTextLayout>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QPainter;

// Series colours in order, repeated from the start for the seventh and later series. Those are drawn
// dashed (on the chart, in the legend and in exports), so that no two series look alike.
inline constexpr std::array<QRgb, 6> lineColors = {kAccentColor, 0xFFFFEB3B, 0xFF00B294,
                                                   0xFFF7630C,   0xFF107C10, 0xFFE81123};
QRgb lineColor(std::size_t seriesIndex);
bool lineDashed(std::size_t seriesIndex);
// The pen of a series' line (colour, width 2, dashed from the seventh series on).
QPen seriesPen(std::size_t seriesIndex);

namespace scope {

inline constexpr QRgb kBackgroundColor = 0x89FFFFFF;
inline constexpr QRgb kAxisColor = 0xFF484644;  // axis, ticks, labels, read-out circles and text
inline constexpr QRgb kGridColor = 0xFFB3B0AD;
inline constexpr QRgb kReadoutBoxColor = 0xFFF3F2F1;
// The chart's own colours in each theme (the series keep theirs in both).
struct ChartColors {
    QRgb background, axis, grid, readoutBox;
};
inline constexpr ChartColors kLightChart{kBackgroundColor, kAxisColor, kGridColor, kReadoutBoxColor};
inline constexpr ChartColors kDarkChart{0x0DFFFFFF, 0xFFC8C6C4, 0xFF484644, 0xFF3B3A39};
inline constexpr int kGridLines = 10;      // grid positions 0..9; 0 is the axis
inline constexpr double kLabelWidth = 50;  // width of an axis label's box
inline constexpr double kReadoutWidth = 180;

// Value bounds of the chart after the degenerate-range rule: never empty unless a bound is NaN.
struct Ranges {
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    double xRange() const { return xMax - xMin; }
    double yRange() const { return yMax - yMin; }
};

// Scans every series in order, its times then its values. The first value met sets both bounds of its
// axis; later values only widen them, so a later NaN changes nothing while a NaN first value leaves that
// axis NaN. With no values the bounds are 0. A zero-width axis is then widened: x gets +1 on the
// maximum, y gets -1/+1, so an empty chart spans x 0..1 and y -1..1.
Ranges scanRanges(std::span<const ChartData> series);

// Where things go on a canvas of a given size.
struct Geometry {
    double width = 0;
    double height = 0;
    double chartMargin = 40;  // from the top, right and bottom edges
    double axisGap = 20;      // extra room on the left for the value labels

    double left() const { return chartMargin + axisGap; }
    double plotWidth() const { return width - 2 * chartMargin - axisGap; }
    double plotHeight() const { return height - 2 * chartMargin; }
    // Grid column i (0..9): 0 is the plot's left edge, 9 its right edge.
    double gridX(int i) const { return chartMargin + axisGap + i * plotWidth() / 9; }
    // Grid row j (0..9): 0 is the axis at the bottom, 9 the top grid line.
    double gridY(int j) const { return height - chartMargin - j * plotHeight() / 9; }
    // The lowest sample lies on the axis, the highest on the top grid line.
    QPointF map(const Ranges& r, double x, double y) const;
    // The time under a horizontal canvas position.
    double timeAt(const Ranges& r, double canvasX) const;
};

// An x label: the value rounded to a whole number, halves away from zero, with no decimal point; the
// general number form from 1e21 up; "NaN" for NaN.
QString xLabelText(double value);
// The ten x labels (k = 0..9) and the ten y labels (l = 0..9, bottom first).
QStringList xLabels(const Ranges& r);
QStringList yLabels(const Ranges& r);

// How many series get a line: drawing stops at the first series whose time is empty.
std::size_t drawnSeriesCount(std::span<const ChartData> series);
// Samples of a series that can be drawn or read out: those indices that both lists hold.
std::size_t sampleCount(const ChartData& series);

// The read-out is drawn only for a set cursor inside the canvas and at least one series.
bool readoutShown(const std::optional<QPointF>& cursor, std::size_t seriesCount, QSizeF canvas);
// The sample read out at a cursor time: the first one whose time is not less than cursorTime, else the
// last. None for a series without samples.
std::optional<std::size_t> readoutIndex(const ChartData& series, double cursorTime);

struct ReadoutSample {
    std::size_t series;
    std::size_t index;
};
std::vector<ReadoutSample> readoutSamples(std::span<const ChartData> series, double cursorTime);
// "name\nindex: 12.0  data: 1234.5000\n" for each read-out sample, in series order.
QString readoutText(std::span<const ChartData> series, std::span<const ReadoutSample> samples);
// Top left corner of the read-out text: right of the cursor when cursor.x < 200, else left of it; above
// the cursor when there is room for seriesCount lines, else below.
QPointF readoutTextOrigin(QPointF cursor, std::size_t seriesCount);
// The rounded box behind the read-out text.
QRectF readoutBox(QPointF cursor, std::size_t seriesCount);

// How far (pixels) a stroked line may pass from a sample it no longer runs through: far below what a
// 2-pixel anti-aliased line shows.
inline constexpr double kLineTolerance = 0.2;

// The points a series' line is stroked through, in canvas pixels: the same picture from fewer segments.
// Stroking costs per segment, and a smooth curve or a flat stretch sampled every few pixels is mostly
// straight runs. Within one pixel column holding more than four points only the first, lowest, highest
// and last (in their order) are kept; they span what the column shows. Then a point is left out where
// the segment that skips it passes within `tolerance` of it (and of every point skipped before it). The
// first and last points always stay.
std::vector<QPointF> strokePoints(std::span<const QPointF> points, double tolerance = kLineTolerance);

// The dashes of the seventh and later series, in pixels.
inline constexpr double kDashOn = 6;
inline constexpr double kDashOff = 4;
// Appends the dashes of a polyline to `pieces`: `on` pixels drawn, `off` left out, the pattern running
// on across the polyline's corners (a dash that turns a corner is two pieces).
void dashPieces(std::span<const QPointF> points, double on, double off, QList<QLineF>& pieces);

}  // namespace scope

// Text laid out once and kept between paints: shaping a label costs far more than drawing it, and the
// labels repeat from one paint to the next. What is kept is the laid-out text's glyph runs, which the
// painter draws without going through a layout again. Owned by the chart widget; a painter without one
// lays its text out afresh.
class ScopeTextCache {
  public:
    // The glyphs of `text` in a box `width` wide, at most maxLines lines (0: all), lines placed for the
    // alignment, relative to the box's top left corner.
    const QList<QGlyphRun>& glyphs(const QString& text, const QFont& font, double width, Qt::Alignment align,
                                   int maxLines, QTextOption::WrapMode wrap);

  private:
    // A one-line number that fits its box, set from the font's glyphs without a layout; none for any
    // other text.
    std::optional<QList<QGlyphRun>> numberGlyphs(const QString& text, double width,
                                                 Qt::Alignment align) const;

    static constexpr int kMaxEntries = 512;  // labels change with the ranges: bounded, refilled
    QHash<QString, QList<QGlyphRun>> m_glyphs;
    QFont m_font;
    QString m_fontKey;
    QRawFont m_rawFont;
};

// Draws one frame of the chart. Holds no data between paints: make a new one for every paint. Without
// the optional parts it draws the plain chart (every sample, every series, one value axis).
struct ScopePainter {
    std::vector<ChartData> series;
    double chartMargin = 40;
    double axisGap = 20;
    std::optional<QPointF> cursor;

    // The stretch of the time axis to show; all samples when unset. Lines are clipped to the plot.
    std::optional<TimeWindow> window;
    // Per series: left out of lines, read-out and ranges (the legend's toggle).
    std::vector<bool> hidden;
    // Each series on its own value range; the value labels then read 0 % to 100 % of each range.
    bool scaleEach = false;
    // Marker times, drawn as dashed vertical lines labelled A, B.
    std::vector<double> markers;
    ScopeTextCache* textCache = nullptr;
    // The opaque colour under the chart, when known: the partly transparent background is then mixed
    // with it here and filled opaque, which spares blending every pixel (and lets the chart widget skip
    // painting what lies beneath it).
    std::optional<QColor> backdrop;
    scope::ChartColors colors = scope::kLightChart;
    // The time axis in seconds: ticks and labels on round steps (1, 2, 5 x 10^n) instead of the ten
    // fixed positions that the sample numbers use.
    bool secondsAxis = false;
    // Breaks a line where sampling stopped and resumed (samplingGaps) and marks both ends. A new segment
    // of the series (ChartData::segmentStarts) is always broken and marked so.
    bool markGaps = true;

    bool isHidden(std::size_t m) const { return m < hidden.size() && hidden[m]; }
    // The ranges the chart is drawn with.
    scope::Ranges ranges() const;
    void paint(QPainter& canvas, QSizeF size) const;
};
