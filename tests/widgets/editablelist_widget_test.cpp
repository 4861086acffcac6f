// The editable register list and its edit dialog: row arithmetic of the drag and drop rules, address
// parsing, the dialog's three modes, the row menu, typed values, selection, and dragging by pointer.
#include "widgets/editablelist_widget.h"

#include "widgets/app_context.h"
#include "widgets/common_widget.h"
#include "widgets/edit_parameter_dialog.h"
#include "widgets/parameter_widget.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Each name is the row's starting index as text, which lets order() read a shuffled list back as
// plain numbers. Addresses run from 100 and so differ from the indexes.
std::vector<RegisterPtr> numbered(int count, RegisterType type = RegisterType::Config) {
    std::vector<RegisterPtr> list;
    for (int i = 0; i < count; ++i) {
        list.push_back(makeRegister(QString::number(i), type, 100 + i, DataType::Int));
    }
    return list;
}

// Works only for names that are numbers: toInt() gives 0 for other text, which would look just
// like row 0.
std::vector<int> order(const std::vector<RegisterPtr>& list) {
    std::vector<int> names;
    for (const auto& reg : list) names.push_back(reg->name.toInt());
    return names;
}

// Types `text` as a user would (one key event with its text: QTest's key clicks know ASCII only).
void typeText(QWidget* edit, const QString& text) {
    // Key code 0 stands for no real key, so the field acts on the text alone. It goes in at the
    // cursor or replaces the selection, and sendEvent returns only once the field has handled it.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
}

