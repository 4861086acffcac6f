// The main window as a user meets it: close requests always ask first, the port badge follows the link,
// the pane's entries are found by their titles and switch pages beside a message bar that stays, and the
// address field applies only valid addresses.
#include "app/device_address.h"
#include "app/message_bar.h"
#include "app/my_home_page.h"
#include "app/navigation_pane.h"
#include "app/pages_list.h"
#include "app/title_bar.h"
#include "app/window_buttons.h"
#include "models/address_in_use.h"
#include "pages/kd71_basic_page.h"
#include "pages/kd71_registers.h"
#include "widgets/content_dialog.h"

// The fixture uses gtest's macros without including them.
#include <gtest/gtest.h>

#include "../pages/kd71_device_fixture.h"

#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>

namespace {

using namespace kd71_test;

// Light pages that only say which entry built them, so these tests do not depend on the device pages.
std::vector<ConfigPage> labelPages() {
    // Each entry pairs a title with a function that builds its page later, when the window asks
    // for it.
    std::vector<ConfigPage> pages;
    for (const char* title : {"性能调试", "基础配置", "自定义"}) {
        const QString name = QString::fromUtf8(title);
        // The title is captured by value because the function runs after the loop's own name is
        // gone.
        pages.push_back({name, 0, [name](AppContext&, QWidget* parent) {
                             auto* page = new QLabel(name, parent);
                             // The object name is how the tests recognise a page: they compare it
                             // with currentPage() and count the labels that carry it.
                             page->setObjectName(name);
                             return page;
                         }});
    }
    return pages;
}

// Returns the first push button below root whose text matches exactly, or nullptr when there is
// none.
QPushButton* buttonByText(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Searches by accessible name rather than text, and over QAbstractButton, so tool buttons and
// other button types are found as well.
QAbstractButton* buttonByName(QWidget* root, const QString& name) {
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>())
        if (button->accessibleName() == name)
            return button;
    return nullptr;
}

// Shows a fresh window over the simulated device for each test, with light label pages and a link
// whose device address is 1.
class MainWindowTest : public ::testing::Test {
  protected:
    MainWindowTest() {
        // The controller is reached through a free function, not through dev, so an error mark
        // left by an earlier address test is cleared before the new window is built.
        addressController()->iconState.reset();
        // Set before the window exists, because the address tests expect the field to open showing
        // 1.
        dev.model.setDeviceAddress(1);
        window = std::make_unique<MyHomePage>(dev.ctx, labelPages());
        window->resize(1000, 600);
        window->show();
    }

    // Declared before the window, so it is destroyed after it; the window is built on dev.ctx and
    // must not outlive it.
    DeviceFixture dev;
    std::unique_ptr<MyHomePage> window;
};

TEST_F(MainWindowTest, EveryCloseRequestAsksAndNoKeepsTheWindow) {
    // The caption button and a system close command (QWidget::close) take the same road.
    const std::vector<std::function<void()>> requests{
        [&] { QTest::mouseClick(window->titleBar()->windowButtons()->closeButton(), Qt::LeftButton); },
        [&] { window->close(); },
    };
    // Both requests run against the same window, so the second round also shows that answering 否
    // leaves the window able to ask again.
    for (const auto& request : requests) {
        request();
        ContentDialog* dialog = window->closeConfirmation();
        // Stops the test here when no question was asked, since the lines below dereference the
        // dialog.
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("关闭确认"));
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
        EXPECT_TRUE(texts.contains(QStringLiteral("是否要关闭 Flowdeck 软件?")));
        QStringList buttons;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
        // Comparing the whole list fixes both the number of buttons and their order, with 是 before
        // 否.
        EXPECT_EQ(buttons, (QStringList{QStringLiteral("是"), QStringLiteral("否")}));

        QTest::mouseClick(buttonByText(dialog, QStringLiteral("否")), Qt::LeftButton);
        settle();
        EXPECT_EQ(window->closeConfirmation(), nullptr);
        EXPECT_TRUE(window->isVisible());
    }
}

// The pointer check alone would miss a second dialog that closeConfirmation() does not report, so
// the dialogs below the window are counted too.
TEST_F(MainWindowTest, ASecondRequestWhileAskingOpensNoSecondQuestion) {
    window->close();
    ContentDialog* first = window->closeConfirmation();
    window->close();
    EXPECT_EQ(window->closeConfirmation(), first);
    EXPECT_EQ(window->findChildren<ContentDialog*>().size(), 1);
}

TEST_F(MainWindowTest, YesClosesTheWindowAndLeavesThePortAlone) {
    // Establishes that the port is open beforehand, so the last check shows that closing the
    // window did not change it.
    ASSERT_TRUE(dev.model.isOpen());
    window->close();
    QTest::mouseClick(buttonByText(window->closeConfirmation(), QStringLiteral("是")), Qt::LeftButton);
    settle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(dev.model.isOpen());
}

