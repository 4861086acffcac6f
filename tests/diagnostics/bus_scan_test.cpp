// The bus scan over a scripted line: which addresses count as devices, how a probe ends on its own
// deadline, skipped rates, stopping at the first device, cancelling, and a port that cannot be opened.
#include "diagnostics/bus_scan.h"

#include "../models/fake_serial_port.h"
#include "widgets/crc16.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

namespace {

using namespace std::chrono_literals;

Bytes withCrc(Bytes body) {
    const auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

// A line with devices on it: what answers a probe of an address at a rate.
struct ScanRig {
    using Answer = std::function<std::optional<Bytes>(int address)>;

    FakeSerialLine line;
    SteppedSerialModel link{line};
    BusScanner scanner{link};
    std::map<std::pair<int, int>, Answer> devices;  // (rate, address)
    std::optional<ScanEnd> end;
    int probesSent = 0;
    std::function<void()> afterProbe;  // runs after each probe went out

    ScanRig() {
        QObject::connect(&scanner, &BusScanner::finished, [this](ScanEnd e) { end = e; });
    }

    static Answer answersWith(int value) {
        return [value](int address) {
            return withCrc({std::uint8_t(address), 3, 2, std::uint8_t(value >> 8), std::uint8_t(value)});
        };
    }

    // Steps the scan to its end: sends each probe, answers it or lets its deadline pass.
    void run() {
        for (int step = 0; step < 100000 && !end; ++step) {
            QCoreApplication::sendPostedEvents();
            if (end)
                break;
            const std::size_t before = line.written.size();
            // The link's wait may end without a sending (an answer a repeated probe still owes).
            if (link.firePause() && line.written.size() > before) {
                ++probesSent;
                const Bytes& frame = line.written.back();
                const auto device = devices.find({line.lastBaud, frame[0]});
                if (device != devices.end()) {
                    if (auto reply = device->second(frame[0]))
                        line.deliver(*reply);
                }
                if (afterProbe)
                    afterProbe();
                continue;
            }
            if (line.written.size() == before)
                link.manualClock().fire(LinkClock::Role::Probe);
        }
    }
};

ScanPlan plan(std::vector<int> rates, int last, bool stopAtFirst = false) {
    ScanPlan p;
    p.port = QStringLiteral("ttyTEST");
    p.baudRates = std::move(rates);
    p.lastAddress = last;
    p.stopAtFirst = stopAtFirst;
    return p;
}

TEST(BusScan, RatesGoMostCommonFirstAndDeadlinesFollowTheWireTime) {
    const int offered[] = {9600, 14400, 19200, 38400, 57600, 115200, 250000};
    EXPECT_EQ(scanRateOrder(offered), (std::vector<int>{9600, 19200, 115200, 38400, 57600, 14400, 250000}));

    struct Case {
        int baud;
        std::chrono::milliseconds deadline;
    };
    // Request (8) + 3.5 characters of silence + answer (7), 10 bits each, rounded up, + the margin.
    for (const Case& c : {Case{9600, 20ms + 25ms}, Case{19200, 10ms + 25ms}, Case{115200, 2ms + 25ms}})
        EXPECT_EQ(probeDeadline(c.baud, 25ms), c.deadline) << c.baud;

    // A silent line at 9600: every address costs its quiet window and its deadline.
    EXPECT_EQ(estimatedScanTime(plan({9600}, 247)), 247 * (4ms + 45ms));
}

TEST(BusScan, ListsEveryAnsweringAddressCountsCrcErrorsAndSkipsRefusedRates) {
    ScanRig rig;
    rig.line.refusedRates = {14400};
    rig.devices[{19200, 3}] = ScanRig::answersWith(3);
    // Something that refuses the read is still something at that address.
    rig.devices[{19200, 5}] = [](int address) { return withCrc({std::uint8_t(address), 0x83, 0x02}); };
    // Noise on every answer from address 4: never a device, however often it is asked.
    rig.devices[{9600, 4}] = [](int address) {
        Bytes reply = withCrc({std::uint8_t(address), 3, 2, 0, 4});
        reply.back() ^= 0xFF;
        return reply;
    };
    rig.scanner.start(plan({9600, 14400, 19200}, 6));
    rig.run();

    ASSERT_EQ(rig.end, ScanEnd::Completed);
    ASSERT_EQ(rig.scanner.findings().size(), 2u);
    const ScanFinding& first = rig.scanner.findings()[0];
    EXPECT_EQ(first.port, QStringLiteral("ttyTEST"));
    EXPECT_EQ(first.baudRate, 19200);
    EXPECT_EQ(first.address, 3);
    EXPECT_EQ(first.reportedAddress, 3.0);
    EXPECT_EQ(rig.scanner.findings()[1].address, 5);
    EXPECT_EQ(rig.scanner.findings()[1].exceptionCode, 2);
    EXPECT_EQ(rig.scanner.crcErrors(), 2);  // the probe and its one repetition
    EXPECT_EQ(rig.scanner.skippedRates(), std::vector<int>{14400});
    EXPECT_EQ(rig.probesSent, 6 + 1 + 6);
    EXPECT_EQ(rig.scanner.probesDone(), rig.scanner.probesTotal());
    EXPECT_FALSE(rig.link.isOpen());
    EXPECT_EQ(rig.link.queueLength(), 0u);
}

TEST(BusScan, StopsAtTheFirstDeviceWhenAsked) {
    ScanRig rig;
    rig.devices[{9600, 2}] = ScanRig::answersWith(2);
    rig.devices[{9600, 4}] = ScanRig::answersWith(4);
    rig.scanner.start(plan({9600, 19200}, 247, true));
    rig.run();
    EXPECT_EQ(rig.end, ScanEnd::StoppedAtFirst);
    ASSERT_EQ(rig.scanner.findings().size(), 1u);
    EXPECT_EQ(rig.scanner.findings()[0].address, 2);
    EXPECT_EQ(rig.probesSent, 2);
    EXPECT_FALSE(rig.link.isOpen());
}

TEST(BusScan, CancelEndsTheProbeOnTheWireAndTheScan) {
    ScanRig rig;
    rig.afterProbe = [&] {
        if (rig.probesSent == 10)
            rig.scanner.cancel();
    };
    rig.scanner.start(plan({9600}, 247));
    rig.run();
    EXPECT_EQ(rig.end, ScanEnd::Cancelled);
    EXPECT_EQ(rig.probesSent, 10);
    EXPECT_EQ(rig.scanner.probesDone(), 10);
    EXPECT_FALSE(rig.link.isOpen());
    EXPECT_EQ(rig.link.queueLength(), 0u);
}

TEST(BusScan, APortThatCannotBeOpenedEndsTheScanWithTheReason) {
    ScanRig rig;
    rig.line.failOpen = true;
    rig.line.openError = PortError::Busy;
    rig.scanner.start(plan({9600, 19200}, 247));
    rig.run();
    EXPECT_EQ(rig.end, ScanEnd::Failed);
    EXPECT_TRUE(rig.scanner.failure().startsWith(QStringLiteral("串口打开失败! ttyTEST 正被其他程序占用")))
        << rig.scanner.failure().toStdString();
    EXPECT_EQ(rig.probesSent, 0);
}

}  // namespace
