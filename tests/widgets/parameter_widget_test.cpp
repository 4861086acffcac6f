/*
 * Drives the parameter fields with simulated keys and clicks, then compares the register, the
 * controller, the state icon and the handler's arguments with what is expected. An input travels
 * from the editor through the field to a handler that plays the page owner; the field then settles
 * its mark, and a later refresh rebuilds the display from the owner's value. In a register, `data`
 * is what the owner edits and `dataBuff` is what was read from the device, and the Changed mark
 * says that the field departs from the latter. Small helpers build registers, click list entries
 * and capture debug output for the tables of cases.
 */
#include "widgets/parameter_widget.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using State = std::optional<StateIconStates>;
// An empty optional stands for "no mark", so the icon, the controller and the tables can be
// compared with one and the same type.
constexpr State kNone = std::nullopt;
constexpr State kChanged = StateIconStates::Changed;
constexpr State kError = StateIconStates::Error;

// Either value may be empty: an empty `data` means that the owner holds nothing, an empty
// `dataBuff` that nothing has been read from the device. The tables rely on telling this apart
// from zero.
RegisterPtr reg(DataType type, std::optional<double> data, std::optional<double> dataBuff) {
    auto r = makeRegister(QStringLiteral("设定值"), RegisterType::Config, 100, type);
    r->data = data;
    r->dataBuff = dataBuff;
    return r;
}

// Picks entry `index` the way a user does: open the list and click the entry.
void pick(QComboBox* combo, int index) {
    // The list has to be open first, because the click below goes to the popup's viewport at
    // coordinates that exist once the view is laid out.
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    const QRect rect = view->visualRect(view->model()->index(index, 0));
    // A fatal assertion leaves just this helper, not the calling test, which then runs on without
    // a click having been made. It also requires the helper to return void.
    ASSERT_TRUE(rect.isValid());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
}

// Collects the debug console lines written while it lives.
class DebugLines {
  public:
    // The list is shared by all instances, so a new one starts by emptying it. Two collectors must
    // therefore not overlap; a test that needs two closes the first in a block of its own.
    DebugLines() {
        s_lines.clear();
        // The call returns the handler that was in force, which the destructor needs. The lambda
        // captures nothing, since only such a lambda converts to the plain function pointer that
        // Qt takes.
        m_previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& msg) {
                // Only the program's own lines; the platform plugin has its own categories.
                if (type == QtDebugMsg && qstrcmp(context.category, "default") == 0)
                    s_lines.append(msg);
            });
    }
    // Restoring the earlier handler keeps later tests from writing into this list.
    ~DebugLines() { qInstallMessageHandler(m_previous); }
    const QStringList& lines() const { return s_lines; }

  private:
    // Static because the message handler has no object to reach a member through.
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

// ---------------------------------------------------------------------------------------------------------
// Text field: typing, as a page owner does it (empty clears, a number is stored, anything else marks the
// register and the field and keeps the previous value).

struct TypingCase {
    // Also becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    DataType type;
    std::optional<double> data;
    std::optional<double> dataBuff;
    // With both this and `markError` false the field must create no icon at all, not merely an
    // empty one.
    bool markChanged;
    bool markError;
    int backspaces;  // pressed before typing
    const char* typed;
    std::optional<double> dataAfter;
    // The expected `error` flag of the register after the last key, not after some key on the way.
    bool registerError;
    // The state is expected in the controller even where no icon exists to show it, as in the case
    // without marks.
    State controllerState;
    // One entry per key that changed the text. Deleting "2.5" with three backspaces gives "2.",
    // "2" and "".
    QStringList handlerTexts;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const TypingCase& c, std::ostream* os) {
    *os << c.name;
}

class TextTyping : public ::testing::TestWithParam<TypingCase> {};