TEST_F(MainWindowTest, PortBadgeFollowsTheLinkWithoutRebuildingThePage) {
    BadgeButton* badge = window->navigationPane()->portAction();
    // Remembered so that the last line can show that the same page object survived every change of
    // the link.
    QWidget* page = window->currentPage();
    // fromRgba reads 0xAARRGGBB, so the leading FF is full opacity and the green is 16, 124, 16.
    const QColor green = QColor::fromRgba(0xFF107C10);
    const QColor red = QColor::fromRgba(0xFFA80000);

    EXPECT_EQ(badge->badgeColor(), green);  // the fixture opened the port
    dev.model.close();
    EXPECT_EQ(badge->badgeColor(), red);
    dev.model.open();
    EXPECT_EQ(badge->badgeColor(), green);
    // Set while the port is still open, so it only affects the next open(). The badge must then
    // stay red after the attempt, which shows that it follows the result and not the request.
    dev.line.failOpen = true;
    dev.model.close();
    dev.model.open();
    EXPECT_EQ(badge->badgeColor(), red);
    EXPECT_EQ(window->currentPage(), page);
}

TEST_F(MainWindowTest, PaneEntriesAreFoundByTitleAndSwitchPagesBesideTheMessageBar) {
    NavigationPane* pane = window->navigationPane();
    ASSERT_FALSE(pane->isExpanded());
    // The first entry's page is showing before anything is clicked.
    EXPECT_EQ(window->currentPage()->objectName(), QStringLiteral("性能调试"));

    // Starts with the second entry and returns to the first, so every click really changes the
    // page.
    for (const char* title : {"基础配置", "自定义", "性能调试"}) {
        const QString name = QString::fromUtf8(title);
        QAbstractButton* entry = buttonByName(pane, name);
        ASSERT_NE(entry, nullptr) << title;
        EXPECT_EQ(entry->toolTip(), name);
        QTest::mouseClick(entry, Qt::LeftButton);
        settle();
        EXPECT_EQ(window->currentPage()->objectName(), name);
        // Counts the pages by object name. On the last round 性能调试 is built for the second time, so
        // if the page from the start were still there the count would be 2.
        EXPECT_EQ(window->findChildren<QLabel*>(name).size(), 1) << "the previous page is dropped";
        EXPECT_TRUE(window->messageBar()->isVisible());
        EXPECT_GT(window->messageBar()->geometry().left(),
                  window->currentPage()->mapTo(window.get(), QPoint()).x());
    }
    // The port action is found by the same lookup as the page entries, although it switches no
    // page.
    EXPECT_NE(buttonByName(pane, QStringLiteral("串口号")), nullptr);
}

TEST_F(MainWindowTest, SelectionMarkSlidesLinearlyToTheChosenEntry) {
    NavigationPane* pane = window->navigationPane();
    QPropertyAnimation* slide = pane->slideAnimation();
    // Taken before the click, because the click starts moving the mark.
    const QRect start = pane->selectionMark()->geometry();
    QTest::mouseClick(pane->items()[2], Qt::LeftButton);

    EXPECT_EQ(slide->state(), QAbstractAnimation::Running);
    EXPECT_EQ(slide->duration(), 500);
    EXPECT_EQ(slide->easingCurve().type(), QEasingCurve::Linear);
    // Sets the animation's clock by hand, so the test needs no real waiting. At 250 of 500 ms a
    // linear curve is exactly halfway: a mark going from top 40 to top 120 would be at 80.
    slide->setCurrentTime(250);
    const QRect half = pane->selectionMark()->geometry();
    const QRect end = slide->endValue().toRect();
    EXPECT_EQ(half.top(), (start.top() + end.top()) / 2);
    slide->setCurrentTime(500);
    // Centres are compared, not tops, so the mark may be shorter than the entry it stands beside.
    EXPECT_EQ(pane->selectionMark()->geometry().center().y(), pane->items()[2]->geometry().center().y());
}

TEST_F(MainWindowTest, ThePortActionOpensTheSerialPortDialog) {
    QTest::mouseClick(window->navigationPane()->portAction(), Qt::LeftButton);
    QStringList titles;
    // Gathers the titles of all content dialogs below the window, so the comparison fails on an
    // extra dialog as well as on a missing one.
    for (ContentDialog* dialog : window->findChildren<ContentDialog*>()) titles << dialog->windowTitle();
    EXPECT_EQ(titles, QStringList{QStringLiteral("串口配置")});
}

