#include "stepbench/step_chart.h"

#include "models/number_format.h"
#include "models/scope_painter.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMargin = 44;
constexpr int kLegendRow = 18;
constexpr int kLegendSwatch = 22;
constexpr int kPanelGap = 12;

struct Span {
    double low = 0.0, high = 1.0;
    void include(double v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

// The set-points a panel's curves step to; runs made with the same values share one band and line.
std::vector<std::pair<double, double>> distinctSteps(const std::vector<const step::StepRecord*>& steps) {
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

}  // namespace

StepChart::StepChart(QWidget* parent) : QWidget(parent) {
    setMinimumSize(480, 280);
    setAccessibleName(QStringLiteral("阶跃响应曲线"));
}

void StepChart::setRuns(std::vector<step::StepRunRecord> runs, int reference) {
    if (runs.size() > kMaxRuns)
        runs.resize(kMaxRuns);
    m_runs = std::move(runs);
    m_reference = reference;
    update();
}

QStringList StepChart::legend() const {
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

std::vector<std::vector<StepChart::Curve>> StepChart::panels() const {
    std::vector<std::vector<Curve>> result;
    auto add = [&result](const std::vector<step::StepRecord>& steps, const Curve& style) {
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (result.size() <= k)
                result.resize(k + 1);
            Curve curve = style;
            curve.step = &steps[k];
            result[k].push_back(curve);
        }
    };
    for (std::size_t i = 0; i < m_runs.size(); ++i) add(m_runs[i].steps, style(i));
    if (m_live)
        add(*m_live, style(m_runs.size()));
    return result;
}

StepChart::Curve StepChart::style(std::size_t index) const {
    if (index >= m_runs.size())
        return {nullptr, QColor(Qt::black), Qt::SolidLine, 1.5};  // the live run
    // Six colours: the seventh and eighth run repeat the first ones, dotted. The scope's light colours
    // (its yellow) are drawn darker here: thin runs on white must stay readable side by side.
    QColor color(lineColor(index));
    if (color.lightness() > 150)
        color = color.darker(135);
    return {nullptr, color, index < lineColors.size() ? Qt::SolidLine : Qt::DotLine,
            int(index) == m_reference ? 3.0 : 1.5};
}

int StepChart::paintLegend(QPainter& p) const {
    const QStringList entries = legend();
    const QFontMetrics metrics(font());
    int x = kMargin, y = 4;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const int width = kLegendSwatch + 6 + metrics.horizontalAdvance(entries[i]) + 16;
        if (x > kMargin && x + width > this->width() - 8) {
            x = kMargin;
            y += kLegendRow;
        }
        const Curve c = style(std::size_t(i));
        p.setPen(QPen(c.colour, c.width, c.style));
        p.drawLine(QPointF(x, y + kLegendRow / 2.0), QPointF(x + kLegendSwatch, y + kLegendRow / 2.0));
        p.setPen(Qt::black);
        p.drawText(QRectF(x + kLegendSwatch + 6, y, width, kLegendRow), Qt::AlignLeft | Qt::AlignVCenter,
                   entries[i]);
        x += width;
    }
    return y + kLegendRow + 4;
}

void StepChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const auto curves = panels();
    if (curves.empty()) {
        p.setPen(Qt::gray);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("暂无测试数据"));
        return;
    }
    const int top = paintLegend(p);
    const double panelWidth = (width() - kPanelGap * double(curves.size() - 1)) / double(curves.size());
    for (std::size_t k = 0; k < curves.size(); ++k) {
        const QRectF bounds(k * (panelWidth + kPanelGap), top, panelWidth, height() - top);
        // A title only where there is more than one step to tell apart.
        const double titleHeight = curves.size() > 1 ? kLegendRow : 0;
        if (titleHeight > 0) {
            p.setPen(Qt::black);
            p.drawText(bounds.adjusted(kMargin, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, panelTitle(k));
        }
        const QRectF area = bounds.adjusted(kMargin, titleHeight + 4, -8, -28);
        std::vector<const step::StepRecord*> steps;
        for (const Curve& c : curves[k]) steps.push_back(c.step);

        Span x{0.0, 0.1};
        Span y{steps.front()->to, steps.front()->to};
        for (const auto* s : steps) {
            y.include(s->from);
            y.include(s->to);
            for (const auto& sample : s->samples) {
                x.include(sample.t);
                y.include(sample.value);
            }
        }
        const double pad = 0.05 * std::max(y.high - y.low, 1e-6);
        y.low -= pad;
        y.high += pad;
        auto at = [&](double t, double v) {
            return QPointF(area.left() + (t - x.low) / (x.high - x.low) * area.width(),
                           area.bottom() - (v - y.low) / (y.high - y.low) * area.height());
        };

        p.setRenderHint(QPainter::Antialiasing, false);
        for (const auto& [from, to] : distinctSteps(steps)) {
            const double band = step::kSettlingBand * std::abs(to - from);
            p.fillRect(QRectF(at(x.low, to + band), at(x.high, to - band)), QColor(0, 120, 215, 40));
            p.setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
            p.drawLine(at(x.low, to), at(x.high, to));
        }

        // Axes with five labels each.
        p.setPen(Qt::black);
        p.drawRect(area);
        for (int i = 0; i <= 4; ++i) {
            const double t = x.low + i * (x.high - x.low) / 4, v = y.low + i * (y.high - y.low) / 4;
            // The last time label carries the unit: a separate axis title would lie over it.
            const QString label =
                formatShortest(std::round(t * 100) / 100) + (i == 4 ? QStringLiteral(" s") : QString());
            p.drawText(QRectF(at(t, y.low).x() - (i == 4 ? 80 : 40), area.bottom() + 4, 80, 16),
                       i == 4 ? Qt::AlignRight : Qt::AlignHCenter, label);
            p.drawText(QRectF(bounds.left(), at(x.low, v).y() - 8, kMargin - 4, 16), Qt::AlignRight,
                       formatShortest(std::round(v * 10) / 10));
        }

        p.setRenderHint(QPainter::Antialiasing);
        for (const Curve& c : curves[k]) {
            QPainterPath path;
            for (std::size_t i = 0; i < c.step->samples.size(); ++i) {
                const auto& s = c.step->samples[i];
                i == 0 ? path.moveTo(at(s.t, s.value)) : path.lineTo(at(s.t, s.value));
            }
            p.setPen(QPen(c.colour, c.width, c.style));
            p.drawPath(path);
        }
    }
}
