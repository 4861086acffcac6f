#pragma once

// Parameter fields: the labelled rows that show and edit one value each on the device pages and dialogs.
//
// A field never talks to the device. It shows the value its owner gives it, reports every edit to the
// owner's handler and leaves storing (into a register's `data`) and writing to the owner.
//
// Rebuilds. A field reads its owner's values only in refresh(): the owner calls refresh() on its fields
// after anything that changes what they should show (a batch read, a page switch, a branch change), the
// way a declarative toolkit rebuilds a subtree. refresh() replaces whatever the user typed with the owner's
// current value, so an owner that does not store a typed value loses it at its next refresh().
// A field also rebuilds itself after a user's choice in a combo box (and after a check box toggle).
// The combo kinds keep a user's choice for exactly one rebuild (`userChanged`): the rebuild that follows
// the choice shows the choice even when the owner did not store it; every later refresh() follows the
// owner again. refresh() calls made by the owner from inside the field's own handler join that one
// rebuild instead of consuming the flag early.
//
// Handlers run synchronously inside the field's input signals. An owner must not delete the field
// synchronously from its handler (use deleteLater()). A handler that throws marks the field as error; the
// exception never travels through the event loop.
//
// Values come through a FieldSource: a register (value = data, device value = dataBuff, value type =
// dataType) or getters of the owner's own (the window's address, a branch index, the baud rate in units).

#include "models/define.h"

#include <QLabel>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

// Where a field reads its owner's values at every refresh(). Converts implicitly from a register; owners
// with values of their own pass getters: FieldSource([&] { return addressValue; }), or for a string field
// FieldSource({}, {}, [=] { return name; }).
struct FieldSource {
    using ValueGetter = std::function<std::optional<double>()>;
    using TextGetter = std::function<QString()>;

    FieldSource() = default;
    FieldSource(const RegisterPtr& reg);  // NOLINT(google-explicit-constructor): a register is a source
    FieldSource(ValueGetter value, ValueGetter deviceValue = {}, TextGetter text = {});

    ValueGetter value;                                // shown value (a register's data)
    ValueGetter deviceValue;                          // last value read from the device (dataBuff)
    TextGetter text;                                  // shown by a string-typed text field
    std::optional<DataType> dataType = std::nullopt;  // a register's own type
    // A register's error state. A field whose register is in error keeps the user's text and its error
    // mark through refresh(): the text is what the user sees, and the register is not written while in
    // error. After each edit the field hands its final mark (its own check and the owner's) to
    // `markError`, so the mark and the register's `error` always agree.
    std::function<bool()> inError;
    TextGetter errorInput;  // the refused text, shown by a field built while the register is in error
    std::function<void(bool inError, const QString& text)> markError;
};

// Carries the icon state between a text field and its owner. The owner may set `iconState` inside its
// handler (for example to Error when its own range check fails); the field shows it after the handler.
struct ParameterTextController {
    std::optional<StateIconStates> iconState;
};

struct ParameterCheckboxController {
    std::optional<StateIconStates> iconState;
    bool ticked = false;
};

struct ParameterComboboxController {
    std::optional<StateIconStates> iconState;
    std::optional<double> value;  // the register value currently chosen
    std::optional<int> index;     // position of `value` in the field's values; -1: owner's value not a choice
};

// Raised when a combo box gets display texts and values of different lengths; the field is not built.
class ParameterOptionsError : public std::invalid_argument {
  public:
    ParameterOptionsError();
};

// The small mark beside a field: empty, "changed" (grey pencil) or "error" (red warning sign). The widget
// is its own state: setIconState() replaces the state and repaints only the icon.
class StateIcon : public QWidget {
    Q_OBJECT
  public:
    explicit StateIcon(int size = 20, std::optional<StateIconStates> state = std::nullopt,
                       QWidget* parent = nullptr);