// Handling one event can post further ones, such as layout requests or zero-length timers, so a
// single pass may leave work behind. Five passes give such chains time to run out without waiting
// on the clock.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The receiver and the pointer position are given separately. During a drag the widget that took
// the press goes on getting the moves and the release, even when the pointer is over some other
// widget.
void sendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, const QPoint& globalPos) {
    // Qt reports the buttons still down after the event. A release therefore keeps NoButton here,
    // while a press includes its own button.
    Qt::MouseButtons held = Qt::NoButton;
    if (type == QEvent::MouseButtonPress)
        held = button;
    // A move has no button of its own, so callers pass NoButton. The left button is reported as
    // held because the moves sent here belong to a left-button drag.
    if (type == QEvent::MouseMove)
        held = Qt::LeftButton;
    // The local position may lie outside the target's rectangle, which is what a widget sees while
    // it holds the mouse and the pointer is elsewhere.
    QMouseEvent event(type, target->mapFromGlobal(QPointF(globalPos)), QPointF(globalPos), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The result is in global coordinates and is meaningful only after the layout has run, so call
// showHost() first.
QPoint centreOf(QWidget* w) {
    return w->mapToGlobal(w->rect().center());
}

// findChildren searches all levels below the window, so a bar is found wherever it is nested.
std::vector<InfoBar*> barsOf(QWidget* window) {
    std::vector<InfoBar*> bars;
    for (InfoBar* bar : window->findChildren<InfoBar*>()) bars.push_back(bar);
    return bars;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Pure rules

TEST(AddressText, LowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(addressText(26), "0x1a");
    EXPECT_EQ(addressText(0), "0x0");
    EXPECT_EQ(addressText(0xABCD), "0xabcd");
    // The sign goes in front of the prefix, so -5 is written as a negated 0x5 and not as its two's
    // complement bits.
    EXPECT_EQ(addressText(-5), "-0x5");
}

TEST(DragRows, MovesFollowTheInsertThenRemoveRule) {
    struct Case {
        int count;
        int from;
        std::optional<int> line;  // nullopt: the end line
        std::vector<int> expected;
        // True for every row and line that exist, even if the order comes out the same. False
        // means an index was out of range and the list was left alone.
        bool applied;
    };
    const Case cases[] = {
        {4, 3, 1, {0, 3, 1, 2}, true},
        {3, 0, 2, {1, 0, 2}, true},
        {4, 1, std::nullopt, {0, 2, 3, 1}, true},
        {4, 3, std::nullopt, {0, 1, 2, 3}, true},  // the last row onto the end line stays last
        {4, 2, 2, {0, 1, 2, 3}, true},             // onto its own line: order kept
        {4, 2, 3, {0, 1, 2, 3}, true},             // onto the line just below itself: order kept
        {4, 0, 3, {1, 2, 0, 3}, true},
        {4, 3, 0, {3, 0, 1, 2}, true},
        {4, 4, 1, {0, 1, 2, 3}, false},  // a stale index
        {4, 1, 4, {0, 1, 2, 3}, false},
        {0, 0, std::nullopt, {}, false},
    };
    // The -1 in the messages below only labels the end line in a failure report; it is not passed
    // to the functions.
    for (const Case& c : cases) {
        // Both move functions change the list in place, so each case needs its own.
        auto list = numbered(c.count);
        const bool applied =
            c.line ? moveRegisterBefore(list, c.from, *c.line) : moveRegisterToEnd(list, c.from);
        EXPECT_EQ(applied, c.applied) << c.from << " onto " << c.line.value_or(-1);
        EXPECT_EQ(order(list), c.expected) << c.from << " onto " << c.line.value_or(-1);
    }
}

// The text is the list's tag followed by a decimal row index, and the last argument is the row
// count. With 4 rows the valid indexes are 0 to 3, so C3 is accepted and C4 is refused.
TEST(DragRows, DragTextNamesARowOfTheTaggedListOnly) {
    EXPECT_EQ(dragSourceIndex("C3", "C", 4), 3);
    EXPECT_EQ(dragSourceIndex("C12", "C", 13), 12);
    EXPECT_EQ(dragSourceIndex("S3", "C", 4), std::nullopt);
    EXPECT_EQ(dragSourceIndex("C4", "C", 4), std::nullopt);
    EXPECT_EQ(dragSourceIndex("C", "C", 4), std::nullopt);
    EXPECT_EQ(dragSourceIndex("Cx", "C", 4), std::nullopt);
    EXPECT_EQ(dragSourceIndex("C-1", "C", 4), std::nullopt);
    EXPECT_EQ(dragSourceIndex("", "C", 4), std::nullopt);
}

// 0.1 must come back as the shortest text that still reads as the same number, and a whole number
// keeps one decimal place. A missing value has its own word, so it can't be mistaken for zero.
TEST(StatusValueText, ShortestWithADecimalOrNull) {
    EXPECT_EQ(statusValueText(12.0), "12.0");
    EXPECT_EQ(statusValueText(0.1), "0.1");
    EXPECT_EQ(statusValueText(std::nullopt), "null");
}

// An edit ends in one of three ways: a readable value is stored, empty text clears the value
// without an error, and unreadable text keeps the old value and raises the error mark.
TEST(TypedValue, IntRowsReadHexAndDecimalFloatRowsDecimalBadTextMarksError) {
    struct Case {
        DataType type;
        const char* text;
        std::optional<double> data;  // after the edit (start: 7)
        bool error;
    };
    const Case cases[] = {
        {DataType::Int, "12", 12.0, false},
        {DataType::Int, "0x1a", 26.0, false},
        {DataType::Int, " -3 ", -3.0, false},
        {DataType::Int, "", std::nullopt, false},
        {DataType::Int, "12x", 7.0, true},
        {DataType::Int, "1.5", 7.0, true},
        {DataType::Float, "1.5", 1.5, false},
        {DataType::Float, "-1.5e3", -1500.0, false},
        {DataType::Float, "0x1a", 7.0, true},
        {DataType::Float, "", std::nullopt, false},
        // What the register cannot hold is refused, not wrapped or sent as infinity.
        {DataType::Int, "70000", 7.0, true},
        {DataType::Int, "-1", -1.0, false},
        {DataType::Float, "1e40", 7.0, true},
        {DataType::Float, "3e38", 3e38, false},
    };
    // For Int, 70000 is beyond the 65535 that 16 bits can hold, while -1 is still accepted. For
    // Float, 3e38 lies just under the single-precision maximum of about 3.4e38 and 1e40 lies above
    // it. The exact comparison with 3e38 also shows that the stored double is not rounded through
    // a float.
    for (const Case& c : cases) {
        auto reg = makeRegister(QStringLiteral("r"), RegisterType::Config, 1, c.type);
        // Starting from 7, which no case types, tells a kept value apart from a stored one.
        reg->data = 7.0;
        ParameterTextController controller;
        applyTypedValue(*reg, controller, QString::fromUtf8(c.text));
        EXPECT_EQ(reg->data, c.data) << c.text;
        EXPECT_EQ(reg->error, c.error) << c.text;
        // The error is held in two places, the register and the text controller, and an edit has
        // to set both alike.
        EXPECT_EQ(controller.iconState == StateIconStates::Error, c.error) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------------
// Widgets

class EditableListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_unique<QWidget>();
        host->resize(400, 900);
        column = new QVBoxLayout(host.get());
    }
    // Deleting the host deletes the lists still parented to it. The event passes afterwards run
    // what that leaves queued, so it does not spill into the next test.
    void TearDown() override {
        host.reset();
        settle();
    }

    // The tag picks the title and the register type as well: "C" gives a configuration list and
    // any other tag a status list.
    EditableListWidget* makeList(std::vector<RegisterPtr>& rows, EdiableListWidgetType type,
                                 const QString& tag, int* changes,
                                 std::vector<RegisterPtr>* selected = nullptr) {
        EditableListWidget::Options options;
        options.title = tag == "C" ? QStringLiteral("配置寄存器") : QStringLiteral("状态寄存器");
        options.registerType = tag == "C" ? RegisterType::Config : RegisterType::Status;
        // The list edits the caller's vector through this pointer, so the vector has to stay alive
        // for as long as the list handles events.
        options.registers = &rows;
        options.listType = type;
        options.selectedRegisters = selected;
        options.dragTag = tag;
        // The counter is reached through a pointer, so a null one will do only in a test that
        // changes no rows.
        options.onChanged = [changes] { ++*changes; };
        // The host is the parent and owns the list. A test may still delete it earlier, which also
        // takes it out of the host.
        auto* list = new EditableListWidget(notifier, options, host.get());
        column->addWidget(list);
        return list;
    }

    // isVisible() is true only when every ancestor is shown, and positions are right only after
    // layout, so tests that check either call this first.
    void showHost() {
        host->show();
        host->activateWindow();
        settle();
    }

    // Declared before the host, so it is destroyed after the host and the lists that refer to it.
    ParameterNotifier notifier;
    std::unique_ptr<QWidget> host;
    // Owned by the host, and no longer valid once TearDown() has reset it.
    QVBoxLayout* column = nullptr;
};

TEST_F(EditableListTest, EmptyListHasHeadingAndEndLineAndTheAddButtonAppendsTheFirstRow) {
    std::vector<RegisterPtr> rows;
    int changes = 0;
    auto* list = makeList(rows, EdiableListWidgetType::ParameterTextWidget, "C", &changes);
    showHost();
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_EQ(list->titleLabel()->text(), "配置寄存器");
    // The end line exists even without rows, since it is the target for dropping at the end.
    ASSERT_NE(list->endLine(), nullptr);
    EXPECT_TRUE(list->endLine()->isVisible());
    EXPECT_EQ(list->addButton()->accessibleName(), "增加");
    EXPECT_EQ(list->addButton()->toolTip(), "增加");
    EXPECT_EQ(list->deleteOpacity(), 0);
    // The colour is written as 0xAARRGGBB. This is the idle shade; the pointer drag test below
    // expects another while the pointer is over the zone.
    EXPECT_EQ(list->deleteColor(), QColor::fromRgba(0xFFF06B76));

    list->addButton()->click();
    // The dialog is a child of the list, which is how the test gets hold of one opened by the
    // button.
    auto dialogs = list->findChildren<EditParameterDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    EditParameterDialog* dialog = dialogs.front();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "增加 寄存器");
    EXPECT_EQ(dialog->confirmButton()->text(), "增加");
    EXPECT_EQ(dialog->nameText(), "");
    EXPECT_EQ(dialog->addressInput(), "");
    typeText(dialog->nameField()->lineEdit(), QStringLiteral("压力"));
    typeText(dialog->addressField()->lineEdit(), QStringLiteral("0x1A"));
    // The click is handled before it returns, so the new row, the count and the callback can be
    // checked without settle().
    dialog->confirmButton()->click();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->name, "压力");
    EXPECT_EQ(rows[0]->address, 26);
    EXPECT_EQ(rows[0]->registerType, RegisterType::Config);
    // The float box was left alone, and an unticked box means Int.
    EXPECT_EQ(rows[0]->dataType, DataType::Int);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list->rowCount(), 1);
    // The dialog is still read after it has closed, so closing must not delete it on the spot.
    EXPECT_EQ(dialog->resultText(), "增加");
}

