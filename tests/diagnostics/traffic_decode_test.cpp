// Decoding link events into the traffic view's rows, its counters over a scripted session, its filter,
// its bound and its text file.
#include "diagnostics/traffic_decode.h"

#include "../models/fake_serial_port.h"
#include "widgets/crc16.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using K = LinkEventKind;

// Completes a hand-written reply with the two checksum bytes in the order crc16Modbus returns
// them, so a case only spells out address, function and data.
Bytes withCrc(Bytes body) {
    const auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

// The time is counted from the clock's epoch, so two events built here differ by exactly the
// milliseconds given. What count means depends on the kind: the exception code for ExceptionReply,
// which sending it was for Resent, the bytes thrown away for the discards, and the whole frame's
// length for a long answer.
LinkEvent event(K kind, std::uint64_t id, Bytes bytes, std::chrono::milliseconds at,
                std::uint32_t count = 0) {
    LinkEvent e;
    e.kind = kind;
    e.requestId = id;
    e.at = std::chrono::steady_clock::time_point(at);
    e.count = count;
    e.setBytes(bytes);
    return e;
}

TEST(TrafficDecode, EventsBecomeNamedDecodedRows) {
    struct Case {
        const char* what;
        Bytes request;  // sent at 100 ms as request 1; empty: no request
        LinkEvent last;
        QString direction, function, address, name, value, roundTrip, outcome;
    };
    // The arguments are device address, function code and first register, then the rest of the
    // body, here a register count of 1.
    const Bytes readAddress = buildFrame(1, 3, 3, Bytes{0, 1});
    const Bytes readFlow = buildFrame(1, 4, 900, Bytes{0, 2});
    const Bytes readBlock = buildFrame(1, 3, 13, Bytes{0, 3});  // three ints in one request
    const auto flowBytes = floatValueBytes(1.5);
    // The body is two registers, four data bytes, then the float itself. Unlike a read, the value
    // is already in the request, so the sent row can show 1.5.
    const Bytes writeFloat =
        buildFrame(1, 16, 900, Bytes{0, 2, 4, flowBytes[0], flowBytes[1], flowBytes[2], flowBytes[3]});
    // The reply is well formed but for one flipped bit in its last checksum byte. Its 7 could
    // still be read, so the CRC case proves that a damaged frame shows neither a value nor a round
    // trip.
    const Bytes badReply = [] {
        Bytes b = withCrc({1, 3, 2, 0, 7});
        b.back() ^= 1;
        return b;
    }();
    // Replies carry no register address, so address and name have to come from the request with
    // the same id. Round trips count from its sending at 100 ms: an answer at 121 ms gives 21.0.
    // Floats arrive low word first, so 00 00 3F C0 is 0x3FC00000, which is 1.5. The last two cases
    // have id 0 and no request, which leaves their register columns empty.
    const Case cases[] = {
        {"request", readAddress, event(K::Sent, 1, readAddress, 100ms), "发送", "03 读配置", "3", "地址", "",
         "", "发送"},
        {"read reply", readAddress, event(K::Answered, 1, withCrc({1, 3, 2, 0, 7}), 121ms), "接收",
         "03 读配置", "3", "地址", "7", "21.0", "已应答"},
        {"float status", readFlow, event(K::Answered, 1, withCrc({1, 4, 4, 0, 0, 0x3F, 0xC0}), 105ms), "接收",
         "04 读状态", "900", "", "1.5", "5.0", "已应答"},
        {"block reply", readBlock, event(K::Answered, 1, withCrc({1, 3, 6, 0, 2, 0, 1, 0, 0}), 121ms), "接收",
         "03 读配置", "13", "阀全开/阀全关/闭环 等 3 个寄存器", "", "21.0", "已应答"},
        {"float write", writeFloat, event(K::Sent, 1, writeFloat, 100ms), "发送", "16 写多个", "900", "",
         "1.5", "", "发送"},
        {"exception", readAddress, event(K::ExceptionReply, 1, withCrc({1, 0x83, 2}), 130ms, 2), "接收",
         "03 读配置", "3", "地址", "", "30.0", "异常应答：非法数据地址"},
        {"CRC error", readAddress, event(K::CrcError, 1, badReply, 125ms, 7), "接收", "03 读配置", "3",
         "地址", "", "", "CRC错误"},
        {"resent", readAddress, event(K::Resent, 1, readAddress, 600ms, 2), "发送", "03 读配置", "3", "地址",
         "", "", "重发（第 2 次发送）"},
        {"dropped", readAddress, event(K::Dropped, 1, {}, 2600ms), "", "03 读配置", "3", "地址", "", "",
         "最后一次重发后放弃"},
        {"noise",
         {},
         event(K::StrayBytesDiscarded, 0, {}, 50ms, 3),
         "接收",
         "",
         "",
         "",
         "",
         "",
         "丢弃 3 字节"},
        {"late repeat",
         {},
         event(K::LateRepeatDiscarded, 0, {}, 50ms, 7),
         "接收",
         "",
         "",
         "",
         "",
         "",
         "丢弃 7 字节（迟到的应答）"},
    };
    const RegisterDirectory names = catalogueDirectory();
    for (const Case& c : cases) {
        // Every case with a request uses id 1, so each needs its own decoder; a shared one would
        // still remember the previous case's request.
        TrafficDecoder decoder(names);
        // Only what the decoder remembers from this sending matters here; its row is dropped and
        // the next event's row is the one checked.
        if (!c.request.empty())
            decoder.decode(event(K::Sent, 1, c.request, 100ms));
        const auto row = decoder.decode(c.last);
        ASSERT_TRUE(row) << c.what;
        EXPECT_EQ(directionText(*row), c.direction) << c.what;
        EXPECT_EQ(functionText(row->function), c.function) << c.what;
        // An unset address becomes an empty string, which keeps "no register" apart from register
        // 0.
        EXPECT_EQ(row->registerAddress ? QString::number(*row->registerAddress) : QString(), c.address)
            << c.what;
        EXPECT_EQ(row->registerName, c.name) << c.what;
        EXPECT_EQ(valueText(*row), c.value) << c.what;
        EXPECT_EQ(roundTripText(*row), c.roundTrip) << c.what;
        EXPECT_EQ(outcomeText(*row), c.outcome) << c.what;
        EXPECT_EQ(hexText(row->frame), hexText(c.last.frame())) << c.what;
    }

    // Queueing and raw chunks are no rows of their own.
    TrafficDecoder decoder(names);
    EXPECT_FALSE(decoder.decode(event(K::Queued, 1, {}, 0ms)));
    EXPECT_FALSE(decoder.decode(event(K::ChunkReceived, 0, {1, 3}, 0ms)));
}

// A block's answer is longer than an event keeps: the row says how long it was, not a cut frame.
TEST(TrafficDecode, AFrameLongerThanAnEventKeptSaysHowLongItWas) {
    const RegisterDirectory names = catalogueDirectory();
    TrafficDecoder decoder(names);
    const Bytes block = buildFrame(1, 3, 525, Bytes{0, 20});
    decoder.decode(event(K::Sent, 1, block, 100ms));
    Bytes answer{1, 3, 40};
    // Three header bytes and 20 registers of two bytes make 43; the checksum brings the frame to
    // the 45 the row must report.
    answer.resize(43, 0);
    answer = withCrc(answer);
    // The event keeps only the start of these bytes, so the full length has to travel in count.
    const auto row = decoder.decode(event(K::Answered, 1, answer, 150ms, std::uint32_t(answer.size())));
    ASSERT_TRUE(row);
    EXPECT_TRUE(frameText(*row).endsWith(QStringLiteral(" …（共 45 字节）")))
        << frameText(*row).toStdString();
    // The request is short enough to be kept whole, so its text has no length note.
    const auto sent = decoder.decode(event(K::Sent, 2, block, 200ms));
    EXPECT_EQ(frameText(*sent), hexText(block));
}

TEST(TrafficDecode, TheUsersListsNameWhatTheCatalogueDoesNot) {
    RegisterDirectory names = catalogueDirectory();
    // Read before the user's list is added, so the check below compares with the catalogue's own
    // name.
    const QString catalogueName = names.nameOf(RegisterType::Config, 3);
    // The first entry collides with a catalogue register and must lose; the second names a
    // register the catalogue leaves unnamed.
    names.add({makeRegister(QStringLiteral("我的地址"), RegisterType::Config, 3, DataType::Int),
               makeRegister(QStringLiteral("压力均值"), RegisterType::Status, 900, DataType::Float)});
    EXPECT_EQ(names.nameOf(RegisterType::Config, 3), catalogueName);
    EXPECT_EQ(names.nameOf(RegisterType::Status, 900), QStringLiteral("压力均值"));
    // The register type is part of the key: naming status register 900 leaves configuration
    // register 900 without a name.
    EXPECT_EQ(names.nameOf(RegisterType::Config, 900), QString());
}

// A session on the stepped link: one request answered at once, one after a resend, one dropped after
// its last resend with another behind it, noise in between.
TEST(TrafficDecode, CountersFollowAScriptedSessionWithResendsAndDrops) {
    FakeSerialLine line;
    SteppedSerialModel link(line);
    link.setPortName(QStringLiteral("ttyTEST"));
    // Opened before the log attaches, so the opening reaches it from the link's ring; it adds a
    // row but no request.
    link.open();
    TrafficLog log;
    log.setNames(catalogueDirectory());
    log.attach(link);
    auto& clock = link.manualClock();
    const auto reg = [](int address) {
        return makeRegister(QStringLiteral("r"), RegisterType::Config, address, DataType::Int);
    };

    link.readRegister(reg(3));
    // A read only waits in the queue until the pause before sending has passed; firing it puts the
    // frame on the wire.
    link.firePause();
    clock.advance(10ms);
    line.deliver(withCrc({1, 3, 2, 0, 1}));  // 10 ms

    link.readRegister(reg(4));
    link.firePause();
    link.pollTick();  // the answer above still counts as a sign of life
    link.pollTick();  // notes the head
    clock.advance(5ms);
    line.deliver({0x55, 0xAA, 0x55});  // noise
    link.pollTick();                   // resend
    link.firePause();
    clock.advance(30ms);
    // 35 ms after the first sending, but the round trip is taken from the latest one, so 30 is
    // what counts.
    line.deliver(withCrc({1, 3, 2, 0x25, 0x80}));  // 30 ms after the resend
    link.fireSettle();

    link.readRegister(reg(5));
    // Stays queued behind register 5 and never goes out, so it adds to the drops but not to the
    // requests.
    link.readRegister(reg(6));
    link.firePause();
    link.pollTick();
    link.pollTick();  // notes the head
    for (int resend = 0; resend < 3; ++resend) {
        link.pollTick();
        link.firePause();
    }
    link.pollTick();  // drops both

    const TrafficCounts session = log.stats().session();
    // Four reads were asked for, but only registers 3, 4 and 5 were sent. The four resends are one
    // for register 4 and three for register 5.
    EXPECT_EQ(session.requests, 3);
    EXPECT_EQ(session.answers, 2);
    EXPECT_EQ(session.resends, 4);
    EXPECT_EQ(session.drops, 2);
    EXPECT_EQ(session.discardedBytes, 3u);
    EXPECT_EQ(session.crcErrors, 0);
    ASSERT_TRUE(session.medianRoundTripMs && session.p95RoundTripMs);
    // With the two round trips 10 and 30, nearest rank takes the first for the median (0.5 * 2 =
    // 1) and the second for the 95th percentile (1.9 rounded up to 2).
    EXPECT_NEAR(*session.medianRoundTripMs, 10.0, 0.11);
    EXPECT_NEAR(*session.p95RoundTripMs, 30.0, 0.11);

    const TrafficCounts recent = log.stats().recent(clock.now());
    EXPECT_EQ(recent.requests, 3);
    EXPECT_EQ(recent.medianRoundTripMs, 10.0);
    EXPECT_GT(recent.requestsPerSecond, 0.0);

    // The filter picks rows by register address or name part, and by outcome.
    const auto count = [&](const TrafficFilter& filter) {
        return std::count_if(log.rows().begin(), log.rows().end(),
                             [&](const TrafficRow& row) { return filter.accepts(row); });
    };
    EXPECT_EQ(count({QStringLiteral("4"), std::nullopt}), 3);  // sent, resent, answered
    EXPECT_EQ(count({QString(), TrafficOutcome::Dropped}), 2);
    // Both conditions must hold: the sent row for register 3 has this name too, but only its
    // answer has the outcome. The name comes from the directory, not from the "r" the register was
    // made with.
    EXPECT_EQ(count({QStringLiteral("地址"), TrafficOutcome::Answered}), 1);

    // A window later the recent counters are empty, the session's stay.
    EXPECT_EQ(log.stats().recent(clock.now() + 11s).requests, 0);
    // Clearing resets the session counters along with the rows.
    log.clear();
    EXPECT_TRUE(log.rows().empty());
    EXPECT_EQ(log.stats().session().requests, 0);
}

TEST(TrafficDecode, AttachingTakesInTheRingAndTheRowsStayBounded) {
    FakeSerialLine line;
    SteppedSerialModel link(line);
    link.open();  // PortOpened, in the ring before anyone listens
    TrafficLog log(100);
    log.attach(link);
    ASSERT_EQ(log.rows().size(), 1u);
    EXPECT_EQ(log.rows().front().outcome, TrafficOutcome::Port);

    for (int i = 0; i < 250; ++i) line.deliver({0x55});  // one stray-bytes row each
    // The opening and 250 noise rows make 251 in total, of which the log holds no more than its
    // bound of 100. Totals and counters must therefore be kept apart from the rows.
    EXPECT_EQ(log.rows().size(), 100u);
    EXPECT_EQ(log.totalRows(), 251u);
    EXPECT_EQ(log.stats().session().discardedBytes, 250u);  // the counters saw every row
    log.detach();
    // Once detached, the log must not take in what the link goes on reporting.
    line.deliver({0x55});
    EXPECT_EQ(log.totalRows(), 251u);
}

TEST(TrafficDecode, PercentilesAreNearestRank) {
    EXPECT_EQ(percentile({}, 50), std::nullopt);
    // The rank is the percentage of the count, rounded up, in the sorted values: 50 % of 4 is the
    // second, 2, with no averaging to 2.5. 95 % of 4 is 3.8, so the fourth. The input need not be
    // sorted, and an empty one has no percentile.
    EXPECT_EQ(percentile({4, 1, 3, 2}, 50), 2.0);
    EXPECT_EQ(percentile({4, 1, 3, 2}, 95), 4.0);
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    EXPECT_EQ(percentile(hundred, 95), 95.0);
}

TEST(TrafficDecode, SavedTextHasItsVersionColumnsAndOneLinePerRow) {
    QTemporaryDir dir;
    const RegisterDirectory names = catalogueDirectory();
    TrafficDecoder decoder(names);
    const Bytes request = buildFrame(1, 3, 3, Bytes{0, 1});
    // Both events go through one decoder, so the answer finds its request and gets a name and a
    // round trip.
    const auto sent = decoder.decode(event(K::Sent, 1, request, 100ms));
    const auto answered = decoder.decode(event(K::Answered, 1, withCrc({1, 3, 2, 0, 7}), 112ms));
    const QString path = dir.filePath(QStringLiteral("traffic.txt"));
    ClockAnchor anchor;
    // The rows are passed as pointers into the two optionals, which must hold a value and outlive
    // the call. An empty string means success; anything else is the reason for the failure.
    ASSERT_EQ(writeTrafficText(path, {&*sent, &*answered}, anchor), QString());

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The version, the column titles and the two rows. Empty parts are skipped, so a closing line
    // break does not count as a fifth line.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("flowdeck-traffic 1"));
    EXPECT_EQ(lines[1].split(QLatin1Char('\t')).size(), 9);
    const QStringList fields = lines[3].split(QLatin1Char('\t'));
    // Stops the test here if columns are missing, since the lines below index into the list.
    ASSERT_EQ(fields.size(), 9);
    EXPECT_EQ(fields[1], QStringLiteral("接收"));
    EXPECT_EQ(fields[5], QStringLiteral("地址"));
    EXPECT_EQ(fields[6], QStringLiteral("7"));
    EXPECT_EQ(fields[7], QStringLiteral("12.0"));

    // Missing folders are not created; the failure comes back as text even when there are no rows
    // to write.
    EXPECT_NE(writeTrafficText(dir.filePath(QStringLiteral("no/such/folder/x.txt")), {}, anchor), QString());
}

}  // namespace