TEST_F(MainWindowTest, CaptionButtonsAreNamedAndMaximiseTurnsIntoRestore) {
    WindowButtons* buttons = window->titleBar()->windowButtons();
    EXPECT_EQ(buttons->size(), QSize(138, 40));
    // What the pointer shows on hover must equal what assistive tools read, for all three buttons.
    for (QToolButton* button : {buttons->minimizeButton(), buttons->maximizeButton(), buttons->closeButton()})
        EXPECT_EQ(button->toolTip(), button->accessibleName());
    EXPECT_EQ(buttons->minimizeButton()->accessibleName(), QStringLiteral("最小化"));
    EXPECT_EQ(buttons->closeButton()->accessibleName(), QStringLiteral("关闭"));
    EXPECT_EQ(buttons->maximizeButton()->accessibleName(), QStringLiteral("最大化"));

    // One button does both jobs: its accessible name tells what the next click will do, so it must
    // change together with the window state.
    QTest::mouseClick(buttons->maximizeButton(), Qt::LeftButton);
    EXPECT_TRUE(window->isMaximized());
    EXPECT_EQ(buttons->maximizeButton()->accessibleName(), QStringLiteral("还原"));
    QTest::mouseClick(buttons->maximizeButton(), Qt::LeftButton);
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(buttons->maximizeButton()->accessibleName(), QStringLiteral("最大化"));
}

TEST_F(MainWindowTest, TitleDoubleClickMaximisesAndRestores) {
    TitleBar* bar = window->titleBar();
    // The point is near the left end and halfway down the 40-pixel bar; without it QTest would
    // click the centre of the widget.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(window->isMaximized());
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(window->isMaximized());
}

TEST_F(MainWindowTest, TopBarIsFortyPixelsAndShowsTheTitle) {
    EXPECT_EQ(window->titleBar()->height(), 40);
    QStringList texts;
    for (QLabel* label : window->titleBar()->findChildren<QLabel*>()) texts << label->text();
    // contains() is used because the bar may hold other labels, such as the one of the address
    // field.
    EXPECT_TRUE(texts.contains(QStringLiteral("TORVA Flowdeck")));
}

// Typing into the address field, one key at a time: after each step, the address in use (what the link
// sends to) or none, in which case the field shows its error mark and every request is refused.
struct AddressStep {
    const char* keys;  // typed at the end of the text; "\b" erases one character
    // Empty, written {} in the table, when the text so far is not a valid address.
    std::optional<int> inUse;
};

// One typing session. The steps share one field, so each builds on the text that the previous one
// left. The name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct AddressCase {
    const char* name;
    std::vector<AddressStep> steps;
};

// Adds the table parameter to the window fixture, so each case gets its own window and device.
class DeviceAddressField : public MainWindowTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(DeviceAddressField, TheAddressInUseIsWhatTheFieldShowsOrNone) {
    ParameterTextWidget* field = window->titleBar()->addressField();
    ASSERT_EQ(field->label()->text(), QStringLiteral("地址"));
    EXPECT_EQ(field->lineEdit()->text(), QStringLiteral("1"));
    field->lineEdit()->setFocus();
    // With everything selected, one Backspace removes the initial 1, and the steps start from an
    // empty field.
    field->lineEdit()->selectAll();
    QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);

    for (const AddressStep& step : GetParam().steps) {
        const QString keys = QString::fromUtf8(step.keys);
        // Backspace has to be sent as a key press; keyClicks is for typing text.
        if (keys == "\b")
            QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
        else
            QTest::keyClicks(field->lineEdit(), keys);
        const QString shown = field->lineEdit()->text();
        // Names the text reached in every failure of this round, since the checks repeat for each
        // step.
        SCOPED_TRACE("after typing to " + shown.toStdString());
        const AddressInUse& address = AddressInUse::of(dev.model);
        EXPECT_EQ(address.text(), shown);
        EXPECT_EQ(address.address(), step.inUse);
        // A valid text must have reached the model and be refused by nothing. For an invalid one
        // the refusal quotes the text, so 300 gives 设备地址无效：300（1–247）, and an empty field is
        // quoted as 空.
        if (step.inUse) {
            EXPECT_EQ(dev.model.deviceAddress(), *step.inUse);
            EXPECT_FALSE(addressRefusal(dev.model));
        } else {
            EXPECT_EQ(addressRefusal(dev.model), QStringLiteral("设备地址无效：%1（1–247）")
                                                     .arg(shown.isEmpty() ? QStringLiteral("空") : shown));
        }
        const bool error = !step.inUse;
        // The mark is checked twice, in the controller's state and in the icon that the field
        // draws, because either could be out of step with the other.
        EXPECT_EQ(addressController()->iconState == StateIconStates::Error, error);
        ASSERT_NE(field->stateIcon(), nullptr);
        EXPECT_EQ(field->stateIcon()->iconState() == StateIconStates::Error, error);
        // A redraw of the bar keeps the text as typed and its mark.
        field->refresh();
        EXPECT_EQ(field->lineEdit()->text(), shown);
        EXPECT_EQ(field->stateIcon()->iconState() == StateIconStates::Error, error);
    }
}

