/*
 * Checks the chart from its arithmetic up to the whole panel: ranges, labels, read-out and line
 * thinning as plain functions, then rendered pixels, then the live panel and the viewer for
 * recorded files. Samples go from register buffers into ChartData spans, from which a painter
 * derives ranges and draws. The panel decides at `update()` whether new samples are worth a
 * repaint. Fixtures replace the file dialogs by canned answers and switch off the repaint limit,
 * so input events and updates take effect without waiting.
 */
#include "models/scope.h"
#include "../models/fake_serial_port.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "models/scope_painter.h"
#include "models/scope_viewer.h"
#include "widgets/app_context.h"
#include "widgets/common_widget.h"
#include "widgets/crc16.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWheelEvent>

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns the sample vectors that the ChartData spans look into.
struct Samples {
    std::vector<double> time;
    std::vector<double> data;
    QString name = QStringLiteral("A");
};

// The result points into `samples`. Callers keep that vector in a named variable for as long as
// they use the charts.
std::vector<ChartData> chartsOf(const std::vector<Samples>& samples) {
    std::vector<ChartData> charts;
    for (const Samples& s : samples) charts.push_back({s.time, s.data, s.name, {}});
    return charts;
}

// Ten labels, one per grid line. Over a range of width 1 the first five round down and the last
// five round up, since 4/9 lies below one half and 5/9 above it.
QStringList repeated(const QString& first, const QString& second) {
    return {first, first, first, first, first, second, second, second, second, second};
}

// ---- ranges and labels

struct RangeCase {
    const char* what;
    std::vector<Samples> samples;
    // In the order xMin, xMax, yMin, yMax.
    scope::Ranges expected;
    // Left empty where the x labels are not the point of the case; the loop then skips that
    // comparison.
    QStringList xLabels;
    QString firstYLabel;
    QString lastYLabel;
};

