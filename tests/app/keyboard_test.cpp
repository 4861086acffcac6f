// A day's work without a mouse: on every page a value is typed, written and read back by Tab, Enter and
// typing only; Enter presses a focused button and ends a field's edit without writing; Tab meets the
// action buttons soon after the fields above them, in the order they are read.
#include "app/my_home_page.h"
#include "app/pages_list.h"
#include "models/custom_lists.h"
#include "pages/kd71_registers.h"
#include "widgets/enter_key.h"

#include "../pages/kd71_device_fixture.h"
#include "../settings_sandbox.h"

#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

using namespace kd71_test;

// Presses beyond which a Tab walk counts as lost: more than one round of any page.
constexpr int kLostAfter = 120;

QWidget* focused() {
    return QApplication::focusWidget();
}

bool isNamed(const QWidget* w, const QString& name) {
    if (!w)
        return false;
    if (const auto* button = qobject_cast<const QAbstractButton*>(w); button && button->text() == name)
        return true;
    return w->accessibleName() == name;
}

void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    ASSERT_NE(focused(), nullptr);
    QTest::keyClick(focused(), Qt::Key(key), modifiers);
    QApplication::processEvents();
}

// Tabs until the control named so has the focus; the number of presses, or -1 when it is never met.
int tabTo(const QString& name) {
    for (int presses = 0; presses <= kLostAfter; ++presses) {
        if (isNamed(focused(), name))
            return presses;
        press(Qt::Key_Tab);
    }
    return -1;
}

void typeText(const QString& text) {
    auto* edit = qobject_cast<QLineEdit*>(focused());
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

class KeyboardOnly : public ::testing::Test, public DeviceFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        keepSettingsIn(home.path());
        custom_store::openStore()->clear();
        for (const auto& reg : settingRegisters()) {
            reg->data.reset();
            reg->dataBuff.reset();
        }
        targetRegisters()[kCarrierBranch].front()->data = 50.0;
        targetRegisters()[kCarrierBranch].front()->dataBuff = 50.0;
        customPageData().settingWidgets = {std::make_shared<RegisterInformation>(
            QStringLiteral("我的流量"), RegisterType::Config, 40, DataType::Float)};
    }
    void TearDown() override {
        window.reset();
        settle();
        customPageData().settingWidgets.clear();
    }

    void openPage(int index) {
        window = std::make_unique<MyHomePage>(ctx, configPages());
        window->resize(1400, 750);
        window->show();
        window->setSelectedIndex(index);
        QApplication::setActiveWindow(window.get());
        window->activateWindow();
        settle();
        if (!focused())
            QTest::keyClick(window.get(), Qt::Key_Tab);
    }

    QTemporaryDir home;
    EnterKey enterKey;
    std::unique_ptr<MyHomePage> window;
};

struct PageCase {
    int page;
    const char* field;
    int address;
    const char* typed;
    double written;
};

class KeyboardOnPage : public KeyboardOnly, public ::testing::WithParamInterface<PageCase> {};

TEST_P(KeyboardOnPage, AValueIsTypedWrittenAndReadBackWithoutAMouse) {
    const PageCase c = GetParam();
    openPage(c.page);
    ASSERT_GE(tabTo(QString::fromUtf8(c.field)), 0) << c.field;
    typeText(QString::fromUtf8(c.typed));
    press(Qt::Key_Return);  // ends the edit and moves on; nothing is sent yet
    settle();
    EXPECT_TRUE(line.written.empty());
    EXPECT_FALSE(isNamed(focused(), QString::fromUtf8(c.field)));

    ASSERT_GE(tabTo(QStringLiteral("写入")), 0);
    press(Qt::Key_Return);
    runDevice();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), (Request{16, c.address}));
    EXPECT_EQ(barTexts(window.get()).value(0), "状态|寄存器写入指令发送完成");

    device.setFloat(3, c.address, 7.25);
    clearRequests();
    ASSERT_GE(tabTo(QStringLiteral("读取")), 0);
    press(Qt::Key_Enter);
    runDevice();
    EXPECT_NE(std::find(requests.begin(), requests.end(), Request{3, c.address}), requests.end());
}

std::string pageName(const ::testing::TestParamInfo<PageCase>& info) {
    static const char* const names[] = {"Tuning", "Basic", "Custom"};
    return names[info.param.page];
}

INSTANTIATE_TEST_SUITE_P(EveryPage, KeyboardOnPage,
                         ::testing::Values(PageCase{0, "载气设定值", 11, "42.5", 42.5},
                                           PageCase{1, "标况温度", 17, "20.5", 20.5},
                                           PageCase{2, "我的流量", 40, "1.5", 1.5}),
                         pageName);

TEST_F(KeyboardOnly, TabReadsTheLeftPaneTopToBottomThenTheScope) {
    // Fields built after the page (the branch's rows) once joined the chain at its very end: from the
    // set-point, Tab went round the scope and the other panels before it reached "写入".
    openPage(0);
    const QStringList readingOrder{QStringLiteral("控制模式"),   QStringLiteral("支路选择"),
                                   QStringLiteral("载气设定值"), QStringLiteral("流量调零"),
                                   QStringLiteral("读取"),       QStringLiteral("写入"),
                                   QStringLiteral("烧录"),       QStringLiteral("实时"),
                                   QStringLiteral("阶跃测试"),   QStringLiteral("全图")};
    ASSERT_GE(tabTo(readingOrder.front()), 0);
    int total = 0;
    for (const QString& next : readingOrder.mid(1)) {
        const int presses = tabTo(next);
        ASSERT_GE(presses, 1) << next.toStdString();
        total += presses;
    }
    // One pass down the pane, not a round of the window.
    EXPECT_LT(total, 40);
}

TEST_F(KeyboardOnly, EnterTogglesRealTimeAsSpaceDoes) {
    openPage(0);
    ASSERT_GE(tabTo(QStringLiteral("实时")), 0);
    auto* realTime = qobject_cast<QPushButton*>(focused());
    ASSERT_NE(realTime, nullptr);
    press(Qt::Key_Return);
    EXPECT_TRUE(realTime->isChecked());
    press(Qt::Key_Return);
    EXPECT_FALSE(realTime->isChecked());
}

}  // namespace
