// The bus scan with the real link over a pseudo-terminal against the simulated KD71, which imitates a
// line at its own rate (a request sent at another rate goes unanswered): found at its address and rate,
// and the program then talks to it; a silent line; a cancel midway.
#include "diagnostics/bus_scan.h"
#include "finish_task.h"
#include "models/log_notifier.h"
#include "sim_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr int kOffered[] = {9600, 14400, 19200, 38400, 57600, 115200};

class BusScanE2E : public ::testing::Test {
  protected:
    void startSim(std::vector<std::string> options) {
        std::string error;
        ASSERT_TRUE(sim.start(options, &error)) << error;
    }

    ScanPlan plan(std::vector<int> rates, int last, bool stopAtFirst) const {
        ScanPlan p;
        p.port = sim.path();
        p.baudRates = std::move(rates);
        p.lastAddress = last;
        p.stopAtFirst = stopAtFirst;
        return p;
    }

    // Runs the scan to its end (bounded); `during` runs once the scan is under way.
    std::optional<ScanEnd> run(const ScanPlan& p, std::chrono::milliseconds bound,
                               const std::function<void()>& during = {}) {
        std::optional<ScanEnd> end;
        QEventLoop loop;
        QObject::connect(&scanner, &BusScanner::finished, &loop, [&](ScanEnd e) {
            end = e;
            loop.quit();
        });
        QTimer::singleShot(bound, &loop, &QEventLoop::quit);
        if (during)
            QTimer::singleShot(1000, &loop, during);
        elapsed.start();
        scanner.start(p);
        loop.exec();
        return end;
    }

    SimProcess sim;  // declared before the link: the link closes the pty first
    SerialModel link{makeSystemSerialPort};
    BusScanner scanner{link};
    QElapsedTimer elapsed;
};

TEST_F(BusScanE2E, FindsTheDeviceAtItsAddressAndRateAndTheProgramThenTalksToIt) {
    startSim({"--address", "7", "--baud", "19200", "--line-timing", "--keep-open", "--quiet-sensors"});
    const ScanPlan p = plan(scanRateOrder(kOffered), 247, true);
    ASSERT_EQ(p.baudRates.front(), 9600);  // so the wrong rate is swept first
    EXPECT_EQ(run(p, estimatedScanTime(p) * 2), ScanEnd::StoppedAtFirst);
    ASSERT_EQ(scanner.findings().size(), 1u);
    const ScanFinding& found = scanner.findings().front();
    EXPECT_EQ(found.baudRate, 19200);
    EXPECT_EQ(found.address, 7);
    EXPECT_EQ(found.reportedAddress, 7.0);
    EXPECT_EQ(scanner.crcErrors(), 0);
    EXPECT_FALSE(link.isOpen());

    // Choosing it: the program's link at that port, rate and address.
    LogNotifier log;
    SerialModel program(makeSystemSerialPort);
    program.setUiContext(&log);
    program.setPortName(found.port);
    program.setBaudRate(found.baudRate);
    program.setDeviceAddress(found.address);
    program.open();
    ASSERT_TRUE(program.isOpen());
    const RegisterPtr address = makeRegister(QStringLiteral("地址"), RegisterType::Config, 3, DataType::Int);
    EXPECT_TRUE(finishTask(program.asyncReadRegister(address)));
    EXPECT_EQ(address->data, 7.0);
}

TEST_F(BusScanE2E, ASilentLineFindsNothingAndEndsOnTime) {
    startSim({"--drop-every", "1", "--keep-open"});  // hears everything, answers nothing
    const ScanPlan p = plan({9600, 19200}, 40, false);
    EXPECT_EQ(run(p, estimatedScanTime(p) * 4 + 2s), ScanEnd::Completed);
    EXPECT_TRUE(scanner.findings().empty());
    EXPECT_EQ(scanner.probesDone(), 80);
    // Each probe waits for its own short deadline, not for the retry rule (2 s per address): the plan's
    // estimate plus the event loop's share, far below 80 retry periods.
    EXPECT_LT(elapsed.elapsed(), (estimatedScanTime(p) * 2 + 1s).count()) << elapsed.elapsed() << " ms";
}

TEST_F(BusScanE2E, CancelMidwayEndsTheScanAtOnce) {
    startSim({"--address", "200", "--line-timing", "--keep-open"});
    const ScanPlan p = plan({9600}, 247, false);
    qint64 cancelledAt = 0;
    EXPECT_EQ(run(p, 20s,
                  [&] {
                      cancelledAt = elapsed.elapsed();
                      scanner.cancel();
                  }),
              ScanEnd::Cancelled);
    EXPECT_GT(scanner.probesDone(), 0);
    EXPECT_LT(scanner.probesDone(), 247);
    EXPECT_LT(elapsed.elapsed() - cancelledAt, 1000);
    EXPECT_FALSE(link.isOpen());
}

}  // namespace
