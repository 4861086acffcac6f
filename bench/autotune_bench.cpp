// How many auto-tune trials a minute holds: a short run (four trials, 50 -> 100 mL/min on the carrier
// branch, 3 s hold) against the simulated KD71 imitating a 9600-baud line (--line-timing). A trial is
// the gains written and read back, the start value held, the step held and the set-point put back, so
// the device's time (twice the hold) is most of it; the counters say what the rest costs.
//
//   build/<area>/bench/autotune_bench
#include "models/device.h"
#include "models/log_notifier.h"
#include "pages/kd71_registers.h"
#include "sim_bench.h"
#include "stepbench/autotune_run.h"

#include <QEventLoop>
#include <QTimer>

namespace {

void BM_AutotuneTrialsPerMinute(benchmark::State& state) {
    const int baud = int(state.range(0));
    TimedSimLink setup;
    if (!setup.open(state, baud))
        return;
    SerialModel& link = setup.link;
    LogNotifier& log = setup.log;
    autotune::AutoTuneRun run(link, &log, nullptr);
    autotune::RunPlan plan;
    plan.branch = kCarrierBranch;
    plan.pidGroup = kCarrierPid;
    plan.holdSeconds = 3.0;
    plan.settings.maxTrials = 4;
    double trials = 0, seconds = 0, samples = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&run, &autotune::AutoTuneRun::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        if (!run.start(plan)) {
            state.SkipWithError("the run did not start");
            return;
        }
        loop.exec();
        if (run.result().trials.empty() || !run.result().failure.isEmpty()) {
            state.SkipWithError("no trials");
            return;
        }
        trials += double(run.result().trials.size());
        seconds += run.result().seconds;
        for (const auto& t : run.result().trials) samples += double(t.run.steps.front().samples.size());
    }
    state.counters["trials/min"] = trials / (seconds / 60.0);
    state.counters["s/trial"] = seconds / trials;
    state.counters["overhead_s/trial"] = seconds / trials - 2 * plan.holdSeconds;
    state.counters["samples/trial"] = samples / trials;
}
BENCHMARK(BM_AutotuneTrialsPerMinute)->Arg(9600)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

QT_BENCHMARK_MAIN();
