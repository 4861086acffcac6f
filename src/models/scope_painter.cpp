#include "models/scope_painter.h"

#include "models/nice_axis.h"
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

bool lineDashed(std::size_t seriesIndex) {
    return seriesIndex >= lineColors.size();
}

QPen seriesPen(std::size_t seriesIndex) {
    QPen pen(QColor::fromRgba(lineColor(seriesIndex)), 2.0);
    if (lineDashed(seriesIndex)) {
        pen.setDashPattern({scope::kDashOn / 2, scope::kDashOff / 2});  // in pen widths
        pen.setCapStyle(Qt::FlatCap);
    } else {
        pen.setCapStyle(Qt::SquareCap);
    }
    return pen;
}

namespace {

// The pen that strokes a series' pieces: its colour and width, solid; a dashed series' pieces are its
// dashes, with flat ends as its dashed pen has.
QPen solidPen(std::size_t seriesIndex) {
    QPen pen = seriesPen(seriesIndex);
    pen.setStyle(Qt::SolidLine);
    return pen;
}

}  // namespace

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
    return sampleAtOrAfter(series, cursorTime);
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

namespace {

// Keeps, per run of points in one pixel column longer than four, the first, lowest, highest and last.
std::vector<QPointF> thinColumns(std::span<const QPointF> points) {
    std::vector<QPointF> thinned;
    thinned.reserve(points.size());
    std::size_t start = 0;
    while (start < points.size()) {
        const double column = std::floor(points[start].x());
        std::size_t end = start + 1;
        while (end < points.size() && std::floor(points[end].x()) == column) ++end;
        if (end - start <= 4) {
            thinned.insert(thinned.end(), points.begin() + std::ptrdiff_t(start),
                           points.begin() + std::ptrdiff_t(end));
        } else {
            std::size_t low = start, high = start;
            for (std::size_t i = start; i < end; ++i) {
                if (points[i].y() < points[low].y())
                    low = i;
                if (points[i].y() > points[high].y())
                    high = i;
            }
            thinned.push_back(points[start]);
            thinned.push_back(points[std::min(low, high)]);
            thinned.push_back(points[std::max(low, high)]);
            thinned.push_back(points[end - 1]);
        }
        start = end;
    }
    return thinned;
}

double distanceToSegment(QPointF p, QPointF a, QPointF b) {
    const QPointF ab = b - a;
    const double length2 = QPointF::dotProduct(ab, ab);
    double t = length2 > 0 ? QPointF::dotProduct(p - a, ab) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const QPointF d = p - (a + t * ab);
    return std::sqrt(QPointF::dotProduct(d, d));
}

}  // namespace

void dashPieces(std::span<const QPointF> points, double on, double off, QList<QLineF>& pieces) {
    // Where along the pattern the walk stands: within a dash while `phase` < on, else within the gap.
    double phase = 0;
    const double period = on + off;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const QPointF from = points[i - 1];
        const QPointF step = points[i] - from;
        const double length = std::hypot(step.x(), step.y());
        double done = 0;
        while (done < length) {
            const bool inDash = phase < on;
            const double left = (inDash ? on : period) - phase;
            const double take = std::min(left, length - done);
            if (inDash && take > 0)
                pieces.append(QLineF(from + step * (done / length), from + step * ((done + take) / length)));
            done += take;
            phase += take;
            if (phase >= period)
                phase -= period;
        }
    }
}

std::vector<QPointF> strokePoints(std::span<const QPointF> points, double tolerance) {
    const std::vector<QPointF> thinned = thinColumns(points);
    if (thinned.size() <= 2)
        return thinned;
    // A run is checked point by point at every extension, so its length is capped: the cost stays
    // linear in the samples, and a cap of 16 points still strokes a flat stretch in a sixteenth of the
    // segments.
    constexpr std::size_t kLongestRun = 16;
    std::vector<QPointF> kept{thinned.front()};
    std::size_t anchor = 0;
    for (std::size_t i = 2; i < thinned.size(); ++i) {
        bool straight = i - anchor <= kLongestRun;
        for (std::size_t k = anchor + 1; straight && k < i; ++k)
            straight = distanceToSegment(thinned[k], thinned[anchor], thinned[i]) <= tolerance;
        if (!straight) {
            kept.push_back(thinned[i - 1]);
            anchor = i - 1;
        }
    }
    kept.push_back(thinned.back());
    return kept;
}

}  // namespace scope

