#include "models/scope_painter.h"

#include "models/number_format.h"

#include <QFont>
#include <QLineF>
#include <QList>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

QRgb lineColor(std::size_t seriesIndex) {
    return lineColors[seriesIndex % lineColors.size()];
}

namespace scope {

namespace {

struct Bounds {
    bool seen = false;
    double min = 0;
    double max = 0;

    // Plain comparisons on purpose: a NaN met later never wins one, a NaN met first never loses one.
    void add(double v) {
        if (!seen) {
            seen = true;
            min = max = v;
            return;
        }
        if (v < min)
            min = v;
        if (v > max)
            max = v;
    }
};

}  // namespace

Ranges scanRanges(std::span<const ChartData> series) {
    Bounds x, y;
    for (const ChartData& s : series) {
        for (double t : s.time) x.add(t);
        for (double v : s.data) y.add(v);
    }
    Ranges r{x.min, x.max, y.min, y.max};
    if (r.xMin == r.xMax)
        r.xMax += 1;
    if (r.yMin == r.yMax) {
        r.yMin -= 1;
        r.yMax += 1;
    }
    return r;
}

QPointF Geometry::map(const Ranges& r, double x, double y) const {
    return {(x - r.xMin) / r.xRange() * plotWidth() + left(),
            (1 - (y - r.yMin) / r.yRange()) * plotHeight() + chartMargin};
}

double Geometry::timeAt(const Ranges& r, double canvasX) const {
    return r.xRange() * ((canvasX - left()) / plotWidth()) + r.xMin;
}

QString xLabelText(double value) {
    if (std::isfinite(value) && std::fabs(value) >= 1e21)
        return formatShortest(value);
    // std::round rounds halves away from zero; formatWhole then only drops the fraction (and "-0").
    return formatWhole(std::round(value));
}

QStringList xLabels(const Ranges& r) {
    QStringList labels;
    for (int k = 0; k < kGridLines; ++k) labels << xLabelText(r.xMin + k / 9.0 * r.xRange());
    return labels;
}

QStringList yLabels(const Ranges& r) {
    QStringList labels;
    for (int l = 0; l < kGridLines; ++l) labels << formatShortest(r.yMin + l / 9.0 * r.yRange());
    return labels;
}

std::size_t drawnSeriesCount(std::span<const ChartData> series) {
    auto firstEmpty =
        std::find_if(series.begin(), series.end(), [](const ChartData& s) { return s.time.empty(); });
    return std::size_t(firstEmpty - series.begin());
}

std::size_t sampleCount(const ChartData& series) {
    return std::min(series.time.size(), series.data.size());
}

bool readoutShown(const std::optional<QPointF>& cursor, std::size_t seriesCount, QSizeF canvas) {
    return cursor && seriesCount > 0 && cursor->x() >= 0 && cursor->x() < canvas.width() &&
           cursor->y() >= 0 && cursor->y() < canvas.height();
}

std::optional<std::size_t> readoutIndex(const ChartData& series, double cursorTime) {
    const std::size_t n = sampleCount(series);
    if (n == 0)
        return std::nullopt;
    for (std::size_t g = 0; g < n; ++g) {
        if (!(series.time[g] < cursorTime))
            return g;
    }
    return n - 1;
}

std::vector<ReadoutSample> readoutSamples(std::span<const ChartData> series, double cursorTime) {
    std::vector<ReadoutSample> samples;
    for (std::size_t m = 0; m < series.size(); ++m) {
        if (auto g = readoutIndex(series[m], cursorTime))
            samples.push_back({m, *g});
    }
    return samples;
}

QString readoutText(std::span<const ChartData> series, std::span<const ReadoutSample> samples) {
    QString text;
    for (const ReadoutSample& s : samples) {
        const ChartData& c = series[s.series];
        text += c.name + u'\n';
        text += QStringLiteral("index: ") + formatShortest(c.time[s.index]) + QStringLiteral("  ");
        text += QStringLiteral("data: ") + formatPrecision8(c.data[s.index]) + u'\n';
    }
    return text;
}

QPointF readoutTextOrigin(QPointF cursor, std::size_t seriesCount) {
    const double n = double(seriesCount);
    const double ox = cursor.x() < 200 ? 30 : -180;
    const double oy = cursor.y() > 30 * n + 30 ? -30 * n - 20 : 30;
    return cursor + QPointF(ox, oy);
}

QRectF readoutBox(QPointF cursor, std::size_t seriesCount) {
    const QPointF o = readoutTextOrigin(cursor, seriesCount);
    return QRectF(QPointF(o.x() - 10, o.y() - 10),
                  QPointF(o.x() + kReadoutWidth, o.y() + 10 + 30 * double(seriesCount)));
}

}  // namespace scope

