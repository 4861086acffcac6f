#pragma once

// The one machine that runs every exchange on the line: the queued requests (pages, profiles, the
// command line) first, the rounds of a sampling plan (real time, step runs, auto-tune trials) when the
// queue is empty. It decides what goes out when, and which request an answer belongs to; it never
// touches a register, a chart or a file (the link does that on its own thread with what it hands over).
//
// A Modbus-RTU read reply does not name its register, so the whole of that decision rests on timing:
// - before a request goes out, the line must have been silent for 3.5 characters;
// - a request sent k times may be answered k times, and a device may send a reply twice: the next
//   request to the same device goes out only once no answer it still owes can arrive any more: the
//   response time-out after the last sending, or longer for a device that showed it answers later (see
//   AnswerTiming);
// - a read reply that repeats the previous one byte for byte is held until the request on the wire can
//   no longer be answered otherwise (twice the device's slowest answer time); another answer in that
//   time shows it was a repeat. If none comes from a device that was seen repeating itself or answering
//   late, it cannot be told apart and is not filed: the request is sent again and its answer decides;
// - an answer that cannot be placed is discarded and told, never handed over as a value.
//
// Threads: the port's reader thread feeds bytes and deadlines (ExchangeDriver); the link's thread
// submits requests, ticks the retry rule and takes the results. Everything is under one lock, which is
// never held while a frame is written: the engine hands the frame back and its host writes it.

#include "models/frame_codec.h"
#include "models/link/answer_timing.h"
#include "models/link/frame_scanner.h"
#include "models/link/link_event.h"
#include "models/link/serial_port.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

enum class PlanEnd : std::uint8_t {
    Running,
    Completed,   // its time ran out
    Stopped,     // by its owner
    Dropped,     // a request stayed unanswered after its last resend
    Refused,     // the device refused a request (an exception reply)
    PortClosed,  // closed by the user or lost, or the link ended
};

class ExchangeEngine final : public ExchangeDriver {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // What goes on the line for one request. The device address is taken when the request is sent.
    struct Request {
        std::uint64_t id = 0;
        std::uint8_t functionCode = 0;
        std::uint16_t registerAddress = 0;
        Bytes payload;
        std::size_t replyLength = 0;
        // A request for one device whatever address the link names when it goes out (a run's).
        std::optional<std::uint8_t> deviceAddress;
    };
    struct Timing {
        Duration pause{};        // the silence before each sending
        bool wireTimed = false;  // the silence counts from the last byte received (else from the decision)
        Duration responseTimeout{};
        int maxResends = 3;
        int maxQuietRestarts = 32;
    };
    struct PlanConfig {
        std::vector<Request> requests;   // ids are given at each sending
        std::uint8_t deviceAddress = 1;  // a plan belongs to the device it started on
        Duration period{};
        std::optional<TimePoint> until;
    };

    enum class Fate : std::uint8_t { Answered, Refused, Dropped, Discarded };
    // A queued request's end.
    struct Finished {
        std::uint64_t id = 0;
        Fate fate = Fate::Answered;
        Bytes frame;  // the answer or the exception reply
        Bytes sent;   // the frame as last sent
        int sendCount = 0;
        TimePoint firstSentAt{};
        TimePoint lastSentAt{};
        TimePoint answeredAt{};
        std::uint8_t exceptionCode = 0;
    };
    // One answer to a plan's request.
    struct PlanAnswer {
        std::size_t index = 0;
        Bytes frame;
        TimePoint sentAt{};
        TimePoint answeredAt{};
        std::uint64_t requestId = 0;
    };
    // What happened since the last take(), in order within each list.
    struct Output {
        std::vector<LinkEvent> events;
        std::vector<Finished> finished;
        std::vector<PlanAnswer> planAnswers;
        bool timedOut = false;  // the retry rule gave up on a queued request and dropped the queue
        PlanEnd planEnd = PlanEnd::Running;
        std::uint8_t exceptionCode = 0;  // planEnd Refused: the device's code and the request it refused
        std::size_t refusedIndex = 0;
        std::optional<TimePoint> lastReceivedAt;
        bool empty() const {
            return events.empty() && finished.empty() && planAnswers.empty() && !timedOut &&
                   planEnd == PlanEnd::Running;
        }
    };

    // Where the engine stands, for diagnostics and tests.
    enum class State : std::uint8_t {
        Idle,     // nothing to send
        Pausing,  // the next request waits for a quiet line
        Waiting,  // a request is on the wire (a resend may be pausing)
        Owed,     // the last request was answered, but answers it still owes may arrive
    };

    // `notify` is called (from the thread that fed the engine, outside the lock) when there is output.
    // Plan requests take their numbers from `ids`, which the link's queued requests share.
    ExchangeEngine(Timing timing, std::shared_ptr<std::atomic<std::uint64_t>> ids,
                   std::function<void()> notify);

    // The host's side (the port's reader thread, or the link's thread while no port runs the engine).
    bool onBytes(std::span<const std::uint8_t> bytes, Stamp stamp) override;
    Stamp deadline() const override;
    void onDeadline(Stamp now) override;
    void onDeadlineWithInput(Stamp now) override;
    std::optional<Outgoing> takeOutgoing() override;