TEST_F(EditableListTest, DialogAddressEntriesAndTheErrorBarThatKeepsTheDialogOpen) {
    struct Case {
        const char* address;
        std::optional<int> expected;  // nullopt: the error bar, dialog stays
    };
    // Hex needs its 0x prefix: "0x1A" is 16 + 10 = 26, but "1a" is read as decimal and fails.
    // 0xffff is the highest address accepted. 4294967296 is 2 to the power 32, which would become
    // 0 if cut to 32 bits.
    const Case cases[] = {{"0x1A", 26},
                          {"26", 26},
                          {"1a", std::nullopt},
                          {"", std::nullopt},
                          {"0x", std::nullopt},
                          {"-5", std::nullopt},
                          {"0xffff", 0xFFFF},
                          {"70000", std::nullopt},  // would go to register 4464
                          {"4294967296", std::nullopt}};
    showHost();
    for (const Case& c : cases) {
        std::vector<RegisterPtr> rows;
        int done = 0;
        // No row index is given because adding always goes to the end. The dialog works straight
        // on the vector, without a list widget around it, and goes out of scope before the host
        // that is its parent.
        EditParameterDialog dialog(
            RegisterType::Status, [&done] { ++done; }, rows, std::nullopt, EditParaMode::Add, host.get());
        // open() returns at once, which leaves the test free to fill in the fields.
        dialog.open();
        typeText(dialog.addressField()->lineEdit(), QString::fromUtf8(c.address));
        QTest::mouseClick(dialog.floatField()->checkBox(), Qt::LeftButton);
        dialog.confirmButton()->click();
        const auto bars = barsOf(&dialog);
        if (c.expected) {
            ASSERT_EQ(rows.size(), 1u) << c.address;
            EXPECT_EQ(rows[0]->address, *c.expected);
            EXPECT_EQ(rows[0]->registerType, RegisterType::Status);
            EXPECT_EQ(rows[0]->dataType, DataType::Float);
            EXPECT_EQ(rows[0]->name, "");  // an empty name is accepted
            EXPECT_EQ(done, 1);
            EXPECT_FALSE(dialog.isVisible());
            EXPECT_TRUE(bars.empty());
        } else {
            EXPECT_TRUE(rows.empty()) << c.address;
            EXPECT_EQ(done, 0);
            EXPECT_TRUE(dialog.isVisible()) << c.address;
            // The result text stays empty until the dialog is closed by one of its buttons, so a
            // refused entry leaves no result.
            EXPECT_EQ(dialog.resultText(), "");
            ASSERT_EQ(bars.size(), 1u) << c.address;
            EXPECT_EQ(bars[0]->title(), "Error");
            EXPECT_EQ(bars[0]->text(), "ileagal input!");
            EXPECT_EQ(bars[0]->severity(), InfoBarSeverity::Error);
            EXPECT_EQ(dialog.addressInput(), QString::fromUtf8(c.address));  // entries kept
            EXPECT_TRUE(dialog.floatTicked());
        }
    }
}

