// The scan window over a scripted line: the program's port closes for the scan and opens again after it,
// a found device is listed and "连接" hands it to the program's link and the address field; cancel.
#include "diagnostics/bus_scan_window.h"
#include "widgets/com_widget.h"

#include "../pages/kd71_device_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

namespace {

using namespace kd71_test;

// Keeps two separate lines: dev.model is the program's own port, while scanLine carries only the
// probes of the scan window.
class BusScanWindowTest : public ::testing::Test {
  protected:
    BusScanWindowTest() {
        auto link = std::make_unique<SteppedSerialModel>(scanLine);
        // The raw pointer is taken before the link is moved into the window, so the tests can
        // still step its timers.
        scanLink = link.get();
        window = new BusScanWindow(
            dev.model, std::move(link), QStringLiteral("ttyUSB0"),
            [this](int address) { fieldAddress = address; }, &host);
        host.show();
        window->show();
    }
    // The window may already be gone after connecting; the QPointer is then null and the delete
    // does nothing. Otherwise the window goes first, while the lines it uses still exist.
    ~BusScanWindowTest() override { delete window.data(); }

    // Steps the scan until it ends: the device at 19200 and address 7 answers, nothing else does.
    void runScan(int cancelAfter = -1) {
        int probes = 0;
        // The step limit ends the loop if the scan never finishes, so a failure does not hang the
        // test.
        for (int step = 0; step < 100000 && window->scanner().isRunning(); ++step) {
            settle();
            if (scanLink->firePause()) {
                const Bytes& frame = scanLine.written.back();
                // The reply is address 7, function 3, two data bytes and the value 7, with the
                // checksum added by withCrc.
                if (scanLine.lastBaud == 19200 && frame[0] == 7)
                    scanLine.deliver(withCrc({7, 3, 2, 0, 7}));
                // The count starts at 1, so the default of -1 never matches and the scan runs to
                // its end.
                if (++probes == cancelAfter)
                    QTest::mouseClick(window->cancelButton(), Qt::LeftButton);
                continue;
            }
            // Reached when no probe went out in this step: firing the deadline lets a silent
            // address pass without real waiting.
            scanLink->manualClock().fire(LinkClock::Role::Probe);
        }
        settle();
    }

