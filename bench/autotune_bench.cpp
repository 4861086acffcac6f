// How many auto-tune trials a minute holds, and whole runs (trials, seconds, the largest trial
// overshoot) against the simulator and against the tests' model of a branch.
//
// Trials a minute: a short run (four trials, 50 -> 100 mL/min on the carrier
// branch, 3 s hold) against the simulated KD71 imitating a 9600-baud line (--line-timing). A trial is
// the gains written and read back, the start value held, the step held and the set-point put back, so
// the device's time (twice the hold) is most of it; the counters say what the rest costs.
//
//   build/<area>/bench/autotune_bench
#include "models/device.h"
#include "models/log_notifier.h"
#include "pages/kd71_registers.h"
#include "plant_model.h"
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

// Whole runs with the defaults at 9600 baud on the carrier branch (50 -> 100 mL/min, factory gains): the
// factory plant, a slower lag with more dead time, a weaker valve, one that swings at the factory gains.
// Counters: trials and seconds of the run (the checks at other operating points included), the largest
// overshoot any trial measured (%), the settling time of the gains found (the original's when nothing
// beat it), and of those gains at about 20 % and 80 % of the range (-1 where they did not settle).
const std::vector<std::vector<std::string>> kPlants = {
    {},
    {"--plant-tau", "carrier=0.6", "--dead-time", "carrier=0.2"},
    {"--plant-gain", "carrier=0.5"},
    {"--plant-gain", "carrier=3", "--dead-time", "carrier=0.2"},
};

void BM_AutotuneRun(benchmark::State& state) {
    TimedSimLink setup;
    if (!setup.open(state, 9600, kPlants[std::size_t(state.range(0))]))
        return;
    autotune::AutoTuneRun run(setup.link, &setup.log, nullptr);
    autotune::RunPlan plan;
    plan.branch = kCarrierBranch;
    plan.pidGroup = kCarrierPid;
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&run, &autotune::AutoTuneRun::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(240000, &loop, &QEventLoop::quit);
        if (!run.start(plan)) {
            state.SkipWithError("the run did not start");
            return;
        }
        loop.exec();
    }
    const autotune::Result& r = run.result();
    if (r.trials.empty()) {
        state.SkipWithError("no trials");
        return;
    }
    double worst = 0.0;
    for (const autotune::TrialRecord& t : r.trials) worst = std::max(worst, t.trial.outcome.overshoot);
    state.counters["trials"] = double(r.trials.size());
    state.counters["run_s"] = r.seconds;
    state.counters["largest_overshoot_%"] = worst;
    state.counters["settling_s"] =
        r.trials[std::size_t(r.bestTrial)].trial.outcome.settlingTime.value_or(-1.0);
    state.counters["improved"] = r.improved;
    for (std::size_t k = 0; k < r.checks.size(); ++k)
        state.counters[k == 0 ? "at20%_s" : "at80%_s"] = r.checks[k].outcome.settlingTime.value_or(-1.0);
}
BENCHMARK(BM_AutotuneRun)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

// The search alone against the tests' model of a KD71 branch (no line): trials and the seconds a run
// would spend on the line, for the same plants as above.
void BM_AutotuneSearchOnModel(benchmark::State& state) {
    DeviceLoop loop;
    loop.noise = 0.1;
    const int variant = int(state.range(0));
    if (variant == 1)
        loop.timeConstant = 0.6, loop.deadTime = 0.2;
    if (variant == 2)
        loop.plantGain = 0.5;
    if (variant == 3)
        loop.plantGain = 3, loop.deadTime = 0.2;
    const autotune::Settings settings;
    double trials = 0, seconds = 0, worst = 0;
    for (auto _ : state) {
        autotune::Search search({3, 3, 0}, settings);
        int left = settings.maxTrials;
        double spent = 0;
        while (const auto g = search.propose(left)) {
            if (spent >= settings.timeBudget)
                break;
            const DeviceLoop::Trial t = loop.trial(*g, 50, 100, unsigned(search.trials().size() + 1));
            spent += t.seconds;
            const auto metrics = step::computeStepMetrics(t.samples, 50, 100);
            search.report(autotune::outcomeOf(metrics, t.cut), {t.samples, 50, 100, t.startHold});
            worst = std::max(worst, search.trials().back().outcome.overshoot);
            --left;
        }
        trials += double(search.trials().size());
        seconds += spent;
    }
    state.counters["trials"] = trials / double(state.iterations());
    state.counters["line_s"] = seconds / double(state.iterations());
    state.counters["largest_overshoot_%"] = worst;
}
BENCHMARK(BM_AutotuneSearchOnModel)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

QT_BENCHMARK_MAIN();