    // The link's side.
    void submit(Request request, TimePoint now);
    void setDeviceAddress(std::uint8_t address);
    void setTiming(Timing timing);
    // The retry rule's tick: the request on the wire is resent when nothing arrived since the previous
    // tick; after the last resend the queue is dropped (or the plan ends).
    void tick(TimePoint now);
    // Ends the queued request on the wire now as Dropped (a caller with a deadline of its own); its
    // answers are still owed, so the next request to the same device waits for them.
    void abandonHead(TimePoint now);
    // Every queued request ends as Discarded (a close, the link's end); the plan ends with `why`.
    void discardAll(TimePoint now, PlanEnd why);
    // The plan ends now with `why` (the port went); the queue stays.
    void cancelPlan(TimePoint now, PlanEnd why);
    bool startPlan(PlanConfig plan, TimePoint now);
    // No plan request after the one on the wire; the plan then ends as Stopped.
    void stopPlan(TimePoint now);
    // The line's silence is counted from here (the last byte a previous host received).
    void noteLastReceived(TimePoint at);
    Output take();

    State state() const;
    bool planRunning() const;
    int retryCount() const;
    int quietRestarts() const;
    std::size_t bufferedBytes() const;
    std::size_t queued() const;
    AnswerTiming timingOf(std::uint8_t address) const;
    void adoptTimings(const std::map<std::uint8_t, AnswerTiming>& timings);
    std::map<std::uint8_t, AnswerTiming> timings() const;

  private:
    // The exchange on the wire (or about to be): a queued request or a plan's.
    struct Exchange {
        bool fromPlan = false;
        std::size_t planIndex = 0;
        Request request;
        ScanTarget target;
        Bytes frame;
        int sendCount = 0;
        TimePoint firstSentAt{};
        TimePoint lastSentAt{};
    };

    void send(TimePoint now);
    // Decides what follows the exchange that ended at `from`: the queue's head, the plan's next request,
    // or nothing.
    void startNext(TimePoint from);
    bool pickNext();
    bool hasNext() const;
    std::optional<std::uint8_t> nextAddress() const;
    TimePoint quietAt(TimePoint now) const;
    ScanTarget targetOf(const Request& request, std::uint8_t address) const;
    bool mustHold(std::span<const std::uint8_t> frame) const;
    void scan(TimePoint stamp);
    void scanOwed(TimePoint stamp);
    void accept(const Bytes& frame, TimePoint answeredAt, TimePoint now);
    void refuse(const Bytes& frame, TimePoint stamp);
    void endExchange(TimePoint at);
    void holdRepeat(const Bytes& frame, TimePoint stamp);
    // The newest answer's bytes: a later copy of them is a repeat.
    void noteAnswerBytes(const Bytes& frame, const ScanTarget& target);
    void noteCopyInSilence(std::span<const std::uint8_t> bytes);
    void dropHeld(TimePoint at);
    void giveUp(TimePoint now);
    void finishQueued(Fate fate, const Bytes& frame, TimePoint answeredAt, std::uint8_t code);
    // `abandon`: the plan's exchange on the wire is given up (its answers are owed).
    void endPlan(PlanEnd why, bool abandon = false);
    void owe(int answers, TimePoint at);
    AnswerTiming answerTimesOf(std::uint8_t address) const;
    void discardBuffered(LinkEventKind why, TimePoint at);
    void notePassedOver(TimePoint at);
    void event(LinkEventKind kind, std::uint64_t id, std::span<const std::uint8_t> bytes, std::uint32_t count,
               TimePoint at);
    bool wantsTelling() const;
    void tell(std::unique_lock<std::mutex>& lock);

    Timing m_timing;
    std::shared_ptr<std::atomic<std::uint64_t>> m_ids;
    std::function<void()> m_notify;
    mutable std::mutex m_mutex;

    State m_state = State::Idle;
    std::deque<Request> m_queue;  // the head is m_current while it is on the wire
    std::uint8_t m_deviceAddress = 1;
    std::optional<Exchange> m_current;
    std::optional<Outgoing> m_outgoing;
    TimePoint m_sendAt{};  // Pausing: the first sending; Waiting with m_resendDue: the resend
    bool m_resendDue = false;
    int m_quietRestarts = 0;
    TimePoint m_lastReceivedAt{};

    // The retry rule.
    std::uint64_t m_pendingId = 0;  // the exchange the previous tick saw on the wire
    int m_retryCount = 0;
    bool m_replyReceived = false;

    // Answers still owed by the last exchange, and until when they may come.
    int m_owed = 0;
    ScanTarget m_owedTarget;
    TimePoint m_owedUntil{};
    // The answer time from the last sending of a request sent several times, noted from its first: if
    // the owed answers never come, the earlier sendings were lost and this is the device's time.
    std::optional<AnswerTiming::Duration> m_fromLastSending;

    // A read reply equal to the previous one, held for the exchange on the wire; once its hold ended
    // with nothing else heard, it stands unplaced while the request is asked again.
    Bytes m_held;
    Bytes m_unplaced;
    TimePoint m_heldAt{};
    TimePoint m_holdUntil{};
    Bytes m_lastAnswer;  // the last answer taken, whatever its function
    std::uint8_t m_lastAnswerDevice = 0;
    Bytes m_lastReadReply;
    std::uint8_t m_lastReadFunction = 0;
    std::uint16_t m_lastReadRegister = 0;
    std::uint8_t m_lastReadDevice = 0;

    // The plan.
    std::optional<PlanConfig> m_plan;
    std::size_t m_planIndex = 0;
    bool m_planStopWanted = false;
    TimePoint m_roundStart{};
    bool m_roundStarted = false;
    TimePoint m_nextRoundAt{};  // the next round's first request goes no sooner

    std::map<std::uint8_t, AnswerTiming> m_answerTimes;
    FrameScanner m_scanner;
    Output m_output;
    bool m_told = false;
};
