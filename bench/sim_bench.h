#pragma once

// What the benchmarks against the simulated KD71 share: starting it, opening a link on its pty (either
// failing marks the benchmark skipped with the reason), and a main() with the event loop the link's
// timers and the reader need.

#include "models/device.h"
#include "models/log_notifier.h"
#include "sim_process.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// Starts the simulator with the options; false (the benchmark skipped) when it did not start.
inline bool startSim(benchmark::State& state, SimProcess& sim, const std::vector<std::string>& options) {
    std::string error;
    if (sim.start(options, &error))
        return true;
    state.SkipWithError(error.c_str());
    return false;
}

// Opens the link on the simulator's pty at `baud`; false (the benchmark skipped) when it did not open.
inline bool openOnSim(benchmark::State& state, SerialModel& link, const SimProcess& sim, int baud) {
    link.setPortName(sim.path());
    link.setBaudRate(baud);
    link.open();
    if (link.isOpen())
        return true;
    state.SkipWithError("cannot open the simulator's pty");
    return false;
}

// The simulator keeping the line's timing at `baud` and a link open on it, its log attached: the setup of
// the benchmarks that run the device's loops. open() is false (the benchmark skipped) when either failed.
struct TimedSimLink {
    SimProcess sim;
    LogNotifier log;
    SerialModel link;

    // `more`: further simulator options (plant variants).
    bool open(benchmark::State& state, int baud, const std::vector<std::string>& more = {}) {
        std::vector<std::string> options{"--baud", std::to_string(baud), "--line-timing", "--keep-open"};
        options.insert(options.end(), more.begin(), more.end());
        if (!startSim(state, sim, options))
            return false;
        link.setUiContext(&log);
        return openOnSim(state, link, sim, baud);
    }
};

// BENCHMARK_MAIN() with a QCoreApplication, for benchmarks whose code needs an event dispatcher.
#define QT_BENCHMARK_MAIN()                                     \
    int main(int argc, char** argv) {                           \
        QCoreApplication app(argc, argv);                       \
        benchmark::Initialize(&argc, argv);                     \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) \
            return 1;                                           \
        benchmark::RunSpecifiedBenchmarks();                    \
        benchmark::Shutdown();                                  \
        return 0;                                               \
    }                                                           \
    int main(int, char**)
