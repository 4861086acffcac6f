/*
 * Draws step-response runs as overlaid curves in side-by-side panels. The finished runs are held
 * by value, while the live run is reached through a pointer that its owner must keep valid for as
 * long as it is set. No derived data is kept: panels() regroups the runs by step index on each
 * call, and the ranges, axis labels and painting are worked out from that result. The legend and
 * the curves share one index, a run's position with the live run after the last, which is how an
 * entry gets the pen of its curve.
 */
#include "stepbench/step_chart.h"

#include "models/nice_axis.h"
#include "models/number_format.h"
#include "models/scope_painter.h"
#include "widgets/theme_colors.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMargin = 44;  // at least, left of a panel: the value labels' room grows with them
constexpr int kAxisTicks = 6;
constexpr int kLegendRow = 18;
constexpr int kLegendSwatch = 22;
constexpr int kPanelGap = 12;

// include() can widen the span but not shrink it, so it has to be seeded with values that belong
// in the range; the default 0 to 1 would otherwise stay part of it.
struct Span {
    double low = 0.0, high = 1.0;
    void include(double v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

// The set-points a panel's curves step to; runs made with the same values share one band and line.
std::vector<std::pair<double, double>> distinctSteps(const std::vector<const step::StepRecord*>& steps) {
    // Values are compared exactly, and the first occurrence fixes the order. Merging matters
    // because the band colour is translucent: three runs from 20 to 100 would otherwise tint the
    // same strip three times over.
    std::vector<std::pair<double, double>> found;
    for (const step::StepRecord* s : steps) {
        if (std::find(found.begin(), found.end(), std::pair{s->from, s->to}) == found.end())
            found.emplace_back(s->from, s->to);
    }
    return found;
}

QString panelTitle(std::size_t index) {
    return index == 0 ? QStringLiteral("阶跃") : QStringLiteral("回到起始值");
}

// The chart's own colours in the theme in force; the runs keep theirs (made readable on either ground).
struct StepChartColors {
    QColor background, text, frame, setPoint, band, empty;
};

StepChartColors chartColors(const QPalette& palette) {
    if (isDarkTheme(palette))
        return {QColor(0x20, 0x20, 0x20), palette.color(QPalette::WindowText), QColor(0xC8, 0xC6, 0xC4),
                QColor(0xA0, 0xA0, 0xA0), QColor(0x60, 0xA8, 0xF0, 50),        QColor(0xA0, 0xA0, 0xA0)};
    return {Qt::white, Qt::black, Qt::black, Qt::darkGray, QColor(0, 120, 215, 40), Qt::gray};
}

}  // namespace

StepChart::StepChart(QWidget* parent) : QWidget(parent) {
    setMinimumSize(480, 280);
    setAccessibleName(QStringLiteral("阶跃响应曲线"));
}

void StepChart::setRuns(std::vector<step::StepRunRecord> runs, int reference) {
    // The cut keeps the first entries, so `reference` still counts from the same start. An index
    // past the cut matches no run, just like -1, and no curve is drawn heavier.
    if (runs.size() > kMaxRuns)
        runs.resize(kMaxRuns);
    m_runs = std::move(runs);
    m_reference = reference;
    update();
}

QStringList StepChart::legend() const {
    // Entry i must belong to style(i), because paintLegend() pairs them by position; the live run
    // therefore comes at index m_runs.size().
    QStringList entries;
    for (std::size_t i = 0; i < m_runs.size(); ++i)
        entries << step::runLabel(m_runs[i]) +
                       (int(i) == m_reference ? QStringLiteral(" (参考)") : QString());
    if (m_live)
        entries << QStringLiteral("当前测试");
    return entries;
}

int StepChart::panelCount() const {
    return int(panels().size());
}

// `curves` must not be empty, since the value span is seeded from its first curve; panels() puts
// at least one curve in each panel.
StepChart::Ranges StepChart::rangesOf(const std::vector<Curve>& curves) {
    // Time covers at least 0 to 0.1 s, so a step without samples still leaves a nonzero width to
    // divide by when painting.
    Span x{0.0, 0.1};
    Span y{curves.front().step->to, curves.front().step->to};
    for (const Curve& c : curves) {
        y.include(c.step->from);
        y.include(c.step->to);
        for (const auto& sample : c.step->samples) {
            x.include(sample.t);
            y.include(sample.value);
        }
    }
    // Values from 20 to 104 give a padding of 4.2, so the axis runs from 15.8 to 108.2. At 5 % of
    // the span it exceeds the settling band's 2 % of the step, which keeps the shading inside the
    // frame. The 1e-6 floor is for flat curves, whose span of 0 would get no padding.
    const double pad = 0.05 * std::max(y.high - y.low, 1e-6);
    return {x.low, x.high, y.low - pad, y.high + pad};
}

// The ranges and tick count must stay the same as in paintEvent(), which pairs its ticks with
// these labels by index. A panel number out of range gives empty lists and a room of 0.
StepChart::AxisLabels StepChart::axisLabels(int panel) const {
    const auto curves = panels();
    AxisLabels labels;
    if (panel < 0 || std::size_t(panel) >= curves.size())
        return labels;
    const Ranges r = rangesOf(curves[std::size_t(panel)]);
    const NiceTicks time = niceTicks(r.tLow, r.tHigh, kAxisTicks);
    for (std::size_t i = 0; i < time.values.size(); ++i)
        // The last time label carries the unit: a separate axis title would lie over it.
        labels.time << niceTickLabel(time.values[i], time.step) +
                           (i + 1 == time.values.size() ? QStringLiteral(" s") : QString());
    const NiceTicks value = niceTicks(r.vLow, r.vHigh, kAxisTicks);
    // A painter opened on the widget starts with the widget's font, so the widths measured here
    // are those of the painted labels.
    const QFontMetrics metrics(font());
    int widest = 0;
    for (double v : value.values) {
        labels.value << niceTickLabel(v, value.step);
        widest = std::max(widest, metrics.horizontalAdvance(labels.value.back()));
    }
    // The value labels' room is as wide as the widest of them: "4999.5" is never cut to "999.5".
    labels.valueRoom = std::max(kMargin, widest + 10);
    return labels;
}

// Turns runs of steps into steps of runs: panel k collects step k of each run that has one. With
// three runs of which one stepped back, panel 0 gets three curves and panel 1 gets one.
std::vector<std::vector<StepChart::Curve>> StepChart::panels() const {
    std::vector<std::vector<Curve>> result;
    auto add = [&result](const std::vector<step::StepRecord>& steps, const Curve& style) {
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (result.size() <= k)
                result.resize(k + 1);
            Curve curve = style;
            // Points into m_runs or *m_live, so a curve is valid only until that vector changes;
            // panels are built for one call and dropped.
            curve.step = &steps[k];
            result[k].push_back(curve);
        }
    };
    for (std::size_t i = 0; i < m_runs.size(); ++i) add(m_runs[i].steps, style(i));
    if (m_live)
        add(*m_live, style(m_runs.size()));
    return result;
}

