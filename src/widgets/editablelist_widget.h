#pragma once

#include "models/define.h"
#include "models/plot_selection.h"  // forgetSelection

#include <QColor>
#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class EditParameterDialog;
struct ParameterTextController;
class ParameterNotifier;
class QLabel;
class QTimer;
class QToolButton;
class QVBoxLayout;

// ---------------------------------------------------------------------------------------------------
// Row arithmetic of the list, kept apart from the widgets so the drag and drop rules can be checked
// directly. Each returns false, and leaves the list as it was, when an index is out of range (a drag
// text that names a row which is no longer there).

// The source row of a drag text ("C3" -> 3) when its tag is `tag` and the index names a row of a list
// of `rowCount`; nothing otherwise (a row of another list, or a stale index).
std::optional<int> dragSourceIndex(const QString& dragText, const QString& tag, std::size_t rowCount);

// Moves row `from` to just before row `line` (a drop on the insertion line above row `line`). A row
// dropped on its own line, or on the line just below itself, keeps the order.
bool moveRegisterBefore(std::vector<RegisterPtr>& registers, int from, int line);
// Moves row `from` to the end (a drop on the end line).
bool moveRegisterToEnd(std::vector<RegisterPtr>& registers, int from);

// The value line of a status row: the shortest text that reads back as the same number ("12.0"), or
// "null" while the register has no value.
QString statusValueText(const std::optional<double>& value);

// Stores text typed into a configuration row: empty text clears `data`; an int register reads a whole
// number (decimal, or hexadecimal after "0x", with sign and blanks) from -32768 to 65535, a float register
// a decimal number finite in single precision (parseRegisterValue). Text that is refused sets the
// register's `error` and the row's error mark and changes nothing else.
void applyTypedValue(RegisterInformation& reg, ParameterTextController& controller, const QString& text);

// ---------------------------------------------------------------------------------------------------

class EditableListWidget;

// Something a dragged row can be dropped on: an insertion line, the end line or the delete zone.
class ListDropTarget : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;
    virtual void dragEntered() = 0;
    virtual void dragLeft() = 0;
    virtual void dropped(const QString& dragText) = 0;
};

// The 200 x 2 black bar between rows (4 pixels above and below), drawn only while a drag hovers over it.
class InsertionLine : public ListDropTarget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 200;
    static constexpr int kThickness = 2;
    static constexpr int kGap = 4;

    // `row` is the row below the line, or nullopt for the end line.
    InsertionLine(EditableListWidget& list, std::optional<int> row, QWidget* parent = nullptr);

    std::optional<int> row() const { return m_row; }
    // The opacity the bar is drawn with: the list's lineOpacity while hovered, else 0.
    qreal opacity() const;

    void dragEntered() override;
    void dragLeft() override;
    void dropped(const QString& dragText) override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    EditableListWidget& m_list;
    std::optional<int> m_row;
    bool m_hovered = false;
};

// The box in the heading that removes a row dropped on it. Invisible until a row of its own list is
// dragged; full red while a drag hovers over it.
class DeleteZone : public ListDropTarget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 90;
    static constexpr int kRadius = 5;
    static constexpr int kIconSize = 20;

    explicit DeleteZone(EditableListWidget& list, QWidget* parent = nullptr);

    void dragEntered() override;
    void dragLeft() override;
    void dropped(const QString& dragText) override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    EditableListWidget& m_list;
};

// The pop-up menu of one row ("插入", "编辑", "删除"). It owns its menu for its life and closes it when
// it goes away; opening it records the menu in the window's ParameterNotifier and closes any other row
// menu, so at most one is open in the window.
class ContentContextMenu : public QObject {
    Q_OBJECT
  public:
    ContentContextMenu(EditableListWidget& list, int index, QWidget* row);
    ~ContentContextMenu() override;

    int index() const { return m_index; }
    QMenu* menu() const { return m_menu; }
    void popup(const QPoint& globalPos);
    void close();

  private:
    EditableListWidget& m_list;
    int m_index;
    QPointer<QMenu> m_menu;
};

// A list of registers that the user maintains under a heading: add, insert, edit, delete and reorder by
// press-and-hold dragging. It edits its owner's list in place and runs `onChanged` after every change of
// its rows, never after a typed value or a change of selection, so the owner can store the list. It
// never talks to the device.
class EditableListWidget : public QWidget {
    Q_OBJECT
  public:
    static constexpr QRgb kDeleteColorIdle = 0xFFF06B76;
    static constexpr QRgb kDeleteColorHover = 0xFFE81123;
    static constexpr qreal kLineOpacity = 0.2;
    static constexpr int kHoldMs = 200;

