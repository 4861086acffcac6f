// The request queue, retry rule, reply scanner, waiting operations and recording of SerialModel, driven
// through a scripted port with the tick and the inter-frame pause stepped by hand.
#include "models/device.h"

#include "fake_serial_port.h"
#include "models/log_notifier.h"
#include "widgets/crc16.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The stepped model plus a look at where it stands.
class ProbeModel : public SteppedSerialModel {
  public:
    using SteppedSerialModel::SteppedSerialModel;
    bool settling() const { return state() == LinkState::Settling; }
    std::size_t buffered() const { return bufferedBytes(); }
};

Bytes withCrc(Bytes body) {
    auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

Bytes intReply(int function, int value, int address = 1) {
    return withCrc(
        {std::uint8_t(address), std::uint8_t(function), 2, std::uint8_t(value >> 8), std::uint8_t(value)});
}

// Wire order of a float reply: B2 B3 B0 B1 of the big-endian single.
Bytes floatReply(int function, float value, int address = 1) {
    auto b = floatValueBytes(value);
    return withCrc({std::uint8_t(address), std::uint8_t(function), 4, b[0], b[1], b[2], b[3]});
}

void runQueuedResumes() {
    QCoreApplication::sendPostedEvents();
}

class SerialModelTest : public ::testing::Test {
  protected:
    SerialModelTest() : model(line) {
        model.setUiContext(&log);
        model.setPortName(QStringLiteral("ttyTEST"));
        model.open();
    }

    void deliver(const Bytes& bytes) { line.deliver(bytes); }
    // Writes the current head's frame and answers it.
    // An answer equal to the one before is held for a while; this device sends nothing else, so the hold
    // ends at once.
    void answer(const Bytes& reply) {
        model.firePause();
        deliver(reply);
        if (model.state() == SerialModel::LinkState::WaitingForReply)
            model.fireHold();
    }
    int lateRepeats() const {
        int count = 0;
        for (std::size_t i = 0; i < model.events().size(); ++i)
            count += model.events()[i].kind == LinkEventKind::LateRepeatDiscarded;
        return count;
    }
    int timeoutLines() const { return int(log.message().count(QStringLiteral("[警告]通信：串口通信超时"))); }

    FakeSerialLine line;
    LogNotifier log;
    ProbeModel model;
    RegisterPtr configInt = makeRegister(QStringLiteral("地址"), RegisterType::Config, 4, DataType::Int);
    RegisterPtr configInt2 = makeRegister(QStringLiteral("波特率"), RegisterType::Config, 5, DataType::Int);
    RegisterPtr statusFloat =
        makeRegister(QStringLiteral("流量"), RegisterType::Status, 100, DataType::Float);
};

// A link of its own for each case of a table.
struct FreshLink : SerialModelTest {
    void TestBody() override {}
    using SerialModelTest::answer;
    using SerialModelTest::configInt;
    using SerialModelTest::configInt2;
    using SerialModelTest::deliver;
    using SerialModelTest::lateRepeats;
    using SerialModelTest::line;
    using SerialModelTest::model;
    using SerialModelTest::statusFloat;
    using SerialModelTest::timeoutLines;
};

TEST_F(SerialModelTest, OnlyTheHeadIsOnTheWireAndTheNextGoesAfterItsReply) {
    model.readRegister(configInt);
    model.readRegister(statusFloat);
    EXPECT_TRUE(model.firePause());
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(line.written[0], (Bytes{0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0xC5, 0xCB}));
    EXPECT_FALSE(model.firePause());  // the second waits for the first's reply

    deliver({0x01, 0x03, 0x02, 0x01, 0x2C, 0xB8, 0x09});
    EXPECT_EQ(configInt->data, 300.0);
    EXPECT_EQ(configInt->dataBuff, 300.0);
    EXPECT_TRUE(configInt->updated);
    EXPECT_EQ(model.queueLength(), 1u);
    EXPECT_EQ(line.written.size(), 1u);  // not before its pause
    EXPECT_TRUE(model.firePause());
    ASSERT_EQ(line.written.size(), 2u);
    EXPECT_EQ(line.written[1], (Bytes{0x01, 0x04, 0x00, 0x64, 0x00, 0x02, 0x30, 0x14}));
    // Before each sending the port hears the length of the answer (so a reader can hand it over whole).
    EXPECT_EQ(line.expectedReplies, (std::vector<std::size_t>{7, 9}));
}

// A driver that takes a frame piecemeal (libserialport 0.1.1 on Windows stops at the first byte an
// asynchronous USB adapter keeps pending): the rest goes after it, so the device hears the whole frame.
TEST_F(SerialModelTest, AFrameTakenPiecemealGoesOutWholeOrTheWriteReportsTheCut) {
    const Bytes frame{0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0xC5, 0xCB};
    struct Case {
        const char* name;
        std::vector<int> takes;  // per attempt; then the port takes all
        std::size_t sent;        // what the port took of the frame
        int waits;               // attempts that waited for the output to drain
    };
    const std::vector<Case> cases = {
        {"one byte, then the rest", {1}, 8, 0},
        {"byte by byte", {1, 1, 1, 1, 1, 1, 1, 1}, 8, 0},
        {"a pending byte: nothing taken until the output drains", {1, 0, 2, 0}, 8, 2},
        {"nothing taken at first", {0}, 8, 1},
        {"an error after three bytes", {3, -1}, 3, 0},
        {"the output never drains", {5, 0, 0}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line.written.clear();
        line.waitingAttempts = 0;
        line.writeTakes = c.takes;
        model.readRegister(configInt);
        ASSERT_TRUE(model.firePause());
        ASSERT_EQ(line.written.size(), 1u);
        EXPECT_EQ(line.written[0], Bytes(frame.begin(), frame.begin() + std::ptrdiff_t(c.sent)));
        EXPECT_EQ(line.waitingAttempts, c.waits);
        line.writeTakes.clear();
        if (c.sent == frame.size()) {
            deliver({0x01, 0x03, 0x02, 0x01, 0x2C, 0xB8, 0x09});
        } else {
            model.abandonHead();  // a device does not answer a cut frame; the retry rule resends it
            model.fireSettle();   // whatever it might still answer can no longer come
        }
        EXPECT_EQ(model.queueLength(), 0u);
    }
}

TEST_F(SerialModelTest, UnansweredRequestIsSentFourTimesThenTheQueueIsDroppedWithOneLogLine) {
    model.readRegister(configInt);
    model.readRegister(configInt2);
    model.firePause();
    model.pollTick();  // notes the head
    for (int resend = 1; resend <= 3; ++resend) {
        model.pollTick();
        EXPECT_EQ(model.retryCount(), resend);
        EXPECT_TRUE(model.firePause());
    }
    EXPECT_EQ(line.written.size(), 4u);
    for (const auto& frame : line.written) EXPECT_EQ(frame, line.written[0]);
    EXPECT_EQ(timeoutLines(), 0);

    model.pollTick();
    EXPECT_EQ(model.queueLength(), 0u);
    EXPECT_EQ(model.retryCount(), 0);
    // A device slower than the time-out may still answer each sending: the line waits for that, and
    // then nothing more goes out.
    EXPECT_TRUE(model.fireSettle());
    EXPECT_FALSE(model.firePause());
    EXPECT_EQ(line.written.size(), 4u);
    EXPECT_EQ(timeoutLines(), 1);
    // Stamp, then the warning: "2024-03-05 09:07:03.250[123]\n[警告]通信：串口通信超时\n".
    static const QRegularExpression entry(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\n\\[警告\\]通信：串口通信超时\n$"));
    EXPECT_TRUE(entry.match(log.message()).hasMatch()) << log.message().toStdString();

    model.pollTick();  // an empty queue does nothing
    EXPECT_EQ(timeoutLines(), 1);
}

TEST_F(SerialModelTest, TheTickAfterAReplyNeitherResendsNorCounts) {
    model.readRegister(configInt);
    model.readRegister(configInt2);
    model.firePause();
    model.pollTick();  // notes the first head
    answer(intReply(3, 1));
    EXPECT_TRUE(model.firePause());  // second head on the wire
    ASSERT_EQ(line.written.size(), 2u);

    model.pollTick();  // a reply came since the previous tick: nothing
    EXPECT_FALSE(model.firePause());
    model.pollTick();  // the new head is first noted now
    EXPECT_FALSE(model.firePause());
    EXPECT_EQ(model.retryCount(), 0);
    model.pollTick();  // and resent only now
    EXPECT_TRUE(model.firePause());
    EXPECT_EQ(line.written.size(), 3u);
}

TEST_F(SerialModelTest, ResendsCarryTheCurrentDeviceAddress) {
    model.readRegister(configInt);
    model.firePause();
    model.setDeviceAddress(7);
    model.pollTick();
    model.pollTick();
    model.firePause();
    ASSERT_EQ(line.written.size(), 2u);
    EXPECT_EQ(line.written[1], withCrc({0x07, 0x03, 0x00, 0x04, 0x00, 0x01}));
    // ...and the reply must now come from device 7.
    deliver(intReply(3, 5, 1));
    EXPECT_FALSE(configInt->updated);
    deliver(intReply(3, 5, 7));
    EXPECT_EQ(configInt->data, 5.0);
}

struct ChunkCase {
    const char* name;
    std::vector<Bytes> chunks;
    bool applied;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes badLastCrcByte(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

TEST_F(SerialModelTest, RepliesAreCutFromAnyChunkingAndCheckedAsFarAsTheProtocolAllows) {
    const Bytes good = intReply(3, 300);
    const Bytes split = good;
    std::vector<Bytes> singles;
    for (auto byte : good) singles.push_back({byte});
    const std::vector<ChunkCase> cases = {
        {"whole", {good}, true},
        {"3 then 4 bytes",
         {Bytes(split.begin(), split.begin() + 3), Bytes(split.begin() + 3, split.end())},
         true},
        {"one byte at a time", singles, true},
        {"garbage byte first", {concat({{0x55}, good})}, true},
        {"address byte as noise first", {concat({{0x01}, good})}, true},
        {"noise then reply in two chunks", {{0x01, 0x03, 0x99}, good}, true},
        {"bad CRC, then a good reply", {concat({badLastCrcByte(good), good})}, true},
        {"bad CRC only", {badLastCrcByte(good)}, false},
        {"other device address", {intReply(3, 300, 2)}, false},
        {"other function code", {intReply(4, 300)}, false},
        {"exception reply (ends the request)", {withCrc({0x01, 0x83, 0x02})}, false},
        {"byte count not as asked", {withCrc({0x01, 0x03, 0x04, 0x01, 0x2C})}, false},
        {"incomplete", {Bytes(good.begin(), good.end() - 1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialLine caseLine;
        ProbeModel link(caseLine);
        link.open();
        auto reg = makeRegister(QStringLiteral("r"), RegisterType::Config, 4, DataType::Int);
        link.readRegister(reg);
        link.firePause();
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_FALSE(reg->updated) << "applied before chunk " << i;
            caseLine.deliver(c.chunks[i]);
        }
        EXPECT_EQ(reg->updated, c.applied);
        EXPECT_EQ(reg->data, c.applied ? std::optional(300.0) : std::nullopt);
        const bool ended = c.applied || std::string(c.name).starts_with("exception");
        EXPECT_EQ(link.queueLength(), ended ? 0u : 1u);
    }
}

TEST_F(SerialModelTest, WriteRepliesMustEchoAddressAndValueOrQuantity) {
    struct Case {
        const char* name;
        DataType type;
        Bytes reply;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"fn 6 echo", DataType::Int, withCrc({0x01, 0x06, 0x00, 0x26, 0x00, 0x02}), true},
        {"fn 6 other value", DataType::Int, withCrc({0x01, 0x06, 0x00, 0x26, 0x00, 0x03}), false},
        {"fn 6 other register", DataType::Int, withCrc({0x01, 0x06, 0x00, 0x27, 0x00, 0x02}), false},
        {"fn 16 reply", DataType::Float, {0x01, 0x10, 0x00, 0x26, 0x00, 0x02, 0xA0, 0x03}, true},
        {"fn 16 other quantity", DataType::Float, withCrc({0x01, 0x10, 0x00, 0x26, 0x00, 0x01}), false},
        {"fn 16 other register", DataType::Float, withCrc({0x01, 0x10, 0x00, 0x28, 0x00, 0x02}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialLine caseLine;
        ProbeModel link(caseLine);
        link.open();
        auto reg = makeRegister(QStringLiteral("w"), RegisterType::Config, 38, c.type, false, std::nullopt,
                                c.type == DataType::Int ? 2.0 : 1.5);
        link.writeRegister(reg);
        link.firePause();
        caseLine.deliver(c.reply);
        EXPECT_EQ(reg->updated, c.applied);
        EXPECT_EQ(reg->dataBuff, std::nullopt);  // a write reply never touches the values
        EXPECT_EQ(link.queueLength(), c.applied ? 0u : 1u);
    }
}

TEST_F(SerialModelTest, ValuesDecodeUnsignedAndFromWireWordOrder) {
    auto statusInt = makeRegister(QStringLiteral("s"), RegisterType::Status, 7, DataType::Int);
    model.readRegister(statusInt);
    answer(withCrc({0x01, 0x04, 0x02, 0xFF, 0xFF}));
    EXPECT_EQ(statusInt->data, 65535.0);

    model.readRegister(statusFloat);
    answer(withCrc({0x01, 0x04, 0x04, 0x00, 0x00, 0x3F, 0xC0}));
    EXPECT_EQ(statusFloat->data, 1.5);
    EXPECT_EQ(statusFloat->dataBuff, 1.5);
}

TEST_F(SerialModelTest, ChartBuffersFollowDisplayChartAndKeepTheNewest300) {
    model.readRegister(configInt);
    answer(intReply(3, 1));
    EXPECT_FALSE(configInt->chartTimeBuff.has_value());
    EXPECT_FALSE(configInt->chartValueBuff.has_value());

    statusFloat->displayChart = true;
    for (int i = 1; i <= 301; ++i) {
        statusFloat->chartIndexBuff = i;
        model.readRegister(statusFloat);
        answer(floatReply(4, float(i) / 2));
    }
    ASSERT_EQ(statusFloat->chartTimeBuff->size(), 300u);
    ASSERT_EQ(statusFloat->chartValueBuff->size(), 300u);
    EXPECT_EQ(statusFloat->chartTimeBuff->front(), 2.0);
    EXPECT_EQ(statusFloat->chartTimeBuff->back(), 301.0);
    EXPECT_EQ(statusFloat->chartValueBuff->front(), 1.0);
    EXPECT_EQ(statusFloat->chartValueBuff->back(), 150.5);
}

TEST_F(SerialModelTest, BytesThatCannotAnswerTheHeadAreDiscarded) {
    // Nothing queued: thrown away.
    deliver(intReply(3, 9));
    EXPECT_EQ(model.buffered(), 0u);

    // Arriving before the head went out (during its pause): the device cannot have answered it yet.
    model.readRegister(configInt);
    deliver(intReply(3, 9));
    model.firePause();
    EXPECT_FALSE(configInt->updated);
    EXPECT_EQ(model.buffered(), 0u);

    // A second reply in the same chunk cannot answer the next head, which is not on the wire yet.
    model.readRegister(configInt2);
    deliver(concat({intReply(3, 1), intReply(3, 2)}));
    EXPECT_EQ(configInt->data, 1.0);
    EXPECT_FALSE(configInt2->updated);
    model.firePause();
    deliver(intReply(3, 3));
    EXPECT_EQ(configInt2->data, 3.0);
}

TEST_F(SerialModelTest, ANewRequestWaitsForAQuietLine) {
    model.readRegister(configInt);
    model.readRegister(configInt2);
    answer(intReply(3, 1));
    // The device repeats its reply: every chunk inside the next request's window restarts it.
    for (std::uint8_t byte : intReply(3, 1)) {
        deliver({byte});
        EXPECT_EQ(model.buffered(), 0u);
    }
    EXPECT_EQ(model.quietRestarts(), 7);
    EXPECT_TRUE(line.written.size() == 1u);
    EXPECT_TRUE(model.firePause());
    deliver(intReply(3, 2));
    EXPECT_EQ(configInt2->data, 2.0);

    // A line that never falls quiet delays a new request only so often.
    model.readRegister(configInt);
    for (int chunk = 0; chunk < 2 * SerialModel::kMaxQuietRestarts; ++chunk) deliver({0x55});
    EXPECT_EQ(model.quietRestarts(), SerialModel::kMaxQuietRestarts);
    EXPECT_TRUE(model.firePause());
    EXPECT_EQ(line.written.size(), 3u);
}

TEST_F(SerialModelTest, BytesNotYetHandedOverKeepTheLineUnquiet) {
    model.readRegister(configInt);
    model.readRegister(configInt2);
    answer(intReply(3, 1));
    // The repeated reply is in the system's queue while the window ends: the sending waits for it.
    line.unreadInput = true;
    EXPECT_TRUE(model.firePause());
    EXPECT_EQ(line.written.size(), 1u);
    line.unreadInput = false;
    deliver(intReply(3, 1));
    EXPECT_FALSE(configInt2->updated);
    EXPECT_TRUE(model.firePause());
    ASSERT_EQ(line.written.size(), 2u);
    deliver(intReply(3, 2));
    EXPECT_EQ(configInt2->data, 2.0);

    // A resend is not held back (what is on its way may be the answer), and a line whose input never
    // drains delays a new request only so often.
    model.readRegister(configInt);
    line.unreadInput = true;
    int windows = 0;
    while (model.firePause() && line.written.size() == 2u) ++windows;
    EXPECT_EQ(windows, SerialModel::kMaxQuietRestarts);
    ASSERT_EQ(line.written.size(), 3u);
    model.pollTick();  // the earlier reply still counts as a sign of life
    model.pollTick();  // notes the head
    model.pollTick();  // resends it
    EXPECT_TRUE(model.firePause());
    EXPECT_EQ(line.written.size(), 4u);
}

TEST_F(SerialModelTest, AnAnswerThatArrivesAtOnceIsTakenOnEveryKindOfPort) {
    // Virtual null-modem pairs, USB CDC-ACM devices and network ports answer without wire time even
    // behind a serial-port name: an answer complete the moment the request went out is its answer.
    for (bool wire : {true, false}) {
        SCOPED_TRACE(wire ? "UART" : "pseudo-terminal");
        line.wireTiming = wire;
        line.written.clear();
        configInt->updated = false;
        model.readRegister(configInt);
        model.firePause();
        deliver(intReply(3, wire ? 1 : 2));
        EXPECT_TRUE(configInt->updated);
        EXPECT_EQ(configInt->data, wire ? 1.0 : 2.0);
        EXPECT_EQ(line.written.size(), 1u);
    }
}

// A request sent twice may be answered twice, and a read reply names no register: taken for the next
// request's, the second answer would shift every later value one register on. The next request to that
// device goes out once the answer still owed came, or once it can no longer come. A copy of the answer
// already taken may be the device repeating itself rather than the answer to the resend: it does not
// count, and the line waits as if nothing had come.
TEST_F(SerialModelTest, AfterAnAnsweredResendTheNextWaitsForTheAnswerStillOwed) {
    struct Case {
        const char* what;
        std::optional<int> owedValue;  // what the device answers the resend with, if it does
        bool cleanAtOnce;
    };
    for (const Case& c : {Case{"the resend answered with a newer value", 11, true},
                          Case{"an equal answer: a repeat or the owed one", 10, false},
                          Case{"only one answer", std::nullopt, false}}) {
        SCOPED_TRACE(c.what);
        FreshLink f;
        f.model.readRegister(f.configInt);
        f.model.readRegister(f.configInt2);
        f.model.firePause();
        const auto firstSent = f.model.manualClock().now();
        f.model.pollTick();
        f.model.pollTick();  // resend
        f.model.firePause();
        const auto resent = f.model.manualClock().now();
        f.model.manualClock().advance(20ms);
        f.deliver(intReply(3, 10));  // the answer to one of the sendings
        EXPECT_EQ(f.configInt->data, 10.0);
        EXPECT_TRUE(f.model.settling());
        // Until the device's slowest answer so far (counted from the first sending) has passed after the
        // answer, and never less.
        const auto now = f.model.manualClock().now();
        EXPECT_GE(now + f.model.manualClock().delayOf(LinkClock::Role::Send), now + (now - firstSent));
        EXPECT_GT(now, resent);
        f.model.pollTick();
        f.model.pollTick();
        f.model.pollTick();  // ticks neither count nor resend while nothing is on the wire
        EXPECT_EQ(f.line.written.size(), 2u);
        if (c.owedValue)
            f.deliver(intReply(3, *c.owedValue));
        EXPECT_EQ(f.model.settling(), !c.cleanAtOnce);
        if (!c.cleanAtOnce)
            EXPECT_TRUE(f.model.fireSettle());
        EXPECT_EQ(f.configInt->data, 10.0);  // an owed answer is never filed
        EXPECT_FALSE(f.configInt2->updated);
        EXPECT_TRUE(f.model.firePause());
        ASSERT_EQ(f.line.written.size(), 3u);
        EXPECT_EQ(f.line.written[2], withCrc({0x01, 0x03, 0x00, 0x05, 0x00, 0x01}));
        f.deliver(intReply(3, 20));
        EXPECT_EQ(f.configInt2->data, 20.0);
        EXPECT_EQ(f.timeoutLines(), 0);
    }
}

// Hears every event, as the traffic view and the step bench do.
struct EventLog : LinkObserver {
    std::vector<LinkEvent> events;
    void onLinkEvent(const LinkEvent& event) override { events.push_back(event); }
};

TEST_F(SerialModelTest, ObserversHearTheFateOfEveryRequestAndEveryByte) {
    using K = LinkEventKind;
    EventLog heard;
    model.addObserver(&heard);
    auto& clock = model.manualClock();

    // A: answered after one resend, with noise before the reply.
    model.readRegister(configInt);
    model.firePause();
    model.pollTick();
    model.pollTick();
    clock.advance(3ms);
    model.firePause();
    clock.advance(2ms);
    deliver(concat({{0x55, 0xAA}, intReply(3, 7)}));
    model.fireSettle();

    // B: a reply with a bad check, then the device's refusal; the record says how it ended.
    auto refused = model.asyncReadRequest(configInt2);
    model.firePause();
    clock.advance(1ms);
    deliver(badLastCrcByte(intReply(3, 300)));
    clock.advance(1ms);
    deliver(withCrc({0x01, 0x83, 0x02}));
    runQueuedResumes();

    // C and D: C is never answered and is dropped with D behind it.
    model.readRegister(configInt);
    model.readRegister(statusFloat);
    model.firePause();
    model.pollTick();  // B's refusal still counts as a sign of life
    model.pollTick();  // notes C
    for (int resend = 0; resend < 3; ++resend) {
        model.pollTick();
        model.firePause();
    }
    model.pollTick();

    std::vector<K> kinds;
    for (const LinkEvent& e : heard.events) kinds.push_back(e.kind);
    const std::vector<K> expected = {
        K::Queued,         K::Sent,    K::Resent,        K::ChunkReceived, K::StrayBytesDiscarded,
        K::Answered,  // A
        K::Queued,         K::Sent,    K::ChunkReceived, K::ChunkReceived, K::CrcError,
        K::ExceptionReply,  // B
        K::Queued,         K::Queued,  K::Sent,          K::Resent,        K::Resent,
        K::Resent,         K::Dropped, K::Dropped,  // C, D
    };
    ASSERT_EQ(kinds, expected);
    EXPECT_EQ(heard.events[4].count, 2u);   // the two noise bytes
    EXPECT_EQ(heard.events[10].count, 7u);  // the frame with the bad check
    EXPECT_EQ(heard.events[11].count, 2u);  // illegal data address
    EXPECT_EQ(heard.events[11].frame().size(), 5u);
    EXPECT_EQ(heard.events[17].count, 4u);  // C's fourth sending
    for (std::size_t i = 1; i < heard.events.size(); ++i)
        EXPECT_LE(heard.events[i - 1].at, heard.events[i].at) << "event " << i;
    // An answer is stamped with the reader's stamp of the chunk that completed it.
    EXPECT_EQ(heard.events[5].at, heard.events[3].at);
    EXPECT_EQ(heard.events[5].requestId, heard.events[0].requestId);
    EXPECT_NE(heard.events[6].requestId, heard.events[0].requestId);

    ASSERT_TRUE(refused.isDone());
    const DeviceComBuffPtr b = refused.result();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->outcome, RequestOutcome::Refused);
    EXPECT_EQ(b->exceptionCode, 2);
    EXPECT_EQ(b->sendCount, 1);
    EXPECT_LE(b->queuedAt, b->firstSentAt);
    EXPECT_EQ(b->answeredAt - b->firstSentAt, 2ms);
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]通信：设备拒绝请求 波特率（地址 5）：非法数据地址")),
              1);
    EXPECT_EQ(timeoutLines(), 1);  // C's

    // The ring kept the same events (and nothing else happened).
    ASSERT_EQ(model.events().size(), heard.events.size() + 1);  // + the port's opening
    EXPECT_EQ(model.events()[0].kind, K::PortOpened);
    EXPECT_EQ(model.events()[1].requestId, heard.events[0].requestId);
    model.removeObserver(&heard);
}

TEST(SerialModelResponseTimeout, ResendsDropAndSettleFollowTheChosenPeriod) {
    for (auto timeout : {200ms, 2000ms}) {
        SCOPED_TRACE(timeout.count());
        FakeSerialLine line;
        SteppedSerialModel model(line);
        model.open();
        model.setResponseTimeout(timeout);
        auto& clock = model.manualClock();
        EXPECT_EQ(clock.delayOf(LinkClock::Role::Retry), timeout);

        // Unanswered: noted at the first tick, resent at the next three, dropped at the fifth.
        auto reg = makeRegister(QStringLiteral("r"), RegisterType::Config, 4, DataType::Int);
        model.readRegister(reg);
        model.firePause();
        const auto sentAt = clock.now();
        for (int tick = 0; tick < 5; ++tick) {
            clock.fire(LinkClock::Role::Retry);
            if (tick < 4)
                model.firePause();
        }
        EXPECT_EQ(model.queueLength(), 0u);
        EXPECT_EQ(line.written.size(), 4u);
        EXPECT_LE(clock.now() - sentAt, 5 * timeout);

        // Dropped: what the silent device may still answer is waited for, one time-out after the last
        // sending (nothing was learned of its answers yet).
        EXPECT_EQ(model.state(), SerialModel::LinkState::Settling);
        EXPECT_GE(clock.delayOf(LinkClock::Role::Send), timeout - (clock.now() - sentAt - 3 * timeout));
    }
    // Out of range: held to the bounds the dialog offers.
    FakeSerialLine line;
    SteppedSerialModel model(line);
    model.setResponseTimeout(10ms);
    EXPECT_EQ(model.responseTimeout(), SerialModel::kMinResponseTimeout);
    model.setResponseTimeout(60s);
    EXPECT_EQ(model.responseTimeout(), SerialModel::kMaxResponseTimeout);
}

TEST(LinkEventRing, KeepsTheNewestEventsOldestFirst) {
    LinkEventRing ring(3);
    for (std::uint32_t i = 1; i <= 5; ++i) ring.push().count = i;
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.total(), 5u);
    EXPECT_EQ(ring[0].count, 3u);
    EXPECT_EQ(ring[2].count, 5u);
}

TEST_F(SerialModelTest, WritesWithoutDataQueueNothing) {
    model.writeRegister(configInt);
    EXPECT_EQ(model.queueLength(), 0u);
    EXPECT_FALSE(model.firePause());

    configInt->updated = true;
    auto wait = model.asyncWriteRegister(configInt);
    ASSERT_TRUE(wait.isDone());  // at once, no polling
    EXPECT_FALSE(wait.result());
    EXPECT_FALSE(configInt->updated);
}

TEST_F(SerialModelTest, WaitsEndWithTheReplyFromTheEventLoopNotInsideTheScanner) {
    auto wait = model.asyncReadRegister(configInt);
    EXPECT_FALSE(wait.isDone());
    answer(intReply(3, 42));
    EXPECT_TRUE(configInt->updated);
    EXPECT_FALSE(wait.isDone());  // resumed later, from the event loop
    runQueuedResumes();
    ASSERT_TRUE(wait.isDone());
    EXPECT_TRUE(wait.result());

    configInt2->data = 5;
    auto write = model.asyncWriteRegister(configInt2);
    answer(withCrc({0x01, 0x06, 0x00, 0x05, 0x00, 0x05}));
    runQueuedResumes();
    ASSERT_TRUE(write.isDone());
    EXPECT_TRUE(write.result());
}

TEST_F(SerialModelTest, WaitsEndFalseWhenTheirRequestIsDroppedOrTheModelDisposed) {
    auto first = model.asyncReadRegister(configInt);
    auto second = model.asyncReadRegister(configInt2);
    model.firePause();
    for (int tick = 0; tick < 5; ++tick) {
        model.pollTick();
        model.firePause();
    }
    EXPECT_EQ(model.queueLength(), 0u);
    runQueuedResumes();
    ASSERT_TRUE(first.isDone() && second.isDone());
    EXPECT_FALSE(first.result());
    EXPECT_FALSE(second.result());

    auto third = model.asyncReadRegister(statusFloat);
    model.dispose();
    runQueuedResumes();
    ASSERT_TRUE(third.isDone());
    EXPECT_FALSE(third.result());
    auto afterDispose = model.asyncReadRegister(configInt);
    EXPECT_TRUE(afterDispose.isDone());
    EXPECT_FALSE(afterDispose.result());
}

// At the application's end the event loop does not run again. A coroutine still waiting on the link (or
// whose answer came but whose resume was still queued) must end when the link goes: left suspended, its
// frame and everything it holds would never be freed.
TEST(SerialModelEnd, EveryCoroutineWaitingOnTheLinkEndsWhenTheLinkGoes) {
    FakeSerialLine line;
    auto model = std::make_unique<SteppedSerialModel>(line);
    model->setPortName(QStringLiteral("ttyTEST"));
    model->open();
    const RegisterPtr answered = makeRegister(QStringLiteral("a"), RegisterType::Config, 4, DataType::Int);
    const RegisterPtr waiting = makeRegister(QStringLiteral("b"), RegisterType::Config, 5, DataType::Int);
    const RegisterPtr queued = makeRegister(QStringLiteral("c"), RegisterType::Status, 1, DataType::Float);

    struct Outcome {
        std::optional<bool> result;
        bool askedAgain = false;
    };
    std::map<QString, Outcome> outcomes;
    const auto token = std::make_shared<int>(0);  // held by every frame while it lives
    auto simple = [](SerialModel& link, RegisterPtr reg, Outcome& outcome, std::shared_ptr<int>) -> Task<> {
        outcome.result = co_await link.asyncReadRegister(reg);
        const DeviceComBuffPtr again = co_await link.asyncReadRequest(reg);
        outcome.askedAgain = again && again->outcome == RequestOutcome::Discarded;
    };
    detach(simple(*model, answered, outcomes[answered->name], token));
    detach(simple(*model, waiting, outcomes[waiting->name], token));
    detach(simple(*model, queued, outcomes[queued->name], token));
    model->firePause();
    line.deliver(withCrc({0x01, 0x03, 0x02, 0x00, 0x07}));  // the first is answered; its resume is queued
    model->firePause();                                     // the second is on the wire
    EXPECT_GT(token.use_count(), 1);

    model.reset();  // no event loop runs after this

    EXPECT_EQ(token.use_count(), 1);  // every frame ended
    EXPECT_EQ(outcomes[answered->name].result, true);
    EXPECT_EQ(outcomes[waiting->name].result, false);
    EXPECT_EQ(outcomes[queued->name].result, false);
    for (const auto& [name, outcome] : outcomes) EXPECT_TRUE(outcome.askedAgain) << name.toStdString();
}

// ---------------------------------------------------------------------------------------------------
// Sampling plans: the exchanges run where the port's reader runs (here the test's thread, with the plan's
// pause and time-out on the Send timer); the window's thread only collects.

std::size_t countEvents(const SerialModel& model, LinkEventKind kind) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < model.events().size(); ++i) count += model.events()[i].kind == kind;
    return count;
}

TEST_F(SerialModelTest, APlanKeepsTheLinesPaceWhileTheWindowDoesNotCollect) {
    statusFloat->displayChart = true;
    const auto run = model.startPlan({{statusFloat}, {}, {}});
    ASSERT_TRUE(run);
    std::vector<LinkClock::TimePoint> answeredAt;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(model.firePause());  // the next request goes out without the window's thread
        ASSERT_EQ(line.written.size(), std::size_t(i + 1));
        EXPECT_EQ(line.written.back(), (Bytes{0x01, 0x04, 0x00, 0x64, 0x00, 0x02, 0x30, 0x14}));
        model.manualClock().advance(3ms);
        answeredAt.push_back(model.manualClock().now());
        deliver(floatReply(4, 1.5f * float(i)));
    }
    runQueuedResumes();
    const std::vector<PlanSample> samples = run->takeSamples();
    ASSERT_EQ(samples.size(), 5u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].value, 1.5 * double(i));
        EXPECT_EQ(samples[i].answeredAt, answeredAt[i]);  // stamped when answered, not when collected
        if (i > 0) {
            EXPECT_EQ(samples[i].sentAt - samples[i - 1].answeredAt, SerialModel::silentInterval(9600));
        }
    }
    EXPECT_EQ(statusFloat->data, 6.0);
    ASSERT_TRUE(statusFloat->chartValueBuff);
    EXPECT_EQ(statusFloat->chartValueBuff->size(), 5u);
    EXPECT_EQ(countEvents(model, LinkEventKind::Sent), 5u);
    EXPECT_EQ(countEvents(model, LinkEventKind::Answered), 5u);
    EXPECT_TRUE(run->isRunning());
    EXPECT_FALSE(model.startPlan({{configInt}, {}, {}}));  // one plan at a time
}