TEST_F(EditableListTest, EditShowsTheRowAndReplacesItWithAFreshRecordThatLeavesTheSelection) {
    auto rows = numbered(3, RegisterType::Status);
    rows[1]->name = QStringLiteral("温度");
    rows[1]->address = 26;
    rows[1]->dataType = DataType::Float;
    // Live values and a chart sample are set here so that the checks below can show the
    // replacement starts without them.
    rows[1]->data = 3.5;
    rows[1]->dataBuff = 3.5;
    rows[1]->appendChartSample(1, 3.5);
    std::vector<RegisterPtr> selected;
    int changes = 0;
    auto* list = makeList(rows, EdiableListWidgetType::ListTitle, "S", &changes, &selected);
    showHost();
    list->setSelected(1, true);
    // This copy of the pointer keeps the old record within reach after the row has been given a
    // new one.
    const RegisterPtr old = rows[1];
    ASSERT_EQ(selected, std::vector<RegisterPtr>{old});

    EditParameterDialog* dialog = list->openDialog(EditParaMode::Edit, 1);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "编辑 寄存器");
    EXPECT_EQ(dialog->nameField()->lineEdit()->text(), "温度");
    EXPECT_EQ(dialog->addressField()->lineEdit()->text(), "0x1a");
    EXPECT_TRUE(dialog->floatField()->checkBox()->isChecked());
    // Nothing was changed in the fields, yet confirming still swaps in a new record. Identity, not
    // content, is what differs afterwards.
    dialog->confirmButton()->click();

    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[1], old);
    EXPECT_EQ(rows[1]->name, "温度");
    EXPECT_EQ(rows[1]->address, 26);
    EXPECT_EQ(rows[1]->dataType, DataType::Float);
    EXPECT_EQ(rows[1]->registerType, RegisterType::Status);
    EXPECT_FALSE(rows[1]->data.has_value());
    EXPECT_FALSE(rows[1]->dataBuff.has_value());
    EXPECT_FALSE(rows[1]->chartTimeBuff.has_value());
    // The new record has no plot flag at all, while the old one is set to false explicitly.
    EXPECT_FALSE(rows[1]->displayChart.has_value());
    // The replaced record is no longer sampled or plotted.
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(old->displayChart, false);
    EXPECT_EQ(changes, 1);
}

