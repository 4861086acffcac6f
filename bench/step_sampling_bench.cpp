// How fast the step bench samples the controlled value: one step run (50 -> 100 mL/min on the carrier
// branch, 2 s hold) against the simulated KD71 imitating a 9600-baud line (--line-timing). Counters:
// samples/s over the sampled step, and the wire's own limit for one float read (request 8 bytes, reply
// 9 bytes, 10 bits a character, one silent interval of 3.5 characters before each frame).
//
//   build/<area>/bench/step_sampling_bench
#include "models/log_notifier.h"
#include "models/step_run.h"
#include "sim_bench.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <optional>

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
    SimProcess sim;
    if (!startSim(state, sim, {"--baud", std::to_string(baud), "--line-timing", "--keep-open"}))
        return;
    LogNotifier log;
    SerialModel link;
    link.setUiContext(&log);
    if (!openOnSim(state, link, sim, baud))
        return;
    step::StepRun run(link, &log);
    AnswerToSendGap gap;
    link.addObserver(&gap);
    double samples = 0, seconds = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&run, &step::StepRun::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        if (!run.start({kCarrierBranch, kCarrierPid, 50.0, 100.0, 2.0, false})) {
            state.SkipWithError("the run did not start");
            return;
        }
        loop.exec();
        if (run.record().steps.empty() || run.record().steps[0].samples.size() < 2) {
            state.SkipWithError("no samples");
            return;
        }
        const auto& s = run.record().steps[0].samples;
        samples += double(s.size() - 1);
        seconds += s.back().t - s.front().t;
    }
    state.counters["samples/s"] = samples / seconds;
    link.removeObserver(&gap);
    state.counters["answer_to_send_ms"] = gap.meanMs();
    state.counters["quiet_window_ms"] =
        std::chrono::duration<double, std::milli>(SerialModel::quietWindow(baud)).count();
    state.counters["wire_limit/s"] = baud / ((8 + 9 + 2 * 3.5) * 10.0);
}
BENCHMARK(BM_StepRunSamplingRate)->Arg(9600)->Arg(19200)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

QT_BENCHMARK_MAIN();