TEST_F(SerialModelTest, RequestsQueuedDuringAPlanGoFirstAndThePlanTakesTheLineBack) {
    const auto run = model.startPlan({{statusFloat}, {}, {}});
    ASSERT_TRUE(run);
    ASSERT_TRUE(model.firePause());
    model.readRegister(configInt);
    EXPECT_EQ(model.state(), SerialModel::LinkState::WaitingForReply);
    EXPECT_EQ(line.written.size(), 1u);  // the plan's request is on the wire: the queue waits for it

    deliver(floatReply(4, 2.0f));  // answered: the plan leaves the line
    runQueuedResumes();
    ASSERT_TRUE(model.firePause());
    ASSERT_EQ(line.written.size(), 2u);
    EXPECT_EQ(line.written[1], (Bytes{0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0xC5, 0xCB}));
    deliver(intReply(3, 9));
    EXPECT_EQ(configInt->data, 9.0);

    ASSERT_TRUE(model.firePause());  // the queue is empty: the plan goes on
    ASSERT_EQ(line.written.size(), 3u);
    EXPECT_EQ(line.written[2][1], 4);
    deliver(floatReply(4, 3.0f));
    runQueuedResumes();
    const auto samples = run->takeSamples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].value, 3.0);
}

// A plan's request keeps the queue's retry rule: noted at a tick, resent at the next three, given up at
// the fifth; the plan then ends, and the line waits for what the device may still answer.
TEST_F(SerialModelTest, APlanRequestIsResentByTheRetryRuleAndThePlanEndsWhenItStaysUnanswered) {
    const auto run = model.startPlan({{statusFloat}, {}, {}});
    ASSERT_TRUE(model.firePause());
    model.pollTick();  // notes it
    for (int resend = 1; resend <= SerialModel::kMaxResends; ++resend) {
        model.pollTick();
        ASSERT_TRUE(model.firePause());
        EXPECT_EQ(line.written.size(), std::size_t(resend + 1));
    }
    model.pollTick();
    runQueuedResumes();
    EXPECT_EQ(run->end(), PlanEnd::Dropped);
    EXPECT_FALSE(model.isPlanRunning());
    EXPECT_EQ(timeoutLines(), 1);
    EXPECT_EQ(countEvents(model, LinkEventKind::Resent), std::size_t(SerialModel::kMaxResends));
    EXPECT_EQ(countEvents(model, LinkEventKind::Dropped), 1u);
    EXPECT_TRUE(model.settling());
}