    void setIconState(std::optional<StateIconStates> state);
    std::optional<StateIconStates> iconState() const { return m_state; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<StateIconStates> m_state;
};

// The labelled row every field uses: a margin around a row 34 pixels high holding a caption cell
// `labelWidth` wide and the field's content. The caption is the buddy of the content's editor, so screen
// readers and UI automation find the editor by the caption. Content wider than the row is cut off.
class ParameterBriefWidget : public QWidget {
    Q_OBJECT
  public:
    ParameterBriefWidget(const QString& label, int labelWidth = 70, Qt::Alignment labelAlign = Qt::AlignLeft,
                         QMargins margin = QMargins(0, 5, 0, 5), QWidget* parent = nullptr);

    // Puts the editor (the control the caption names) after the caption, and the icon, if any, after a
    // 5-pixel gap.
    void setContent(QWidget* editor, StateIcon* icon = nullptr);
    QLabel* label() const { return m_label; }
    QString caption() const { return m_caption; }  // the label text as given

    QSize minimumSizeHint() const override;

  private:
    QString m_caption;
    QLabel* m_label;
};

struct ParameterTextOptions {
    QString label = {};
    std::optional<DataType> dataType = std::nullopt;  // when not given: the source's type, else int
    int labelWidth = 70;
    int fieldWidth = 120;
    Qt::Alignment labelAlign = Qt::AlignLeft;
    QMargins margin = QMargins(0, 5, 0, 5);
    std::shared_ptr<ParameterTextController> controller = nullptr;  // when not given: one of the field's own
    bool markChanged = false;                                       // show the changed mark
    bool markError = false;  // show the icon (with its error marks) even when markChanged is off
};

// Single-line text box for an int, float or string value.
class ParameterTextWidget : public ParameterBriefWidget {
    Q_OBJECT
  public:
    using Handler = std::function<void(const QString& text)>;

    ParameterTextWidget(FieldSource source, ParameterTextOptions options, Handler onChanged = {},
                        QWidget* parent = nullptr);

    // Re-reads the source: shows the owner's value (whole number for int, shortest decimal for float, the
    // text for string) and recomputes the changed mark.
    void refresh();

    const std::shared_ptr<ParameterTextController>& controller() const { return m_controller; }
    QLineEdit* lineEdit() const { return m_edit; }
    QString text() const;
    StateIcon* stateIcon() const { return m_icon; }  // null when neither mark is on
    // A value the device has not confirmed (brought back from the store at start) is drawn greyed and
    // says so in its tool tip and description, until a read confirms it.
    void setUnread(bool unread);
    bool isUnread() const { return m_unread; }

    // The field's own checks. Whole: an optional sign and decimal digits. Decimal: a finite number such as
    // 12, 0.5 or -1.5e3. Both fail on empty text.
    static std::optional<double> parseWhole(const QString& text);
    static std::optional<double> parseDecimal(const QString& text);

  private:
    void onEdited(const QString& text);
    DataType type() const;
    QString shown(std::optional<double> value) const;

    FieldSource m_source;
    ParameterTextOptions m_options;
    Handler m_onChanged;
    std::shared_ptr<ParameterTextController> m_controller;
    QLineEdit* m_edit = nullptr;
    StateIcon* m_icon = nullptr;
    bool m_unread = false;
};

struct ParameterCheckboxOptions {
    QString label = {};
    int labelWidth = 70;
};

// Check box whose value lives in its controller's `ticked`; it calls no handler, the owner reads `ticked`.
class ParameterCheckboxWidget : public ParameterBriefWidget {
    Q_OBJECT
  public:
    ParameterCheckboxWidget(std::shared_ptr<ParameterCheckboxController> controller,
                            ParameterCheckboxOptions options, QWidget* parent = nullptr);

    // Shows the controller's `ticked` and `iconState`.
    void refresh();

    const std::shared_ptr<ParameterCheckboxController>& controller() const { return m_controller; }
    QCheckBox* checkBox() const { return m_box; }
    StateIcon* stateIcon() const { return m_icon; }

