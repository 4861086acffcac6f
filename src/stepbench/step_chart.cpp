#include "stepbench/step_chart.h"

#include "models/number_format.h"
#include "models/scope_painter.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMargin = 44;

struct Span {
    double low = 0.0, high = 1.0;
    void include(double v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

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

void StepChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    std::vector<const step::StepRecord*> steps;
    for (const auto& run : m_runs) {
        if (!run.steps.empty())
            steps.push_back(&run.steps.front());
    }
    if (m_live)
        steps.push_back(m_live);
    if (steps.empty()) {
        p.setPen(Qt::gray);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("暂无测试数据"));
        return;
    }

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
    const QRectF area = QRectF(rect()).adjusted(kMargin, 8, -8, -28);
    auto at = [&](double t, double v) {
        return QPointF(area.left() + (t - x.low) / (x.high - x.low) * area.width(),
                       area.bottom() - (v - y.low) / (y.high - y.low) * area.height());
    };

    // The ±2 % band and the dashed set-point of the reference run (else the first one shown).
    const step::StepRecord& ref =
        *steps[m_reference >= 0 && m_reference < int(steps.size()) ? m_reference : 0];
    const double band = step::kSettlingBand * std::abs(ref.to - ref.from);
    p.fillRect(QRectF(at(x.low, ref.to + band), at(x.high, ref.to - band)), QColor(0, 120, 215, 40));
    p.setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
    p.drawLine(at(x.low, ref.to), at(x.high, ref.to));

    // Axes with five labels each.
    p.setPen(Qt::black);
    p.drawRect(area);
    for (int k = 0; k <= 4; ++k) {
        const double t = x.low + k * (x.high - x.low) / 4, v = y.low + k * (y.high - y.low) / 4;
        // The last time label carries the unit: a separate axis title would lie over it.
        const QString label =
            formatShortest(std::round(t * 100) / 100) + (k == 4 ? QStringLiteral(" s") : QString());
        p.drawText(QRectF(at(t, y.low).x() - (k == 4 ? 80 : 40), area.bottom() + 4, 80, 16),
                   k == 4 ? Qt::AlignRight : Qt::AlignHCenter, label);
        p.drawText(QRectF(0, at(x.low, v).y() - 8, kMargin - 4, 16), Qt::AlignRight,
                   formatShortest(std::round(v * 10) / 10));
    }

    p.setRenderHint(QPainter::Antialiasing);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool live = m_live && i + 1 == steps.size();
        QPainterPath path;
        for (std::size_t k = 0; k < steps[i]->samples.size(); ++k) {
            const auto& s = steps[i]->samples[k];
            k == 0 ? path.moveTo(at(s.t, s.value)) : path.lineTo(at(s.t, s.value));
        }
        const QColor colour = live ? QColor(Qt::black) : QColor(lineColor(i));
        p.setPen(QPen(colour, int(i) == m_reference ? 3 : 1.5));
        p.drawPath(path);
        const QString name = live ? QStringLiteral("当前测试")
                                  : step::runLabel(m_runs[i]) +
                                        (int(i) == m_reference ? QStringLiteral(" (参考)") : QString());
        p.drawText(QPointF(area.left() + 8, area.top() + 16 + 16 * double(i)), name);
    }
}