TEST_F(SerialModelTest, APlanEndsWithItsTimeAndWithAClosedPortAndItsAwaiterResumes) {
    struct Case {
        const char* name;
        bool close;
        PlanEnd end;
        std::size_t samples;
    };
    for (const Case& c :
         {Case{"time", false, PlanEnd::Completed, 2}, Case{"close", true, PlanEnd::PortClosed, 1}}) {
        SCOPED_TRACE(c.name);
        model.open();
        SamplingPlan plan{{statusFloat}, {}, model.manualClock().now() + 10ms};
        const auto run = model.startPlan(plan);
        ASSERT_TRUE(run);
        std::optional<bool> runningAfter;
        std::size_t seen = 0;
        auto watch = [](SamplingRun& r, std::optional<bool>& after, std::size_t& count) -> Task<> {
            for (;;) {
                const bool running = co_await r.nextSamples();
                count += r.takeSamples().size();
                if (!running) {
                    after = running;
                    co_return;
                }
            }
        };
        detach(watch(*run, runningAfter, seen));
        ASSERT_TRUE(model.firePause());  // at 3.65 ms
        model.manualClock().advance(3ms);
        deliver(floatReply(4, 1.0f));  // at 6.65 ms: in time for another
        if (c.close) {
            ASSERT_TRUE(model.firePause());
            model.close();
        } else {
            ASSERT_TRUE(model.firePause());  // at 10.3 ms
            model.manualClock().advance(3ms);
            deliver(floatReply(4, 2.0f));  // at 13.3 ms: the last
            EXPECT_FALSE(model.firePause());
        }
        runQueuedResumes();  // the window collects what the plan left (its end among it)
        runQueuedResumes();  // and the awaiting coroutine resumes
        EXPECT_EQ(run->end(), c.end);
        EXPECT_EQ(runningAfter, false);
        EXPECT_EQ(seen, c.samples);
        EXPECT_FALSE(model.isPlanRunning());
    }
}