  private:
    std::shared_ptr<ParameterCheckboxController> m_controller;
    QCheckBox* m_box = nullptr;
    StateIcon* m_icon = nullptr;
};

struct ParameterComboboxOptions {
    QString label = {};
    std::vector<double> values = {};  // the register value of each choice
    QStringList displayOptions = {};  // the text shown for each choice; as many as values
    int labelWidth = 70;
    int fieldWidth = 120;
    QMargins margin = QMargins(0, 5, 0, 5);
    bool markChanged = false;  // recompute and show the changed and error marks
};

// Drop-down list of fixed choices. Throws ParameterOptionsError when values and displayOptions differ in
// length.
class ParameterComboboxWidget : public ParameterBriefWidget {
    Q_OBJECT
  public:
    using Handler = std::function<void(std::optional<double> value)>;

    ParameterComboboxWidget(FieldSource source, ParameterComboboxOptions options, Handler onChanged,
                            QWidget* parent = nullptr);

    // Follows the owner's value (unless this is the one rebuild after a user's choice): selects the
    // matching choice, none when the value is absent or not a choice (error mark with markChanged).
    void refresh();
    // Replaces the choices (the branch list changes with the split mode) and refreshes. Throws
    // ParameterOptionsError, leaving the field as it was, when the lengths differ.
    void setOptions(std::vector<double> values, QStringList displayOptions);

    const ParameterComboboxController& controller() const { return m_controller; }
    bool userChanged() const { return m_userChanged; }
    QComboBox* comboBox() const { return m_combo; }
    StateIcon* stateIcon() const { return m_icon; }

  private:
    void updateDisplayValues();
    void onChosen(const QString& text);
    void rebuild();

    FieldSource m_source;
    ParameterComboboxOptions m_options;
    Handler m_onChanged;
    ParameterComboboxController m_controller;
    bool m_userChanged = false;
    bool m_inHandler = false;      // the owner's handler is running
    bool m_handlerFailed = false;  // the handler of the last choice threw
    QStringList m_displayValues;
    QComboBox* m_combo = nullptr;
    StateIcon* m_icon = nullptr;
};

struct ParameterEditableComboboxOptions {
    QString label = {};
    std::vector<double> values = {};  // offered in the list as whole numbers
    int labelWidth = 70;
    int fieldWidth = 120;
    Qt::Alignment labelAlign = Qt::AlignLeft;
    QMargins margin = QMargins(0, 5, 0, 5);
};

// Drop-down list that also accepts a typed whole number (the baud rate). Choosing an entry or committing
// typed text (Enter or leaving the box) calls the owner with the text; typed text that is not a whole
// number shows the error mark, stays in the box and is not reported.
class ParameterEditableComboboxWidget : public ParameterBriefWidget {
    Q_OBJECT
  public:
    using Handler = std::function<void(const QString& text)>;

    ParameterEditableComboboxWidget(FieldSource source, ParameterEditableComboboxOptions options,
                                    Handler onChanged, QWidget* parent = nullptr);

    // Shows the owner's value (unless this is the one rebuild after a user's choice) and recomputes the
    // changed mark.
    void refresh();

    const ParameterComboboxController& controller() const { return m_controller; }
    bool userChanged() const { return m_userChanged; }
    QComboBox* comboBox() const { return m_combo; }
    StateIcon* stateIcon() const { return m_icon; }

  private:
    void choose(const QString& text);
    void onCommitted();
    void rebuild();

    FieldSource m_source;
    ParameterEditableComboboxOptions m_options;
    Handler m_onChanged;
    ParameterComboboxController m_controller;
    bool m_userChanged = false;
    bool m_inHandler = false;
    bool m_handlerFailed = false;
    bool m_inCommit = false;  // a commit is being delivered; the box's own echo of it is ignored
    QStringList m_displayValues;
    QComboBox* m_combo = nullptr;
    StateIcon* m_icon = nullptr;
};
