// The bus scan's pace against the simulated KD71 imitating its line (--line-timing) on a pseudo-terminal:
// one rate × 247 addresses at 9600 baud (goal: at most 15 s), and every offered rate × 247 addresses
// (goal: at most 60 s), with the device at a non-default address and rate. Counters: seconds, devices
// found, rates skipped (a pseudo-terminal cannot be set to 14400). Real time; run on an idle machine.
//
//   build/<area>/bench/bus_scan_bench
#include "diagnostics/bus_scan.h"
#include "sim_bench.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>

namespace {

constexpr int kOffered[] = {9600, 14400, 19200, 38400, 57600, 115200};

void scan(benchmark::State& state, std::vector<std::string> simOptions, std::vector<int> rates) {
    SimProcess sim;
    if (!startSim(state, sim, simOptions))
        return;
    SerialModel link(makeSystemSerialPort);
    BusScanner scanner(link);
    ScanPlan plan;
    plan.port = sim.path();
    plan.baudRates = std::move(rates);
    double seconds = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&scanner, &BusScanner::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(std::chrono::minutes(3), &loop, &QEventLoop::quit);
        const auto start = std::chrono::steady_clock::now();
        scanner.start(plan);
        loop.exec();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["seconds"] = seconds;
    state.counters["estimate_s"] = std::chrono::duration<double>(estimatedScanTime(plan)).count();
    state.counters["found"] = double(scanner.findings().size());
    state.counters["skipped_rates"] = double(scanner.skippedRates().size());
}

void BM_ScanOneRate9600(benchmark::State& state) {
    scan(state, {"--address", "200", "--baud", "9600", "--line-timing", "--keep-open"}, {9600});
}
BENCHMARK(BM_ScanOneRate9600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ScanAllOfferedRates(benchmark::State& state) {
    scan(state, {"--address", "200", "--baud", "57600", "--line-timing", "--keep-open"},
         scanRateOrder(kOffered));
}
BENCHMARK(BM_ScanAllOfferedRates)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

QT_BENCHMARK_MAIN();