TEST_F(SerialModelTest, BytesInAPlansPauseAreDiscardedAndTheSilenceStartsAgain) {
    const auto run = model.startPlan({{statusFloat}, {}, {}});
    ASSERT_TRUE(model.firePause());
    deliver(floatReply(4, 1.0f));
    model.manualClock().advance(2ms);
    deliver(floatReply(4, 1.0f));  // the answer again, in the pause
    EXPECT_EQ(model.manualClock().delayOf(LinkClock::Role::Send), SerialModel::silentInterval(9600));
    ASSERT_TRUE(model.firePause());
    model.manualClock().advance(3ms);
    deliver(floatReply(4, 5.0f));
    runQueuedResumes();
    const auto samples = run->takeSamples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].value, 5.0);
    EXPECT_EQ(countEvents(model, LinkEventKind::LateRepeatDiscarded), 1u);
}

TEST_F(SerialModelTest, ClosingDiscardsTheQueueAndReopeningReplacesThePort) {
    int notifications = 0;
    QObject::connect(&model, &SerialModel::portStateChanged, [&] { ++notifications; });
    auto waiting = model.asyncReadRequest(configInt);
    model.firePause();
    model.close();
    runQueuedResumes();
    EXPECT_FALSE(model.isOpen());
    EXPECT_EQ(model.queueLength(), 0u);  // at once: nothing waits for a port that is gone
    ASSERT_TRUE(waiting.isDone());
    EXPECT_EQ(waiting.result()->outcome, RequestOutcome::Discarded);
    model.setBaudRate(19200);
    model.open();
    EXPECT_TRUE(model.isOpen());
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(line.portsAlive, 1);  // the previous port object was freed
    EXPECT_EQ(line.lastBaud, 19200);
    model.readRegister(configInt);
    model.fireSettle();  // what the first port's device still owed cannot arrive here, nor delay long
    model.firePause();
    ASSERT_EQ(line.written.size(), 2u);  // sent on the new port
    deliver(intReply(3, 8));
    EXPECT_EQ(configInt->data, 8.0);

    model.open();  // open on an open model: still one port
    EXPECT_EQ(line.portsAlive, 1);
}