// `step` stays null here: panels() fills it in, and the legend needs the pen alone.
StepChart::Curve StepChart::style(std::size_t index) const {
    const bool dark = isDarkTheme(palette());
    if (index >= m_runs.size())
        return {nullptr, dark ? QColor(Qt::white) : QColor(Qt::black), Qt::SolidLine, 1.5};  // the live run
    // Six colours: the seventh and eighth run repeat the first ones, dotted. The scope's light colours
    // (its yellow) are drawn darker on white, its dark ones (green) lighter on the dark ground: thin
    // runs must stay readable side by side.
    QColor color(lineColor(index));
    if (!dark && color.lightness() > 150)
        color = color.darker(135);
    if (dark && color.lightness() < 110)
        color = color.lighter(160);
    return {nullptr, color, index < lineColors.size() ? Qt::SolidLine : Qt::DotLine,
            int(index) == m_reference ? 3.0 : 1.5};
}

// Returns the y where the panels start: 26 with one row of entries, 44 with two.
int StepChart::paintLegend(QPainter& p) const {
    const QStringList entries = legend();
    const QFontMetrics metrics(font());
    int x = kMargin, y = 4;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const int width = kLegendSwatch + 6 + metrics.horizontalAdvance(entries[i]) + 16;
        // An entry that begins a row is not moved, however wide, as that would leave an empty row.
        // With entries of 144 px in a 480 px widget the limit is 472: two fit, and the third would
        // end at 476, so it wraps.
        if (x > kMargin && x + width > this->width() - 8) {
            x = kMargin;
            y += kLegendRow;
        }
        const Curve c = style(std::size_t(i));
        p.setPen(QPen(c.colour, c.width, c.style));
        p.drawLine(QPointF(x, y + kLegendRow / 2.0), QPointF(x + kLegendSwatch, y + kLegendRow / 2.0));
        p.setPen(chartColors(palette()).text);
        p.drawText(QRectF(x + kLegendSwatch + 6, y, width, kLegendRow), Qt::AlignLeft | Qt::AlignVCenter,
                   entries[i]);
        x += width;
    }
    return y + kLegendRow + 4;
}

void StepChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const StepChartColors colors = chartColors(palette());
    p.fillRect(rect(), colors.background);
    const auto curves = panels();
    // Also the case while a live run has no step yet. Returning here keeps the division by the
    // panel count from meeting zero.
    if (curves.empty()) {
        p.setPen(colors.empty);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("暂无测试数据"));
        return;
    }
    const int top = paintLegend(p);
    // Two panels in 800 px get (800 - 12) / 2 = 394 px each, and the second starts at 406.
    const double panelWidth = (width() - kPanelGap * double(curves.size() - 1)) / double(curves.size());
    for (std::size_t k = 0; k < curves.size(); ++k) {
        const QRectF bounds(k * (panelWidth + kPanelGap), top, panelWidth, height() - top);
        std::vector<const step::StepRecord*> steps;
        for (const Curve& c : curves[k]) steps.push_back(c.step);
        const Ranges r = rangesOf(curves[k]);
        const Span x{r.tLow, r.tHigh};
        const Span y{r.vLow, r.vHigh};
        const NiceTicks xTicks = niceTicks(x.low, x.high, kAxisTicks);
        const NiceTicks yTicks = niceTicks(y.low, y.high, kAxisTicks);
        const AxisLabels labels = axisLabels(int(k));
        const QStringList& yLabels = labels.value;
        const int margin = labels.valueRoom;

        // A title only where there is more than one step to tell apart.
        const double titleHeight = curves.size() > 1 ? kLegendRow : 0;
        if (titleHeight > 0) {
            p.setPen(colors.text);
            p.drawText(bounds.adjusted(margin, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, panelTitle(k));
        }
        // The 28 px below the plot hold the 4 px ticks and the time labels, which reach 21 px
        // down.
        const QRectF area = bounds.adjusted(margin, titleHeight + 4, -8, -28);
        // Maps seconds and value to pixels; the value is subtracted from the bottom because pixel
        // rows count downwards. On an axis from 15.8 to 108.2, the value 62 lands halfway up.
        auto at = [&](double t, double v) {
            return QPointF(area.left() + (t - x.low) / (x.high - x.low) * area.width(),
                           area.bottom() - (v - y.low) / (y.high - y.low) * area.height());
        };

        // Smoothing is off for the level and upright lines to keep them sharp. It is reset for
        // each panel because drawing the previous panel's curves turned it on.
        p.setRenderHint(QPainter::Antialiasing, false);
        for (const auto& [from, to] : distinctSteps(steps)) {
            // A step from 20 to 100 gives 1.6, so the band runs from 98.4 to 101.6. The absolute
            // value keeps `to + band` the upper edge for a downward step too.
            const double band = step::kSettlingBand * std::abs(to - from);
            p.fillRect(QRectF(at(x.low, to + band), at(x.high, to - band)), colors.band);
            p.setPen(QPen(colors.setPoint, 1, Qt::DashLine));
            p.drawLine(at(x.low, to), at(x.high, to));
        }

        // Axes on round numbers (1, 2 or 5 x 10^n).
        p.setPen(colors.frame);
        // No brush is set, so the frame does not paint over the band.
        p.drawRect(area);
        for (std::size_t i = 0; i < xTicks.values.size(); ++i) {
            const double t = xTicks.values[i];
            const QString& label = labels.time[qsizetype(i)];
            const double px = at(t, y.low).x();
            p.setPen(colors.frame);
            p.drawLine(QPointF(px, area.bottom()), QPointF(px, area.bottom() + 4));
            p.setPen(colors.text);
            p.drawText(QRectF(px - 40, area.bottom() + 5, 80, 16), Qt::AlignHCenter, label);
        }
        for (qsizetype i = 0; i < yLabels.size(); ++i) {
            const double py = at(x.low, yTicks.values[std::size_t(i)]).y();
            p.setPen(colors.frame);
            p.drawLine(QPointF(area.left() - 4, py), QPointF(area.left(), py));
            p.setPen(colors.text);
            // The text ends 6 px left of the axis, clear of the 4 px tick.
            p.drawText(QRectF(bounds.left(), py - 8, margin - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                       yLabels[i]);
        }

        p.setRenderHint(QPainter::Antialiasing);
        for (const Curve& c : curves[k]) {
            QPainterPath path;
            // The first sample has to move, since a path that begins with lineTo() starts from (0,
            // 0). Without samples the path stays empty and nothing is drawn.
            for (std::size_t i = 0; i < c.step->samples.size(); ++i) {
                const auto& s = c.step->samples[i];
                i == 0 ? path.moveTo(at(s.t, s.value)) : path.lineTo(at(s.t, s.value));
            }
            p.setPen(QPen(c.colour, c.width, c.style));
            p.drawPath(path);
        }
    }
}