    struct Options {
        QString title;
        RegisterType registerType = RegisterType::Config;  // given to registers the add button creates
        std::vector<RegisterPtr>* registers = nullptr;     // owner's rows, changed in place
        EdiableListWidgetType listType = EdiableListWidgetType::ParameterTextWidget;
        std::vector<RegisterPtr>* selectedRegisters = nullptr;  // required for ListTitle
        QString dragTag;                                        // one letter
        // True while the page samples in real time (status rows not ticked then look stale).
        std::function<bool()> realTimeOn;
        // True while the port is open; status rows look stale while it is not. Unset: always open.
        std::function<bool()> linkOpen;
        // A row's value the device has not confirmed yet (stored at the last run, or read before the port
        // was lost): a status row shows it stale, a value field greyed as not yet read.
        std::function<bool(const RegisterPtr&)> unread;
        std::function<void()> onChanged;
    };

    EditableListWidget(ParameterNotifier& notifier, Options options, QWidget* parent = nullptr);
    ~EditableListWidget() override;

    const Options& options() const { return m_options; }
    std::vector<RegisterPtr>& registers() const { return *m_options.registers; }
    ParameterNotifier& notifier() const { return m_notifier; }

    // Rebuilds every row from `registers` as it is now.
    void redraw();
    // Updates the shown values (and selection marks) in place; rebuilds when the rows no longer match
    // `registers`. Cheap enough for a 10 ms redraw timer.
    void refreshValues();

    // Opens the edit dialog (non-blocking) and returns it; it deletes itself when closed.
    EditParameterDialog* openDialog(EditParaMode mode, std::optional<int> index);

    // Row operations, as the menu, the add button and the drop targets run them.
    void deleteRow(int index);
    void dropOnLine(int line, const QString& dragText);
    void dropOnEndLine(const QString& dragText);
    void dropOnDeleteZone(const QString& dragText);
    // Selecting a status row: appends to selectedRegisters and plots it; deselecting undoes both.
    void setSelected(int index, bool selected);

    // Dragging. A row held for kHoldMs starts a drag; the drag follows the pointer over this window and
    // ends on release over a drop target (or nowhere).
    void beginDrag(int index, const QPoint& globalPos, const QPoint& grabOffset);
    void dragMoveTo(const QPoint& globalPos);
    void endDrag(const QPoint& globalPos);
    bool isDragging() const;
    static QString currentDragText();
    // The press-and-hold time before a drag starts (kHoldMs; tests shorten it).
    void setHoldInterval(int ms);
    int holdInterval() const;

    // Look of the drag targets.
    QColor deleteColor() const { return m_deleteColor; }
    qreal deleteOpacity() const { return m_deleteOpacity; }
    qreal lineOpacity() const { return kLineOpacity; }
    void setDeleteHover(bool hover);
    void setDeleteOpacity(qreal opacity);

    // Parts, for the page and for tests.
    int rowCount() const { return static_cast<int>(m_rows.size()); }
    QWidget* rowWidget(int index) const;
    InsertionLine* lineAbove(int index) const;
    InsertionLine* endLine() const { return m_endLine; }
    DeleteZone* deleteZone() const { return m_deleteZone; }
    QToolButton* addButton() const { return m_addButton; }
    QLabel* titleLabel() const { return m_titleLabel; }
    ContentContextMenu* rowMenu(int index) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Row {
        RegisterPtr reg;
        QWidget* widget = nullptr;
        InsertionLine* line = nullptr;
        ContentContextMenu* menu = nullptr;
    };

    void runChanged();
    void runChangedAndRedraw();
    QWidget* buildRow(int index, const RegisterPtr& reg, QWidget* parent);
    QWidget* buildValueRow(const RegisterPtr& reg, QWidget* parent);
    void watchRow(QWidget* row, int index);
    int rowIndexOf(QObject* watched) const;

    ParameterNotifier& m_notifier;
    Options m_options;
    QLabel* m_titleLabel = nullptr;
    QToolButton* m_addButton = nullptr;
    DeleteZone* m_deleteZone = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
    QWidget* m_body = nullptr;
    InsertionLine* m_endLine = nullptr;
    std::vector<Row> m_rows;
    QColor m_deleteColor = QColor::fromRgba(kDeleteColorIdle);
    qreal m_deleteOpacity = 0;

    // Press-and-hold: the row pressed and where, until the hold timer fires or the press ends.
    QTimer* m_holdTimer = nullptr;
    std::optional<int> m_pressedRow;
    QPoint m_pressGlobal;
    QPoint m_pressOffset;
};