namespace {

QFont labelFont() {
    QFont font;
    font.setPixelSize(12);
    return font;
}

// Lays text out in a box of the given width, at most maxLines lines (0: all). Line breaks in the text
// start new lines.
void layOut(QTextLayout& layout, const QString& text, const QFont& font, double width, Qt::Alignment align,
            int maxLines, QTextOption::WrapMode wrap) {
    QString laidOut = text;
    laidOut.replace(u'\n', QChar::LineSeparator);
    layout.setText(laidOut);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(wrap);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);  // keeps the shaped glyphs for the next draw
    layout.beginLayout();
    double y = 0;
    int lines = 0;
    while (maxLines == 0 || lines < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        double x = 0;
        if (align & Qt::AlignHCenter)
            x = (width - line.naturalTextWidth()) / 2;
        if (align & Qt::AlignRight)
            x = width - line.naturalTextWidth();
        line.setPosition(QPointF(x, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
}

void drawTextBox(QPainter& p, ScopeTextCache* cache, const QString& text, QPointF topLeft, double width,
                 Qt::Alignment align, int maxLines = 0,
                 QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere) {
    if (cache) {
        for (const QGlyphRun& run : cache->glyphs(text, p.font(), width, align, maxLines, wrap))
            p.drawGlyphRun(topLeft, run);
        return;
    }
    QTextLayout layout;
    layOut(layout, text, p.font(), width, align, maxLines, wrap);
    layout.draw(&p, topLeft);
}

QPen strokePen(QRgb color, double width) {
    QPen pen{QColor::fromRgba(color), width};
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// A horizontal or vertical stroke of width 1 with flat caps covers exactly this rectangle; filling it
// takes the raster engine's rectangle path instead of its stroker (a tenth of the cost for the grid).
QRectF hairline(QPointF from, QPointF to) {
    if (from.y() == to.y())
        return QRectF(QPointF(std::min(from.x(), to.x()), from.y() - 0.5),
                      QPointF(std::max(from.x(), to.x()), from.y() + 0.5));
    return QRectF(QPointF(from.x() - 0.5, std::min(from.y(), to.y())),
                  QPointF(from.x() + 0.5, std::max(from.y(), to.y())));
}

// The background as it looks over `backdrop`: the same colour as blending it there, but filled opaque.
QColor backgroundOver(QRgb chartBackground, const std::optional<QColor>& backdrop) {
    const QColor background = QColor::fromRgba(chartBackground);
    if (!backdrop || backdrop->alpha() != 255)
        return background;
    const double a = background.alphaF();
    const auto mix = [a](int top, int bottom) { return int(std::lround(top * a + bottom * (1 - a))); };
    return QColor(mix(background.red(), backdrop->red()), mix(background.green(), backdrop->green()),
                  mix(background.blue(), backdrop->blue()));
}

}  // namespace

namespace {

// Characters of a number label that need no shaping: one glyph each, set side by side.
bool isPlainNumber(const QString& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'+' || c == u'e' || c == u'%';
    });
}

}  // namespace

std::optional<QList<QGlyphRun>> ScopeTextCache::numberGlyphs(const QString& text, double width,
                                                             Qt::Alignment align) const {
    if (!m_rawFont.isValid() || !isPlainNumber(text))
        return std::nullopt;
    const QList<quint32> indexes = m_rawFont.glyphIndexesForString(text);
    if (indexes.size() != text.size() || indexes.contains(0))
        return std::nullopt;  // a glyph the font lacks: the layout finds a fallback font
    const QList<QPointF> advances = m_rawFont.advancesForGlyphIndexes(indexes);
    double textWidth = 0;
    for (const QPointF& advance : advances) textWidth += advance.x();
    if (textWidth > width)
        return std::nullopt;  // the layout cuts or wraps it
    double x = 0;
    if (align & Qt::AlignHCenter)
        x = (width - textWidth) / 2;
    if (align & Qt::AlignRight)
        x = width - textWidth;
    QList<QPointF> positions;
    positions.reserve(advances.size());
    for (const QPointF& advance : advances) {
        positions.append(QPointF(x, m_rawFont.ascent()));
        x += advance.x();
    }
    QGlyphRun run;
    run.setRawFont(m_rawFont);
    run.setGlyphIndexes(indexes);
    run.setPositions(positions);
    return QList<QGlyphRun>{run};
}

const QList<QGlyphRun>& ScopeTextCache::glyphs(const QString& text, const QFont& font, double width,
                                               Qt::Alignment align, int maxLines,
                                               QTextOption::WrapMode wrap) {
    // QFont::key() spells the whole font out: taken once per font, not once per label.
    if (font != m_font || m_fontKey.isEmpty()) {
        m_font = font;
        m_fontKey = font.key();
        m_rawFont = QRawFont::fromFont(font);
    }
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6")
                            .arg(m_fontKey)
                            .arg(width)
                            .arg(int(align))
                            .arg(maxLines)
                            .arg(int(wrap))
                            .arg(text);
    auto it = m_glyphs.constFind(key);
    if (it != m_glyphs.constEnd())
        return *it;
    if (m_glyphs.size() >= kMaxEntries)
        m_glyphs.clear();
    // The axis labels are numbers, and the time axis brings new ones at every step: put together from
    // the font's glyphs they cost a fraction of a text layout's shaping.
    if (std::optional<QList<QGlyphRun>> number = numberGlyphs(text, width, align))
        return *m_glyphs.insert(key, std::move(*number));
    QTextLayout layout;
    layOut(layout, text, font, width, align, maxLines, wrap);
    return *m_glyphs.insert(key, layout.glyphRuns());
}

scope::Ranges ScopePainter::ranges() const {
    const bool anyHidden = std::find(hidden.begin(), hidden.end(), true) != hidden.end();
    if (!window && !anyHidden)
        return scope::scanRanges(series);
    std::vector<ChartData> shown;
    for (std::size_t m = 0; m < series.size(); ++m) {
        if (!isHidden(m))
            shown.push_back(series[m]);
    }
    const TimeWindow w = window ? *window : dataSpan(shown).value_or(TimeWindow{0, 0});
    const ValueBounds y = visibleValueBounds(series, hidden, w);
    scope::Ranges r{w.from, w.to, y.min, y.max};
    if (!(r.xMax > r.xMin))
        r.xMax = r.xMin + 1;
    return r;
}

void ScopePainter::paint(QPainter& canvas, QSizeF size) const {
    using namespace scope;
    const Geometry g{size.width(), size.height(), chartMargin, axisGap};
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, true);
    canvas.setRenderHint(QPainter::TextAntialiasing, true);