namespace {

QFont labelFont() {
    QFont font;
    font.setPixelSize(12);
    return font;
}

enum class HAlign { Left, Center, Right };

// Lays text out in a box of the given width and draws at most maxLines lines (0: all). Line breaks in the
// text start new lines.
void drawTextBox(QPainter& p, const QString& text, QPointF topLeft, double width, HAlign align,
                 int maxLines = 0, QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere) {
    QString laidOut = text;
    laidOut.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(laidOut, p.font());
    QTextOption option;
    option.setWrapMode(wrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    int lines = 0;
    while (maxLines == 0 || lines < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        double x = 0;
        if (align == HAlign::Center)
            x = (width - line.naturalTextWidth()) / 2;
        if (align == HAlign::Right)
            x = width - line.naturalTextWidth();
        line.setPosition(QPointF(x, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    layout.draw(&p, topLeft);
}

QPen strokePen(QRgb color, double width) {
    QPen pen{QColor::fromRgba(color), width};
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

}  // namespace

void ScopePainter::paint(QPainter& canvas, QSizeF size) const {
    using namespace scope;
    const Geometry g{size.width(), size.height(), chartMargin, axisGap};
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, true);
    canvas.setRenderHint(QPainter::TextAntialiasing, true);

    canvas.fillRect(QRectF(QPointF(0, 0), size), QColor::fromRgba(kBackgroundColor));

    // Axis and its ten ticks; there is no vertical axis and there are no vertical grid lines.
    canvas.setPen(strokePen(kAxisColor, 1.0));
    const double axisY = g.gridY(0);
    canvas.drawLine(QPointF(g.gridX(0), axisY), QPointF(g.gridX(9), axisY));
    for (int i = 0; i < kGridLines; ++i)
        canvas.drawLine(QPointF(g.gridX(i), axisY - 0.5), QPointF(g.gridX(i), axisY + 5));

    canvas.setPen(strokePen(kGridColor, 1.0));
    for (int j = 1; j < kGridLines; ++j)
        canvas.drawLine(QPointF(g.gridX(0), g.gridY(j)), QPointF(g.gridX(9), g.gridY(j)));

    const Ranges r = scanRanges(series);

    canvas.setFont(labelFont());
    canvas.setPen(QColor::fromRgba(kAxisColor));
    const QStringList xs = xLabels(r);
    for (int k = 0; k < kGridLines; ++k) {
        drawTextBox(canvas, xs[k], QPointF(g.gridX(k) - kLabelWidth / 2, axisY + 10), kLabelWidth,
                    HAlign::Center);
    }
    // A value label that does not fit its box shows only its first line, so long fractions cannot spill
    // into the plot. A number is one word: it is cut between digits, never after its point ("0." would
    // read as a different value).
    const QStringList ys = yLabels(r);
    for (int l = 0; l < kGridLines; ++l) {
        drawTextBox(canvas, ys[l], QPointF(g.gridX(0) - 55, g.gridY(l) - 9), kLabelWidth, HAlign::Right, 1,
                    QTextOption::WrapAnywhere);
    }

    canvas.setBrush(Qt::NoBrush);
    const std::size_t drawn = drawnSeriesCount(series);
    for (std::size_t m = 0; m < drawn; ++m) {
        const ChartData& s = series[m];
        const std::size_t n = sampleCount(s);
        if (n == 0)
            continue;  // times without values: nothing to join
        // Stroked segment by segment. A whole series as one polyline is a self-crossing outline when the
        // samples are noisy (sensor noise fills the auto-scaled plot), and filling that outline cost more
        // than the 10 ms between two redraws; separate segments cost a tenth. Square caps close the
        // joints as the polyline's joins did. (The zero-length first segment of the path draws nothing.)
        QPen pen = strokePen(lineColor(m), 2.0);
        pen.setCapStyle(Qt::SquareCap);
        canvas.setPen(pen);
        QList<QLineF> segments;
        segments.reserve(qsizetype(n));
        QPointF previous = g.map(r, s.time[0], s.data[0]);
        for (std::size_t i = 1; i < n; ++i) {
            const QPointF next = g.map(r, s.time[i], s.data[i]);
            segments.append(QLineF(previous, next));
            previous = next;
        }
        canvas.drawLines(segments);
    }

    if (readoutShown(cursor, series.size(), size)) {
        const QPointF c = *cursor;
        const std::vector<ReadoutSample> samples = readoutSamples(series, g.timeAt(r, c.x()));
        canvas.setPen(strokePen(kAxisColor, 2.0));
        for (const ReadoutSample& s : samples) {
            const ChartData& d = series[s.series];
            canvas.drawEllipse(g.map(r, d.time[s.index], d.data[s.index]), 5.0, 5.0);
        }
        canvas.setPen(Qt::NoPen);
        canvas.setBrush(QColor::fromRgba(kReadoutBoxColor));
        canvas.drawRoundedRect(readoutBox(c, series.size()), 10, 10);
        canvas.setBrush(Qt::NoBrush);
        canvas.setPen(QColor::fromRgba(kAxisColor));
        drawTextBox(canvas, readoutText(series, samples), readoutTextOrigin(c, series.size()), kReadoutWidth,
                    HAlign::Left);
    }
    canvas.restore();
}