// A range without width is widened: a single time 7 becomes 7..8 and a single value 3.5 becomes
// 2.5..4.5. An empty series contributes nothing, and a NaN after the first sample loses each
// comparison and so changes nothing.
TEST(ScopeArithmetic, RangesAndLabels) {
    const std::vector<RangeCase> cases = {
        {"no series: x 0..1, y -1..1", {}, {0, 1, -1, 1}, repeated("0", "1"), "-1.0", "1.0"},
        {"one sample widens both axes", {{{7}, {3.5}}}, {7, 8, 2.5, 4.5}, repeated("7", "8"), "2.5", "4.5"},
        {"an empty first series adds nothing",
         {{{}, {}}, {{10, 11, 12}, {-2, 5, 1}}},
         {10, 12, -2, 5},
         {"10", "10", "10", "11", "11", "11", "11", "12", "12", "12"},
         "-2.0",
         "5.0"},
        {"later NaNs change nothing", {{{1, kNaN, 4}, {2, kNaN, 3}}}, {1, 4, 2, 3}, {}, "2.0", "3.0"},
        {"samples of every series count", {{{0, 1}, {0, 0}}, {{5}, {9}}}, {0, 5, 0, 9}, {}, "0.0", "9.0"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto charts = chartsOf(c.samples);
        const scope::Ranges r = scope::scanRanges(charts);
        EXPECT_EQ(r.xMin, c.expected.xMin);
        EXPECT_EQ(r.xMax, c.expected.xMax);
        EXPECT_EQ(r.yMin, c.expected.yMin);
        EXPECT_EQ(r.yMax, c.expected.yMax);
        if (!c.xLabels.isEmpty()) {
            EXPECT_EQ(scope::xLabels(r), c.xLabels);
        }
        const QStringList ys = scope::yLabels(r);
        // Fatal, because `front()` and `back()` below need a list that is not empty.
        ASSERT_EQ(ys.size(), 10);
        EXPECT_EQ(ys.front(), c.firstYLabel);
        EXPECT_EQ(ys.back(), c.lastYLabel);
    }
}

// The labels show the exact double, digits of rounding error included: a third appears as
// 0.33333333333333337 on one side and 0.33333333333333326 on the other. Rearranging the arithmetic
// of the grid values can alter these last digits.
TEST(ScopeArithmetic, EmptyChartYLabelsAreShortestRoundTrip) {
    const QStringList expected = {"-1.0",
                                  "-0.7777777777777778",
                                  "-0.5555555555555556",
                                  "-0.33333333333333337",
                                  "-0.11111111111111116",
                                  "0.11111111111111116",
                                  "0.33333333333333326",
                                  "0.5555555555555556",
                                  "0.7777777777777777",
                                  "1.0"};
    EXPECT_EQ(scope::yLabels(scope::scanRanges({})), expected);
}

// The first sample seeds minimum and maximum. Comparisons with NaN are false, so a NaN seed is not
// replaced by the 1 and 2 that follow, while the other axis is worked out as usual.
TEST(ScopeArithmetic, NaNFirstValueLeavesThatAxisNaN) {
    const std::vector<Samples> samples = {{{kNaN, 1, 2}, {4, 5, 6}}};
    const auto charts = chartsOf(samples);
    const scope::Ranges r = scope::scanRanges(charts);
    EXPECT_TRUE(std::isnan(r.xMin));
    EXPECT_TRUE(std::isnan(r.xMax));
    EXPECT_EQ(r.yMin, 4);
    EXPECT_EQ(r.yMax, 6);
    EXPECT_EQ(scope::xLabels(r), QStringList(10, QStringLiteral("NaN")));
}

// Halves round away from zero, -0.4 gives "0" without a minus sign, and very large numbers switch
// to exponent form.
TEST(ScopeArithmetic, XLabelText) {
    const std::vector<std::pair<double, QString>> cases = {
        {2.5, "3"},           {-2.5, "-3"},        {2.4999, "2"},     {-0.4, "0"},
        {123456.5, "123457"}, {1.5e21, "1.5e+21"}, {-1e21, "-1e+21"}, {kNaN, "NaN"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(scope::xLabelText(value), text) << value;
}

TEST(ScopeArithmetic, GeometryPutsExtremesOnAxisAndTopGridLine) {
    // At this size the margins can be read off: 60 on the left and 40 on the other three sides, so
    // the plot spans x 60 to 1360 and y 710 up to 40.
    const scope::Geometry g{1400, 750};
    EXPECT_EQ(g.gridX(0), 60);
    EXPECT_EQ(g.gridX(9), 1360);
    EXPECT_EQ(g.gridY(0), 710);
    EXPECT_EQ(g.gridY(9), 40);
    const scope::Ranges r{10, 20, -5, 5};
    // Screen y grows downwards, so the lowest value maps to the largest y, on the axis.
    EXPECT_EQ(g.map(r, 10, -5), QPointF(60, 710));
    EXPECT_EQ(g.map(r, 20, 5), QPointF(1360, 40));
    // `timeAt` is the inverse of the x part of `map`, which lets a pointer position be turned back
    // into a time.
    EXPECT_EQ(g.timeAt(r, 60), 10);
    EXPECT_EQ(g.timeAt(r, 1360), 20);
}

// Drawing ends at the first empty series, so the fourth one here is not counted although it has
// samples. The range scan and the read-out differ from this: they pass over an empty series and go
// on.
TEST(ScopeArithmetic, LinesStopAtTheFirstSeriesWithoutTimes) {
    const std::vector<Samples> samples = {{{1}, {1}}, {{2}, {2}}, {{}, {}}, {{3}, {3}}};
    EXPECT_EQ(scope::drawnSeriesCount(chartsOf(samples)), 2u);
    const std::vector<Samples> firstEmpty = {{{}, {}}, {{10, 11}, {1, 2}}};
    EXPECT_EQ(scope::drawnSeriesCount(chartsOf(firstEmpty)), 0u);
}

// There are six colours, taken by index modulo six, so series 6 shares its colour with series 0.
TEST(ScopeArithmetic, ColoursRepeatFromTheSeventhSeries) {
    EXPECT_EQ(lineColor(0), 0xFF0078D4u);
    EXPECT_EQ(lineColor(5), 0xFFE81123u);
    EXPECT_EQ(lineColor(6), 0xFF0078D4u);
    EXPECT_EQ(lineColor(7), 0xFFFFEB3Bu);
}

// ---- read-out

TEST(ScopeArithmetic, ReadoutSampleChoice) {
    // Time 11 occurs twice, which tells the first of equal times apart from the last.
    const Samples s{{10, 11, 11, 13}, {1, 2, 3, 4}};
    const ChartData c{s.time, s.data, s.name, {}};
    struct Case {
        double cursorTime;
        // Empty when the series has no sample to read out.
        std::optional<std::size_t> index;
    };
    const std::vector<Case> cases = {
        {-100, 0},  // left of the plot: the first sample
        {10, 0},    // equal time counts as "not before"
        {10.5, 1},  // the first sample at or after the cursor
        {11, 1},    // the first of equal times
        {12.9, 3},  //
        {1000, 3},  // right of the plot: the last sample
        {kNaN, 0},  // an undefined cursor time compares as not-less everywhere
    };
    // The rule is the first sample whose time is not less than the cursor's, or else the last one.
    // Cursor 10.5 skips 10 and gives index 1; 12.9 skips both 11s and gives index 3.
    for (const Case& k : cases) EXPECT_EQ(scope::readoutIndex(c, k.cursorTime), k.index) << k.cursorTime;

    const Samples empty{};
    EXPECT_EQ(scope::readoutIndex({empty.time, empty.data, empty.name, {}}, 5), std::nullopt);
    // Values shorter than times: only indices that both lists hold are read out.
    const Samples shortData{{1, 2, 3}, {7}};
    // Cursor 3 would match the third time, but there is just one value, so the search is held to
    // index 0.
    EXPECT_EQ(scope::readoutIndex({shortData.time, shortData.data, shortData.name, {}}, 3), 0u);
}

// The times span 3 to 6 over pixels 60 to 360. Pixel 10 maps to 2.5, before the first sample, and
// pixel 395 to 6.35, after the last one; the cursor is not clamped to the plot, but the chosen
// index is.
TEST(ScopeArithmetic, ReadoutAtCursorLeftAndRightOfThePlot) {
    const std::vector<Samples> samples = {
        {{3, 4, 5}, {30, 40, 50}, "A"}, {{}, {}, "E"}, {{4, 6}, {1, 2}, "B"}};
    const auto charts = chartsOf(samples);
    const scope::Geometry g{400, 300};
    const scope::Ranges r = scope::scanRanges(charts);

    const auto left = scope::readoutSamples(charts, g.timeAt(r, 10));
    ASSERT_EQ(left.size(), 2u);  // the empty series is skipped
    EXPECT_EQ(left[0].series, 0u);
    EXPECT_EQ(left[0].index, 0u);
    // `series` is the position in the full list of charts, so the skipped empty series leaves a
    // hole between 0 and 2.
    EXPECT_EQ(left[1].series, 2u);
    EXPECT_EQ(left[1].index, 0u);

    const auto right = scope::readoutSamples(charts, g.timeAt(r, 395));
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0].index, 2u);
    EXPECT_EQ(right[1].index, 1u);
}

TEST(ScopeArithmetic, ReadoutText) {
    const std::vector<Samples> samples = {{{12}, {1234.5}, "流量"}, {{0.5}, {kNaN}, "B"}};
    const auto charts = chartsOf(samples);
    // Pairs of series and sample index, written by hand so that this test does not depend on the
    // choice of samples.
    const std::vector<scope::ReadoutSample> chosen = {{0, 0}, {1, 0}};
    // Times come in shortest form with at least one decimal and values with four decimals. Each
    // series takes two lines, and the text ends with a line break.
    EXPECT_EQ(scope::readoutText(charts, chosen),
              QStringLiteral("流量\nindex: 12.0  data: 1234.5000\nB\nindex: 0.5  data: NaN\n"));
}

// Left of x 200 the text starts 30 pixels right of the cursor, from 200 on it starts 180 to the
// left. It stands 20 + 30 per series above the cursor if that leaves more than 10 pixels at the
// top, otherwise 30 below: with one series y 61 gives 11, but y 60 gives 90.
TEST(ScopeArithmetic, ReadoutBoxPlacement) {
    struct Case {
        const char* what;
        QPointF cursor;
        std::size_t series;
        QPointF origin;
    };
    const std::vector<Case> cases = {
        {"x 199: right of the cursor", {199, 300}, 1, {229, 250}},
        {"x 200: left of the cursor", {200, 300}, 1, {20, 250}},
        {"near the top: below the cursor", {100, 60}, 1, {130, 90}},
        {"just enough room above", {100, 61}, 1, {130, 11}},
        {"three series need more room", {300, 100}, 3, {120, 130}},
        {"three series, room above", {300, 121}, 3, {120, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scope::readoutTextOrigin(c.cursor, c.series), c.origin);
        // The box surrounds the text origin with 10 pixels at the left and top and grows by 30
        // pixels in height per series.
        const QRectF box = scope::readoutBox(c.cursor, c.series);
        EXPECT_EQ(box.topLeft(), c.origin - QPointF(10, 10));
        EXPECT_EQ(box.bottomRight(), c.origin + QPointF(180, 10 + 30.0 * double(c.series)));
    }
}

// The canvas includes its left and top edge but not the right and bottom one: (0, 0) is inside,
// while x 400 and y 300 are outside. Without a cursor or without series nothing is shown.
TEST(ScopeArithmetic, ReadoutShownOnlyForACursorInsideTheCanvas) {
    const QSizeF canvas(400, 300);
    EXPECT_FALSE(scope::readoutShown(std::nullopt, 1, canvas));
    EXPECT_FALSE(scope::readoutShown(QPointF(10, 10), 0, canvas));
    EXPECT_TRUE(scope::readoutShown(QPointF(0, 0), 1, canvas));
    EXPECT_TRUE(scope::readoutShown(QPointF(399.5, 299.5), 1, canvas));
    EXPECT_FALSE(scope::readoutShown(QPointF(400, 10), 1, canvas));
    EXPECT_FALSE(scope::readoutShown(QPointF(10, 300), 1, canvas));
    EXPECT_FALSE(scope::readoutShown(QPointF(-1, 10), 1, canvas));
}

// The seventh and later series are dashed: 6 pixels drawn, 4 left out, the pattern running on across
// the line's corners.
TEST(ScopeArithmetic, DashPiecesRunTheirPatternAcrossCorners) {
    // Collects the pieces in a fresh list per call, so each line starts at the beginning of the
    // pattern.
    const auto pieces = [](std::vector<QPointF> points) {
        QList<QLineF> out;
        scope::dashPieces(points, scope::kDashOn, scope::kDashOff, out);
        return out;
    };
    // The pattern repeats after 10 pixels, and the last dash, from 20, is cut short by the end of
    // the line at 25.
    EXPECT_EQ(pieces({{0, 0}, {25, 0}}), (QList<QLineF>{{0, 0, 6, 0}, {10, 0, 16, 0}, {20, 0, 25, 0}}));
    // A corner inside a dash splits it; one inside a gap leaves the gap's rest on the next leg.
    EXPECT_EQ(pieces({{0, 0}, {3, 0}, {3, 15}}), (QList<QLineF>{{0, 0, 3, 0}, {3, 0, 3, 3}, {3, 7, 3, 13}}));
    // The gap begins at x 6 and has used 2 of its 4 pixels at the corner, so the next dash starts
    // 2 pixels down the second leg.
    EXPECT_EQ(pieces({{0, 0}, {8, 0}, {8, 10}}), (QList<QLineF>{{0, 0, 6, 0}, {8, 2, 8, 8}}));
    EXPECT_TRUE(pieces({{5, 5}}).isEmpty());
    // A leg without length adds no piece and uses up nothing of the pattern, so the dash after it
    // still has its full 6 pixels.
    EXPECT_EQ(pieces({{5, 5}, {5, 5}, {11, 5}}), (QList<QLineF>{{5, 5, 11, 5}})) << "a zero-length leg";
}

TEST(ScopeArithmetic, StrokePointsKeepTheShapeOfTheLine) {
    using Points = std::vector<QPointF>;
    struct Case {
        const char* what;
        Points in;
        Points out;
    };
    // `flat` has ten points on one horizontal line from x 0 to 36, of which the two ends are
    // enough to draw the same stroke.
    Points flat, dense;
    for (int i = 0; i < 10; ++i) flat.push_back(QPointF(4.0 * i, 50));
    // Eight samples in pixel column 10 (zoomed far out), then one in the next column.
    for (double y : {5.0, 9.0, 1.0, 7.0, 12.0, 3.0, 8.0, 6.0}) dense.push_back(QPointF(10.2 + y / 100, y));
    // A point in pixel column 11 closes the crowded column 10, whose reduced points have to be out
    // before it.
    dense.push_back(QPointF(11.5, 4));
    // The tolerance lies between 0.15 and 0.3 pixels. A crowded column keeps four points in order
    // of arrival: of the values 5, 9, 1, 7, 12, 3, 8, 6 the first (5), lowest (1), highest (12)
    // and last (6) remain, so the vertical extent of the ink is unchanged.
    const std::vector<Case> cases = {
        {"a straight run is one segment", flat, {{0, 50}, {36, 50}}},
        {"a corner stays", {{0, 0}, {4, 0}, {8, 0}, {12, 4}}, {{0, 0}, {8, 0}, {12, 4}}},
        {"a point off by more than the tolerance stays",
         {{0, 0}, {4, 0.3}, {8, 0}},
         {{0, 0}, {4, 0.3}, {8, 0}}},
        {"a point within the tolerance goes", {{0, 0}, {4, 0.15}, {8, 0}}, {{0, 0}, {8, 0}}},
        {"a line that turns back on itself keeps its end",
         {{0, 0}, {8, 0}, {4, 0}},
         {{0, 0}, {8, 0}, {4, 0}}},
        {"a crowded column keeps first, lowest, highest, last",
         dense,
         {{10.25, 5}, {10.21, 1}, {10.32, 12}, {10.26, 6}, {11.5, 4}}},
        {"one point", {{3, 3}}, {{3, 3}}},
    };
    for (const Case& c : cases) {
        const Points got = scope::strokePoints(c.in);
        // Fatal, because the loop below indexes both lists by the size of one.
        ASSERT_EQ(got.size(), c.out.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x(), c.out[i].x(), 1e-9) << c.what << " point " << i;
            EXPECT_NEAR(got[i].y(), c.out[i].y(), 1e-9) << c.what << " point " << i;
        }
    }
}

// ---- painting

QImage render(const ScopePainter& painter, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A pixel the painter leaves out keeps alpha 0. `near` compares alpha too, so such a pixel
    // would not pass for background.
    image.fill(Qt::transparent);
    QPainter p(&image);
    painter.paint(p, QSizeF(size));
    // The painter has to be finished before its image is read or converted.
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);  // pixel() then gives plain ARGB
}

