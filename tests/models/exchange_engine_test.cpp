// The exchange engine's rules for whose answer a reply is, driven as a port's reader drives it: bytes at
// chosen times, deadlines when they come, the retry tick by hand. Every case reads registers whose
// values differ, so an answer filed for the wrong request shows.

#include "models/link/exchange_engine.h"

#include "widgets/crc16.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = ExchangeEngine::TimePoint;
using Fate = ExchangeEngine::Fate;

// Taking the body by value lets this append in place, leaving the caller's bytes alone. The two
// CRC bytes go on in the order crc16Modbus returns them.
Bytes withCrc(Bytes body) {
    const auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

// A reply from unit 1 to a function 3 read of one register: three header bytes, the value with its
// high byte first, then the CRC. That makes 7 bytes, the length Submit announces to the engine. A
// value of 10 gives 1, 3, 2, 0, 10 before the CRC; values above 65535 would lose their upper bits.
Bytes intReply(int value) {
    return withCrc({1, 3, 2, std::uint8_t(value >> 8), std::uint8_t(value)});
}

// One step of a case. Times count from the engine's latest sending.
struct Submit {
    std::uint64_t id;
    std::uint16_t reg;
};
struct SendDue {};  // the engine's deadline comes: what it sends is recorded
struct Reply {
    Bytes bytes;
    std::chrono::milliseconds afterSend;
    bool heardFirst = false;  // reaches the engine before a deadline of the same instant
};
struct Tick {};
// Moves the clock only. Deadlines passed on the way stay unserved until a later SendDue or Reply.
struct Elapse {
    std::chrono::milliseconds by;
};
using Step = std::variant<Submit, SendDue, Reply, Tick, Elapse>;

struct Expected {
    Fate fate;
    // Unset where no register value comes back, as for a refused request; the test then checks the
    // fate alone.
    std::optional<int> value;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    std::map<std::uint64_t, Expected> results;
    // Compared exactly, resends included, so a needless resend fails the case just as a missing
    // one does.
    int sendings;
    std::map<LinkEventKind, int> events;  // events counted at least this often
};

class Rig {
  public:
    Rig() : m_engine(timing(), std::make_shared<std::atomic<std::uint64_t>>(100), {}) {}

    static ExchangeEngine::Timing timing() {
        ExchangeEngine::Timing t;
        // Cases are timed against this pause: an answer 2 ms after its sending puts the end of the
        // silence at 6 ms, which is when two of the cases deliver a repeat.
        t.pause = 4ms;
        t.wireTimed = false;
        // The 700 ms answer in the table is late by this measure.
        t.responseTimeout = 500ms;
        return t;
    }

    void run(const Step& step) {
        // Overload resolution picks the apply() for the step, so a new alternative in Step does
        // not compile until it has one. A fatal assertion inside apply() leaves only that call:
        // collect() and the steps after it still run.
        std::visit([this](const auto& s) { apply(s); }, step);
        collect();
    }

    const ExchangeEngine& engine() const { return m_engine; }

    std::map<std::uint64_t, ExchangeEngine::Finished> finished;
    std::map<LinkEventKind, int> events;
    std::vector<Bytes> sent;

  private:
    void apply(const Submit& s) {
        ExchangeEngine::Request r;
        r.id = s.id;
        r.functionCode = 3;
        r.registerAddress = s.reg;
        // The size of an intReply() frame: 3 header bytes, 2 of value and 2 of CRC.
        r.replyLength = 7;
        m_engine.submit(std::move(r), m_now);
    }
    void apply(const SendDue&) {
        const TimePoint at = m_engine.deadline();
        // A deadline of max() means that the engine waits for nothing, so a SendDue here is a
        // mistake in the script or a sending that was never planned.
        ASSERT_NE(at, TimePoint::max()) << "nothing due";
        // After an Elapse the deadline may already lie in the past; time must not run backwards to
        // meet it.
        m_now = std::max(m_now, at);
        m_engine.onDeadline(m_now);
        // A deadline need not send anything: it may just end a wait. Then m_sentAt stays, and
        // later replies still count from the earlier sending.
        if (auto out = m_engine.takeOutgoing()) {
            sent.push_back(out->frame);
            m_sentAt = m_now;
        }
    }
    void apply(const Reply& r) {
        // Fixed before the loop below, so a sending made there does not shift this reply. With an
        // answer at 2 ms, a repeat at 6 ms meets the deadline of the same instant: by default the
        // next request goes out first and the repeat lands 0 ms after it; with heardFirst the
        // engine hears the repeat while still silent.
        m_now = std::max(m_now, m_sentAt + r.afterSend);
        // The deadlines the engine kept until then come first, as the reader serves them.
        while (r.heardFirst ? m_engine.deadline() < m_now : m_engine.deadline() <= m_now) {
            // Read before onDeadline(), which may move the deadline. Each is served at its own
            // time and not at the reply's, so a sending in between gets its true moment.
            const TimePoint at = m_engine.deadline();
            m_engine.onDeadline(at);
            if (auto out = m_engine.takeOutgoing()) {
                sent.push_back(out->frame);
                m_sentAt = at;
            }
        }
        m_engine.onBytes(r.bytes, m_now);
    }
    void apply(const Tick&) { m_engine.tick(m_now); }
    void apply(const Elapse& e) { m_now += e.by; }

    void collect() {
        ExchangeEngine::Output out = m_engine.take();
        // Results are keyed by request id, so a second result for the same id would replace the
        // first.
        for (const ExchangeEngine::Finished& f : out.finished) finished[f.id] = f;
        for (const LinkEvent& e : out.events) ++events[e.kind];
    }

    ExchangeEngine m_engine;
    // Starts well after the zero of m_sentAt, so a Reply before the first sending arrives at the
    // present time and not in the past.
    TimePoint m_now{std::chrono::seconds(100)};
    TimePoint m_sentAt{};
};

int valueOf(const Bytes& frame) {
    return (frame[3] << 8) | frame[4];
}

const Bytes kNoise{0x55, 0xAA, 0x13};

// Spoils only the last CRC byte. The body still reads as a proper answer, so only the CRC check
// keeps its value from being filed.
Bytes garbled(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// In the first case the two ticks without an answer lead to a resend; 10 then answers request 1,
// and 11 is the other sending's answer, to be dropped and not given to request 2. That makes three
// sendings: request 1 twice, request 2 once.
const Case kCases[] = {
    {"a request answered after its resend, and the resend answered too",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Tick{}, Tick{}, SendDue{}, Reply{intReply(10), 20ms},
      Reply{intReply(11), 25ms}, SendDue{}, Reply{intReply(20), 5ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}},
     3,
     {{LinkEventKind::LateRepeatDiscarded, 1}}},
    {"the resend's answer never comes: the next waits out the time-out",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Tick{}, Tick{}, SendDue{}, Reply{intReply(10), 20ms}, SendDue{},
      SendDue{}, Reply{intReply(20), 5ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}},
     3,
     {}},
    {"a slow device repeats its answer after the next request went out",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Reply{intReply(10), 300ms}, SendDue{}, Reply{intReply(10), 1ms},
      Reply{intReply(20), 300ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}},
     2,
     {{LinkEventKind::LateRepeatDiscarded, 1}}},
    {"a repeat that comes late, long after the sending: its own answer is still waited for",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Reply{intReply(10), 2ms}, SendDue{}, Reply{intReply(10), 40ms},
      Reply{intReply(20), 42ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}},
     2,
     {{LinkEventKind::LateRepeatDiscarded, 1}}},
    {"a repeat heard exactly at the silence's end: the silence starts again",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Reply{intReply(10), 2ms}, Reply{intReply(10), 6ms, true},
      SendDue{}, Reply{intReply(20), 2ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}},
     2,
     {{LinkEventKind::LateRepeatDiscarded, 1}}},
    {"a repeat arriving just as the next request went out is held",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Reply{intReply(10), 2ms}, Reply{intReply(10), 6ms},
      Reply{intReply(20), 2ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}},
     2,
     {{LinkEventKind::LateRepeatDiscarded, 1}}},
    {"equal values in a row: the hold ends with nothing else, and the value is the register's",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Reply{intReply(10), 2ms}, SendDue{}, Reply{intReply(10), 2ms},
      SendDue{}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 10}}},
     2,
     {}},
    {"equal values in a row from a device seen repeating: asked again, its answer decides",
     {Submit{1, 4}, Submit{2, 5}, Submit{3, 6}, SendDue{}, Reply{intReply(10), 2ms}, Reply{intReply(10), 3ms},
      SendDue{}, Reply{intReply(10), 2ms}, SendDue{}, Reply{intReply(10), 2ms}, SendDue{},
      Reply{intReply(30), 2ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 10}}, {3, {Fate::Answered, 30}}},
     4,
     {}},
    {"a repeat next to an answer later than the time-out, from a device seen repeating",
     {Submit{1, 4}, Submit{2, 5}, Submit{3, 6}, SendDue{}, Reply{intReply(10), 2ms}, Reply{intReply(10), 3ms},
      SendDue{}, Reply{intReply(10), 2ms}, SendDue{}, Reply{intReply(20), 700ms}, Reply{intReply(20), 701ms},
      SendDue{}, SendDue{}, Reply{intReply(30), 2ms}},
     {{1, {Fate::Answered, 10}}, {2, {Fate::Answered, 20}}, {3, {Fate::Answered, 30}}},
     4,
     {{LinkEventKind::LateRepeatDiscarded, 3}}},
    {"an exception reply ends its request at once",
     {Submit{1, 4}, Submit{2, 5}, SendDue{}, Reply{withCrc({1, 0x83, 2}), 2ms}, SendDue{},
      Reply{intReply(20), 2ms}},
     {{1, {Fate::Refused, std::nullopt}}, {2, {Fate::Answered, 20}}},
     2,
     {{LinkEventKind::ExceptionReply, 1}}},
    {"noise and a garbled copy are passed over and told",
     {Submit{1, 4}, SendDue{}, Reply{kNoise, 1ms}, Reply{garbled(intReply(99)), 2ms},
      Reply{intReply(10), 3ms}},
     {{1, {Fate::Answered, 10}}},
     1,
     {{LinkEventKind::StrayBytesDiscarded, 1}, {LinkEventKind::CrcError, 1}}},
    {"bytes while nothing is on the wire are never an answer",
     {Reply{intReply(77), 0ms}, Submit{1, 4}, Reply{intReply(78), 1ms}, SendDue{}, Reply{intReply(10), 2ms}},
     {{1, {Fate::Answered, 10}}},
     1,
     {{LinkEventKind::StrayBytesDiscarded, 1}, {LinkEventKind::LateRepeatDiscarded, 1}}},
};