TEST_F(SerialModelTest, AFailedOpenLeavesTheLinkClosedAndStillNotifies) {
    int notifications = 0;
    QObject::connect(&model, &SerialModel::portStateChanged, [&] { ++notifications; });
    line.failOpen = true;
    model.open();
    EXPECT_FALSE(model.isOpen());
    EXPECT_EQ(notifications, 1);
    model.readRegister(configInt);
    model.firePause();
    EXPECT_TRUE(line.written.empty());  // the frame went nowhere; the retry rule will end it
}

TEST_F(SerialModelTest, AFailedOpenSaysWhyInTheLog) {
    line.failOpen = true;
    line.openError = PortError::Busy;
    model.open();
    EXPECT_EQ(model.lastOpenErrorKind(), PortError::Busy);
    EXPECT_TRUE(log.message().contains(QStringLiteral("[警告]通信：串口打开失败! ttyTEST 正被其他程序占用")))
        << log.message().toStdString();
}

// A caller with a deadline of its own (the bus scan) ends the request on the wire at once. Its answer is
// still owed: a request to another device goes after a quiet line (an answer names its device), one to
// the same device only once that answer can no longer come.
TEST_F(SerialModelTest, AnAbandonedHeadEndsAtOnceAndOnlyItsOwnDeviceWaitsForItsAnswer) {
    for (bool sameDevice : {false, true}) {
        SCOPED_TRACE(sameDevice ? "same device" : "another device");
        FreshLink f;
        EventLog heard;
        f.model.addObserver(&heard);
        auto probe = f.model.asyncReadRequest(f.configInt);
        f.model.firePause();
        f.deliver({0x01, 0x03});  // the start of an answer that will not complete
        f.model.abandonHead();
        runQueuedResumes();
        ASSERT_TRUE(probe.isDone());
        EXPECT_EQ(probe.result()->outcome, RequestOutcome::Dropped);
        EXPECT_EQ(probe.result()->sendCount, 1);

        const int address = sameDevice ? 1 : 2;
        f.model.setDeviceAddress(address);
        f.model.readRegister(f.configInt2);
        EXPECT_EQ(f.line.written.size(), 1u);  // the next one waits
        if (sameDevice) {
            EXPECT_TRUE(f.model.settling());
            EXPECT_GE(f.model.manualClock().delayOf(LinkClock::Role::Send), SerialModel::kRetryPeriod);
            EXPECT_TRUE(f.model.fireSettle());
        }
        EXPECT_TRUE(f.model.firePause());
        ASSERT_EQ(f.line.written.size(), 2u);
        EXPECT_EQ(f.line.written[1][0], address);
        f.deliver(intReply(3, 9600, address));  // the next one is answered as usual
        EXPECT_EQ(f.configInt2->data, 9600.0);
        EXPECT_EQ(f.timeoutLines(), 0);

        std::vector<LinkEventKind> kinds;
        for (const LinkEvent& e : heard.events) kinds.push_back(e.kind);
        using K = LinkEventKind;
        EXPECT_EQ(kinds, (std::vector<K>{K::Queued, K::Sent, K::ChunkReceived, K::StrayBytesDiscarded,
                                         K::Dropped, K::Queued, K::Sent, K::ChunkReceived, K::Answered}));
        f.model.abandonHead();  // an empty queue: nothing happens
        EXPECT_EQ(heard.events.size(), kinds.size());
        f.model.removeObserver(&heard);
    }
}