TEST_F(EditableListTest, InsertGoesBelowTheRowOnFirstAndLastRowAndCancelRunsNothing) {
    struct Case {
        int row;
        std::vector<int> expected;  // the new row shows as 9
    };
    const Case cases[] = {{0, {0, 9, 1, 2}}, {2, {0, 1, 2, 9}}};
    showHost();
    for (const Case& c : cases) {
        auto rows = numbered(3);
        int changes = 0;
        auto* list = makeList(rows, EdiableListWidgetType::ParameterTextWidget, "C", &changes);
        EditParameterDialog* dialog = list->openDialog(EditParaMode::Insert, c.row);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "插入 寄存器");
        // The name has to be a number, because order() turns names back into integers.
        typeText(dialog->nameField()->lineEdit(), QStringLiteral("9"));
        typeText(dialog->addressField()->lineEdit(), QStringLiteral("9"));
        dialog->confirmButton()->click();
        EXPECT_EQ(order(rows), c.expected) << c.row;
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(list->rowCount(), 4);

        // This copies the pointers, so the comparison after the cancel would notice a replaced
        // record even if its contents were equal.
        const auto before = rows;
        dialog = list->openDialog(EditParaMode::Edit, 0);
        typeText(dialog->addressField()->lineEdit(), QStringLiteral("77"));
        dialog->cancelButton()->click();
        EXPECT_EQ(dialog->resultText(), "取消");
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(rows, before);
        EXPECT_EQ(changes, 1);
        // Removes the list from the shared host before the vector it works on goes out of scope at
        // the end of the iteration.
        delete list;
    }
}

TEST_F(EditableListTest, RowsTellHowToReachTheirHiddenActions) {
    // The menu opens on a right click and the delete zone shows only under a drag: without these words
    // a user would never find either.
    for (const auto type : {EdiableListWidgetType::ListTitle, EdiableListWidgetType::ParameterTextWidget}) {
        // The host is never shown here: the tooltips and descriptions must be in place as soon as
        // the list is built.
        auto rows = numbered(1, RegisterType::Status);
        std::vector<RegisterPtr> selected;
        auto* list = makeList(rows, type, "S", nullptr, &selected);
        EXPECT_TRUE(list->rowWidget(0)->toolTip().contains("右键"))
            << list->rowWidget(0)->toolTip().toStdString();
        EXPECT_TRUE(list->rowWidget(0)->toolTip().contains("拖"));
        // Without a tooltip of its own an action returns its text as the tooltip, so a difference
        // proves that one was set.
        for (QAction* a : list->rowMenu(0)->menu()->actions()) EXPECT_FALSE(a->toolTip() == a->text());
        EXPECT_EQ(list->deleteZone()->accessibleDescription(), "拖到此处删除");
    }
}