TEST(ExchangeEngine, EveryAnswerGoesToItsOwnRequestOrNowhere) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new engine for each case, since what it has learned about a device, such as that it
        // repeats answers, changes how it treats the next one.
        Rig rig;
        for (const Step& step : c.steps) rig.run(step);
        EXPECT_EQ(int(rig.sent.size()), c.sendings);
        for (const auto& [id, expected] : c.results) {
            SCOPED_TRACE(id);
            // Fatal, because at() below would throw without a result; the remaining cases are then
            // not run.
            ASSERT_TRUE(rig.finished.count(id));
            const ExchangeEngine::Finished& f = rig.finished.at(id);
            EXPECT_EQ(f.fate, expected.fate);
            if (expected.value)
                EXPECT_EQ(valueOf(f.frame), *expected.value);
        }
        for (const auto& [kind, least] : c.events)
            EXPECT_GE(rig.events[kind], least) << linkEventKindName(kind);
    }
}

}  // namespace

// After a resend the answer may be the first sending's, late: the device is taken as that slow. If the
// resend's own answer never comes, the first sending was lost instead, and the device is as quick as it
// answered the resend: later waits for owed answers are not stretched by a loss on the line.
TEST(ExchangeEngine, AnAnswerAfterAResendTimesTheDeviceByWhatFollows) {
    const struct {
        const char* what;
        std::optional<Bytes> owed;  // the resend's own answer, 25 ms after the sending
        bool slow;
    } cases[] = {
        {"the first sending was lost", std::nullopt, false},
        {"the device answered both sendings", intReply(11), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // The resend leaves at least 1000 ms after the first sending and the answer comes 20 ms
        // later. Timed from the first sending the device took over a second, timed from the resend
        // only 20 ms; the 500 ms limit below tells the two readings apart.
        for (const Step& step :
             std::vector<Step>{Submit{1, 4}, SendDue{}, Elapse{500ms}, Tick{}, Elapse{500ms}, Tick{},
                               SendDue{}, Reply{intReply(10), 20ms}})
            rig.run(step);
        if (c.owed)
            rig.run(Reply{*c.owed, 25ms});
        else
            rig.run(SendDue{});  // the owed answer's time runs out
        const auto slowest = rig.engine().timingOf(1).slowest();
        // Comparing the two booleans checks both directions: a slow device must be taken as slow,
        // and a quick one must not be.
        EXPECT_EQ(slowest >= 500ms, c.slow)
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
        EXPECT_EQ(rig.finished.at(1).fate, Fate::Answered);
    }
}
