// The checks window as a user meets it, against the simulated KD71 behind the real link with the
// link's clock in the test's hands: opened from the tuning page's "检漏" on the page's pressure branch,
// a leak test pinned to the device it started on whatever the top bar names meanwhile, and the valve
// mode, control switch and set-point read back as they were once it ends.
#include "checks/checks_window.h"

#include "../pages/kd71_device_fixture.h"
#include "pages/kd71_tunning_page.h"

#include <QDoubleSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace kd71_test;

QDoubleSpinBox* fieldNamed(QWidget* root, const QString& name) {
    for (auto* box : root->findChildren<QDoubleSpinBox*>())
        if (box->accessibleName() == name)
            return box;
    return nullptr;
}

}  // namespace

TEST(ChecksWindowFromTheTuningPage, ALeakTestStaysWithItsDeviceAndPutsTheBranchBack) {
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    DeviceFixture dev;
    dev.model.setDeviceAddress(5);
    dev.device.setInt(3, 13, 2);     // valve mode: closed loop
    dev.device.setInt(3, 568, 1);    // purge: flow control
    dev.device.setFloat(3, 473, 3);  // at 3 mL/min
    dev.device.setFloat(4, 15, 120);
    tunning::branchIndex = kPurgeBranch;
    QWidget host;
    auto* page = new KD71TunningPage(dev.ctx, &host);
    host.show();
    QTest::mouseClick(buttonNamed(page, QStringLiteral("检漏")), Qt::LeftButton);
    auto* window = host.findChild<ChecksWindow*>();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->findChild<QTabWidget*>()->currentIndex(), int(ChecksWindow::Page::Leak));
    window->setJournalPath(dir.filePath("checks.jsonl"));
    fieldNamed(window, QStringLiteral("稳定时间"))->setValue(0);
    fieldNamed(window, QStringLiteral("测试时间"))->setValue(2);

    QTest::mouseClick(buttonNamed(window, QStringLiteral("开始检漏")), Qt::LeftButton);
    EXPECT_TRUE(window->isRunning());
    dev.model.setDeviceAddress(7);  // the top bar moves on; the test does not
    std::set<int> addresses;
    dev.answerEachAfter(
        std::chrono::milliseconds(20), [&] { return !window->isRunning(); },
        [&](const std::vector<std::uint8_t>& frame) { addresses.insert(frame[0]); });
    ASSERT_FALSE(window->isRunning());
    EXPECT_EQ(addresses, std::set<int>{5});
    EXPECT_TRUE(window->resultText(ChecksWindow::Page::Leak).contains(QStringLiteral("PASS")))
        << window->resultText(ChecksWindow::Page::Leak).toStdString();

    dev.model.setDeviceAddress(5);
    struct Row {
        RegisterPtr reg;
        double before;
    };
    for (const Row& row : {Row{checks::valveModeRegister(), 2}, Row{checks::controlSwitchOf(kPurgeBranch), 1},
                           Row{checks::setPointOf(kPurgeBranch), 3}}) {
        dev.runToEnd(dev.model.asyncReadRegister(row.reg));
        ASSERT_TRUE(row.reg->data) << row.reg->name.toStdString();
        EXPECT_EQ(*row.reg->data, row.before) << row.reg->name.toStdString();
    }
    tunning::branchIndex = kCarrierBranch;
    host.hide();
}

