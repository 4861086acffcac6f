// One float status read, request to applied reply, against the simulated KD71 over a pseudo-terminal:
// Flowdeck's SerialModel beside libmodbus's own master (modbus_read_input_registers) on the same kind
// of simulator. Counters: req/s (requests per second) and median_us (median round trip).
//
//   build/<area>/bench/kd71_roundtrip_bench
//
// Args (baud, timed[, no pause]): timed 0 is the bare pty (the simulator answers at once); timed 1 has
// the simulator imitate a line at that rate (--line-timing), as a cable to a real device would, at 9600,
// 19200 and 115200 baud. wire_us is the least a round trip can take there: request (8 bytes) and answer
// (9 bytes) at 10 bits a character plus one silent interval of 3.5 characters. "no pause" (ours only)
// sets the link's pause before a request to zero, to show how much of the difference is that pause and
// how much the rest of the way (reader thread, event loop, decoding).
#include "finish_task.h"
#include "models/device.h"
#include "sim_bench.h"

#include <QEventLoop>
#include <QTimer>

#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> simOptions(int baud, bool lineTiming) {
    std::vector<std::string> options = {"--baud", std::to_string(baud)};
    if (lineTiming)
        options.push_back("--line-timing");
    return options;
}

double wireMicros(int baud, bool lineTiming) {
    return lineTiming ? (8 + 9 + 3.5) * 10.0e6 / baud : 0.0;
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& micros) {
    if (micros.empty())
        return;
    state.counters["median_us"] = median(micros);
    state.counters["mean_us"] = mean(micros);
    state.counters["req/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Waits for one read through the event loop, as a page's batch action does.
double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

bool awaitRead(SerialModel& link, const RegisterPtr& reg) {
    return finishTask(link.asyncReadRegister(reg));
}

// The link with its inter-frame pause optionally removed (a knob meant for benchmarks).
class BenchLink : public SerialModel {
  public:
    explicit BenchLink(bool withoutPause) {
        if (withoutPause)
            overridePause(std::chrono::milliseconds(0));
    }
};

void BM_SerialModelFloatStatusRead(benchmark::State& state) {
    const int baud = int(state.range(0));
    const bool lineTiming = state.range(1) != 0;
    SimProcess sim;
    if (!startSim(state, sim, simOptions(baud, lineTiming)))
        return;
    state.counters["wire_us"] = wireMicros(baud, lineTiming);
    BenchLink link(state.range(2) != 0);
    if (!openOnSim(state, link, sim, baud))
        return;
    const auto carrierFlow = std::make_shared<RegisterInformation>(QStringLiteral("载气流量"),
                                                                   RegisterType::Status, 1, DataType::Float);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!awaitRead(link, carrierFlow)) {
            state.SkipWithError("read failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, micros);
    link.close();
}
BENCHMARK(BM_SerialModelFloatStatusRead)
    ->ArgNames({"baud", "timed", "nopause"})
    ->Args({115200, 0, 0})
    ->Args({9600, 1, 0})
    ->Args({19200, 1, 0})
    ->Args({115200, 1, 0})
    ->Args({115200, 0, 1})
    ->Args({9600, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same read as a sampling plan: the link's reader thread sends each next request the silence after
// the answer, without the event loop in between. pace_us is the mean time from one answer to the next
// (one whole exchange plus the silence), the figure to hold against libmodbus's round trip plus the
// silence (silence_us) that a master keeping Modbus-RTU's rule would add; median_pace_us goes beside
// libmodbus's median_us, pace_us beside its mean_us. exchange_us (request sent to
// answer stamped) and gap_us (answer to the next request sent) split it: the gap is the silence plus the
// reader thread's wake-up.
void BM_SerialModelPlanFloatStatusRead(benchmark::State& state) {
    const int baud = int(state.range(0));
    const bool lineTiming = state.range(1) != 0;
    SimProcess sim;
    if (!startSim(state, sim, simOptions(baud, lineTiming)))
        return;
    state.counters["wire_us"] = wireMicros(baud, lineTiming);
    SerialModel link;
    if (!openOnSim(state, link, sim, baud))
        return;
    const auto carrierFlow = std::make_shared<RegisterInformation>(QStringLiteral("载气流量"),
                                                                   RegisterType::Status, 1, DataType::Float);
    std::vector<double> paces;
    std::vector<double> exchanges;
    std::vector<double> gaps;
    for (auto _ : state) {
        const auto run = link.startPlan({{carrierFlow}, {}, Clock::now() + std::chrono::seconds(2)});
        if (!run) {
            state.SkipWithError("the plan did not start");
            break;
        }
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (!run->isRunning())
                loop.quit();
        });
        check.start(20);
        loop.exec();
        const auto samples = run->takeSamples();
        if (samples.size() < 2 || run->end() != PlanEnd::Completed) {
            state.SkipWithError("the plan did not complete");
            break;
        }
        for (std::size_t i = 1; i < samples.size(); ++i) {
            paces.push_back(micros(samples[i].answeredAt - samples[i - 1].answeredAt));
            exchanges.push_back(micros(samples[i].answeredAt - samples[i].sentAt));
            gaps.push_back(micros(samples[i].sentAt - samples[i - 1].answeredAt));
        }
    }
    if (!paces.empty()) {
        state.counters["pace_us"] = mean(paces);
        state.counters["reads/s"] = 1e6 / mean(paces);
        state.counters["median_pace_us"] = median(paces);
        state.counters["exchange_us"] = mean(exchanges);
        state.counters["gap_us"] = mean(gaps);
        state.counters["max_pace_us"] = *std::max_element(paces.begin(), paces.end());
    }
    state.counters["silence_us"] = double(SerialModel::silentInterval(baud).count());
    link.close();
}
BENCHMARK(BM_SerialModelPlanFloatStatusRead)
    ->ArgNames({"baud", "timed"})
    ->Args({115200, 0})
    ->Args({9600, 1})
    ->Args({19200, 1})
    ->Args({115200, 1})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LibmodbusFloatStatusRead(benchmark::State& state) {
    const int baud = int(state.range(0));
    const bool lineTiming = state.range(1) != 0;
    SimProcess sim;
    if (!startSim(state, sim, simOptions(baud, lineTiming)))
        return;
    state.counters["wire_us"] = wireMicros(baud, lineTiming);
    const QByteArray path = sim.path().toLocal8Bit();
    modbus_t* ctx = modbus_new_rtu(path.constData(), baud, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        state.SkipWithError("libmodbus cannot open the simulator's pty");
        if (ctx)
            modbus_free(ctx);
        return;
    }
    std::vector<double> micros;
    std::uint16_t words[2];
    for (auto _ : state) {
        const auto start = Clock::now();
        if (modbus_read_input_registers(ctx, 1, 2, words) != 2) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, micros);
    modbus_close(ctx);
    modbus_free(ctx);
}
BENCHMARK(BM_LibmodbusFloatStatusRead)
    ->ArgNames({"baud", "timed"})
    ->Args({115200, 0})
    ->Args({9600, 1})
    ->Args({19200, 1})
    ->Args({115200, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

QT_BENCHMARK_MAIN();