TEST_F(SerialModelTest, AReceiveErrorClosesThePortNotifiesAndLogs) {
    int notifications = 0;
    QObject::connect(&model, &SerialModel::portStateChanged, [&] { ++notifications; });
    line.fail(QStringLiteral("device unplugged"));
    EXPECT_FALSE(model.isOpen());
    EXPECT_EQ(notifications, 1);
    static const QRegularExpression entry(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\n\\[警告\\]通信：串口连接中断\n$"));
    EXPECT_TRUE(entry.match(log.message()).hasMatch()) << log.message().toStdString();
}

// Reopening a port by name walks every device on Windows; the reconnect asks first, off this thread,
// whether the port is back, and opens it only then (and only if the user did not choose meanwhile).
TEST_F(SerialModelTest, TheReconnectOpensOnlyOnceTheProbeOffThisThreadFindsThePort) {
    line.present = std::make_shared<std::atomic<bool>>(false);
    auto answerProbe = [] {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    };
    line.fail(QStringLiteral("device unplugged"));
    ASSERT_TRUE(model.isReconnecting());
    const int opens = line.opens;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(model.manualClock().fire(LinkClock::Role::Reconnect));
        answerProbe();
    }
    EXPECT_EQ(line.opens, opens);  // absent: no open was tried
    EXPECT_TRUE(model.isReconnecting());

    line.present->store(true);
    ASSERT_TRUE(model.manualClock().fire(LinkClock::Role::Reconnect));
    EXPECT_EQ(line.opens, opens);  // not before the answer comes back to this thread
    answerProbe();
    EXPECT_EQ(line.opens, opens + 1);
    EXPECT_TRUE(model.isOpen());
    EXPECT_FALSE(model.isReconnecting());

    // An answer that comes after the user closed the port opens nothing.
    line.fail(QStringLiteral("device unplugged"));
    ASSERT_TRUE(model.manualClock().fire(LinkClock::Role::Reconnect));
    model.close();
    answerProbe();
    EXPECT_FALSE(model.isOpen());
    EXPECT_EQ(line.opens, opens + 1);
}

TEST_F(SerialModelTest, WithoutALogATimeOutDropsTheQueueSilently) {
    model.setUiContext(nullptr);
    model.readRegister(configInt);
    model.firePause();
    for (int tick = 0; tick < 5; ++tick) {
        model.pollTick();
        model.firePause();
    }
    EXPECT_EQ(model.queueLength(), 0u);
    EXPECT_TRUE(log.message().isEmpty());
}