TEST_F(EditableListTest, RowMenuOpensAtThePointerOneAtATimeAndDeleteLeavesTheSelection) {
    auto rows = numbered(3, RegisterType::Status);
    std::vector<RegisterPtr> selected;
    int changes = 0;
    auto* list = makeList(rows, EdiableListWidgetType::ListTitle, "S", &changes, &selected);
    showHost();
    list->setSelected(0, true);
    list->setSelected(2, true);
    EXPECT_EQ(changes, 0);  // selecting is no change of rows

    const QPoint at = centreOf(list->rowWidget(2));
    sendMouse(list->rowWidget(2), QEvent::MouseButtonPress, Qt::RightButton, at);
    sendMouse(list->rowWidget(2), QEvent::MouseButtonRelease, Qt::RightButton, at);
    QMenu* second = list->rowMenu(2)->menu();
    ASSERT_TRUE(second->isVisible());
    // The notifier remembers which menu is open. That shared record is what lets opening one menu
    // close another.
    EXPECT_EQ(notifier.menuController, second);
    QStringList entries;
    for (QAction* a : second->actions()) entries << a->text();
    EXPECT_EQ(entries, (QStringList{"插入", "编辑", "删除"}));

    // Only a release is sent this time, and the menu still opens, so it is the release that
    // triggers it.
    sendMouse(list->rowWidget(0), QEvent::MouseButtonRelease, Qt::RightButton, centreOf(list->rowWidget(0)));
    QMenu* first = list->rowMenu(0)->menu();
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(second->isVisible());
    EXPECT_EQ(notifier.menuController, first);

    const RegisterPtr removed = rows[0];
    // Entry 2 is the delete action. The menu is read again on the next line although its row has
    // gone, so it must outlive the handling of its own action.
    first->actions()[2]->trigger();
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(order(rows), (std::vector<int>{1, 2}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list->rowCount(), 2);
    // Rows 0 and 2 were ticked. With row 0 deleted, the former row 2 sits at index 1 and is the
    // only one still selected.
    EXPECT_EQ(selected, std::vector<RegisterPtr>{rows[1]});
    EXPECT_EQ(removed->displayChart, false);

    // "编辑" from the menu opens the dialog on that row.
    list->rowMenu(1)->popup(centreOf(list->rowWidget(1)));
    list->rowMenu(1)->menu()->actions()[1]->trigger();
    EditParameterDialog* dialog = nullptr;
    // A closed dialog can remain a child of the list, so visibility decides which one is meant.
    for (auto* d : list->findChildren<EditParameterDialog*>()) {
        if (d->isVisible())
            dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->addressInput(), addressText(rows[1]->address));
    dialog->cancel();
}

TEST_F(EditableListTest, TypingIntoValueRowsAndTickingStatusRowsRunNoOnChanged) {
    auto config = numbered(2);
    config[0]->dataBuff = 5.0;
    config[0]->data = 5.0;
    auto status = numbered(2, RegisterType::Status);
    status[1]->data = 12.0;
    std::vector<RegisterPtr> selected;
    int configChanges = 0;
    int statusChanges = 0;
    auto* configList = makeList(config, EdiableListWidgetType::ParameterTextWidget, "C", &configChanges);
    auto* statusList = makeList(status, EdiableListWidgetType::ListTitle, "S", &statusChanges, &selected);
    showHost();

    auto* field = qobject_cast<ParameterTextWidget*>(configList->rowWidget(0));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->lineEdit()->text(), "5");
    // With all the text selected, the typed value replaces the 5 instead of joining it.
    field->lineEdit()->selectAll();
    typeText(field->lineEdit(), QStringLiteral("0x10"));
    EXPECT_EQ(config[0]->data, 16.0);
    EXPECT_FALSE(config[0]->error);
    EXPECT_NE(field->controller()->iconState, StateIconStates::Error);
    // The q joins the text already in the field, which then no longer reads as a number. The last
    // good value, 16, is kept.
    typeText(field->lineEdit(), QStringLiteral("q"));
    EXPECT_EQ(config[0]->data, 16.0);
    EXPECT_TRUE(config[0]->error);
    EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Error);
    EXPECT_EQ(configChanges, 0);

    auto* entry = qobject_cast<QAbstractButton*>(statusList->rowWidget(1));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->accessibleName(), "1");
    // The description carries the value as statusValueText() writes it, so 12 shows its decimal
    // and a row without a value says null.
    EXPECT_EQ(entry->accessibleDescription(), "12.0");
    EXPECT_EQ(qobject_cast<QAbstractButton*>(statusList->rowWidget(0))->accessibleDescription(), "null");
    QTest::mouseClick(entry, Qt::LeftButton);
    EXPECT_EQ(selected, std::vector<RegisterPtr>{status[1]});
    EXPECT_EQ(status[1]->displayChart, true);
    QTest::mouseClick(qobject_cast<QAbstractButton*>(statusList->rowWidget(0)), Qt::LeftButton);
    EXPECT_EQ(selected, (std::vector<RegisterPtr>{status[1], status[0]}));  // in tick order
    QTest::mouseClick(qobject_cast<QAbstractButton*>(statusList->rowWidget(1)), Qt::LeftButton);
    EXPECT_EQ(selected, std::vector<RegisterPtr>{status[0]});
    EXPECT_EQ(status[1]->displayChart, false);
    EXPECT_EQ(statusChanges, 0);
}