std::string hex(QRgb value) {
    return QString::number(value, 16).toStdString();
}

// The tolerance applies to each channel by itself, to absorb small rounding differences in
// blending.
bool near(QRgb actual, QRgb expected, int tolerance = 3) {
    return std::abs(qAlpha(actual) - qAlpha(expected)) <= tolerance &&
           std::abs(qRed(actual) - qRed(expected)) <= tolerance &&
           std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
           std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
}

TEST(ScopePainting, BackgroundAxisLineAndReadoutBox) {
    // A diagonal from the bottom left (0, 0) to the top right (1, 1) of a 400 x 300 canvas: plot from
    // x 60 to 360 and y 260 (axis) up to 40.
    const Samples blue{{0, 1}, {0, 1}};
    // `cursor` is left unset for the first picture, so that one has no read-out and serves as the
    // reference for the second.
    ScopePainter painter;
    painter.series.push_back({blue.time, blue.data, blue.name, {}});
    const QImage plain = render(painter, QSize(400, 300));

    EXPECT_TRUE(near(plain.pixel(5, 5), scope::kBackgroundColor)) << hex(plain.pixel(5, 5));
    // The axis row: a 1-pixel line at y 260 shares its ink between rows 259 and 260.
    const QRgb axis = qRed(plain.pixel(200, 259)) < qRed(plain.pixel(200, 260)) ? plain.pixel(200, 259)
                                                                                : plain.pixel(200, 260);
    EXPECT_LT(qRed(axis), 0xC0);
    EXPECT_LE(std::abs(qRed(axis) - qBlue(axis)), 8);  // grey, not a series colour
    // Below the axis between ticks nothing but background.
    EXPECT_TRUE(near(plain.pixel(75, 270), scope::kBackgroundColor)) << hex(plain.pixel(75, 270));
    // Halfway along the diagonal: blue.
    const QRgb mid = plain.pixel(210, 150);
    EXPECT_GT(qBlue(mid), 0xB0) << hex(mid);
    EXPECT_LT(qRed(mid), 0x60) << hex(mid);

    // With a cursor at (100, 200) the box lies right of and above it: origin (130, 150), box from
    // (120, 140). Left of the text, inside the box, the box colour covers everything.
    painter.cursor = QPointF(100, 200);
    const QImage withReadout = render(painter, QSize(400, 300));
    // Pixel x 124 lies inside the box, which starts at 120, but left of the text, which starts at
    // 130.
    EXPECT_TRUE(near(withReadout.pixel(124, 170), scope::kReadoutBoxColor))
        << hex(withReadout.pixel(124, 170));
    EXPECT_TRUE(near(plain.pixel(124, 170), scope::kBackgroundColor)) << hex(plain.pixel(124, 170));
    // The text is drawn in the axis grey inside the box.
    bool ink = false;
    // Glyph shapes depend on the installed font, so an area is searched for one dark pixel instead
    // of testing a fixed position. Both loops stop at the first hit.
    for (int y = 150; y < 180 && !ink; ++y) {
        for (int x = 130; x < 250 && !ink; ++x) ink = qRed(withReadout.pixel(x, y)) < 0x90;
    }
    EXPECT_TRUE(ink);
}

// Two sessions of the link (a reconnect, another port or address) are never joined by a line.
TEST(ScopePainting, ANewSegmentIsNotJoinedToTheOneBefore) {
    const Samples s{{0, 1}, {0, 1}};
    // One flag per sample, where 1 means that a new segment begins there. ChartData gets it as its
    // last member; the vector is kept in a local that outlives the rendering.
    const std::vector<std::uint8_t> secondStartsASegment{0, 1};
    ScopePainter painter;
    painter.series.push_back({s.time, s.data, s.name, {}, secondStartsASegment});
    const QImage image = render(painter, QSize(400, 300));
    const QRgb mid = image.pixel(210, 150);  // blue when the diagonal is drawn (the test above)
    // Blue minus red is large only on the line: the bounds of the test above, over 0xB0 and under
    // 0x60, put it beyond 0x50. Background stays under 0x20.
    EXPECT_LT(qBlue(mid) - qRed(mid), 0x20) << hex(mid);
}