// The handler sets errors but does not clear them, yet typing "-3" must end without one although
// "-" alone was rejected. This holds only if the field resets the register's error and the
// controller's state before it calls the handler.
TEST_P(TextTyping, HandlerDataAndMarks) {
    const TypingCase& c = GetParam();
    RegisterPtr r = reg(c.type, c.data, c.dataBuff);
    auto controller = std::make_shared<ParameterTextController>();
    QStringList calls;
    // The handler captures the locals above by reference. The field is declared after them and so
    // is destroyed first, which keeps those references valid for its whole life.
    ParameterTextWidget field(
        r,
        {.label = r->name, .controller = controller, .markChanged = c.markChanged, .markError = c.markError},
        [&](const QString& text) {
            // Recorded before any check, so that rejected texts and the early returns below are
            // counted too.
            calls.append(text);
            if (r->dataType == DataType::String)
                return;  // a name: nothing to check
            if (text.isEmpty()) {
                // An emptied box means "no value" and not an error: with 5 on the device, deleting
                // "5" leaves `data` empty and the mark Changed.
                r->data.reset();
                return;
            }
            const auto v = r->dataType == DataType::Int ? ParameterTextWidget::parseWhole(text)
                                                        : ParameterTextWidget::parseDecimal(text);
            // On a failed parse the previous value stays. Typing "6x" stores 6 at the first key,
            // and the second key sets the error without touching the 6.
            if (v) {
                r->data = v;
            } else {
                r->error = true;
                controller->iconState = StateIconStates::Error;
            }
        });
    // Backspaces come first because they remove the text that the constructor put into the box
    // from `data`.
    for (int i = 0; i < c.backspaces; ++i) QTest::keyClick(field.lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(field.lineEdit(), QString::fromUtf8(c.typed));

    EXPECT_EQ(calls, c.handlerTexts);
    EXPECT_EQ(r->data, c.dataAfter);
    EXPECT_EQ(r->error, c.registerError);
    // With `data` empty and 5 on the device, typing "5" gives no mark and "6" gives Changed. A
    // failed parse outranks both.
    EXPECT_EQ(controller->iconState, c.controllerState);
    if (c.markChanged || c.markError) {
        ASSERT_NE(field.stateIcon(), nullptr);
        EXPECT_EQ(field.stateIcon()->iconState(), c.controllerState);
    } else {
        EXPECT_EQ(field.stateIcon(), nullptr);
        // The accessor returning null is not enough: no icon may hang in the field's child tree
        // either.
        EXPECT_EQ(field.findChild<StateIcon*>(), nullptr);
    }
}

// Short names keep the rows of the tables below aligned; `no` fills an optional that is to stay
// empty.
const auto F = DataType::Float;
const auto I = DataType::Int;
const auto S = DataType::String;
const auto no = std::nullopt;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ParameterFields, TextTyping,
    ::testing::Values(
        //         name                            type data buff  marks: changed error  backspaces typed
        //         -> data after, register error, state, handler calls
        TypingCase{"IntDeviceValueTypedBack",       I, no,  5,   true,  true,  0, "5",      5,     false, kNone,    {"5"}},
        TypingCase{"IntOtherNumber",                I, no,  5,   true,  true,  0, "6",      6,     false, kChanged, {"6"}},
        TypingCase{"IntBadTextStillReported",       I, no,  5,   true,  true,  0, "6x",     6,     true,  kError,   {"6", "6x"}},
        TypingCase{"IntFraction",                   I, no,  no,  true,  true,  0, "1.5",    1,     true,  kError,   {"1", "1.", "1.5"}},
        // The field's final mark is the register's error state: "-" was an error, "-3" is not.
        TypingCase{"IntSigned",                     I, no,  no,  true,  true,  0, "-3",     -3,    false, kChanged, {"-", "-3"}},
        TypingCase{"IntClearedIsNoError",           I, 5,   5,   true,  true,  1, "",       no,    false, kChanged, {""}},
        TypingCase{"FloatClearedIsNoError",         F, 2.5, 2.5, true,  true,  3, "",       no,    false, kChanged, {"2.", "2", ""}},
        TypingCase{"FloatExponent",                 F, no,  no,  true,  true,  0, "-1.5e3", -1500, false, kChanged, {"-", "-1", "-1.", "-1.5", "-1.5e", "-1.5e3"}},
        TypingCase{"FloatDeviceValueInItsOwnForm",  F, no,  12,  true,  true,  0, "12.0",   12,    false, kNone,    {"1", "12", "12.", "12.0"}},
        TypingCase{"FloatInfinityIsNoNumber",       F, no,  no,  true,  true,  0, "inf",    no,    true,  kError,   {"i", "in", "inf"}},
        TypingCase{"StringNeverAnError",            S, no,  no,  true,  true,  0, "6x",     no,    false, kChanged, {"6", "6x"}},
        TypingCase{"NoMarksNoIconStateKept",        I, no,  no,  false, false, 0, "x",      no,    true,  kError,   {"x"}},
        TypingCase{"ErrorMarkOnlyNoChangedMark",    I, no,  1,   false, true,  0, "7",      7,     false, kNone,    {"7"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The address field of the window: its owner rejects an empty box itself, although the field does not.
TEST(ParameterTextWidget, OwnerMarkShownAfterHandlerAndThrowingHandlerMarksError) {
    // The controller is shared: the field resets and reads it, while the handler writes its own
    // verdict into it. The icon must therefore be updated after the handler has run.
    auto controller = std::make_shared<ParameterTextController>();
    std::optional<double> address = 1;
    // The source has just a getter for the value and no device value, and the field copes with
    // that. The getter is asked on a rebuild, hence the "1" shown at the start.
    ParameterTextWidget owned(
        FieldSource([&] { return address; }),
        {.label = "地址", .labelWidth = 40, .controller = controller, .markError = true},
        [&](const QString& text) {
            if (auto v = ParameterTextWidget::parseWhole(text))
                address = v;
            else
                controller->iconState = StateIconStates::Error;
        });
    EXPECT_EQ(owned.text(), "1");
    QTest::keyClick(owned.lineEdit(), Qt::Key_Backspace);
    // The box is empty here, which the field by itself accepts. The Error comes from the handler,
    // whose parse of "" fails and leaves `address` at 1.
    EXPECT_EQ(owned.stateIcon()->iconState(), kError);
    QTest::keyClicks(owned.lineEdit(), "2");
    EXPECT_EQ(address, 2);
    // The handler does not clear the state, so this shows that the field drops the old Error
    // before each call.
    EXPECT_EQ(owned.stateIcon()->iconState(), kNone);

    // No controller is passed, so the field has to supply one, which is read back below. The
    // exception must be caught inside the field, because Qt's event delivery does not support
    // exceptions passing through it.
    ParameterTextWidget throwing(reg(F, no, no), {.label = "x", .markChanged = true},
                                 [](const QString&) { throw std::runtime_error("owner failed"); });
    QTest::keyClicks(throwing.lineEdit(), "1");
    EXPECT_EQ(throwing.controller()->iconState, kError);
    EXPECT_EQ(throwing.stateIcon()->iconState(), kError);
}

// ---------------------------------------------------------------------------------------------------------
// Text field: what a refresh shows.

struct ShownCase {
    // The type decides the form of the text: 12 is shown as "12" by an Int field and as "12.0" by
    // a Float field.
    DataType type;
    std::optional<double> data;
    std::optional<double> dataBuff;
    QString shown;
    State mark;  // with markChanged on
};

// A whole-number field cuts towards zero, so 12.7 shows "12" and -2.5 shows "-2". An empty `data`
// gives an empty box, and it counts as Changed only when the device does hold a value.
TEST(ParameterTextWidget, ShownTextAndChangedMarkPerType) {
    const std::vector<ShownCase> cases = {
        {I, 12.7, 12.7, "12", kNone},   {I, -2.5, no, "-2", kChanged},  {I, 9600, 9600, "9600", kNone},
        {I, no, no, "", kNone},         {I, no, 5, "", kChanged},       {F, 12, 13, "12.0", kChanged},
        {F, 0.1, 0.1, "0.1", kNone},    {F, 1e-7, 1e-7, "1e-7", kNone}, {F, no, no, "", kNone},
        {F, 20.5, 20.5, "20.5", kNone}, {S, 3, 3, "3.0", kNone},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(testing::Message() << toString(c.type).toStdString() << " " << c.shown.toStdString());
        RegisterPtr r = reg(c.type, c.data, c.dataBuff);
        ParameterTextWidget field(r, {.label = r->name, .markChanged = true});
        EXPECT_EQ(field.text(), c.shown);
        EXPECT_EQ(field.stateIcon()->iconState(), c.mark);
        EXPECT_EQ(field.controller()->iconState, c.mark);
    }
}

TEST(ParameterTextWidget, RefreshShowsTheOwnersValueOverTypedText) {
    RegisterPtr r = reg(F, 1.5, 1.5);
    ParameterTextWidget field(r, {.label = r->name, .markChanged = true});
    // The mark must come from comparing the typed text with the device's value: `data` and
    // `dataBuff` both stay 1.5 here, and still "1.59" is marked Changed.
    QTest::keyClicks(field.lineEdit(), "9");  // the owner stores nothing
    EXPECT_EQ(field.text(), "1.59");
    EXPECT_EQ(field.stateIcon()->iconState(), kChanged);
    // A rebuild takes the text from the register, so input that the owner did not store is lost at
    // this point, along with its mark.
    field.refresh();
    EXPECT_EQ(field.text(), "1.5");
    EXPECT_EQ(field.stateIcon()->iconState(), kNone);

    // A whole-number field over a float register (the standard temperature) and a string field.
    ParameterTextWidget whole(r, {.label = "标况温度", .dataType = DataType::Int});
    // The `dataType` option outranks the register's own Float type, so 1.5 is shown cut to 1.
    EXPECT_EQ(whole.text(), "1");
    // A string field takes its text from the third getter; the two numeric getters may be left
    // empty.
    ParameterTextWidget name(FieldSource({}, {}, [] { return QStringLiteral("流量"); }),
                             {.label = "名称", .dataType = DataType::String, .labelWidth = 120});
    EXPECT_EQ(name.text(), "流量");
}

// ---------------------------------------------------------------------------------------------------------

TEST(ParameterTextWidget, AWideValueIsShownFromItsStart) {
    // 0.05 written and read back as a float widens to "0.05000000074505806", wider than the box: its
    // leading digits must stay in view, not its tail.
    RegisterPtr r = reg(F, 1.5, 1.5);
    ParameterTextWidget field(r, {.label = r->name});
    field.show();
    // Going through float and back adds digits: the nearest float to 0.05 is the long number
    // checked below.
    r->data = double(0.05f);
    field.refresh();
    EXPECT_EQ(field.text(), "0.05000000074505806");
    // A line edit scrolls to keep its cursor in view, so a cursor at position 0 is what keeps the
    // leading digits visible.
    EXPECT_EQ(field.lineEdit()->cursorPosition(), 0);
}

// Each kind of field must tie its caption to the widget that takes the input, since assistive
// tools follow the buddy link to name an editor.
TEST(ParameterFields, CaptionIsTheEditorsBuddyAndIconIsNoLabel) {
    RegisterPtr r = reg(I, 1, 1);
    ParameterTextWidget text(r, {.label = "流量&压力", .markChanged = true});
    auto ticked = std::make_shared<ParameterCheckboxController>();
    ParameterCheckboxWidget box(ticked, {.label = "Float"});
    ParameterComboboxWidget combo(r,
                                  {.label = "记忆功能", .values = {0, 1}, .displayOptions = {"关闭", "开启"}},
                                  [](std::optional<double>) {});
    ParameterEditableComboboxWidget rate(r, {.label = "波特率", .values = {9600, 19200}},
                                         [](const QString&) {});

    // The fields are handled through their common base, paired with the inner editor that the
    // caption has to point at.
    const std::vector<std::pair<ParameterBriefWidget*, QWidget*>> fields = {{&text, text.lineEdit()},
                                                                            {&box, box.checkBox()},
                                                                            {&combo, combo.comboBox()},
                                                                            {&rate, rate.comboBox()}};
    for (auto [field, editor] : fields) {
        SCOPED_TRACE(field->caption().toStdString());
        EXPECT_EQ(field->label()->buddy(), editor);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
        ASSERT_NE(accessible, nullptr);
        // Assistive tools learn the caption through the "labelled by" relation (on Linux a combo box's
        // name is its current text).
        bool labelled = false;
        for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
            labelled = labelled || other->object() == field->label();
        EXPECT_TRUE(labelled);
        // An accessible name on the label would replace the caption's own text for a screen
        // reader, so it has to stay unset.
        EXPECT_TRUE(field->label()->accessibleName().isEmpty());
    }
    // A register name with '&' is shown as typed, not as a shortcut mark.
    EXPECT_EQ(text.caption(), "流量&压力");
    // QLabel with a buddy reads a single '&' as a shortcut mark. The label therefore holds it
    // doubled, while `caption()` returns the text as given.
    EXPECT_EQ(text.label()->text(), "流量&&压力");
}

// Clicks write straight into the controller, but a change made in the controller from outside
// appears in the box only after `refresh()`.
TEST(ParameterCheckboxWidget, ClickStoresTickedAndRefreshShowsTheController) {
    auto controller = std::make_shared<ParameterCheckboxController>();
    ParameterCheckboxWidget box(controller, {.label = "Float"});
    box.show();
    EXPECT_FALSE(box.checkBox()->isChecked());
    QTest::mouseClick(box.checkBox(), Qt::LeftButton);
    EXPECT_TRUE(controller->ticked);
    QTest::mouseClick(box.checkBox(), Qt::LeftButton);
    EXPECT_FALSE(controller->ticked);

    controller->ticked = true;
    controller->iconState = StateIconStates::Error;
    box.refresh();
    EXPECT_TRUE(box.checkBox()->isChecked());
    EXPECT_EQ(box.stateIcon()->iconState(), kError);
}

// ---------------------------------------------------------------------------------------------------------
// Combo box.

const std::vector<double> kModeValues = {0, 1, 2};
const QStringList kModeTexts = {"阀全关", "阀全开", "闭环控制"};

// A value that is not among the choices selects nothing and is an Error even when the device holds
// the same value, as with 5 and 5. An empty value also selects nothing, but counts as Changed or
// unmarked by comparison with the device.
TEST(ParameterComboboxWidget, FollowsTheOwnersValue) {
    struct Case {
        std::optional<double> data;
        std::optional<double> dataBuff;
        // -1 is Qt's index for "no entry selected".
        int selected;
        State mark;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, kNone}, {2, 1, 2, kChanged}, {5, 5, -1, kError}, {no, no, -1, kNone}, {no, 0, -1, kChanged},
    };
    for (const Case& c : cases) {
        // An empty optional cannot be printed directly, so a number that no case uses takes its
        // place in the trace.
        SCOPED_TRACE(c.data ? *c.data : -99);
        RegisterPtr r = reg(I, c.data, c.dataBuff);
        ParameterComboboxWidget combo(
            r,
            {.label = "阀控方式", .values = kModeValues, .displayOptions = kModeTexts, .markChanged = true},
            [](std::optional<double>) {});
        EXPECT_EQ(combo.comboBox()->currentIndex(), c.selected);
        EXPECT_EQ(combo.stateIcon()->iconState(), c.mark);
        EXPECT_EQ(combo.controller().iconState, c.mark);
    }

    // Without markChanged the icon stays empty, also for a value that is not a choice.
    RegisterPtr r = reg(I, 5, 0);
    // With 5 against 0 this field would have two reasons for a mark, and `markChanged` being off
    // suppresses both.
    ParameterComboboxWidget quiet(r,
                                  {.label = "控制模式", .values = kModeValues, .displayOptions = kModeTexts},
                                  [](std::optional<double>) {});
    EXPECT_EQ(quiet.comboBox()->currentIndex(), -1);
    EXPECT_EQ(quiet.stateIcon()->iconState(), kNone);
}

// The handler stores the choice, so after each click `data` and the display agree and the mark
// depends on the device's 0 alone: choosing 2 sets it, choosing 0 clears it.
TEST(ParameterComboboxWidget, ChoosingTheDeviceValueClearsTheMarkAnotherShowsIt) {
    RegisterPtr r = reg(I, 0, 0);
    std::vector<std::optional<double>> calls;
    ParameterComboboxWidget combo(
        r, {.label = "阀控方式", .values = kModeValues, .displayOptions = kModeTexts, .markChanged = true},
        [&](std::optional<double> v) {
            calls.push_back(v);
            r->data = v;
        });
    combo.show();
    pick(combo.comboBox(), 2);
    EXPECT_EQ(calls, (std::vector<std::optional<double>>{2}));
    EXPECT_EQ(combo.comboBox()->currentIndex(), 2);
    EXPECT_EQ(combo.stateIcon()->iconState(), kChanged);
    pick(combo.comboBox(), 0);
    EXPECT_EQ(calls.back(), 0);
    EXPECT_EQ(combo.stateIcon()->iconState(), kNone);
}

// A user's choice survives exactly the one rebuild that follows it, whether or not the owner redraws
// from its handler; after that the field follows the owner.
TEST(ParameterComboboxWidget, UserChoiceSurvivesExactlyOneRebuild) {
    struct Case {
        const char* name;
        // False models an owner that drops the choice; `data` then stays 0 and the second rebuild
        // must go back to it.
        bool ownerStores;
        bool ownerRefreshesInHandler;
        int afterChoice;
        int afterNextRefresh;
    };
    const std::vector<Case> cases = {
        {"stores", true, false, 2, 2},
        {"stores and redraws", true, true, 2, 2},
        {"ignores", false, false, 2, 0},
        {"ignores and redraws", false, true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterPtr r = reg(I, 0, 0);
        // The handler needs the field that it is being passed to, so it goes through this pointer.
        // It is null until construction is over, which works as long as the constructor does not
        // call the handler.
        ParameterComboboxWidget* field = nullptr;
        ParameterComboboxWidget combo(
            r,
            {.label = "阀控方式", .values = kModeValues, .displayOptions = kModeTexts, .markChanged = true},
            [&](std::optional<double> v) {
                if (c.ownerStores)
                    r->data = v;
                if (c.ownerRefreshesInHandler)
                    field->refresh();
            });
        field = &combo;
        combo.show();
        pick(combo.comboBox(), 2);
        // The flag that protects the choice is used up by the rebuild after the click, whether
        // that came from the field itself or from the owner's own refresh.
        EXPECT_FALSE(combo.userChanged());
        EXPECT_EQ(combo.comboBox()->currentIndex(), c.afterChoice);
        // The controller keeps the chosen value even in the cases where the register still holds
        // 0.
        EXPECT_EQ(combo.controller().value, 2.0);
        EXPECT_EQ(combo.stateIcon()->iconState(), kChanged);
        combo.refresh();
        EXPECT_EQ(combo.comboBox()->currentIndex(), c.afterNextRefresh);
        // Back at 0 the field equals the device and the mark goes; a stored 2 still differs from
        // the device's 0.
        EXPECT_EQ(combo.stateIcon()->iconState(), c.afterNextRefresh == 0 ? kNone : kChanged);
    }
}

TEST(ParameterComboboxWidget, ThrowingHandlerShowsTheErrorMark) {
    RegisterPtr r = reg(I, 0, 0);
    ParameterComboboxWidget combo(
        r, {.label = "阀控方式", .values = kModeValues, .displayOptions = kModeTexts, .markChanged = true},
        [](std::optional<double>) { throw std::runtime_error("owner failed"); });
    combo.show();
    pick(combo.comboBox(), 1);
    // The choice stays visible beside the Error, so the user sees which entry the owner failed to
    // take.
    EXPECT_EQ(combo.stateIcon()->iconState(), kError);
    EXPECT_EQ(combo.comboBox()->currentIndex(), 1);
}

TEST(ParameterComboboxWidget, OptionsAndValuesOfDifferentLengthsRaise) {
    RegisterPtr r = reg(I, 0, 0);
    const QString message = QStringLiteral("显示选项数组长度与值数组长度不一致");
    try {
        // Two values with one text cannot be paired, so the constructor is expected to throw
        // before a field exists.
        ParameterComboboxWidget combo(r, {.label = "x", .values = {0, 1}, .displayOptions = {"a"}},
                                      [](std::optional<double>) {});
        // Reached only if nothing was thrown. The failure is recorded without ending the test, so
        // the checks on `setOptions` still run.
        ADD_FAILURE() << "no exception";
    } catch (const ParameterOptionsError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), message);
    }

    // The branch list changes its choices with the split mode; a bad pair leaves the field as it was.
    ParameterComboboxWidget branch(
        r, {.label = "支路选择", .values = {0, 1, 2}, .displayOptions = {"载气流量", "毛细", "吹扫"}},
        [](std::optional<double>) {});
    // The lengths must be checked before the entries are touched: after the throw all three old
    // entries and the selection are still there.
    EXPECT_THROW(branch.setOptions({1, 2}, {"毛细"}), ParameterOptionsError);
    EXPECT_EQ(branch.comboBox()->count(), 3);
    EXPECT_EQ(branch.comboBox()->currentIndex(), 0);
    // Set before the new options go in, because the rebuild selects by value. Value 1 was the
    // second entry and is now the first.
    r->data = 1;
    branch.setOptions({1, 2}, {"毛细", "吹扫"});
    EXPECT_EQ(branch.comboBox()->count(), 2);
    EXPECT_EQ(branch.comboBox()->currentText(), "毛细");
}

TEST(ParameterComboboxWidget, ChoiceThatIsNoOptionWritesTheDebugLine) {
    RegisterPtr r = reg(I, 1, 1);
    std::vector<std::optional<double>> calls;
    ParameterComboboxWidget combo(
        r, {.label = "阀控方式", .values = kModeValues, .displayOptions = kModeTexts, .markChanged = true},
        [&](std::optional<double> v) { calls.push_back(v); });
    combo.show();
    {
        DebugLines debug;
        // The handler just records, so `data` stays at 1 throughout and the field has no stored
        // choice to lean on later.
        pick(combo.comboBox(), 0);  // an ordinary choice says nothing
        EXPECT_TRUE(debug.lines().isEmpty());
    }
    // An entry whose text is not among the display texts (not reachable through the field's own entries).
    combo.comboBox()->addItem(QStringLiteral("未知"));
    DebugLines debug;
    // Index 3 is the entry added above, behind the three that belong to the field.
    pick(combo.comboBox(), 3);
    EXPECT_EQ(debug.lines(), QStringList{QStringLiteral("寄存器非法值")});
    // The handler is still called, with an empty value, so the owner learns that the selection
    // stands for nothing it could store.
    EXPECT_EQ(calls.back(), std::nullopt);
    EXPECT_EQ(combo.controller().index, -1);
    EXPECT_EQ(combo.stateIcon()->iconState(), kError);
    EXPECT_EQ(combo.comboBox()->currentIndex(), -1);
}

// ---------------------------------------------------------------------------------------------------------
// Editable combo box (the baud rate: the register holds hundreds, the field shows baud).

struct BaudOwner {
    // 96 stands for 9600 baud; both getters multiply by 100 and the handler divides by 100.
    RegisterPtr r = reg(I, 96, 96);
    QStringList calls;
    // Declared after the register and the list because its getters and handler use them through
    // `this`: the constructor already reads the value. Since `this` is captured, an owner must
    // stay where it was built.
    ParameterEditableComboboxWidget field{
        FieldSource([this] { return r->data ? std::optional(*r->data * 100) : std::nullopt; },
                    [this] { return r->dataBuff ? std::optional(*r->dataBuff * 100) : std::nullopt; }),
        {.label = "波特率", .values = {9600, 19200, 115200, 614400}, .labelWidth = 200, .fieldWidth = 200},
        [this](const QString& text) {
            calls.append(text);
            if (text.isEmpty())
                r->data.reset();
            else if (auto n = ParameterTextWidget::parseWhole(text))
                r->data = *n / 100;
            else
                r->error = true;
        }};
    QLineEdit* edit() const { return field.comboBox()->lineEdit(); }
    // Keys go to the box, which hands them to its line edit, as the keyboard focus does.
    void type(const QString& text) {
        // Selecting the old text lets a single Delete clear the box. That makes the empty input a
        // real case: only Return follows it.
        edit()->selectAll();
        QTest::keyClick(field.comboBox(), Qt::Key_Delete);
        QTest::keyClicks(field.comboBox(), text);
        // The handler is not called per key here; Return commits the text as a whole.
        QTest::keyClick(field.comboBox(), Qt::Key_Return);
    }
};

// "abc" is turned down by the field itself: the handler is not called, 96 stays and the text
// remains for correction. "57600" arrives as one call and is stored as 576, while an empty box is
// a valid commit that clears the register.
TEST(ParameterEditableComboboxWidget, CommitTypedText) {
    struct Case {
        const char* typed;
        QStringList calls;
        std::optional<double> data;
        QString boxAfter;
        State mark;
    };
    const std::vector<Case> cases = {
        {"abc", {}, 96, "abc", kError},
        {"57600", {"57600"}, 576, "57600", kChanged},
        {"9650", {"9650"}, 96.5, "9650", kChanged},
        {"19200", {"19200"}, 192, "19200", kChanged},  // also an entry: reported once, not twice
        {"9600", {"9600"}, 96, "9600", kNone},
        {"", {""}, no, "", kChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        BaudOwner owner;
        owner.field.show();
        // Confirms the starting point of each case: the register's 96 is displayed as 9600.
        EXPECT_EQ(owner.edit()->text(), "9600");
        owner.type(QString::fromUtf8(c.typed));
        EXPECT_EQ(owner.calls, c.calls);
        EXPECT_EQ(owner.r->data, c.data);
        EXPECT_EQ(owner.edit()->text(), c.boxAfter);
        EXPECT_EQ(owner.field.stateIcon()->iconState(), c.mark);
    }
}

TEST(ParameterEditableComboboxWidget, ChoosingAnEntryAndRebuilds) {
    BaudOwner owner;
    owner.field.show();
    // Picking from the list reports the entry's text, like typing it would; "115200" is stored as
    // 1152.
    pick(owner.field.comboBox(), 2);
    EXPECT_EQ(owner.calls, QStringList{"115200"});
    EXPECT_EQ(owner.r->data, 1152);
    EXPECT_EQ(owner.edit()->text(), "115200");
    EXPECT_EQ(owner.field.stateIcon()->iconState(), kChanged);

    // A read brings the device's value: the next refresh shows it without a mark.
    owner.r->data = owner.r->dataBuff = 1152;
    owner.field.refresh();
    EXPECT_EQ(owner.edit()->text(), "115200");
    EXPECT_EQ(owner.field.stateIcon()->iconState(), kNone);
}

TEST(ParameterEditableComboboxWidget, TypedValueTheOwnerDidNotStoreLastsOneRebuild) {
    auto r = reg(I, 9600, 9600);
    QStringList calls;
    // The handler only records. `data` therefore stays at 9600, and whatever else the box shows
    // comes from the commit.
    ParameterEditableComboboxWidget field(r, {.label = "波特率", .values = {9600, 19200}},
                                          [&](const QString& text) { calls.append(text); });
    field.show();
    QLineEdit* edit = field.comboBox()->lineEdit();
    // 19200 is also an entry: the box's own echo of the commit does not reach the owner a second time.
    for (const QString typed : {"4800", "19200"}) {
        SCOPED_TRACE(typed.toStdString());
        // Emptied per round, so that a second report of the same commit would show up as an extra
        // entry.
        calls.clear();
        edit->selectAll();
        QTest::keyClicks(field.comboBox(), typed);
        QTest::keyClick(field.comboBox(), Qt::Key_Return);
        EXPECT_EQ(calls, QStringList{typed});
        EXPECT_EQ(edit->text(), typed);
        EXPECT_EQ(field.controller().value, typed.toDouble());
        EXPECT_EQ(field.stateIcon()->iconState(), kChanged);
        field.refresh();
        // The unstored input lasted for the rebuild after Return and is gone with this one. The
        // next round relies on starting from 9600 again.
        EXPECT_EQ(edit->text(), "9600");
        EXPECT_EQ(field.stateIcon()->iconState(), kNone);
    }
}

}  // namespace