TEST_F(EditableListTest, DropsOnLinesAndTheEndLineFollowTheRowRuleAndIgnoreOtherTags) {
    struct Case {
        QString text;
        std::optional<int> line;  // nullopt: end line; -1: delete zone
        std::vector<int> expected;
        int changes;
    };
    const Case cases[] = {
        {"C3", 1, {0, 3, 1, 2}, 1},
        {"C0", 2, {1, 0, 2, 3}, 1},
        {"C1", std::nullopt, {0, 2, 3, 1}, 1},
        {"C2", 2, {0, 1, 2, 3}, 1},  // its own line: order kept, onChanged still runs
        {"C1", -1, {0, 2, 3}, 1},
        {"S3", 1, {0, 1, 2, 3}, 0},  // a row of the status list
        {"S1", std::nullopt, {0, 1, 2, 3}, 0},
        {"S1", -1, {0, 1, 2, 3}, 0},
        {"C7", 1, {0, 1, 2, 3}, 0},  // no such row
    };
    showHost();
    for (const Case& c : cases) {
        auto rows = numbered(4);
        int changes = 0;
        auto* list = makeList(rows, EdiableListWidgetType::ParameterTextWidget, "C", &changes);
        // The end line has to be checked first, because its empty optional must not be
        // dereferenced in the next test.
        if (!c.line) {
            // The drop is delivered directly with its text, which tests the row rule without a
            // pointer or a hold time.
            list->endLine()->dropped(c.text);
        } else if (*c.line < 0) {
            list->deleteZone()->dropped(c.text);
        } else {
            list->lineAbove(*c.line)->dropped(c.text);
        }
        // The end line is labelled 99 here, since -1 already stands for the delete zone.
        EXPECT_EQ(order(rows), c.expected) << c.text.toStdString() << " on " << c.line.value_or(99);
        EXPECT_EQ(changes, c.changes) << c.text.toStdString();
        // The row widgets must match the vector after each drop, including the refused ones.
        EXPECT_EQ(list->rowCount(), static_cast<int>(rows.size()));
        delete list;
    }
}