// The port lost while the valves are shut: the run ends unjudged, says what it could not put back, and
// writes it once the link has the port again.
TEST(ChecksWindowFromTheTuningPage, WhatALostPortKeptFromBeingPutBackIsWrittenWhenItReturns) {
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    DeviceFixture dev;
    dev.device.setInt(3, 13, 2);
    dev.device.setInt(3, 567, 0);
    dev.device.setFloat(3, 461, 80);
    ChecksWindow window(dev.ctx, kCapillaryBranch);
    window.setJournalPath(dir.filePath("checks.jsonl"));
    window.show();
    fieldNamed(&window, QStringLiteral("稳定时间"))->setValue(0);
    QTest::mouseClick(buttonNamed(&window, QStringLiteral("开始检漏")), Qt::LeftButton);
    bool shut = false;
    dev.answerEachAfter(
        std::chrono::milliseconds(20), [&] { return shut; },
        [&](const std::vector<std::uint8_t>& frame) {
            shut = shut || (frame[1] == 6 && frame[3] == 13 && frame[5] == 0);
        });
    ASSERT_TRUE(shut);
    dev.line.fail(QStringLiteral("device unplugged"));
    for (int i = 0; i < 20 && window.isRunning(); ++i) settle();
    ASSERT_FALSE(window.isRunning());
    const QString text = window.resultText(ChecksWindow::Page::Leak);
    EXPECT_TRUE(text.contains(QStringLiteral("未完成"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("未能恢复"))) << text.toStdString();

    ASSERT_TRUE(dev.model.manualClock().fire(LinkClock::Role::Reconnect));
    settle();
    ASSERT_TRUE(dev.model.isOpen());
    dev.runDevice();
    struct Row {
        RegisterPtr reg;
        double before;
    };
    for (const Row& row :
         {Row{checks::valveModeRegister(), 2}, Row{checks::controlSwitchOf(kCapillaryBranch), 0},
          Row{checks::setPointOf(kCapillaryBranch), 80}}) {
        dev.runToEnd(dev.model.asyncReadRegister(row.reg));
        ASSERT_TRUE(row.reg->data) << row.reg->name.toStdString();
        EXPECT_EQ(*row.reg->data, row.before) << row.reg->name.toStdString();
    }
}

// A zero check beyond its limit offers 调零并复查 (never zeroing unasked); that sends the branch's
// pressure zeroing command and checks again, now within the limit. The valve mode goes back after each.
TEST(ChecksWindowFromTheTuningPage, AZeroCheckBeyondItsLimitOffersZeroingAndChecksAgain) {
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    DeviceFixture dev;
    dev.device.setInt(3, 13, 2);
    dev.device.setFloat(4, 15, 6.0);  // purge pressure offset: 6 kPa, beyond 1 % of 400
    dev.device.setFloat(4, 19, 0.0);
    std::vector<int> commands;
    dev.device.afterSingleWrite = [&](int address, int value) {
        if (address != 6)
            return;
        commands.push_back(value);
        if (value == 12)
            dev.device.setFloat(4, 15, 0.05);
    };
    ChecksWindow window(dev.ctx, kPurgeBranch);
    window.setJournalPath(dir.filePath("checks.jsonl"));
    window.showPage(ChecksWindow::Page::Zero);
    window.show();
    fieldNamed(&window, QStringLiteral("测量时间"))->setValue(0.5);
    QPushButton* zeroNow = buttonNamed(&window, QStringLiteral("调零并复查"));
    ASSERT_NE(zeroNow, nullptr);
    EXPECT_FALSE(zeroNow->isEnabled());
    const auto runToEnd = [&] {
        dev.answerEachAfter(
            std::chrono::milliseconds(20), [&] { return !window.isRunning(); },
            [](const std::vector<std::uint8_t>&) {});
        ASSERT_FALSE(window.isRunning());
    };

    QTest::mouseClick(buttonNamed(&window, QStringLiteral("开始零点检查")), Qt::LeftButton);
    runToEnd();
    EXPECT_TRUE(window.resultText(ChecksWindow::Page::Zero).contains(QStringLiteral("FAIL")));
    EXPECT_TRUE(commands.empty()) << "zeroed unasked";
    ASSERT_TRUE(zeroNow->isEnabled());

    QTest::mouseClick(zeroNow, Qt::LeftButton);
    runToEnd();
    EXPECT_EQ(commands, std::vector<int>{12});
    const QString text = window.resultText(ChecksWindow::Page::Zero);
    EXPECT_TRUE(text.contains(QStringLiteral("复查"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("PASS"))) << text.toStdString();
    const RegisterPtr valveMode = checks::valveModeRegister();
    dev.runToEnd(dev.model.asyncReadRegister(valveMode));
    EXPECT_EQ(valveMode->data, 2.0);
}
