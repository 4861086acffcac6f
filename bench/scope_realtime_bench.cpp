// What real time costs: the tuning page's eight status values plotted on a scope panel, sampled by the
// pages' real-time loop (a sampling plan on the link's thread) against the simulated KD71 keeping the
// line's timing at the rate, for a stretch of wall time. The panel is painted as on screen (offscreen
// platform, the same backing store). Counters:
//   cpu_pct      (user + system CPU) / wall of this process: the window's thread, the link's reader
//                and everything Qt does for them
//   paints_per_s repaints of the chart
//   rounds_per_s sampling rounds completed (each reads the eight registers)
//
// Args (baud, seconds, shown): with shown 0 the panel stays hidden (it then paints nothing), which leaves
// what the link and the loop cost by themselves; the scope's own share is the difference. The simulator
// runs in its own process and is not counted.
//
//   build/<area>/bench/scope_realtime_bench
#include "models/real_time_sampler.h"
#include "models/scope.h"
#include "pages/kd71_registers.h"
#include "sim_bench.h"
#include "widgets/app_context.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <vector>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

void runFor(std::chrono::milliseconds wall) {
    QEventLoop loop;
    QTimer::singleShot(wall, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_RealTimeEightPlotted(benchmark::State& state) {
    const int baud = int(state.range(0));
    const std::chrono::seconds measured(state.range(1));
    const bool shown = state.range(2) != 0;
    TimedSimLink setup;
    if (!setup.open(state, baud))
        return;
    ParameterNotifier notifier;
    AppContext context{setup.link, setup.log, notifier};
    std::vector<RegisterPtr> plotted(tunningStatusRegisters().begin(), tunningStatusRegisters().end());
    for (const RegisterPtr& reg : plotted) reg->displayChart = true;
    ScopeRegister panel(context, [&] { return plotted; });
    panel.resize(1000, 560);
    if (shown)
        panel.show();
    PaintCounter counter;
    panel.chart()->installEventFilter(&counter);
    double sampleIndex = 0;
    RealTimeLoop loop(setup.link, sampleIndex, {[&] { return plotted; }, [&] { panel.update(); }, {}});
    loop.start();
    runFor(std::chrono::seconds(3));  // the buffers fill, the panel settles

    for (auto _ : state) {
        const int paints0 = counter.paints;
        const double rounds0 = sampleIndex;
        const double cpu0 = cpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        runFor(measured);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        state.counters["cpu_pct"] = 100 * (cpuSeconds() - cpu0) / wall;
        state.counters["paints_per_s"] = (counter.paints - paints0) / wall;
        state.counters["rounds_per_s"] = (sampleIndex - rounds0) / wall;
    }
    loop.stop();
    for (const RegisterPtr& reg : plotted) {
        reg->displayChart = false;
        reg->clearChart();
    }
}
BENCHMARK(BM_RealTimeEightPlotted)
    ->Args({9600, 10, 1})
    ->Args({115200, 10, 1})
    ->Args({9600, 10, 0})
    ->Args({115200, 10, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