// The cases circle the valid range of 1 to 247. Typing 3, 0, 0 passes through 3 and 30 and fails
// at 300, and one Backspace brings 30 back into use. 248 is the first address above the range and
// is refused, while 247, reached by replacing the 8, is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceAddressField,
    ::testing::Values(AddressCase{"EveryKeystrokeApplies", {{"1", 1}, {"2", 12}}},
                      AddressCase{"OutOfRangeIsAnError", {{"3", 3}, {"0", 30}, {"0", {}}, {"\b", 30}}},
                      AddressCase{"ZeroIsBroadcastNotAnAddress", {{"0", {}}}},
                      AddressCase{"ReservedAddressesAreErrors",
                                  {{"2", 2}, {"4", 24}, {"8", {}}, {"\b", 24}, {"7", 247}}},
                      AddressCase{"EmptyIsAnError", {{"7", 7}, {"\b", {}}}},
                      AddressCase{"LettersAreAnError", {{"5", 5}, {"x", {}}, {"\b", 5}}},
                      AddressCase{"DecimalPointIsAnError", {{"2", 2}, {".", {}}, {"5", {}}}},
                      AddressCase{"NegativeIsAnError", {{"-", {}}, {"3", {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the program's own list rather than labelPages(), and fixes the order of its titles.
TEST(PagesList, ThreeEntriesInPaneOrderEachBuildingAPage) {
    const std::vector<ConfigPage> pages = configPages();
    QStringList titles;
    for (const ConfigPage& page : pages) {
        titles << page.title;
        // Only checks that a function is set; the page itself is not built here.
        EXPECT_TRUE(bool(page.body)) << page.title.toStdString();
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("性能调试"), QStringLiteral("基础配置"),
                                   QStringLiteral("自定义")}));
}

TEST(MainWindowDuringABatch, ClosingSaysHowFarTheBatchIsEndsItAndLogsWhatWasAndWasNotWritten) {
    kd71_test::DeviceFixture dev;
    // The registers come from a free function and are shared between tests. Making data equal to
    // dataBuff in every row leaves nothing to write until the three rows below are changed.
    for (const auto& reg : settingRegisters()) {
        reg->data = 1.0;
        reg->dataBuff = 1.0;
        reg->error = false;
    }
    // Three changed rows: six requests with their read-backs.
    settingRegisters()[QStringLiteral("阀全开/阀全关/闭环")]->data = 2.0;
    settingRegisters()[QStringLiteral("记忆功能")]->data = 0.0;
    settingRegisters()[QStringLiteral("气体种类")]->data = 3.0;
    std::vector<ConfigPage> pages{
        {QStringLiteral("基础配置"), 0,
         [](AppContext& ctx, QWidget* parent) -> QWidget* { return new KD71BasicPage(ctx, parent); }}};
    // This test needs the real basic page, because the batch is started by that page's 写入 button.
    MyHomePage window(dev.ctx, pages);
    window.resize(1200, 700);
    window.show();
    settle();
    QTest::mouseClick(buttonByText(window.currentPage(), QStringLiteral("写入")), Qt::LeftButton);
    dev.answer(2);  // the first row written and read back

    window.close();
    ContentDialog* dialog = window.closeConfirmation();
    ASSERT_NE(dialog, nullptr);
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
    // The labels are joined so that the progress text may stand in any of them. Two answers have
    // arrived out of three rows with two requests each, hence 2/6.
    EXPECT_TRUE(texts.join('\n').contains(QStringLiteral("批量操作正在进行（写入 2/6）")))
        << texts.join('|').toStdString();
    QTest::mouseClick(buttonByText(dialog, QStringLiteral("是")), Qt::LeftButton);
    settle();
    // Agreeing does not close the window at once: the third request has been sent and still awaits
    // its answer.
    EXPECT_TRUE(window.isVisible()) << "closed with a request on the wire";

    dev.runDevice();  // the request on the wire is answered, with its read-back; nothing after it
    settle();
    EXPECT_FALSE(window.isVisible());
    // Each pair is function and register: 6 writes, 3 reads back. Rows 13 and 14 are complete, and
    // the third row never reached the line.
    EXPECT_EQ(dev.requests, (std::vector<kd71_test::Request>{{6, 13}, {3, 13}, {6, 14}, {3, 14}}));
    const QString log = dev.log.message();
    EXPECT_TRUE(log.contains(QStringLiteral("已写入：阀全开/阀全关/闭环、记忆功能"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("未写入：气体种类"))) << log.toStdString();
    // Puts the shared registers back in step, as the row that was not written still holds 3
    // against a dataBuff of 1.
    for (const auto& reg : settingRegisters()) reg->data = reg->dataBuff;
}

}  // namespace