    canvas.fillRect(QRectF(QPointF(0, 0), size), backgroundOver(colors.background, backdrop));

    // Axis and its ten ticks; there is no vertical axis and there are no vertical grid lines.
    const double axisY = g.gridY(0);
    const QColor axisColor = QColor::fromRgba(colors.axis);
    canvas.fillRect(hairline(QPointF(g.gridX(0), axisY), QPointF(g.gridX(9), axisY)), axisColor);
    const Ranges r = ranges();
    std::vector<double> tickXs;
    if (secondsAxis) {
        for (double t : niceTicks(r.xMin, r.xMax, kGridLines).values)
            tickXs.push_back(g.map(r, t, r.yMin).x());
    } else {
        for (int i = 0; i < kGridLines; ++i) tickXs.push_back(g.gridX(i));
    }
    for (double x : tickXs)
        canvas.fillRect(hairline(QPointF(x, axisY - 0.5), QPointF(x, axisY + 5)), axisColor);
    const QColor gridColor = QColor::fromRgba(colors.grid);
    for (int j = 1; j < kGridLines; ++j)
        canvas.fillRect(hairline(QPointF(g.gridX(0), g.gridY(j)), QPointF(g.gridX(9), g.gridY(j))),
                        gridColor);

    canvas.setFont(labelFont());
    canvas.setPen(axisColor);
    if (secondsAxis) {
        const NiceTicks ticks = niceTicks(r.xMin, r.xMax, kGridLines);
        for (double t : ticks.values) {
            const double x = g.map(r, t, r.yMin).x();
            drawTextBox(canvas, textCache, niceTickLabel(t, ticks.step),
                        QPointF(x - kLabelWidth / 2, axisY + 10), kLabelWidth, Qt::AlignHCenter);
        }
        drawTextBox(canvas, textCache, QStringLiteral("s"), QPointF(g.gridX(9) + 4, axisY + 10), 20,
                    Qt::AlignLeft);
    } else {
        const QStringList xs = xLabels(r);
        for (int k = 0; k < kGridLines; ++k) {
            drawTextBox(canvas, textCache, xs[k], QPointF(g.gridX(k) - kLabelWidth / 2, axisY + 10),
                        kLabelWidth, Qt::AlignHCenter);
        }
    }
    // A value label that does not fit its box shows only its first line, so long fractions cannot spill
    // into the plot. A number is one word: it is cut between digits, never after its point ("0." would
    // read as a different value).
    QStringList ys;
    if (scaleEach) {
        for (int l = 0; l < kGridLines; ++l) ys << QStringLiteral("%1%").arg(std::round(l * 100.0 / 9));
    } else {
        ys = yLabels(r);
    }
    for (int l = 0; l < kGridLines; ++l) {
        drawTextBox(canvas, textCache, ys[l], QPointF(g.gridX(0) - 55, g.gridY(l) - 9), kLabelWidth,
                    Qt::AlignRight, 1, QTextOption::WrapAnywhere);
    }

