// Paint time of the scope at the size of the main window. The pages repaint the scope up to once per
// screen refresh while real time is on, so one paint has to stay well below a millisecond. The painters
// keep their laid-out labels between paints as the chart widget does (ScopeTextCache).
//
//   build/<area>/bench/scope_bench

#include "models/scope_painter.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kSeries = 6;
constexpr int kSamples = 300;  // the chart buffers' limit

void BM_PaintSixSeriesWithReadout(benchmark::State& state) {
    std::vector<std::vector<double>> times(kSeries), values(kSeries);
    for (int m = 0; m < kSeries; ++m) {
        for (int i = 0; i < kSamples; ++i) {
            times[m].push_back(1000 + i);
            values[m].push_back(50 * m + 20 * std::sin(i * 0.05 + m));
        }
    }
    ScopePainter painter;
    for (int m = 0; m < kSeries; ++m) {
        painter.series.push_back({times[m], values[m], QStringLiteral("通道 %1").arg(m), {}});
    }
    painter.cursor = QPointF(700, 400);
    ScopeTextCache texts;
    painter.textCache = &texts;
    painter.backdrop = QColor(Qt::white);  // the canvas is filled white, as the window under the chart

    QImage image(1400, 750, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::white);
        QPainter canvas(&image);
        painter.paint(canvas, QSizeF(image.size()));
        canvas.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
// Ten repetitions by default; the "_median" line is the figure to report.
BENCHMARK(BM_PaintSixSeriesWithReadout)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The tuning page in real time: eight plotted status values at their 300-sample limit. Sensor noise
// around a steady value fills the auto-scaled plot from edge to edge, so every series zigzags at every
// sample (the hard case for the stroker, unlike the smooth curves above).
void BM_PaintEightNoisySeries(benchmark::State& state) {
    constexpr int kPlotted = 8;
    std::vector<std::vector<double>> times(kPlotted), values(kPlotted);
    std::mt19937 rng(71);
    for (int m = 0; m < kPlotted; ++m) {
        std::normal_distribution<double> noise(10.0 * (m + 1), 0.1);
        for (int i = 0; i < kSamples; ++i) {
            times[m].push_back(5000 + i);
            values[m].push_back(noise(rng));
        }
    }
    ScopePainter painter;
    for (int m = 0; m < kPlotted; ++m) {
        painter.series.push_back({times[m], values[m], QStringLiteral("状态 %1").arg(m), {}});
    }
    ScopeTextCache texts;
    painter.textCache = &texts;
    painter.backdrop = QColor(Qt::white);  // the canvas is filled white, as the window under the chart
    QImage image(1000, 500, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::white);
        QPainter canvas(&image);
        painter.paint(canvas, QSizeF(image.size()));
        canvas.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_PaintEightNoisySeries)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // Text layout needs a font database, which needs a platform; none is needed on screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
