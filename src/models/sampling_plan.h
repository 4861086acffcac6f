#pragma once

// Sampling plans: measurements (a step run, a trial, real time) hand the link what to read and how
// often; the link's own thread (the port's reader) sends each next request as soon as the line allows
// and stamps each answer there, and the window collects the results when it gets to them. A busy window
// thread then delays when values are shown, never when they are taken.

#include "models/define.h"
#include "models/frame_scanner.h"
#include "models/link_event.h"
#include "models/repeat_guard.h"
#include "models/serial_port.h"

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

enum class PlanEnd : std::uint8_t {
    Running,
    Completed,   // its time ran out
    Stopped,     // by its owner
    Dropped,     // a request stayed unanswered after its last resend
    Refused,     // the device refused a request (an exception reply)
    PortClosed,  // closed by the user or lost, or the link ended
};

// The exchanges of one plan: a state machine driven by bytes and deadlines on the port's reader thread,
// by the link's calls on the window's thread; everything under one lock. It keeps the link's rules: the
// silence before each sending (counted from the last byte received), bytes that arrive while no request
// is on the wire are discarded and the silence starts again, an unanswered request is resent after the
// response time-out, and given up after the last resend.
class PlanExchange final : public ExchangeDriver {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    struct Request {
        Bytes frame;
        ScanTarget target;
    };
    struct Config {
        std::vector<Request> requests;
        Duration pause{};        // the silence before each sending
        bool wireTimed = false;  // the silence counts from the last byte received (else from now)
        Duration responseTimeout{};
        int maxResends = 3;
        int maxQuietRestarts = 32;
        Duration period{};
        std::optional<TimePoint> until;
        std::shared_ptr<std::atomic<std::uint64_t>> ids;  // the link's request numbers
        RepeatGuard repeatGuard;  // the link's, as the plan starts: its newest read reply and pace
    };
    struct Answer {
        std::size_t index = 0;
        Bytes frame;
        TimePoint sentAt{};
        TimePoint answeredAt{};
        std::uint64_t requestId = 0;
    };
    // What happened since the last take().
    struct Output {
        std::vector<LinkEvent> events;
        std::vector<Answer> answers;
        std::optional<TimePoint> lastReceivedAt;
        bool yielded = false;  // the line is the link's now (after requestYield)
        PlanEnd end = PlanEnd::Running;
        std::uint8_t exceptionCode = 0;  // Refused: the device's code, and which request it refused
        std::size_t refusedIndex = 0;
    };

    // `notify` is called (from any thread, outside the lock) when there is output to take.
    PlanExchange(Config config, std::function<void()> notify);

    // ExchangeDriver: the reader's thread.
    void bind(Writer writer) override;
    bool onBytes(std::span<const std::uint8_t> bytes, Stamp stamp) override;
    Stamp deadline() const override;
    void onDeadline(Stamp now) override;

    // The link's thread.
    // Starts (or goes on after a yield): the first sending after the silence, counted from the last byte
    // the link received (on a line with wire timing) or from now. `link` holds the newest read reply the
    // link took meanwhile (a repeat of it is held).
    void resume(TimePoint lastReceivedAt, TimePoint now, const RepeatGuard& link);
    // The link has requests of its own: finish the exchange on the wire, then leave the line (Output::
    // yielded). At once when none is on the wire.
    void requestYield();
    // No request after the one on the wire; the plan then ends as Stopped.
    void stop();
    // Ends it now whatever is on the wire (the port goes).
    void end(PlanEnd why);
    bool isYielded() const;
    Output take();

  private:
    enum class Phase { Yielded, Pausing, Waiting, Ended };

    void sendCurrent(TimePoint now, bool resend);
    void afterExchange(TimePoint at);
    void finish(PlanEnd why);
    void event(LinkEventKind kind, std::uint64_t id, std::span<const std::uint8_t> bytes, std::uint32_t count,
               TimePoint at);
    void notePassedOver(TimePoint at);
    void startPause(TimePoint from);
    // The answer to the request on the wire; false when it was held as a possible repeat.
    bool takeAnswer(const Bytes& frame, TimePoint stamp);
    void acceptAnswer(const Bytes& frame, TimePoint answeredAt, TimePoint now);
    void dropHeld(TimePoint at);

    Config m_config;
    std::function<void()> m_notify;
    mutable std::mutex m_mutex;
    Writer m_writer;
    Phase m_phase = Phase::Yielded;
    bool m_yieldWanted = false;
    bool m_stopWanted = false;
    std::size_t m_index = 0;
    TimePoint m_sendAt{};
    TimePoint m_roundStart{};
    bool m_roundStarted = false;
    std::uint64_t m_requestId = 0;
    int m_sendCount = 0;
    int m_quietRestarts = 0;
    TimePoint m_firstSentAt{};
    TimePoint m_lastSentAt{};
    FrameScanner m_scanner;
    Bytes m_held;  // an answer equal to the newest read reply, waiting for another (see RepeatGuard)
    TimePoint m_heldAt{};
    TimePoint m_holdUntil{};
    Output m_output;
    bool m_notified = false;  // output waiting that the link was told of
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
