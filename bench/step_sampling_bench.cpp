// How fast the step bench samples the controlled value: one step run (50 -> 100 mL/min on the carrier
// branch, 2 s hold) against the simulated KD71 imitating a line at the rate (--line-timing). Counters:
// samples/s over the sampled step, and the wire's own limit for one float read (request 8 bytes, reply
// 9 bytes, 10 bits a character, one silent interval of 3.5 characters before each frame).
//
// Args (baud, busy): with busy 1 the window's thread is blocked 200 ms every second while the run
// samples, as a heavy repaint or a slow disk would; the samples are taken on the link's own thread and
// must keep the idle pace: max_gap_ms (the largest gap between two samples) against pace_ms (the median
// gap), gap_ratio = max / median (at most 2).
//
//   build/<area>/bench/step_sampling_bench
#include "models/log_notifier.h"
#include "sim_bench.h"
#include "stepbench/step_run.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

// The time from each answer being applied to the next request going out: the link's quiet window plus
// whatever the sampler itself takes to ask again. What exceeds the window is the sampler's own cost.
class AnswerToSendGap final : public LinkObserver {
  public:
    void onLinkEvent(const LinkEvent& event) override {
        if (event.kind == LinkEventKind::Answered) {
            m_answeredAt = event.at;
        } else if (event.kind == LinkEventKind::Sent && m_answeredAt) {
            m_total += event.at - *m_answeredAt;
            ++m_count;
            m_answeredAt.reset();
        }
    }
    double meanMs() const {
        return m_count ? std::chrono::duration<double, std::milli>(m_total).count() / double(m_count) : 0.0;
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> m_answeredAt;
    std::chrono::steady_clock::duration m_total{};
    long m_count = 0;
};

void BM_StepRunSamplingRate(benchmark::State& state) {
    const int baud = int(state.range(0));
    const bool busy = state.range(1) != 0;
    TimedSimLink setup;
    if (!setup.open(state, baud))
        return;
    SerialModel& link = setup.link;
    LogNotifier& log = setup.log;
    step::StepRun run(link, &log);
    AnswerToSendGap gap;
    link.addObserver(&gap);
    // The busy window: 200 ms of work on its thread every second.
    QTimer stall;
    stall.setInterval(1000);
    QObject::connect(&stall, &QTimer::timeout,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    double samples = 0, seconds = 0;
    std::vector<double> gaps;
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&run, &step::StepRun::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        if (!run.start({kCarrierBranch, kCarrierPid, 50.0, 100.0, 2.0, false})) {
            state.SkipWithError("the run did not start");
            return;
        }
        if (busy)
            stall.start();
        loop.exec();
        stall.stop();
        if (run.record().steps.empty() || run.record().steps[0].samples.size() < 2) {
            state.SkipWithError("no samples");
            return;
        }
        const auto& s = run.record().steps[0].samples;
        samples += double(s.size() - 1);
        seconds += s.back().t - s.front().t;
        for (std::size_t i = 1; i < s.size(); ++i) gaps.push_back((s[i].t - s[i - 1].t) * 1000.0);
    }
    state.counters["samples/s"] = samples / seconds;
    link.removeObserver(&gap);
    state.counters["answer_to_send_ms"] = gap.meanMs();
    state.counters["silence_ms"] =
        std::chrono::duration<double, std::milli>(SerialModel::silentInterval(baud)).count();
    state.counters["wire_limit/s"] = baud / ((8 + 9 + 2 * 3.5) * 10.0);
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps[gaps.size() / 2];
    state.counters["pace_ms"] = median;
    state.counters["max_gap_ms"] = gaps.back();
    state.counters["gap_ratio"] = gaps.back() / median;
}
BENCHMARK(BM_StepRunSamplingRate)
    ->ArgNames({"baud", "busy"})
    ->Args({9600, 0})
    ->Args({9600, 1})
    ->Args({19200, 0})
    ->Args({115200, 0})
    ->Args({115200, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace

QT_BENCHMARK_MAIN();