TEST(SerialModelPause, IsTheModbusSilentIntervalRoundedUpToWholeMilliseconds) {
    // baud, pause before any frame, quiet window before a new request (the same silence)
    struct Case {
        int baud;
        long long pause;
        long long quiet;
    };
    const std::vector<Case> cases = {{1200, 30, 30}, {4800, 8, 8},   {9600, 4, 4}, {19200, 2, 2},
                                     {38400, 2, 2},  {115200, 2, 2}, {0, 2, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(SerialModel::interFramePause(c.baud).count(), c.pause) << c.baud;
        EXPECT_EQ(SerialModel::quietWindow(c.baud).count(), c.quiet) << c.baud;
    }
}
TEST(SerialModelPorts, RefreshAppendsExistingExtraPorts) {
    QTemporaryDir dir;
    const QString present = dir.filePath(QStringLiteral("ttyV0"));
    QFile(present).open(QIODevice::WriteOnly);
    const QString missing = dir.filePath(QStringLiteral("ttyV1"));
#ifdef _WIN32
    const QChar sep = QLatin1Char(';');
#else
    const QChar sep = QLatin1Char(':');
#endif
    qputenv("FLOWDECK_EXTRA_PORTS", (present + sep + missing + sep + present).toLocal8Bit());
    FakeSerialLine line;
    SerialModel model(line.factory());
    model.refreshPort();
    qunsetenv("FLOWDECK_EXTRA_PORTS");
    EXPECT_EQ(model.portList().count(present), 1);
    EXPECT_EQ(model.portList().last(), present);
    EXPECT_FALSE(model.portList().contains(missing));
    model.refreshPort();
    EXPECT_FALSE(model.portList().contains(present));
    EXPECT_EQ(line.portsMade, 1);  // the unopened placeholder
    EXPECT_FALSE(model.isOpen());
}

// The window's listing runs on another thread and brings the same list as the one made in place.
TEST(SerialModelPorts, TheBackgroundRefreshBringsTheSameListAndSaysSoOnlyWhenItChanged) {
    QTemporaryDir dir;
    const QString present = dir.filePath(QStringLiteral("ttyV0"));
    QFile(present).open(QIODevice::WriteOnly);
    FakeSerialLine line;
    SerialModel model(line.factory());
    // The list the link made at its start, off this thread, comes in first.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    int changes = 0;
    QObject::connect(&model, &SerialModel::portListChanged, [&] { ++changes; });
    auto refreshAndWait = [&] {
        model.refreshPortInBackground();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    };

    qputenv("FLOWDECK_EXTRA_PORTS", present.toLocal8Bit());
    const QStringList inPlace = enumerateSerialPorts();
    refreshAndWait();
    qunsetenv("FLOWDECK_EXTRA_PORTS");
    EXPECT_EQ(model.portList(), inPlace);
    EXPECT_TRUE(model.portList().contains(present));
    EXPECT_EQ(changes, 1);
    qputenv("FLOWDECK_EXTRA_PORTS", present.toLocal8Bit());
    refreshAndWait();
    qunsetenv("FLOWDECK_EXTRA_PORTS");
    EXPECT_EQ(changes, 1);  // the same list: no news
}

TEST(SerialPortNames, WindowsNamesLoseTheDevicePrefixAndPathsStayAsTheyAre) {
    struct Case {
        const char* typed;
        const char* windows;
        const char* posix;
    };
    const std::vector<Case> cases = {
        {"COM5", "COM5", "COM5"},
        {"com10", "COM10", "com10"},
        {R"(\\.\COM10)", "COM10", R"(\\.\COM10)"},
        {R"(\\.\com12)", "COM12", R"(\\.\com12)"},
        {"//./COM3", "COM3", "//./COM3"},
        {"  COM7 ", "COM7", "COM7"},
        {R"(\\.\)", R"(\\.\)", R"(\\.\)"},          // the prefix alone names nothing: left to fail
        {R"(\\.\CNCA0)", "CNCA0", R"(\\.\CNCA0)"},  // a virtual port's own name keeps its case
        {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
    };
    for (const Case& c : cases) {
        const QString typed = QString::fromUtf8(c.typed);
        EXPECT_EQ(serial_port_detail::normalizedPortName(typed, true), QString::fromUtf8(c.windows))
            << c.typed;
        EXPECT_EQ(serial_port_detail::normalizedPortName(typed, false), QString::fromUtf8(c.posix))
            << c.typed;
    }
}

// ---------------------------------------------------------------------------------------------------
// Recording

struct ReplyStep {
    RegisterType table;  // status: function 4, config: function 3
    const char* name;
    double index;  // chartIndexBuff
    DataType type;
    double value;
    double at;  // when the reply arrives, seconds after the record started
};

// The time of a round is when its first answer arrived, measured, whatever the sample index says: rounds
// of eight float reads at 9600 baud take about 210 ms, not the 100 ms an index x 0.1 would claim.
TEST_F(SerialModelTest, RecordTextFollowsEachReplyWithTheRoundsMeasuredTimes) {
    const auto S = RegisterType::Status;
    const auto C = RegisterType::Config;
    const auto F = DataType::Float;
    const auto I = DataType::Int;
    struct Case {
        const char* name;
        std::vector<ReplyStep> steps;
        QString text;
    };
    const std::vector<Case> cases = {
        {"two rounds of uneven length",
         {{S, "A", 1, F, 12.5, 0.25},
          {S, "B", 1, I, 300, 0.3},
          {S, "A", 2, F, 12.75, 0.5},
          {S, "B", 2, I, 301, 0.625}},
         QStringLiteral("\n时间(s) 0.25 A 12.5 B 300.0 \n时间(s) 0.5 A 12.75 B 301.0 ")},
        {"a slow round, then a fast one",
         {{S, "A", 1, I, 1, 2.0}, {S, "A", 2, I, 2, 4.125}, {S, "A", 3, I, 3, 4.1875}},
         QStringLiteral("\n时间(s) 2.0 A 1.0 \n时间(s) 4.125 A 2.0 \n时间(s) 4.1875 A 3.0 ")},
        {"first round at index 0 has no header",
         {{S, "A", 0, I, 1, 0.5}, {S, "A", 1, I, 2, 1.5}},
         QStringLiteral("A 1.0 \n时间(s) 1.5 A 2.0 ")},
        {"shortest decimals and widened singles",
         {{S, "流量", 3, F, 0.1, 0.1}},
         QStringLiteral("\n时间(s) 0.1 流量 0.10000000149011612 ")},
        {"config read mid-line breaks it",
         {{S, "A", 4, I, 1, 1.0}, {C, "C", 0, I, 7, 1.5}, {S, "A", 5, I, 2, 2.0}},
         QStringLiteral("\n时间(s) 1.0 A 1.0 C, 7.0, \n\n时间(s) 2.0 A 2.0 ")},
        {"config read on the current stamp stays on the line",
         {{C, "C", 0, I, 7, 1.0}, {C, "D", 0, I, 8, 2.0}},
         QStringLiteral("C, 7.0, D, 8.0, ")},
    };
    QTemporaryDir dir;
    int fileNumber = 0;
    ManualLinkClock& clock = model.manualClock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("r%1.tvdata").arg(++fileNumber));
        clock.advance(10s);
        const auto started = clock.now();
        model.startRecord(path);
        EXPECT_TRUE(model.isRecording());
        for (const auto& step : c.steps) {
            auto reg = makeRegister(QString::fromUtf8(step.name), step.table, 1, step.type);
            reg->chartIndexBuff = step.index;
            model.readRegister(reg);
            const int function = step.table == S ? 4 : 3;
            model.firePause();
            clock.setNow(started + std::chrono::duration_cast<LinkClock::Duration>(
                                       std::chrono::duration<double>(step.at)));
            deliver(step.type == I ? intReply(function, int(step.value))
                                   : floatReply(function, float(step.value)));
            model.fireHold();
            ASSERT_TRUE(reg->updated);
        }
        model.stopRecord();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(file.readAll()), c.text);
    }
}

TEST_F(SerialModelTest, RecordingAppendsToAnExistingFileAndSkipsWriteReplies) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.tvdata"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    model.startRecord(path);
    const auto started = model.manualClock().now();
    configInt->chartIndexBuff = 0;
    configInt->data = 3;
    model.writeRegister(configInt);
    answer(withCrc({0x01, 0x06, 0x00, 0x04, 0x00, 0x03}));
    ASSERT_TRUE(configInt->updated);
    statusFloat->chartIndexBuff = 1;
    model.readRegister(statusFloat);
    model.firePause();
    model.manualClock().setNow(started + 1500ms);
    deliver(floatReply(4, 2.0f));
    model.stopRecord();
    EXPECT_FALSE(model.isRecording());
    EXPECT_FALSE(model.recordFile().has_value());
    model.readRegister(statusFloat);
    answer(floatReply(4, 3.0f));  // not recording any more

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), QStringLiteral("old\n时间(s) 1.5 流量 2.0 "));
}