    // With a window, lines leave the plot at its edges and are cut there.
    if (window) {
        canvas.save();
        canvas.setClipRect(QRectF(g.left(), 0, g.plotWidth(), size.height()));
    }
    canvas.setBrush(Qt::NoBrush);
    const std::size_t drawn = drawnSeriesCount(series);
    std::vector<QPointF> mapped;
    std::vector<double> gapMarks;  // x of each last sample before a gap and first after it
    QList<QLineF> segments;
    segments.reserve(qsizetype(kChartBufferLimit));
    for (std::size_t m = 0; m < drawn; ++m) {
        if (isHidden(m))
            continue;
        const ChartData s = window ? clipToWindow(series[m], *window) : series[m];
        const std::size_t n = sampleCount(s);
        if (n == 0)
            continue;  // times without values: nothing to join
        Ranges own = r;
        if (scaleEach) {
            const ValueBounds b = seriesValueBounds(series[m], TimeWindow{r.xMin, r.xMax});
            own.yMin = b.min;
            own.yMax = b.max;
        }
        // Stroked segment by segment. A whole series as one polyline is a self-crossing outline when the
        // samples are noisy (sensor noise fills the auto-scaled plot), and filling that outline cost more
        // than the 10 ms between two redraws; separate segments cost a tenth. Square caps close the
        // joints as the polyline's joins did. Straight runs go as one segment each (strokePoints): the
        // stroker's cost is per segment, not per pixel. A dashed line (seventh series on) goes as a
        // polyline, or its pattern would start afresh at every segment and look solid.
        canvas.setPen(seriesPen(m));
        mapped.clear();
        for (std::size_t i = 0; i < n; ++i) mapped.push_back(g.map(own, s.time[i], s.data[i]));
        // A gap in sampling is not joined (no samples were taken there), nor are two sessions of the link
        // (another device may have answered).
        std::vector<std::size_t> runEnds = lineBreaks(s, markGaps);
        for (std::size_t end : runEnds) {
            gapMarks.push_back(mapped[end - 1].x());
            gapMarks.push_back(mapped[end].x());
        }
        runEnds.push_back(n);
        std::size_t runStart = 0;
        for (std::size_t end : runEnds) {
            const std::vector<QPointF> points =
                strokePoints(std::span<const QPointF>(mapped).subspan(runStart, end - runStart));
            runStart = end;
            segments.clear();
            if (lineDashed(m)) {
                // The dashes are cut here and stroked as plain segments: a dashed pen on a polyline
                // takes Qt's general stroker, which cost as much for two series as the six solid ones.
                dashPieces(points, kDashOn, kDashOff, segments);
                canvas.setPen(solidPen(m));
            } else {
                for (std::size_t i = 1; i < points.size(); ++i)
                    segments.append(QLineF(points[i - 1], points[i]));
            }
            canvas.drawLines(segments);
        }
    }
    if (window)
        canvas.restore();