TEST_F(EditableListTest, PressAndHoldDragsARowOverTheTargetsAndDropsIt) {
    auto config = numbered(4);
    auto status = numbered(2, RegisterType::Status);
    std::vector<RegisterPtr> selected;
    int configChanges = 0;
    int statusChanges = 0;
    auto* configList = makeList(config, EdiableListWidgetType::ParameterTextWidget, "C", &configChanges);
    auto* statusList = makeList(status, EdiableListWidgetType::ListTitle, "S", &statusChanges, &selected);
    // Both lists sit in the same host, so one drag can start in the first and end over the second.
    showHost();
    EXPECT_EQ(configList->holdInterval(), 200);
    configList->setHoldInterval(0);  // the hold time is not what is tested here

    // Hold row 3 and move it onto the line above row 1.
    QWidget* grabbed = qobject_cast<ParameterTextWidget*>(configList->rowWidget(3))->lineEdit();
    // The press goes to the line edit inside the row, so the list must notice a hold that begins
    // on a child of the row.
    sendMouse(grabbed, QEvent::MouseButtonPress, Qt::LeftButton, centreOf(grabbed));
    // Even a hold time of 0 needs the event loop to run before the drag begins.
    settle();
    ASSERT_TRUE(configList->isDragging());
    // The drag text is asked of the class, not of one list. It is the tag plus the row index, from
    // which a target can tell whose row it is being offered.
    EXPECT_EQ(EditableListWidget::currentDragText(), "C3");
    EXPECT_EQ(configList->deleteOpacity(), 1);
    EXPECT_EQ(statusList->deleteOpacity(), 0);  // only the list being dragged from shows its zone

    InsertionLine* line = configList->lineAbove(1);
    // The moves still go to the grabbed field; the position alone decides which target lights up.
    sendMouse(grabbed, QEvent::MouseMove, Qt::NoButton, centreOf(line));
    EXPECT_DOUBLE_EQ(line->opacity(), 0.2);
    EXPECT_DOUBLE_EQ(configList->lineAbove(2)->opacity(), 0.0);
    sendMouse(grabbed, QEvent::MouseMove, Qt::NoButton, centreOf(configList->deleteZone()));
    EXPECT_DOUBLE_EQ(line->opacity(), 0.0);
    EXPECT_EQ(configList->deleteColor(), QColor::fromRgba(0xFFE81123));
    sendMouse(grabbed, QEvent::MouseMove, Qt::NoButton, centreOf(line));
    EXPECT_EQ(configList->deleteColor(), QColor::fromRgba(0xFFF06B76));
    sendMouse(grabbed, QEvent::MouseButtonRelease, Qt::LeftButton, centreOf(line));
    EXPECT_FALSE(configList->isDragging());
    EXPECT_EQ(configList->deleteOpacity(), 0);
    EXPECT_EQ(order(config), (std::vector<int>{0, 3, 1, 2}));
    EXPECT_EQ(configChanges, 1);
    // Lets the work left over from the drop finish before the rows are used again.
    settle();

    // A configuration row dropped on the status list's line or delete zone changes neither list.
    for (QWidget* target :
         {static_cast<QWidget*>(statusList->lineAbove(0)), static_cast<QWidget*>(statusList->endLine()),
          static_cast<QWidget*>(statusList->deleteZone())}) {
        // The row widget is fetched afresh each time, since a drop changes the rows and an older
        // pointer may no longer belong to the list.
        grabbed = qobject_cast<ParameterTextWidget*>(configList->rowWidget(0))->lineEdit();
        sendMouse(grabbed, QEvent::MouseButtonPress, Qt::LeftButton, centreOf(grabbed));
        settle();
        ASSERT_TRUE(configList->isDragging());
        // No move is sent before this release, so the target has to be found from the release
        // position itself.
        sendMouse(grabbed, QEvent::MouseButtonRelease, Qt::LeftButton, centreOf(target));
        settle();
        EXPECT_EQ(order(config), (std::vector<int>{0, 3, 1, 2}));
        EXPECT_EQ(order(status), (std::vector<int>{0, 1}));
        EXPECT_EQ(configChanges, 1);
        EXPECT_EQ(statusChanges, 0);
        EXPECT_EQ(statusList->deleteColor(), QColor::fromRgba(0xFFF06B76));
    }

    // A ticked status row dragged onto its delete zone goes, and with it its tick and its plot.
    statusList->setHoldInterval(0);
    // The tick puts the record into the selection first, so that the delete has something to take
    // out of it.
    statusList->setSelected(1, true);
    const RegisterPtr doomed = status[1];
    QWidget* entry = statusList->rowWidget(1);
    sendMouse(entry, QEvent::MouseButtonPress, Qt::LeftButton, centreOf(entry));
    settle();
    ASSERT_TRUE(statusList->isDragging());
    sendMouse(entry, QEvent::MouseButtonRelease, Qt::LeftButton, centreOf(statusList->deleteZone()));
    EXPECT_EQ(order(status), (std::vector<int>{0}));
    EXPECT_EQ(statusChanges, 1);
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(doomed->displayChart, false);
    settle();

    // A press released before the hold time is a plain click, not a drag.
    configList->setHoldInterval(10000);
    grabbed = qobject_cast<ParameterTextWidget*>(configList->rowWidget(0))->lineEdit();
    // The release follows at once, long before the 10 seconds are over. No drag may start, and the
    // change count stays at the 1 left by the first drop.
    sendMouse(grabbed, QEvent::MouseButtonPress, Qt::LeftButton, centreOf(grabbed));
    sendMouse(grabbed, QEvent::MouseButtonRelease, Qt::LeftButton, centreOf(grabbed));
    settle();
    EXPECT_FALSE(configList->isDragging());
    EXPECT_EQ(configChanges, 1);
}
