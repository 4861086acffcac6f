#pragma once

// Sampling plans: measurements (a step run, a trial, real time) hand the link what to read and how
// often; the link's exchange engine (on the port's reader thread) sends each next request as soon as the
// line allows and stamps each answer there, and the window collects the results when it gets to them. A busy
// window thread then delays when values are shown, never when they are taken.

#include "models/define.h"
#include "models/link/device_ref.h"
#include "models/link/exchange_engine.h"

#include <QPointer>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class SerialModel;

struct SamplingPlan {
    // Read in this order, round after round.
    std::vector<RegisterPtr> registers;
    // A round starts at most this often (zero: each round right after the previous one).
    std::chrono::milliseconds period{0};
    // No request starts once an answer came at or after this time (none: until stopped).
    std::optional<std::chrono::steady_clock::time_point> until;
    // The device to read (none: the one chosen now). A plan for a device whose port is not the open one
    // does not start.
    std::optional<DeviceRef> device;
};

// One value taken by a plan, already written into its register (data, chart buffers, recording).
struct PlanSample {
    std::size_t index = 0;  // which register of the plan
    RegisterPtr reg;
    double value = 0.0;
    std::chrono::steady_clock::time_point sentAt{};
    std::chrono::steady_clock::time_point answeredAt{};  // the reader's stamp of the answer
    std::uint64_t requestId = 0;
};

// The owner's hold on a running plan. The link writes each answer into its register on the window's
// thread and queues the sample here; the owner takes them when it likes, or awaits the next ones.
class SamplingRun {
  public:
    bool isRunning() const { return m_end == PlanEnd::Running; }
    PlanEnd end() const { return m_end; }
    // Samples collected since the last take, oldest first.
    std::vector<PlanSample> takeSamples() { return std::exchange(m_samples, {}); }
    bool hasSamples() const { return !m_samples.empty(); }
    // No new request after the one on the wire (the run ends as Stopped). Harmless once ended.
    void stop();
    // Called on the window's thread before the first answer of each round is applied to its register,
    // so an owner can stamp the round (the pages' sample index: chart x and recording rounds).
    std::function<void()> onRoundStart;

    // co_await run.nextSamples(): resumes (from the event loop) once samples are waiting or the run
    // ended; true while it runs.
    struct NextSamples {
        SamplingRun& run;
        bool await_ready() const noexcept { return run.hasSamples() || !run.isRunning(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { run.m_waiting = handle; }
        bool await_resume() const noexcept { return run.isRunning(); }
    };
    NextSamples nextSamples() { return NextSamples{*this}; }

  private:
    friend class SerialModel;
    QPointer<SerialModel> m_link;
    PlanEnd m_end = PlanEnd::Running;
    std::vector<PlanSample> m_samples;
    std::coroutine_handle<> m_waiting;
};
