// Paint time of the scope at the size of the main window. The pages repaint the scope every 10 ms while
// real time is on, so one paint has to stay well below that.
//
//   build/<area>/bench/scope_bench

#include "models/scope_painter.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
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
        painter.series.push_back({times[m], values[m], QStringLiteral("通道 %1").arg(m)});
    }
    painter.cursor = QPointF(700, 400);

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