// The cache builds labels by a shorter way than QTextLayout, so its result is held against a real
// layout: same glyphs, positions within half a pixel.
TEST(ScopePainting, NumberLabelsSitWhereATextLayoutPutsThem) {
    QFont font;
    // A size in pixels keeps the result independent of the screen's resolution.
    font.setPixelSize(12);
    ScopeTextCache cache;
    struct Case {
        QString text;
        Qt::Alignment align;
    };
    for (const Case& c :
         {Case{QStringLiteral("1234"), Qt::AlignHCenter}, Case{QStringLiteral("-0.5"), Qt::AlignRight},
          Case{QStringLiteral("100%"), Qt::AlignLeft}}) {
        SCOPED_TRACE(c.text.toStdString());
        const QList<QGlyphRun> fast = cache.glyphs(c.text, font, 50, c.align, 1, QTextOption::WrapAnywhere);
        QTextLayout layout(c.text, font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(50);
        // QTextLine places text at the left, so the layout side computes the offset itself: half
        // of the free width for centred text, all of it for right-aligned text.
        double x = 0;
        if (c.align & Qt::AlignHCenter)
            x = (50 - line.naturalTextWidth()) / 2;
        if (c.align & Qt::AlignRight)
            x = 50 - line.naturalTextWidth();
        line.setPosition(QPointF(x, 0));
        layout.endLayout();
        const QList<QGlyphRun> laidOut = layout.glyphRuns();
        // Fatal, because the first run of both lists is read next; a label split into several runs
        // would not be comparable this way.
        ASSERT_EQ(fast.size(), 1);
        ASSERT_EQ(laidOut.size(), 1);
        EXPECT_EQ(fast[0].glyphIndexes(), laidOut[0].glyphIndexes());
        const QList<QPointF> a = fast[0].positions();
        const QList<QPointF> b = laidOut[0].positions();
        ASSERT_EQ(a.size(), b.size());
        for (qsizetype i = 0; i < a.size(); ++i) {
            EXPECT_NEAR(a[i].x(), b[i].x(), 0.5) << i;
            EXPECT_NEAR(a[i].y(), b[i].y(), 0.5) << i;
        }
    }
    // What the font does not hold, or a number too long for its box, still goes through the layout: the
    // long one is cut to its first line.
    EXPECT_FALSE(cache.glyphs(QStringLiteral("压力"), font, 50, Qt::AlignLeft, 1, QTextOption::WrapAnywhere)
                     .isEmpty());
    // The text has 19 characters and does not fit into 50 pixels, so fewer than 19 glyphs must
    // come back.
    const QList<QGlyphRun> cut = cache.glyphs(QStringLiteral("0.12345678901234567"), font, 50, Qt::AlignRight,
                                              1, QTextOption::WrapAnywhere);
    ASSERT_FALSE(cut.isEmpty());
    EXPECT_LT(cut[0].glyphIndexes().size(), 19);
}

// ---- the panel

class ScopePanel : public ::testing::Test {
  protected:
    SerialModel serial;
    LogNotifier log;
    ParameterNotifier notifier;
    // The context is made from the three objects above it and the panel from the context, so this
    // order of declaration is required.
    AppContext context{serial, log, notifier};
    std::vector<RegisterPtr> plotted;
    // The callback is asked afresh when the panel wants its registers, so assigning `plotted`
    // changes the chart at the next update without telling the panel.
    ScopeRegister panel{context, [this] { return plotted; }};

    struct DialogCall {
        QString title, proposedName, filter;
    };
    std::vector<DialogCall> dialogCalls;
    // Empty means that the user cancelled, as with Qt's own file dialogs.
    QString dialogAnswer;

    void SetUp() override {
        // A real dialog would block the test until someone closes it. This one notes its
        // arguments, so tests can check the title, the name and the filter.
        panel.setSaveFileDialog(
            [this](QWidget*, const QString& title, const QString& name, const QString& filter) {
                dialogCalls.push_back({title, name, filter});
                return dialogAnswer;
            });
        // Every change repaints at once here; the once-per-refresh limit has its own test.
        panel.setMinimumRepaintInterval(std::chrono::milliseconds(0));
        panel.resize(600, 400);
        panel.show();
    }

    void TearDown() override {
        // A test may leave recording on, as the one that starts it from elsewhere does; it is
        // ended here while the fixture's objects still exist.
        if (serial.isRecording())
            serial.stopRecord();
    }

    // `button` is the one that caused the event and `buttons` are those held afterwards: a drag
    // has no causing button but a held one, a release the reverse. The event is delivered before
    // the call returns, so state can be checked right away.
    void sendMouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QWidget* chart = panel.chart();
        QMouseEvent event(type, at, chart->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(chart, &event);
    }
};

TEST_F(ScopePanel, ButtonsAreNamedForScreenReaders) {
    EXPECT_EQ(panel.saveButton()->toolTip(), QStringLiteral("保存数据"));
    EXPECT_EQ(panel.saveButton()->accessibleName(), QStringLiteral("保存数据"));
    EXPECT_EQ(panel.clearButton()->toolTip(), QStringLiteral("清除数据"));
    EXPECT_EQ(panel.clearButton()->accessibleName(), QStringLiteral("清除数据"));
    // The bar under a button is the sign of a toggle: the save button shows a grey one when off,
    // while the clear button has no state to show.
    EXPECT_EQ(panel.clearButton()->barColor(), QColor(Qt::transparent));
    EXPECT_EQ(panel.saveButton()->barColor(), QColor::fromRgba(0xFFA19F9D));
    // The empty chart paints without a register.
    EXPECT_FALSE(panel.grab().isNull());
}

TEST_F(ScopePanel, CancellingTheDialogLeavesRecordingOff) {
    dialogAnswer.clear();
    QTest::mouseClick(panel.saveButton(), Qt::LeftButton);
    ASSERT_EQ(dialogCalls.size(), 1u);
    EXPECT_EQ(dialogCalls[0].title, QStringLiteral("保存数据文件"));
    EXPECT_TRUE(dialogCalls[0].proposedName.startsWith(QStringLiteral("data-")));
    EXPECT_TRUE(dialogCalls[0].proposedName.endsWith(QStringLiteral(".tvdata")));
    EXPECT_EQ(dialogCalls[0].filter, QStringLiteral("tvdata (*.tvdata)"));
    // The model and the panel's copy of the state are checked separately, since either could go on
    // without the other.
    EXPECT_FALSE(serial.isRecording());
    EXPECT_FALSE(panel.state().recording);
    EXPECT_EQ(panel.saveButton()->barColor(), QColor::fromRgba(0xFFA19F9D));
}

TEST_F(ScopePanel, ChoosingAPathRecordsUntilPressedAgain) {
    // The folder exists and is removed with this object, so the path offered to the recorder can
    // be written to.
    QTemporaryDir dir;
    dialogAnswer = dir.filePath(QStringLiteral("run.tvdata"));
    QTest::mouseClick(panel.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(serial.isRecording());
    EXPECT_TRUE(panel.state().recording);
    EXPECT_EQ(panel.saveButton()->barColor(), QColor::fromRgba(0xFF0078D4));

    // The second press has to take the stopping branch, which must not ask for a path again.
    QTest::mouseClick(panel.saveButton(), Qt::LeftButton);
    EXPECT_EQ(dialogCalls.size(), 1u);  // stopping asks nothing
    EXPECT_FALSE(serial.isRecording());
    EXPECT_EQ(panel.saveButton()->barColor(), QColor::fromRgba(0xFFA19F9D));
}

TEST_F(ScopePanel, BarFollowsTheLinkAtUpdateOnlyWhileShown) {
    QTemporaryDir dir;
    // Recording is started on the model and not through the panel's button, so the panel can learn
    // of it only by looking.
    serial.startRecord(dir.filePath(QStringLiteral("elsewhere.tvdata")));
    panel.hide();
    // A hidden panel skips the update completely, so even the recording state stays stale until it
    // is shown and updated again.
    panel.update();  // gone from view: nothing happens
    EXPECT_FALSE(panel.state().recording);
    panel.show();
    panel.update();
    EXPECT_TRUE(panel.state().recording);
    EXPECT_TRUE(panel.saveButton()->toggleStatus());
}

TEST_F(ScopePanel, ClearEmptiesThePlottedBuffersAndKeepsTheSampleIndex) {
    auto plottedReg = makeRegister(QStringLiteral("P"), RegisterType::Status, 1, DataType::Float);
    auto otherReg = makeRegister(QStringLiteral("O"), RegisterType::Status, 2, DataType::Float);
    for (int i = 1; i <= 5; ++i) {
        plottedReg->appendChartSample(i, i * 2.0);
        otherReg->appendChartSample(i, i * 3.0);
    }
    // Set by hand as the sampler's running index. Clearing must leave it alone, or the next
    // samples would start the time axis over.
    plottedReg->chartIndexBuff = 5;
    // Has had no sample before the click, yet clearing must leave it with two empty buffers rather
    // than none.
    auto neverSampled = makeRegister(QStringLiteral("N"), RegisterType::Status, 3, DataType::Int);
    plotted = {plottedReg, neverSampled};

    QTest::mouseClick(panel.clearButton(), Qt::LeftButton);

    // The buffers are held by pointer and may be null, so this check has to be fatal before they
    // are dereferenced.
    ASSERT_TRUE(plottedReg->chartTimeBuff && plottedReg->chartValueBuff);
    EXPECT_TRUE(plottedReg->chartTimeBuff->empty());
    EXPECT_TRUE(plottedReg->chartValueBuff->empty());
    EXPECT_EQ(plottedReg->chartIndexBuff, 5);
    ASSERT_TRUE(neverSampled->chartTimeBuff && neverSampled->chartValueBuff);
    EXPECT_TRUE(neverSampled->chartTimeBuff->empty());
    EXPECT_EQ(otherReg->chartTimeBuff->size(), 5u);  // not plotted here: untouched

    // New samples continue the time axis where it was.
    plottedReg->appendChartSample(6, 1.0);
    const ChartData series = ChartData::fromRegister(*plottedReg);
    // The single sample at index 6 is widened to 6..7, so the first label is 6 and shows that the
    // numbering carried on.
    EXPECT_EQ(scope::xLabels(scope::scanRanges({&series, 1})).front(), QStringLiteral("6"));
    EXPECT_FALSE(panel.grab().isNull());
}

TEST_F(ScopePanel, PressAndDragMoveTheCursorAndReleaseKeepsIt) {
    // Moving without a held button must not set a cursor.
    sendMouse(QEvent::MouseMove, {50, 50}, Qt::NoButton, Qt::NoButton);  // hover
    EXPECT_FALSE(panel.state().cursor);

    sendMouse(QEvent::MouseButtonPress, {100, 120}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(panel.state().cursor, QPointF(100, 120));
    sendMouse(QEvent::MouseMove, {140, 90}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(panel.state().cursor, QPointF(140, 90));
    sendMouse(QEvent::MouseButtonRelease, {140, 90}, Qt::LeftButton, Qt::NoButton);
    // A hover after the release proves that the drag has ended: the cursor stays where the button
    // was let go.
    sendMouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(panel.state().cursor, QPointF(140, 90));
}

TEST_F(ScopePanel, AClickShowsTheReadoutAndTheNextClickHidesIt) {
    // Press and release at one point with no move between them, which is what sets a click apart
    // from a drag.
    const auto click = [&](QPointF at) {
        sendMouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        sendMouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    };
    QPushButton* toggle = panel.view()->readoutButton();
    EXPECT_FALSE(toggle->isChecked());
    click({100, 120});
    EXPECT_EQ(panel.state().cursor, QPointF(100, 120));
    EXPECT_TRUE(toggle->isChecked()) << "the toggle shows that a read-out is up";
    // Where the second click lands does not matter: with a read-out up, it hides it instead of
    // moving it.
    click({300, 60});
    EXPECT_FALSE(panel.state().cursor) << "a click on the chart hides a shown read-out";
    EXPECT_FALSE(toggle->isChecked());

    // Dragging a shown read-out moves it and keeps it.
    click({100, 120});
    // The press starts at a shown read-out just as a hiding click would; the move that follows
    // makes it a drag, so the release must not hide it.
    sendMouse(QEvent::MouseButtonPress, {100, 120}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(QEvent::MouseMove, {160, 90}, Qt::NoButton, Qt::LeftButton);
    sendMouse(QEvent::MouseButtonRelease, {160, 90}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(panel.state().cursor, QPointF(160, 90));

    QTest::keyClick(panel.chart(), Qt::Key_Escape);
    EXPECT_FALSE(panel.state().cursor) << "Esc";

    QTest::mouseClick(toggle, Qt::LeftButton);
    // Fatal, since the next line reads through the optional cursor.
    ASSERT_TRUE(panel.state().cursor) << "the toggle shows it at the newest samples";
    EXPECT_GT(panel.state().cursor->x(), panel.chart()->width() / 2);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(panel.state().cursor);
}

TEST_F(ScopePanel, ClearMarkersFullViewAndClearDataTakeTheReadoutAway) {
    // Three different buttons that share one side effect; each has to reset both the cursor and
    // the checked state of the toggle.
    const std::vector<std::pair<const char*, std::function<void()>>> actions{
        {"清除标记", [&] { QTest::mouseClick(panel.view()->clearMarkersButton(), Qt::LeftButton); }},
        {"全图", [&] { QTest::mouseClick(panel.view()->fullViewButton(), Qt::LeftButton); }},
        {"清除数据", [&] { QTest::mouseClick(panel.clearButton(), Qt::LeftButton); }},
    };
    for (const auto& [name, action] : actions) {
        // Set directly and again for each action, because the one before has taken it away.
        panel.view()->setCursor({100, 120});
        action();
        EXPECT_FALSE(panel.state().cursor) << name;
        EXPECT_FALSE(panel.view()->readoutButton()->isChecked()) << name;
    }
}

// An exported picture holds the read-out only while it is shown.
TEST_F(ScopePanel, TheExportedPictureHoldsTheReadoutOnlyWhileShown) {
    auto reg = makeRegister(QStringLiteral("载气流量"), RegisterType::Status, 1, DataType::Float);
    reg->displayChart = true;
    for (int i = 0; i < 20; ++i) reg->appendChartSample(i, i % 3);
    plotted = {reg};
    panel.update();
    QTemporaryDir dir;
    // The lambda returns an image, so it uses a non-fatal check: fatal ones need a void function.
    // The export returns its error, and a false result means that the file was written.
    const auto exported = [&](const QString& name) {
        const QString path = dir.filePath(name);
        EXPECT_FALSE(panel.view()->exportImage(path));
        return QImage(path);
    };
    const QImage before = exported(QStringLiteral("before.png"));
    panel.view()->setCursor({150, 200});
    const QImage shown = exported(QStringLiteral("shown.png"));
    panel.view()->hideReadout();
    const QImage hidden = exported(QStringLiteral("hidden.png"));
    // Whole pictures are compared. After hiding, the export must equal the first one pixel for
    // pixel, so no trace of the cursor may remain.
    EXPECT_NE(shown, before);
    EXPECT_EQ(hidden, before);
}

}  // namespace

namespace {

// Counts the paints a widget receives.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    // Returning false passes the event on, so the chart still paints itself and is merely counted.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(ScopePanel, TimerRedrawsRepaintOnlyWhenThePictureCanHaveChanged) {
    auto reg = makeRegister(QStringLiteral("载气流量"), RegisterType::Status, 1, DataType::Float);
    reg->displayChart = true;
    reg->appendChartSample(1, 10.0);
    plotted = {reg};
    PaintCounter counter;
    panel.chart()->installEventFilter(&counter);
    // Widget updates are posted, so the step's repaint happens once the events have been
    // delivered. The counter is reset first to leave out earlier paints.
    const auto paintsAfter = [&](auto&& step) {
        counter.paints = 0;
        step();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return counter.paints;
    };

    // Repaints are tested with "at least one", as the platform may add paints of its own; the
    // quiet case below must be exactly zero.
    EXPECT_GE(paintsAfter([&] { panel.update(); }), 1) << "new set of plotted registers";
    EXPECT_EQ(paintsAfter([&] { panel.update(); }), 0) << "nothing new";
    EXPECT_GE(paintsAfter([&] {
                  // The value equals the previous one, so a comparison of values alone would
                  // overlook this sample; its time is new and the picture moves.
                  reg->appendChartSample(2, 10.0);
                  panel.update();
              }),
              1)
        << "a new sample of the same value";
    EXPECT_GE(paintsAfter([&] {
                  panel.clearData();
                  panel.update();
              }),
              1)
        << "cleared";
    EXPECT_GE(paintsAfter([&] {
                  // Removing a register brings no new sample, so the set of plotted registers has
                  // to be compared too.
                  plotted.clear();
                  panel.update();
              }),
              1)
        << "register no longer plotted";
}

// A sampling plan runs its rounds on the link's thread: the queue stays empty while the answers arrive
// one by one. The chart still shows each round once, when every series holds a sample of it.
TEST_F(ScopePanel, ARoundFromAPlanIsShownOnceWhole) {
    auto first = makeRegister(QStringLiteral("柱前压"), RegisterType::Status, 1, DataType::Float);
    auto second = makeRegister(QStringLiteral("载气流量"), RegisterType::Status, 2, DataType::Float);
    auto third = makeRegister(QStringLiteral("温度"), RegisterType::Status, 3, DataType::Float);
    // All three start with a complete round 1, so the test begins from a chart without a round
    // half received.
    for (const RegisterPtr& reg : {first, second, third}) {
        reg->displayChart = true;
        reg->appendChartSample(1, 1.0);
    }
    plotted = {first, second, third};
    PaintCounter counter;
    panel.chart()->installEventFilter(&counter);
    const auto paintsAfter = [&](auto&& step) {
        counter.paints = 0;
        step();
        // The update is part of the measurement: the panel looks for new samples there, as it
        // would at a timer tick.
        panel.update();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return counter.paints;
    };
    ASSERT_GE(paintsAfter([] {}), 1);
    // With an empty queue the panel cannot use its length to tell that answers are still to come.
    // It has to compare the sample indices of the series.
    ASSERT_EQ(serial.queueLength(), 0u);

    EXPECT_EQ(paintsAfter([&] { first->appendChartSample(2, 2.0); }), 0) << "round 2: one answer of three";
    EXPECT_EQ(paintsAfter([&] { second->appendChartSample(2, 2.0); }), 0) << "round 2: two of three";
    // Without this timer an answer that failed to arrive would keep the samples of its round off
    // the screen for as long as no later round is complete.
    ASSERT_TRUE(panel.deferredRepaintTimer()->isActive()) << "an incomplete round is shown after a while";
    // Multiplying by 21/20 allows the 5 percent by which a coarse Qt timer may run late, and the 1
    // makes up for integer division.
    EXPECT_LE(panel.deferredRepaintTimer()->remainingTime(),
              int(ScopeRegister::kLongestRoundWait.count() * 21 / 20) + 1);
    EXPECT_GE(paintsAfter([&] { third->appendChartSample(2, 2.0); }), 1) << "round 2 is whole";
    // A timer left running would repaint a round that is already on the screen.
    EXPECT_FALSE(panel.deferredRepaintTimer()->isActive());

    // A read of round 3 that failed: round 4 whole on every series shows at once.
    EXPECT_EQ(paintsAfter([&] {
                  // The third series gets no sample 3, so its round can no longer become whole.
                  // Waiting must end with round 4, which all three series hold.
                  first->appendChartSample(3, 3.0);
                  second->appendChartSample(3, 3.0);
              }),
              0);
    EXPECT_GE(paintsAfter([&] {
                  for (const RegisterPtr& reg : {first, second, third}) reg->appendChartSample(4, 4.0);
              }),
              1);
}

// The samplers queue a round of reads and the answers come one by one: the chart shows the round when
// the link's queue has emptied, or after the longest wait when a round is slow.
TEST(ScopeRounds, NewSamplesWaitForTheRestOfTheirRound) {
    FakeSerialLine line;
    // This model advances when the test tells it to, so the moment between the two answers of a
    // round can be held and examined.
    SteppedSerialModel model(line);
    model.setPortName(QStringLiteral("ttyTEST"));
    model.open();
    LogNotifier log;
    ParameterNotifier notifier;
    AppContext context{model, log, notifier};
    auto first = makeRegister(QStringLiteral("柱前压"), RegisterType::Status, 1, DataType::Int);
    auto second = makeRegister(QStringLiteral("载气流量"), RegisterType::Status, 2, DataType::Int);
    for (const RegisterPtr& reg : {first, second}) reg->displayChart = true;
    ScopeRegister panel(context, [&] { return std::vector<RegisterPtr>{first, second}; });
    // Without the limit, a paint count of zero can only come from waiting for the round.
    panel.setMinimumRepaintInterval(std::chrono::milliseconds(0));
    panel.resize(600, 400);
    panel.show();
    PaintCounter counter;
    panel.chart()->installEventFilter(&counter);
    const auto settle = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    settle();
    // Plays one answer of the device. The checksum covers the bytes in front of it, so it is
    // worked out before being appended. The value fills one byte and must stay within 0 to 255.
    const auto answer = [&](int value) {
        model.firePause();
        Bytes reply{0x01, 0x04, 0x02, 0x00, std::uint8_t(value)};
        const auto crc = crc16Modbus(reply);
        reply.insert(reply.end(), crc.begin(), crc.end());
        line.deliver(reply);
    };

    // Both registers get the same index, which makes the two reads one round.
    first->chartIndexBuff = second->chartIndexBuff = 1;
    model.readRegister(first);
    model.readRegister(second);
    answer(10);
    counter.paints = 0;
    panel.update();
    settle();
    EXPECT_EQ(counter.paints, 0) << "the round's second read is still queued";
    EXPECT_EQ(model.queueLength(), 1u);
    // The sample is already in the view's series; it is the repaint that is held back, not the
    // data.
    EXPECT_EQ(panel.view()->series()[0].data.size(), 1u);
    ASSERT_TRUE(panel.deferredRepaintTimer()->isActive());
    // A coarse timer may run up to 5 % long.
    EXPECT_LE(panel.deferredRepaintTimer()->remainingTime(),
              int(ScopeRegister::kLongestRoundWait.count() * 21 / 20) + 1);

    // The second answer empties the queue, and the following update may then repaint.
    answer(20);
    panel.update();
    settle();
    EXPECT_GE(counter.paints, 1) << "the round is whole";
    EXPECT_EQ(panel.view()->series()[1].data.back(), 20.0);
}

}  // namespace

// ---- pause, zoom, markers, legend, exports, the data file viewer

namespace {

class ScopeTools : public ScopePanel {
  protected:
    // The two series run in opposite directions: flow equals its sample index, and pressure is 100
    // minus the index. Expected ranges and differences can be computed in the head.
    RegisterPtr flow = makeRegister(QStringLiteral("流量"), RegisterType::Status, 1, DataType::Float);
    RegisterPtr pressure = makeRegister(QStringLiteral("压力"), RegisterType::Status, 2, DataType::Float);
    QTemporaryDir dir;

    void SetUp() override {
        ScopePanel::SetUp();
        for (int i = 0; i < 100; ++i) {
            flow->appendChartSample(i, i * 1.0);
            pressure->appendChartSample(i, 100.0 - i);
        }
        plotted = {flow, pressure};
        panel.resize(900, 500);
        panel.update();
    }

    // Reads the visible time span from a painter set up for the chart's present size, so it
    // reflects zoom and pan as they would be drawn.
    TimeWindow shownWindow() const {
        const std::vector<ChartData> series = panel.view()->series();
        const ScopePainter painter = panel.view()->painterFor(series, QSizeF(panel.chart()->size()));
        const scope::Ranges r = painter.ranges();
        return {r.xMin, r.xMax};
    }

    // An angle of 120 is one notch of an ordinary wheel, and a positive one zooms in. The position
    // matters, since the zoom keeps the time under it in place.
    void wheel(QPointF at, int angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* chart = panel.chart();
        QWheelEvent event(at, chart->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(chart, &event);
    }

    // A file that cannot be opened gives an empty string, which then fails the caller's search for
    // text.
    QString readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(ScopeTools, PauseFreezesTheChartWhileSamplingGoesOnAndResumeJumpsToLive) {
    QTest::mouseClick(panel.pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(panel.state().paused);
    EXPECT_EQ(panel.pauseButton()->text(), QStringLiteral("继续"));
    // A value far above the others, added during the pause: it reaches the register's buffer but
    // must not reach the view.
    flow->appendChartSample(100, 5000.0);
    panel.update();
    EXPECT_EQ(panel.view()->series()[0].time.back(), 99) << "the picture stays as paused";
    EXPECT_EQ(flow->chartTimeBuff->back(), 100) << "sampling goes on";

    wheel({450, 200}, 120);
    // Without this the check after resuming would pass even if the wheel had done nothing.
    ASSERT_TRUE(panel.state().range.zoomed());
    QTest::mouseClick(panel.pauseButton(), Qt::LeftButton);
    EXPECT_FALSE(panel.state().paused);
    EXPECT_EQ(panel.pauseButton()->text(), QStringLiteral("暂停"));
    EXPECT_FALSE(panel.state().range.zoomed());
    // Resuming drops the zoom and brings in sample 100 at once, without another `update()`.
    EXPECT_EQ(panel.view()->series()[0].time.back(), 100);
}

TEST_F(ScopeTools, WheelZoomsAroundThePointerMiddleDragPansDoubleClickShowsAll) {
    // Paused, so that no new samples shift the window between the comparisons.
    panel.setPaused(true);
    const TimeWindow full = shownWindow();
    EXPECT_EQ(full, (TimeWindow{0, 99}));
    // Taken before zooming. The same pixel must give the same time afterwards, which fixes the
    // centre of the zoom.
    const double anchor = panel.view()->timeAt(300);
    wheel({300, 200}, 240);  // two notches in
    const TimeWindow zoomed = shownWindow();
    EXPECT_LT(zoomed.width(), full.width());
    EXPECT_NEAR(panel.view()->timeAt(300), anchor, 1e-9) << "the time under the pointer stays";

    sendMouse(QEvent::MouseButtonPress, {400, 200}, Qt::MiddleButton, Qt::MiddleButton);
    // The pointer goes 100 pixels to the left and pulls the content along, so the window moves to
    // later times while its width stays the same.
    sendMouse(QEvent::MouseMove, {300, 200}, Qt::NoButton, Qt::MiddleButton);
    sendMouse(QEvent::MouseButtonRelease, {300, 200}, Qt::MiddleButton, Qt::NoButton);
    const TimeWindow panned = shownWindow();
    EXPECT_GT(panned.from, zoomed.from) << "dragging left shows later samples";
    EXPECT_DOUBLE_EQ(panned.width(), zoomed.width());
    EXPECT_FALSE(panel.state().cursor) << "the middle button leaves the read-out alone";

    // Zoom and pan are both undone together: the window is again the full 0 to 99.
    QTest::mouseDClick(panel.chart(), Qt::LeftButton, {}, QPoint(300, 200));
    EXPECT_EQ(shownWindow(), full);
    wheel({300, 200}, 120);
    QTest::mouseClick(panel.view()->fullViewButton(), Qt::LeftButton);
    EXPECT_EQ(shownWindow(), full);
}

TEST_F(ScopeTools, ValueRangeFollowsTheVisibleSamples) {
    panel.setPaused(true);
    // Pressure is high where flow is low, so it would spoil the value range and is hidden first.
    panel.view()->setSeriesShown(QStringLiteral("压力"), false);
    for (int i = 0; i < 6; ++i) wheel({100, 200}, 120);  // zoom in at the start
    const std::vector<ChartData> series = panel.view()->series();
    const scope::Ranges r = panel.view()->painterFor(series, QSizeF(panel.chart()->size())).ranges();
    // Flow equals its sample index: the value range is that of the samples inside the time window.
    EXPECT_GE(r.yMin, std::floor(r.xMin));
    EXPECT_LE(r.yMax, std::ceil(r.xMax));
    EXPECT_LT(r.yMax, 50) << "the later, higher flow values are out of view";
}

TEST_F(ScopeTools, TwoMarkersShowTheirDifferencesBesideTheChart) {
    EXPECT_TRUE(panel.view()->markerLabel()->isHidden());
    QCoreApplication::processEvents();  // the layout settles
    const TimeWindow before = shownWindow();
    const QSize chartSize = panel.chart()->size();
    // Read before the click, as the expected marker time has to come from the picture that the
    // user was aiming at.
    const double timeA = panel.view()->timeAt(200);
    // The right button sets a marker at the press already; no release is sent.
    sendMouse(QEvent::MouseButtonPress, {200, 150}, Qt::RightButton, Qt::RightButton);
    QCoreApplication::processEvents();
    // Placing a marker never changes the plot: the next click lands where the pointer is.
    EXPECT_EQ(panel.chart()->size(), chartSize);
    EXPECT_EQ(shownWindow(), before);
    const double timeB = panel.view()->timeAt(600);
    sendMouse(QEvent::MouseButtonPress, {600, 150}, Qt::RightButton, Qt::RightButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.chart()->size(), chartSize);
    ASSERT_EQ(panel.state().markers.size(), 2u);
    // Each marker stands on the sample read out there (the first not before the pointer's time).
    EXPECT_EQ(panel.state().markers[0].time, std::ceil(timeA));
    EXPECT_EQ(panel.state().markers[1].time, std::ceil(timeB));
    EXPECT_TRUE(panel.state().markers[0].stamp);
    EXPECT_FALSE(panel.state().cursor) << "markers leave the read-out alone";
    QLabel* label = panel.view()->markerLabel();
    EXPECT_FALSE(label->isHidden());
    const auto c = compareMarkers(panel.view()->series(), {}, panel.state().markers[0].time,
                                  panel.state().markers[1].time);
    // The comparison can come back empty, so this is fatal before it is read.
    ASSERT_TRUE(c);
    EXPECT_EQ(label->text(), markerText(*c));
    EXPECT_GT(c->indexDelta(), 0);
    // With markers 50 samples apart, flow rises by 50 and pressure falls by 50. Series 1 is
    // pressure, as second in `plotted`.
    EXPECT_EQ(c->series[1].delta(), -c->indexDelta()) << "pressure falls by one per sample";

    QTest::mouseClick(panel.view()->clearMarkersButton(), Qt::LeftButton);
    EXPECT_TRUE(panel.state().markers.empty());
    EXPECT_TRUE(label->isHidden());
}

TEST_F(ScopeTools, AMarkerWhoseSampleLeavesTheBufferIsRemovedWithAWord) {
    sendMouse(QEvent::MouseButtonPress, {100, 150}, Qt::RightButton, Qt::RightButton);
    sendMouse(QEvent::MouseButtonPress, {600, 150}, Qt::RightButton, Qt::RightButton);
    ASSERT_EQ(panel.state().markers.size(), 2u);
    // Kept because B moves to the front of the list once A is gone.
    const double b = panel.state().markers[1].time;
    // The buffer moves on until A's sample has left it, B's not.
    const int more = int(kChartBufferLimit) - 100 + int(panel.state().markers[0].time) + 1;
    for (int i = 100; i < 100 + more; ++i) {
        flow->appendChartSample(i, i * 1.0);
        pressure->appendChartSample(i, 100.0 - i);
    }
    panel.update();
    ASSERT_EQ(panel.state().markers.size(), 1u);
    EXPECT_EQ(panel.state().markers[0].time, b) << "B keeps its sample";
    QLabel* label = panel.view()->markerLabel();
    // The label has to say why a marker vanished, since the user did not remove it.
    EXPECT_TRUE(label->text().contains(QStringLiteral("标记 A 的样本已移出缓冲区")))
        << label->text().toStdString();
    // And B's too.
    for (int i = 100 + more; i < 100 + more + int(kChartBufferLimit); ++i) {
        flow->appendChartSample(i, i * 1.0);
        pressure->appendChartSample(i, 100.0 - i);
    }
    panel.update();
    EXPECT_TRUE(panel.state().markers.empty());
    // Without markers the label would normally be hidden; it stays up to carry the message.
    EXPECT_FALSE(label->isHidden());
    EXPECT_TRUE(label->text().contains(QStringLiteral("标记 B 的样本已移出缓冲区")) ||
                label->text().count(QStringLiteral("已移出缓冲区")) == 2)
        << label->text().toStdString();
}

TEST_F(ScopeTools, TheTimeAxisShowsSampleNumbersOrSecondsSinceTheFirstSample) {
    const ChartClock::time_point t0{std::chrono::seconds(50)};
    // The samples from the setup carry arrival times of their own and would mix with the chosen
    // ones.
    flow->clearChart();
    pressure->clearChart();
    // Rounds every 250 ms, then a 10 s outage during which the sample number stood still.
    for (int i = 0; i < 4; ++i) flow->appendChartSample(i, i, t0 + i * std::chrono::milliseconds(250));
    for (int i = 4; i < 8; ++i)
        flow->appendChartSample(i, i, t0 + std::chrono::seconds(10) + i * std::chrono::milliseconds(250));
    plotted = {flow};
    QComboBox* axis = panel.view()->timeAxisBox();
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->currentText(), QStringLiteral("序号"));
    bool labelled = false;
    for (QLabel* l : panel.view()->findChildren<QLabel*>())
        labelled = labelled || (l->buddy() == axis && l->text() == QStringLiteral("时间轴"));
    EXPECT_TRUE(labelled) << "found by its visible name";
    EXPECT_EQ(panel.view()->series()[0].time.back(), 7);

    axis->setCurrentIndex(1);
    EXPECT_EQ(panel.state().timeAxis, TimeAxis::Seconds);
    const std::vector<ChartData> series = panel.view()->series();
    ASSERT_EQ(series[0].time.size(), 8u);
    EXPECT_DOUBLE_EQ(series[0].time[0], 0.0);
    EXPECT_DOUBLE_EQ(series[0].time[3], 0.75);
    EXPECT_DOUBLE_EQ(series[0].time[4], 11.0) << "the outage is as wide as it was";
    // The step from 0.75 to 11 seconds stands out against steps of 0.25. The index returned is
    // that of the first sample after the gap.
    EXPECT_EQ(samplingGaps(series[0]), (std::vector<std::size_t>{4}));
    const ScopePainter painter = panel.view()->painterFor(series, QSizeF(panel.chart()->size()));
    EXPECT_TRUE(painter.secondsAxis);
    axis->setCurrentIndex(0);
    // Switching back shows the sample numbers again, so choosing seconds has not altered the
    // stored samples.
    EXPECT_EQ(panel.view()->series()[0].time.back(), 7);
}

// Eight series: the six colours, then the first two again dashed, on the chart, in the legend and in the
// exported picture, which carries the legend and the time span.
TEST_F(ScopeTools, EightSeriesAreToldApartAndTheExportedPictureCarriesTheLegend) {
    std::vector<RegisterPtr> eight;
    // Phases differ from series to series, so the eight curves do not lie on top of one another.
    for (int m = 0; m < 8; ++m) {
        auto reg =
            makeRegister(QStringLiteral("通道%1").arg(m + 1), RegisterType::Status, 10 + m, DataType::Float);
        for (int i = 0; i < 50; ++i) reg->appendChartSample(i, std::sin(i / 5.0 + m));
        eight.push_back(reg);
    }
    plotted = eight;
    panel.update();
    for (std::size_t m = 0; m < 8; ++m) {
        EXPECT_EQ(seriesPen(m).color().rgba(), lineColor(m));
        EXPECT_EQ(seriesPen(m).style() != Qt::SolidLine, m >= 6) << m;
    }
    ASSERT_EQ(panel.view()->legendEntries().size(), 8);

    const QString png = dir.filePath(QStringLiteral("eight.png"));
    ASSERT_FALSE(panel.view()->exportImage(png));
    const QImage image = QImage(png).convertToFormat(QImage::Format_ARGB32);
    const std::vector<ChartData> series = panel.view()->series();
    // The same layout function that the export follows tells the test where to look, so no
    // positions are repeated here.
    const ScopeChartView::ExportLayout layout = panel.view()->exportLayout(series, panel.chart()->size());
    EXPECT_EQ(image.size(), layout.image);
    EXPECT_GT(image.height(), panel.chart()->height()) << "room for the legend and the caption";
    ASSERT_EQ(layout.swatches.size(), 8u);
    const QColor ground = panel.palette().color(QPalette::Window);
    // Hides the function of the same name above: this one adds up the differences of red, green
    // and blue and ignores alpha.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <
               40;
    };
    for (std::size_t m = 0; m < 8; ++m) {
        SCOPED_TRACE(m);
        const QRectF box = layout.swatches[m];
        // A row through the middle of the swatch, where its line runs.
        const int y = int(std::floor(box.center().y()));
        int ink = 0, gaps = 0;
        // Leaves out a pixel at both ends, where the edge blends with the ground and would count
        // as neither.
        for (int x = int(box.left()) + 1; x < int(box.right()) - 1; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            ink += near(pixel, QColor::fromRgba(lineColor(m)));
            gaps += near(pixel, ground);
        }
        EXPECT_GT(ink, 4) << "a swatch in the series' colour";
        if (m >= 6)
            EXPECT_GT(gaps, 2) << "dashed";
        else
            EXPECT_EQ(gaps, 0) << "solid";
        // The name beside it: ink where the text stands.
        const QPointF at = layout.names[m];
        int text = 0;
        for (int x = int(at.x()); x < int(at.x()) + 20; ++x)
            for (int yy = int(at.y()) - 10; yy <= int(at.y()); ++yy)
                text += !near(image.pixelColor(x, yy), ground);
        EXPECT_GT(text, 3) << "the series is named";
    }
    // The caption under the chart: the stretch of time the picture shows.
    const QString caption = panel.view()->spanCaption(series, QSizeF(panel.chart()->size()));
    // The samples got their arrival times while the test ran, so the length in seconds is not
    // known beforehand. It is cut out of the caption and put back in; what is checked is the text
    // around it.
    EXPECT_EQ(caption,
              QStringLiteral("序号 0 – 49 (%1 s)").arg(caption.section(u'(', 1).section(u' ', 0, 0)));
    int captionInk = 0;
    for (int x = int(layout.caption.left()); x < int(layout.caption.left()) + 60; ++x)
        for (int yy = int(layout.caption.top()); yy < int(layout.caption.bottom()); ++yy)
            captionInk += !near(image.pixelColor(x, yy), ground);
    EXPECT_GT(captionInk, 3);
}

TEST_F(ScopeTools, ALegendEntryHidesItsSeriesAndKeepsTheRegisterTicked) {
    flow->displayChart = true;
    const QList<QToolButton*> entries = panel.view()->legendEntries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("流量"));
    EXPECT_FALSE(entries[0]->toolTip().isEmpty());
    QTest::mouseClick(entries[0], Qt::LeftButton);
    EXPECT_TRUE(panel.state().hidden.contains(QStringLiteral("流量")));
    // Hiding concerns this view only. The register stays chosen for the chart, so its sampling is
    // not affected.
    EXPECT_TRUE(flow->displayChart.value_or(false));
    const std::vector<ChartData> series = panel.view()->series();
    const ScopePainter painter = panel.view()->painterFor(series, QSizeF(panel.chart()->size()));
    EXPECT_TRUE(painter.isHidden(0));
    // Pressure ends at 100 - 99 = 1. Had flow been counted, its first value 0 would be the
    // minimum.
    EXPECT_EQ(painter.ranges().yMin, 1) << "only pressure's values count";
    QTest::mouseClick(entries[0], Qt::LeftButton);
    EXPECT_FALSE(panel.state().hidden.contains(QStringLiteral("流量")));
}

TEST_F(ScopeTools, ExportsWriteTheChartAsPngAndTheShownSeriesAsCsv) {
    const QString png = dir.filePath(QStringLiteral("chart.png"));
    const QString csv = dir.filePath(QStringLiteral("chart.csv"));
    dialogAnswer = png;
    QTest::mouseClick(panel.view()->exportImageButton(), Qt::LeftButton);
    const QImage image(png);
    EXPECT_EQ(image.width(), panel.chart()->width());
    EXPECT_GT(image.height(), panel.chart()->height()) << "the legend and the caption";

    // The hidden series has to be left out of the CSV header and rows checked below.
    panel.view()->setSeriesShown(QStringLiteral("压力"), false);
    dialogAnswer = csv;
    QTest::mouseClick(panel.view()->exportCsvButton(), Qt::LeftButton);
    QFile written(csv);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    // UTF-8 with its byte-order mark (Excel on a Chinese Windows reads the names right), LF line ends.
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.contains('\r'));
    // Skips the three bytes of the byte-order mark, which would otherwise stick to the first line.
    const QStringList lines = QString::fromUtf8(bytes.mid(3)).split(u'\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("# flowdeck-chart-csv 2"));
    EXPECT_EQ(lines[1], QStringLiteral("index,elapsed_s,segment,流量"));
    // Sample 0 in the order of the header: index 0, no time elapsed, first segment, flow 0.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("0.0,0.0,1,0.0"))) << lines[2].toStdString();
    EXPECT_EQ(dialogCalls.back().filter, QStringLiteral("CSV (*.csv)"));

    // The folder does not exist, so the file cannot be created, and the failure must reach the
    // user as an error bar.
    dialogAnswer = dir.filePath(QStringLiteral("missing/chart.csv"));
    QTest::mouseClick(panel.view()->exportCsvButton(), Qt::LeftButton);
    InfoBar* bar = panel.window()->findChildren<InfoBar*>().last();
    EXPECT_EQ(bar->severity(), InfoBarSeverity::Error);
}

TEST_F(ScopeTools, RecordingIntoAFolderThatIsNotThereIsRefusedWithThePath) {
    // Refused at the start and not at the first write, so the user does not believe that data is
    // being kept.
    dialogAnswer = dir.filePath(QStringLiteral("gone/data.tvdata"));
    QTest::mouseClick(panel.saveButton(), Qt::LeftButton);
    EXPECT_FALSE(serial.isRecording());
    // Fatal, because `last()` needs a list that is not empty.
    ASSERT_FALSE(panel.window()->findChildren<InfoBar*>().isEmpty());
    EXPECT_TRUE(panel.window()->findChildren<InfoBar*>().last()->text().contains(
        QDir::toNativeSeparators(dir.filePath(QStringLiteral("gone")))));

    dialogAnswer = dir.filePath(QStringLiteral("data.tvdata"));
    QTest::mouseClick(panel.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(serial.isRecording());
    EXPECT_FALSE(panel.recordLabel()->isHidden());
    // The label names the file in use, so the user can see where the data goes.
    EXPECT_TRUE(panel.recordLabel()->text().contains(QStringLiteral("data.tvdata")));
    EXPECT_FALSE(QFile::exists(dialogAnswer)) << "the first write creates the file";
}

TEST_F(ScopeTools, ClearRepaintsAtOnceWithRealTimeOff) {
    PaintCounter counter;
    panel.chart()->installEventFilter(&counter);
    // Deals with paints still pending from the setup, so that they are not counted.
    QCoreApplication::processEvents();
    counter.paints = 0;
    // No `update()` follows: the click by itself has to empty the view's series and request the
    // repaint.
    QTest::mouseClick(panel.clearButton(), Qt::LeftButton);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_GE(counter.paints, 1);
    EXPECT_TRUE(panel.view()->series()[0].time.empty());
}

TEST_F(ScopeTools, ARepaintWaitsForTheNextScreenRefresh) {
    // An interval this long cannot run out during the test, so the second repaint is certain to
    // fall within it.
    panel.setMinimumRepaintInterval(std::chrono::hours(1));
    PaintCounter counter;
    panel.chart()->installEventFilter(&counter);
    // Uses up the repaint that is allowed now and starts the interval against which the next one
    // is measured.
    panel.clearData();  // a repaint now
    QCoreApplication::processEvents();
    counter.paints = 0;
    flow->appendChartSample(200, 1.0);
    panel.update();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
}

// A recording whose first round is partial (recording began in the middle of a round): the viewer shows
// the series in the live chart's order, so each has the colour it had live.
TEST_F(ScopeTools, TheViewerOrdersAndColoursSeriesAsTheLiveChart) {
    const QString path = dir.filePath(QStringLiteral("partial.tvdata"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The first round holds pressure alone. Taken in order of appearance, pressure would come
    // first and get flow's colour.
    file.write(QStringLiteral("\n时间(s) -0.05 压力 100.0 \n时间(s) 0.1 流量 1.5 压力 99.0 \n"
                              "时间(s) 0.2 流量 2.5 压力 98.0 ")
                   .toUtf8());
    // Closing writes out what is buffered; the viewer opens the file by its path.
    file.close();
    const auto legendNames = [](const ScopeChartView& view) {
        QStringList names;
        for (const QToolButton* entry : view.legendEntries()) names << entry->text();
        return names;
    };
    panel.update();
    ScopeDataViewer* viewer = openDataViewer(path, &panel);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(legendNames(*viewer->view()), legendNames(*panel.view()));
    // Also states the order outright, so that two equal but wrong lists would not pass.
    EXPECT_EQ(legendNames(*viewer->view()), (QStringList{QStringLiteral("流量"), QStringLiteral("压力")}));
    // The viewer is a child of the panel; deleting it here keeps it from outliving its use in this
    // test.
    delete viewer;
}

TEST_F(ScopeTools, OpenDataFileShowsItInAViewerAndNamesTheLinesItSkipped) {
    const QString path = dir.filePath(QStringLiteral("run.tvdata"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("\n时间(s) 0.1 流量 1.5 压力 100.0 \n时间(s) 0.2 流量 bad 压力 99.0 \n"
                              "时间(s) 0.3 流量 2.5 压力 98.0 \n时间(s) 0.4 流量 3")
                   .toUtf8());
    file.close();
    dialogAnswer = path;
    // Notes the call in the same list as the save dialog; the name field stays empty, as there is
    // nothing to propose.
    panel.setOpenFileDialog([this](QWidget*, const QString& title, const QString&, const QString& filter) {
        dialogCalls.push_back({title, QString(), filter});
        return dialogAnswer;
    });
    QTest::mouseClick(panel.openFileButton(), Qt::LeftButton);
    EXPECT_EQ(dialogCalls.back().title, QStringLiteral("打开数据文件"));
    ScopeDataViewer* viewer = nullptr;
    // The click hands back no pointer, so the viewer is looked up among the application's
    // top-level windows.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* v = qobject_cast<ScopeDataViewer*>(w))
            viewer = v;
    }
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_FALSE(viewer->isModal());
    const std::vector<ChartData> series = viewer->view()->series();
    ASSERT_EQ(series.size(), 2u);
    // Records are numbered from 1 and the skipped one keeps its number, so flow has 1, 3 and 4.
    // The 4 shows that the cut-off record still counts for flow.
    EXPECT_EQ(std::vector<double>(series[0].time.begin(), series[0].time.end()),
              (std::vector<double>{1, 3, 4}));
    EXPECT_TRUE(viewer->notes()->text().contains(QStringLiteral("第 3 行")));

    // The viewer's chart zooms and exports like the live one.
    viewer->view()->zoomAt(300, 0.5);
    EXPECT_TRUE(viewer->view()->state().range.zoomed());
    const QString csv = dir.filePath(QStringLiteral("run.csv"));
    ASSERT_FALSE(viewer->view()->exportCsv(csv));
    // The file's times are the samples' arrival: the elapsed column carries them.
    EXPECT_TRUE(readFile(csv).contains(QStringLiteral("\n3.0,0.2,1,2.5,98.0\n")))
        << readFile(csv).toStdString();
    viewer->close();

    // A path to a file that does not exist: the error bar belongs to the panel's window and must
    // name the file.
    dialogAnswer = dir.filePath(QStringLiteral("none.tvdata"));
    QTest::mouseClick(panel.openFileButton(), Qt::LeftButton);
    EXPECT_TRUE(
        panel.window()->findChildren<InfoBar*>().last()->text().contains(QStringLiteral("none.tvdata")));
}

}  // namespace