    if (!gapMarks.empty()) {
        // Where sampling stopped and resumed: a dotted line at each end of the gap, once per position.
        std::sort(gapMarks.begin(), gapMarks.end());
        gapMarks.erase(std::unique(gapMarks.begin(), gapMarks.end(),
                                   [](double a, double b) { return std::fabs(a - b) < 1.0; }),
                       gapMarks.end());
        QPen dotted = strokePen(colors.axis, 1.0);
        dotted.setStyle(Qt::DotLine);
        canvas.setPen(dotted);
        for (double x : gapMarks) {
            if (x >= g.left() && x <= g.gridX(9))
                canvas.drawLine(QPointF(x, g.gridY(9)), QPointF(x, axisY));
        }
    }

    if (!markers.empty()) {
        QPen dashed = strokePen(colors.axis, 1.0);
        dashed.setStyle(Qt::DashLine);
        for (std::size_t k = 0; k < markers.size(); ++k) {
            const double x = g.map(r, markers[k], r.yMin).x();
            if (x < g.left() || x > g.gridX(9))
                continue;
            canvas.setPen(dashed);
            canvas.drawLine(QPointF(x, g.gridY(9)), QPointF(x, axisY));
            canvas.setPen(axisColor);
            canvas.drawText(QPointF(x + 3, g.gridY(9) - 4), QString(QChar(u'A' + int(k))));
        }
    }

    std::vector<ChartData> shown;
    std::vector<std::size_t> shownIndex;
    for (std::size_t m = 0; m < series.size(); ++m) {
        if (!isHidden(m)) {
            shown.push_back(series[m]);
            shownIndex.push_back(m);
        }
    }
    if (readoutShown(cursor, shown.size(), size)) {
        const QPointF c = *cursor;
        const std::vector<ReadoutSample> samples = readoutSamples(shown, g.timeAt(r, c.x()));
        canvas.setPen(strokePen(colors.axis, 2.0));
        for (const ReadoutSample& s : samples) {
            const ChartData& d = shown[s.series];
            Ranges own = r;
            if (scaleEach) {
                const ValueBounds b = seriesValueBounds(d, TimeWindow{r.xMin, r.xMax});
                own.yMin = b.min;
                own.yMax = b.max;
            }
            canvas.drawEllipse(g.map(own, d.time[s.index], d.data[s.index]), 5.0, 5.0);
        }
        canvas.setPen(Qt::NoPen);
        canvas.setBrush(QColor::fromRgba(colors.readoutBox));
        canvas.drawRoundedRect(readoutBox(c, shown.size()), 10, 10);
        canvas.setBrush(Qt::NoBrush);
        canvas.setPen(axisColor);
        drawTextBox(canvas, textCache, readoutText(shown, samples), readoutTextOrigin(c, shown.size()),
                    kReadoutWidth, Qt::AlignLeft);
    }
    canvas.restore();
}
