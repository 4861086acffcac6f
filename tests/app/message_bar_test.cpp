// The side bar: its toggle drops and rebuilds the content, the log box follows the log, and the
// error-code button reads the code, clears it in the device and reports the outcome, against a simulated
// device on a scripted port (time-outs come from pollTick, never from waiting).
#include "app/message_bar.h"
#include "app/message_bar_content.h"

// The fixture uses gtest's macros without including them.
#include <gtest/gtest.h>

#include "../pages/kd71_device_fixture.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

namespace {

using namespace kd71_test;

// The error-code register: configuration register 0, read with function 3, cleared with function 6.
constexpr int kReadFunction = 3;
constexpr int kWriteFunction = 6;
constexpr int kAddress = 0;

// Hosts the bar in a plain window over the simulated device. The window is the bar's parent and
// deletes it, and it is destroyed before dev, which the bar uses.
class MessageBarTest : public ::testing::Test {
  protected:
    MessageBarTest() {
        window.resize(600, 500);
        bar = new MessageBar(dev.ctx, &window);
        window.show();
    }

    // Asks the bar every time instead of keeping a pointer, because the toggle deletes the content
    // and builds another. It is null while the bar is collapsed.
    MessageBarContent* content() const { return bar->content(); }

    DeviceFixture dev;
    QWidget window;
    MessageBar* bar = nullptr;
};

// The code held by the device, which of the two requests gets an answer, and the field text and
// notice expected in the end.
struct ErrorCodeCase {
    const char* name;
    int deviceCode;
    bool readAnswered;
    bool writeAnswered;
    const char* shown;
    const char* report;
};

class ErrorCodeAction : public MessageBarTest, public ::testing::WithParamInterface<ErrorCodeCase> {};

TEST_P(ErrorCodeAction, ShowsTheCodeClearsItAndReports) {
    const ErrorCodeCase& c = GetParam();
    dev.device.setInt(kReadFunction, kAddress, c.deviceCode);
    // Read and write are silenced separately, so each of them can time out on its own.
    if (!c.readAnswered)
        dev.device.silence(kReadFunction, kAddress);
    if (!c.writeAnswered)
        dev.device.silence(kWriteFunction, kAddress);

    QTest::mouseClick(content()->refreshButton(), Qt::LeftButton);
    dev.runDevice();
    settle();

    EXPECT_EQ(content()->errorCodeField()->text(), QString::fromUtf8(c.shown));
    // The clearing write goes out whether or not the read was answered, and it writes 0.
    const std::vector<Request> expected{{kReadFunction, kAddress}, {kWriteFunction, kAddress}};
    EXPECT_EQ(dev.requests, expected);
    // Guards the back() calls below, which need at least one frame.
    ASSERT_FALSE(dev.frames.empty());
    // A function 6 frame is address, function, two register bytes and two value bytes, so bytes 4
    // and 5 are the high and low half of the value written.
    EXPECT_EQ(dev.frames.back()[4], 0);
    EXPECT_EQ(dev.frames.back()[5], 0);
    // The whole list is compared, so one press must give exactly one notice, even when both
    // requests fail.
    EXPECT_EQ(barTexts(&window), QStringList{QString::fromUtf8(c.report)});
}

// 0xFFFF must read 65535 and not -1. A read that times out shows 未更新 and counts as a failure even
// if the clearing write succeeds. When only the write times out, the field keeps the 17 that was
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorCodeAction,
    ::testing::Values(ErrorCodeCase{"ReadAndClear", 17, true, true, "17", "状态|错误代码更新成功并已清除"},
                      ErrorCodeCase{"ZeroCode", 0, true, true, "0", "状态|错误代码更新成功并已清除"},
                      ErrorCodeCase{"CodeIsUnsigned", 0xFFFF, true, true, "65535",
                                    "状态|错误代码更新成功并已清除"},
                      ErrorCodeCase{"ReadTimesOut", 17, false, true, "未更新", "状态|错误码寄存器更新失败"},
                      ErrorCodeCase{"WriteTimesOut", 17, true, false, "17", "状态|错误码寄存器更新失败"},
                      ErrorCodeCase{"BothTimeOut", 17, false, false, "未更新", "状态|错误码寄存器更新失败"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageBarTest, ErrorCodeOnAClosedPortSaysSoAndSendsNothing) {
    dev.model.close();
    QTest::mouseClick(content()->refreshButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(dev.line.written.empty());
    // An empty queue matters as well as an empty line: a request left waiting could go out once
    // the port is opened again.
    EXPECT_EQ(dev.model.queueLength(), 0u);

    EXPECT_EQ(content()->errorCodeField()->text(), QStringLiteral("未更新"));
    EXPECT_EQ(barTexts(&window), QStringList{QStringLiteral("状态|串口未打开")});
}

TEST_F(MessageBarTest, ContentDroppedWhileWaitingDrawsNothing) {
    QTest::mouseClick(content()->refreshButton(), Qt::LeftButton);
    // Collapses the bar while the action is still under way, so its outcome arrives when there is
    // no field left to show it.
    QTest::mouseClick(bar->toggleButton(), Qt::LeftButton);
    ASSERT_EQ(content(), nullptr);

    dev.runDevice();
    settle();
    EXPECT_EQ(dev.requests.size(), 2u) << "the action still clears the code in the device";
    EXPECT_TRUE(barTexts(&window).isEmpty());
}

TEST_F(MessageBarTest, TwoPressesRunTwoIndependentActions) {
    dev.device.setInt(kReadFunction, kAddress, 5);
    QTest::mouseClick(content()->refreshButton(), Qt::LeftButton);
    QTest::mouseClick(content()->refreshButton(), Qt::LeftButton);
    dev.runDevice();
    settle();

    // Each press makes one read and one clearing write, so two presses make four requests and two
    // notices; the second press is neither ignored nor merged.
    EXPECT_EQ(dev.requests.size(), 4u);
    EXPECT_EQ(barTexts(&window).size(), 2);
}

TEST_F(MessageBarTest, ToggleDropsTheContentAndRebuildsItEmpty) {
    ASSERT_TRUE(bar->showContent());
    // A marker text: the field being empty after the second toggle proves that the content was
    // built anew and not just hidden.
    content()->errorCodeField()->setText(QStringLiteral("17"));
    EXPECT_EQ(bar->toggleButton()->accessibleName(), QStringLiteral("收起"));

    QTest::mouseClick(bar->toggleButton(), Qt::LeftButton);
    EXPECT_FALSE(bar->showContent());
    EXPECT_EQ(content(), nullptr);
    EXPECT_EQ(bar->toggleButton()->accessibleName(), QStringLiteral("展开"));

    QTest::mouseClick(bar->toggleButton(), Qt::LeftButton);
    ASSERT_NE(content(), nullptr);
    EXPECT_TRUE(content()->errorCodeField()->text().isEmpty());
    EXPECT_EQ(content()->width(), MessageBarContent::kWidth);
}

TEST_F(MessageBarTest, LogBoxFollowsTheLogAndItsButtonEmptiesIt) {
    dev.log.addMessage(QStringLiteral("first\n"));
    dev.log.addMessage(QStringLiteral("second\n"));
    // The messages bring their own line ends, and the box must add none.
    EXPECT_EQ(content()->logBox()->toPlainText(), QStringLiteral("first\nsecond\n"));

    EXPECT_EQ(content()->clearButton()->accessibleName(), QStringLiteral("清除"));
    QTest::mouseClick(content()->clearButton(), Qt::LeftButton);
    // The button has to empty the log itself, not only the box that displays it.
    EXPECT_TRUE(dev.log.message().isEmpty());
    EXPECT_TRUE(content()->logBox()->toPlainText().isEmpty());
}

TEST_F(MessageBarTest, ControlsAreKnownByTheirNames) {
    QStringList names;
    // Only labels with a buddy name a control, so other labels are passed over.
    for (QLabel* label : content()->findChildren<QLabel*>())
        if (label->buddy())
            names << label->text();
    EXPECT_EQ(names, (QStringList{QStringLiteral("错误代码"), QStringLiteral("日志")}));
    EXPECT_EQ(content()->refreshButton()->accessibleName(), QStringLiteral("刷新"));
    EXPECT_FALSE(content()->refreshButton()->toolTip().isEmpty());
    // What assistive tools read: the fields carry their headings' names.
    const auto accessibleName = [](QWidget* w) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        // The interface may be null; an empty name then fails the comparison instead of crashing
        // the test.
        return face ? face->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(accessibleName(content()->errorCodeField()), QStringLiteral("错误代码"));
    EXPECT_EQ(accessibleName(content()->logBox()), QStringLiteral("日志"));
}

}  // namespace