TEST_F(SerialModelTest, AFailedRecordWriteStopsRecordingAndNamesTheFileAndTheReason) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing/data.tvdata"));
    model.startRecord(path);
    statusFloat->chartIndexBuff = 1;
    model.readRegister(statusFloat);
    answer(floatReply(4, 1.0f));
    EXPECT_FALSE(model.isRecording());
    EXPECT_FALSE(model.recordFile().has_value());
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]记录：数据文件写入失败, 记录已停止")), 1);
    EXPECT_TRUE(log.message().contains(QDir::toNativeSeparators(path))) << log.message().toStdString();

    statusFloat->chartIndexBuff = 2;
    model.readRegister(statusFloat);
    answer(floatReply(4, 2.0f));  // stopped: nothing more is tried, nothing more is said
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]记录")), 1);
}

// What arrives after a read whose reply was 1.0, when the next read (or plan row) has gone out: a read
// reply names no register, so the first reply sent again (by the device, or released late by a peer
// program or an adapter) after the second request went out would put the first register's value into the
// second, and, on a plan, every row's after it.
struct RepeatCase {
    const char* what;
    std::vector<float> secondDelivers;  // what arrives for the second read, in order
    bool holdEnds;                      // the hold runs out before the rest arrives
    float secondGets;
    int lateRepeats;
    bool sameRegister = false;  // the second read asks for the first one's register again
};
const RepeatCase kRepeatCases[] = {
    {"a repeat, then the answer", {1.0f, 2.0f}, false, 2.0f, 1},
    {"a repeat, then the same value as its answer", {1.0f, 1.0f}, false, 1.0f, 1},
    {"the same value, nothing after it", {1.0f}, true, 1.0f, 0},
    {"a different value is taken at once", {2.0f}, false, 2.0f, 0},
    {"the same register read again takes an equal value at once", {1.0f}, false, 1.0f, 0, true},
};

// A fixture of its own per case (the link remembers the previous reply).

TEST_F(SerialModelTest, AReplyRepeatingThePreviousOneIsTakenOnlyWhenNoOtherAnswerFollows) {
    for (const RepeatCase& c : kRepeatCases) {
        SCOPED_TRACE(c.what);
        FreshLink f;
        RegisterPtr second =
            c.sameRegister ? f.statusFloat
                           : makeRegister(QStringLiteral("压力"), RegisterType::Status, 102, DataType::Float);
        f.model.readRegister(f.statusFloat);
        f.answer(floatReply(4, 1.0f));
        ASSERT_EQ(f.statusFloat->data, 1.0);
        second->updated = false;
        f.model.readRegister(second);
        ASSERT_TRUE(f.model.firePause());
        for (float value : c.secondDelivers) {
            if (second->updated)
                break;
            f.deliver(floatReply(4, value));
        }
        if (c.holdEnds) {
            EXPECT_FALSE(second->updated);  // held
            EXPECT_TRUE(f.model.fireHold());
        }
        EXPECT_TRUE(second->updated);
        EXPECT_EQ(second->data, double(c.secondGets));
        EXPECT_EQ(f.lateRepeats(), c.lateRepeats);
        EXPECT_EQ(f.model.queueLength(), 0u);
        EXPECT_EQ(f.timeoutLines(), 0);
    }
}

// A plan reads its rows on the reader's thread and keeps the queue's rule.
TEST_F(SerialModelTest, APlanHoldsAnAnswerRepeatingThePreviousOneAsTheQueueDoes) {
    for (const RepeatCase& c : kRepeatCases) {
        SCOPED_TRACE(c.what);
        FreshLink f;
        const RegisterPtr second =
            c.sameRegister ? f.statusFloat
                           : makeRegister(QStringLiteral("压力"), RegisterType::Status, 102, DataType::Float);
        const std::vector<RegisterPtr> rows = c.sameRegister
                                                  ? std::vector<RegisterPtr>{f.statusFloat}
                                                  : std::vector<RegisterPtr>{f.statusFloat, second};
        const auto run = f.model.startPlan({rows, {}, {}});
        ASSERT_TRUE(run);
        ASSERT_TRUE(f.model.firePause());
        f.model.manualClock().advance(3ms);
        f.deliver(floatReply(4, 1.0f));
        ASSERT_TRUE(f.model.firePause());  // the second row's request goes out
        f.model.manualClock().advance(1ms);
        for (float value : c.secondDelivers) f.deliver(floatReply(4, value));
        runQueuedResumes();
        EXPECT_EQ(run->takeSamples().size(), c.holdEnds ? 1u : 2u);
        if (c.holdEnds) {
            ASSERT_TRUE(f.model.firePause());  // the hold runs out: the held answer is taken
        }
        runQueuedResumes();
        const std::vector<PlanSample> samples = run->takeSamples();
        ASSERT_EQ(samples.size(), c.holdEnds ? 1u : 0u);
        EXPECT_EQ(second->data, double(c.secondGets));
        EXPECT_EQ(countEvents(f.model, LinkEventKind::LateRepeatDiscarded), std::size_t(c.lateRepeats));
        EXPECT_EQ(countEvents(f.model, LinkEventKind::Answered), 2u);
    }
}

TEST(SerialModelRecordName, HasNoLeadingZeros) {
    const std::vector<std::pair<QDateTime, QString>> cases = {
        {QDateTime(QDate(2024, 3, 5), QTime(9, 7, 3)), QStringLiteral("data-202435-973.tvdata")},
        {QDateTime(QDate(2024, 12, 25), QTime(23, 59, 58)), QStringLiteral("data-20241225-235958.tvdata")},
        {QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0)), QStringLiteral("data-202511-000.tvdata")},
    };
    for (const auto& [when, name] : cases) EXPECT_EQ(SerialModel::proposedRecordFileName(when), name);
}

}  // namespace

// A run's requests go to the device it started on, whatever address the top bar names now, and never
// to a device on another port: there they end at once, unsent.
TEST_F(SerialModelTest, RequestsForOneDeviceGoThereOrNowhere) {
    const SerialModel::DeviceRef device = model.currentDevice();
    EXPECT_EQ(device, (SerialModel::DeviceRef{QStringLiteral("ttyTEST"), 1}));
    model.setDeviceAddress(2);
    auto pinned = model.asyncWriteRequestTo(configInt, device);
    configInt->data = 7;
    auto pinnedRead = model.asyncReadRequestTo(configInt2, device);
    model.firePause();
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(line.written[0][0], 1);  // the run's device, not the one named now
    EXPECT_TRUE(model.reaches(device));

    model.setPortName(QStringLiteral("ttyOTHER"));
    model.open();
    EXPECT_FALSE(model.reaches(device));
    auto elsewhere = model.asyncReadRequestTo(configInt, device);
    runQueuedResumes();
    ASSERT_TRUE(elsewhere.isDone());
    EXPECT_EQ(elsewhere.result()->outcome, RequestOutcome::Discarded);
    EXPECT_EQ(elsewhere.result()->sendCount, 0);
}

// A device may report a float that is not a number or infinite: it is shown as the device holds it and
// is never taken for an edit to write back.
TEST_F(SerialModelTest, ANonFiniteValueFromTheDeviceIsNoEdit) {
    for (float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(value);
        const RegisterPtr reg =
            makeRegister(QStringLiteral("增益"), RegisterType::Config, 30, DataType::Float);
        model.readRegister(reg);
        answer(floatReply(3, value));
        ASSERT_TRUE(reg->data);
        EXPECT_EQ(std::isnan(*reg->data), std::isnan(value));
        EXPECT_FALSE(reg->isChanged());
        reg->data = 1.5;  // the user's edit still counts
        EXPECT_TRUE(reg->isChanged());
    }
}