    DeviceFixture dev;
    FakeSerialLine scanLine;
    SteppedSerialModel* scanLink = nullptr;
    QWidget host;
    QPointer<BusScanWindow> window;
    // 0 is not a valid device address, so a 7 here can only come from the callback.
    int fieldAddress = 0;
};

TEST_F(BusScanWindowTest, FindsTheDeviceAndConnectingTalksToIt) {
    ASSERT_TRUE(dev.model.isOpen());
    QTest::mouseClick(window->startButton(), Qt::LeftButton);
    EXPECT_FALSE(dev.model.isOpen());  // the line belongs to the scan
    EXPECT_TRUE(window->cancelButton()->isEnabled());
    runScan();

    ASSERT_EQ(window->results()->rowCount(), 1);
    EXPECT_EQ(window->results()->item(0, 1)->text(), QStringLiteral("19200"));
    EXPECT_EQ(window->results()->item(0, 2)->text(), QStringLiteral("7"));
    // All 247 addresses at 9600 stay silent, then 1 to 7 are probed at 19200, where the scan stops
    // at its first device: 254 probes.
    EXPECT_EQ(window->progressBar()->value(), 247 + 7);
    EXPECT_TRUE(window->statusLabel()->text().contains(QStringLiteral("找到 1 个设备")));
    EXPECT_TRUE(dev.model.isOpen());  // back as it was
    ASSERT_TRUE(window->connectButton()->isEnabled());

    QTest::mouseClick(window->connectButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(dev.model.isOpen());
    EXPECT_EQ(dev.model.portName(), QStringLiteral("ttyUSB0"));
    EXPECT_EQ(dev.model.baudRate(), 19200);
    EXPECT_EQ(dev.model.deviceAddress(), 7);
    EXPECT_EQ(fieldAddress, 7);
    EXPECT_TRUE(barTexts(&host).last().startsWith(QStringLiteral("成功|串口打开成功!")));
    // Either outcome will do: the window deleted, or merely hidden.
    EXPECT_TRUE(window.isNull() || !window->isVisible());
}

TEST_F(BusScanWindowTest, ProbesOnlyTheChosenRatesAndAddresses) {
    ASSERT_EQ(window->rateBoxes().size(), std::size(kOfferedBaudRates));
    EXPECT_EQ(window->firstAddressBox()->value(), 1);
    EXPECT_EQ(window->lastAddressBox()->value(), 247);
    for (QCheckBox* box : window->rateBoxes()) {
        EXPECT_TRUE(box->isChecked());
        // All boxes start checked, so a click takes a rate out and leaves only 9600 and 19200.
        if (box->text() != QStringLiteral("19200") && box->text() != QStringLiteral("9600"))
            QTest::mouseClick(box, Qt::LeftButton);
    }
    window->firstAddressBox()->setValue(5);
    window->lastAddressBox()->setValue(9);
    // Otherwise the scan would stop at address 7 and never probe 8 and 9 at 19200.
    window->stopAtFirstBox()->setChecked(false);
    QTest::mouseClick(window->startButton(), Qt::LeftButton);
    runScan();

    std::vector<int> probed;
    // The first byte of a probe is the address it asks.
    for (const Bytes& frame : scanLine.written) probed.push_back(frame[0]);
    EXPECT_EQ(probed, (std::vector<int>{5, 6, 7, 8, 9, 5, 6, 7, 8, 9}));  // 9600 first, then 19200
    ASSERT_EQ(window->results()->rowCount(), 1);
    EXPECT_EQ(window->results()->item(0, 2)->text(), QStringLiteral("7"));

    // Nothing to probe: the scan does not start and the window says why.
    for (QCheckBox* box : window->rateBoxes()) box->setChecked(false);
    QTest::mouseClick(window->startButton(), Qt::LeftButton);
    EXPECT_FALSE(window->scanner().isRunning());
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("请至少选择一个波特率。"));
    // With a rate chosen again, the start gets past the first check and reaches the one on the
    // address range.
    window->rateBoxes().front()->setChecked(true);
    window->firstAddressBox()->setValue(20);
    window->lastAddressBox()->setValue(10);
    QTest::mouseClick(window->startButton(), Qt::LeftButton);
    EXPECT_FALSE(window->scanner().isRunning());
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("起始地址 20 大于结束地址 10。"));
}

TEST_F(BusScanWindowTest, CancelMidwayEndsTheScanAndGivesThePortBack) {
    window->stopAtFirstBox()->setChecked(false);
    QTest::mouseClick(window->startButton(), Qt::LeftButton);
    // The 20th probe still belongs to the 9600 round, where nothing answers, so only the click can
    // end the scan. The probe being cancelled counts as done.
    runScan(20);
    EXPECT_FALSE(window->scanner().isRunning());
    EXPECT_EQ(window->scanner().probesDone(), 20);
    EXPECT_TRUE(window->statusLabel()->text().startsWith(QStringLiteral("已取消")));
    EXPECT_TRUE(window->startButton()->isEnabled());
    // The program's port was closed for the scan and must come back after a cancel too, not only
    // after a completed scan.
    EXPECT_TRUE(dev.model.isOpen());
}

TEST_F(BusScanWindowTest, ControlsAreKnownByTheirNames) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // Labels without a buddy, which name no control, are allowed to be empty.
        if (label->buddy()) {
            EXPECT_FALSE(label->text().isEmpty());
        }
    }
    EXPECT_EQ(window->progressBar()->accessibleName(), QStringLiteral("进度"));
    EXPECT_EQ(window->results()->accessibleName(), QStringLiteral("找到的设备"));
    EXPECT_FALSE(window->connectButton()->toolTip().isEmpty());
}

}  // namespace
