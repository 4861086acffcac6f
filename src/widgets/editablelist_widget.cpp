#include "widgets/editablelist_widget.h"
#include "widgets/tab_order.h"

#include "models/real_time_sampler.h"
#include "widgets/glyph_icon.h"
#include "widgets/theme_colors.h"

#include "models/number_format.h"
#include "models/value_parse.h"
#include "widgets/accent_color.h"
#include "widgets/app_context.h"
#include "widgets/edit_parameter_dialog.h"
#include "widgets/parameter_widget.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// ---------------------------------------------------------------------------------------------------
// Row arithmetic

std::optional<int> dragSourceIndex(const QString& dragText, const QString& tag, std::size_t rowCount) {
    // The text is one tag character and a decimal row index: with tag "a" and 5 rows "a3" gives 3,
    // while "a7" and "b3" give nothing. The number is read from the second character on, so a tag
    // must be a single character, and lists that share a window need different ones.
    if (tag.isEmpty() || dragText.size() < 2 || dragText.left(1) != tag.left(1))
        return std::nullopt;
    bool ok = false;
    const int index = dragText.mid(1).toInt(&ok, 10);
    if (!ok || index < 0 || static_cast<std::size_t>(index) >= rowCount)
        return std::nullopt;
    return index;
}

bool moveRegisterBefore(std::vector<RegisterPtr>& registers, int from, int line) {
    const int size = static_cast<int>(registers.size());
    if (from < 0 || from >= size || line < 0 || line >= size)
        return false;
    // Insert first, then remove the old entry, which the insertion shifted when it lay after the line.
    RegisterPtr moved = registers[from];
    registers.insert(registers.begin() + line, moved);
    registers.erase(registers.begin() + (line < from ? from + 1 : from));
    return true;
}

// Appending shifts nothing, so `from` still names the old entry afterwards: [A, B, C] with 0
// becomes [A, B, C, A] and then [B, C, A].
bool moveRegisterToEnd(std::vector<RegisterPtr>& registers, int from) {
    if (from < 0 || from >= static_cast<int>(registers.size()))
        return false;
    RegisterPtr moved = registers[from];
    registers.push_back(moved);
    registers.erase(registers.begin() + from);
    return true;
}

// A register without a value reads "null"; a stored zero is a value and is formatted as a number.
QString statusValueText(const std::optional<double>& value) {
    return value ? formatShortest(*value) : QStringLiteral("null");
}

// ---------------------------------------------------------------------------------------------------
// The one drag in progress in the program. Dragging is done by hand rather than with QDrag, whose exec()
// runs a nested event loop on the GUI thread: the pressed row keeps the pointer (Qt's implicit grab) and
// forwards every move to the session, which finds the drop target under the pointer in the window.

namespace {

// The widgets are held by QPointer because a rebuild or a closing window can delete them in
// mid-drag. `source` names the list that may move or end the session; `grabOffset` is where the
// row was gripped, so the image stays at the same spot under the pointer.
struct DragSession {
    QPointer<EditableListWidget> source;
    QString text;
    QPointer<ListDropTarget> hover;
    QPointer<QLabel> image;
    QPoint grabOffset;
};

std::optional<DragSession>& dragSession() {
    static std::optional<DragSession> session;
    return session;
}

ListDropTarget* dropTargetAt(QWidget* window, const QPoint& globalPos) {
    if (!window)
        return nullptr;
    // childAt() gives the deepest child, possibly one inside a target, so the search climbs until
    // it meets a target or the window. The drag image is a window of its own and is not found
    // here.
    QWidget* w = window->childAt(window->mapFromGlobal(globalPos));
    while (w && w != window) {
        if (auto* target = qobject_cast<ListDropTarget*>(w))
            return target;
        w = w->parentWidget();
    }
    return nullptr;
}

// The dragged row as the user sees it, on a white card 230 pixels wide with a light grey border.
QPixmap dragCard(QWidget* row) {
    constexpr int kCardWidth = 230;
    constexpr int kPadding = 5;
    const QPixmap shot = row->grab();
    // grab() returns device pixels: a shot of 460 x 80 at ratio 2 is drawn as 230 x 40, and the
    // card becomes 50 high with its padding.
    const qreal ratio = shot.devicePixelRatio() > 0 ? shot.devicePixelRatio() : 1.0;
    const QSize shotSize = (QSizeF(shot.size()) / ratio).toSize();
    QPixmap card(QSize(kCardWidth, shotSize.height() + 2 * kPadding));
    card.fill(Qt::transparent);
    QPainter painter(&card);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(0xD0, 0xD0, 0xD0));
    painter.setBrush(Qt::white);
    // The half-pixel inset centres the one-pixel outline on whole pixels; without it the line
    // would blur over two.
    painter.drawRoundedRect(QRectF(card.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    painter.setClipRect(kPadding, kPadding, kCardWidth - 2 * kPadding, shotSize.height());
    painter.drawPixmap(QRect(QPoint(kPadding, kPadding), shotSize), shot);
    return card;
}

// A selectable status row: the register's name with its value below, rounded corners, checked while the
// register is in the selection list.
class StatusEntry : public QAbstractButton {
  public:
    StatusEntry(const RegisterPtr& reg, QWidget* parent) : QAbstractButton(parent), m_reg(reg) {
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        setMinimumHeight(sizeHint().height());
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        refreshText();
    }

    // The value is the description, not the name: a screen reader announces "name, value". A stale value
    // (left from an earlier read while real time refreshes other rows) says so and is drawn greyed.
    void refreshText(bool stale = false) {
        // Compared first, so a repeated refresh repaints just the rows whose value or staleness
        // changed.
        const QString value = statusValueText(m_reg->data);
        if (value != m_value || stale != m_stale) {
            m_value = value;
            m_stale = stale;
            setAccessibleDescription(stale ? value + QStringLiteral(" (未刷新)") : value);
            update();
        }
        if (text() != m_reg->name) {
            setText(m_reg->name);
            setAccessibleName(m_reg->name);
        }
    }

    bool isStale() const { return m_stale; }
    QString valueText() const { return m_value; }

    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {200, 2 * fm.height() + 14};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(2, 1, -2, -1);
        QColor fill = Qt::transparent;
        if (isChecked()) {
            fill = themeColors(isDarkTheme(palette())).selectedRow;
        } else if (underMouse() || isDown()) {
            fill = themeColors(isDarkTheme(palette())).hoveredRow;
        }
        painter.setPen(hasFocus() ? QPen(accentColor()) : Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 4, 4);
        if (isChecked()) {
            // The accent mark at the left edge, like a selected list entry.
            painter.setPen(Qt::NoPen);
            painter.setBrush(accentColor());
            painter.drawRoundedRect(QRectF(box.left() + 2, box.center().y() - 8, 3, 16), 1.5, 1.5);
        }
        const QFontMetrics fm(font());
        QFont nameFont = font();
        nameFont.setWeight(QFont::DemiBold);
        const QColor staleColor = palette().color(QPalette::Disabled, QPalette::Text);
        painter.setPen(m_stale ? staleColor : palette().color(QPalette::WindowText));
        painter.setFont(nameFont);
        const QRectF textBox = box.adjusted(12, 5, -6, -5);
        painter.drawText(QRectF(textBox.left(), textBox.top(), textBox.width(), fm.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text());
        painter.setFont(font());
        painter.setPen(m_stale ? staleColor : QColor(themeColors(isDarkTheme(palette())).secondaryText));
        painter.drawText(QRectF(textBox.left(), textBox.top() + fm.height(), textBox.width(), fm.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, m_value);
    }
    // paintEvent() reads underMouse(), so entering and leaving both ask for a repaint.
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

  private:
    RegisterPtr m_reg;
    bool m_stale = false;
    QString m_value;
};

// The add button's icon: a plus sign of size 20.
// Drawn in the theme's ink: a dark plus on the dark theme's ground could not be seen.
QIcon plusIcon(const QPalette& palette) {
    QPixmap pixmap(40, 40);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRgb ink = isDarkTheme(palette) ? kDarkGlyphInk : kGlyphInk;
    painter.setPen(QPen(QColor::fromRgba(ink), 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(10, 3), QPointF(10, 17));
    painter.drawLine(QPointF(3, 10), QPointF(17, 10));
    return QIcon(pixmap);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Drop targets

InsertionLine::InsertionLine(EditableListWidget& list, std::optional<int> row, QWidget* parent)
    : ListDropTarget(parent), m_list(list), m_row(row) {
    // The line takes up its space while it is invisible too, so the rows do not shift when a drag
    // reveals it.
    setFixedSize(sizeHint());
    setAccessibleName(row ? QStringLiteral("插入位置 %1").arg(*row + 1) : QStringLiteral("末尾"));
}

qreal InsertionLine::opacity() const {
    return m_hovered ? m_list.lineOpacity() : 0.0;
}

void InsertionLine::dragEntered() {
    m_hovered = true;
    update();
}

void InsertionLine::dragLeft() {
    m_hovered = false;
    update();
}

void InsertionLine::dropped(const QString& dragText) {
    // Cleared before the hand-over, since a successful drop makes the list rebuild its rows and
    // detach this line; its deletion waits for the event loop, so returning through here is still
    // valid.
    m_hovered = false;
    update();
    if (m_row) {
        m_list.dropOnLine(*m_row, dragText);
    } else {
        m_list.dropOnEndLine(dragText);
    }
}

QSize InsertionLine::sizeHint() const {
    // The gaps belong to the widget, so the area that accepts a drop is taller than the painted
    // line.
    return {kWidth, kThickness + 2 * kGap};
}

void InsertionLine::paintEvent(QPaintEvent*) {
    const qreal alpha = opacity();
    if (alpha <= 0)
        return;
    QPainter painter(this);
    painter.setOpacity(alpha);
    painter.fillRect(QRect(0, kGap, kWidth, kThickness), Qt::black);
}

DeleteZone::DeleteZone(EditableListWidget& list, QWidget* parent) : ListDropTarget(parent), m_list(list) {
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("删除"));
    // Seen only under a drag; then it says what a drop on it does.
    setAccessibleDescription(QStringLiteral("拖到此处删除"));
    setToolTip(QStringLiteral("拖到此处删除"));
}

void DeleteZone::dragEntered() {
    m_list.setDeleteHover(true);
}
void DeleteZone::dragLeft() {
    m_list.setDeleteHover(false);
}
void DeleteZone::dropped(const QString& dragText) {
    m_list.setDeleteHover(false);
    m_list.dropOnDeleteZone(dragText);
}

QSize DeleteZone::sizeHint() const {
    return {kWidth, kIconSize + 4};
}

void DeleteZone::paintEvent(QPaintEvent*) {
    const qreal alpha = m_list.deleteOpacity();
    if (alpha <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_list.deleteColor());
    painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
    // A white waste bin, 20 pixels, in the middle of the box.
    const QPointF c = QRectF(rect()).center();
    const QRectF icon(c.x() - kIconSize / 2.0, c.y() - kIconSize / 2.0, kIconSize, kIconSize);
    painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(icon.left() + 3, icon.top() + 5), QPointF(icon.right() - 3, icon.top() + 5));
    painter.drawLine(QPointF(c.x() - 2.5, icon.top() + 2.5), QPointF(c.x() + 2.5, icon.top() + 2.5));
    QPainterPath bin;
    bin.moveTo(icon.left() + 5, icon.top() + 5);
    bin.lineTo(icon.left() + 6, icon.bottom() - 2);
    bin.lineTo(icon.right() - 6, icon.bottom() - 2);
    bin.lineTo(icon.right() - 5, icon.top() + 5);
    painter.drawPath(bin);
    painter.drawLine(QPointF(c.x(), icon.top() + 8), QPointF(c.x(), icon.bottom() - 5));
    // The word beside the bin: a drop here deletes, it does not move the row.
    painter.setPen(Qt::white);
    painter.drawText(QRectF(icon.right() + 2, 0, width() - icon.right() - 4, height()), Qt::AlignVCenter,
                     QStringLiteral("删除"));
}

// ---------------------------------------------------------------------------------------------------
// Row menu

// How a row's actions are reached; they are otherwise hidden behind a right click and a held press.
const QString kRowActionsHint =
    QStringLiteral("右键或菜单键：插入、编辑、删除\n按住拖动：调整顺序；拖到标题旁的“删除”处：删除");

ContentContextMenu::ContentContextMenu(EditableListWidget& list, int index, QWidget* row)
    : QObject(row), m_list(list), m_index(index) {
    m_menu = new QMenu(row);
    m_menu->setAccessibleName(QStringLiteral("寄存器菜单"));
    QAction* insert = m_menu->addAction(QStringLiteral("插入"));
    QAction* edit = m_menu->addAction(QStringLiteral("编辑"));
    QAction* remove = m_menu->addAction(QStringLiteral("删除"));
    // Each entry says what it does to which row.
    m_menu->setToolTipsVisible(true);
    insert->setToolTip(QStringLiteral("在此行之后插入一个寄存器"));
    edit->setToolTip(QStringLiteral("修改此寄存器的名称、地址和类型"));
    remove->setToolTip(QStringLiteral("从列表中删除此寄存器"));
    // The list may rebuild (and drop this row) inside these handlers; they capture what they need first.
    EditableListWidget* listPtr = &m_list;
    connect(insert, &QAction::triggered, this,
            [listPtr, index] { listPtr->openDialog(EditParaMode::Insert, index); });
    connect(edit, &QAction::triggered, this,
            [listPtr, index] { listPtr->openDialog(EditParaMode::Edit, index); });
    connect(remove, &QAction::triggered, this, [listPtr, index] { listPtr->deleteRow(index); });
}

ContentContextMenu::~ContentContextMenu() {
    close();
}

void ContentContextMenu::popup(const QPoint& globalPos) {
    // The notifier remembers one open menu for the lists that share it, so opening a row's menu
    // closes the one before. The QPointer empties itself when a rebuild deletes that menu.
    QPointer<QMenu>& current = m_list.notifier().menuController;
    if (current && current != m_menu)
        current->close();
    current = m_menu;
    m_menu->popup(globalPos);
}

void ContentContextMenu::close() {
    if (m_menu)
        m_menu->close();
}

// ---------------------------------------------------------------------------------------------------
// The list

EditableListWidget::EditableListWidget(ParameterNotifier& notifier, Options options, QWidget* parent)
    : QWidget(parent), m_notifier(notifier), m_options(std::move(options)) {
    Q_ASSERT(m_options.registers);
    Q_ASSERT(m_options.listType != EdiableListWidgetType::ListTitle || m_options.selectedRegisters);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(10, 0, 10, 0);
    heading->setSpacing(6);
    m_titleLabel = new QLabel(m_options.title, this);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(titleFont);
    heading->addWidget(m_titleLabel);
    m_titleLabel->setToolTip(QStringLiteral("“+”增加寄存器\n") + kRowActionsHint);

    m_addButton = new QToolButton(this);
    m_addButton->setIcon(plusIcon(palette()));
    m_addButton->setIconSize(QSize(20, 20));
    m_addButton->setAutoRaise(true);
    m_addButton->setToolTip(QStringLiteral("增加"));
    m_addButton->setAccessibleName(QStringLiteral("增加"));
    m_addButton->setContentsMargins(0, 3, 0, 0);
    connect(m_addButton, &QToolButton::clicked, this,
            [this] { openDialog(EditParaMode::Add, std::nullopt); });
    heading->addWidget(m_addButton, 0, Qt::AlignBottom);

    m_deleteZone = new DeleteZone(*this, this);
    heading->addWidget(m_deleteZone);
    heading->addStretch(1);
    column->addLayout(heading);

    m_bodyLayout = new QVBoxLayout;
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_bodyLayout);

    m_holdTimer = new QTimer(this);
    m_holdTimer->setSingleShot(true);
    m_holdTimer->setInterval(kHoldMs);
    connect(m_holdTimer, &QTimer::timeout, this, [this] {
        if (!m_pressedRow)
            return;
        const int row = *m_pressedRow;
        m_pressedRow.reset();
        beginDrag(row, m_pressGlobal, m_pressOffset);
    });

    redraw();
}

EditableListWidget::~EditableListWidget() {
    auto& session = dragSession();
    // The session is shared by the program: left behind, it would make beginDrag() refuse later
    // drags in other lists. Its image has no parent and must be deleted explicitly.
    if (session && session->source == this) {
        if (session->image)
            session->image->deleteLater();
        session.reset();
    }
}

void EditableListWidget::setHoldInterval(int ms) {
    m_holdTimer->setInterval(ms);
}
int EditableListWidget::holdInterval() const {
    return m_holdTimer->interval();
}

QWidget* EditableListWidget::rowWidget(int index) const {
    if (index < 0 || index >= rowCount())
        return nullptr;
    return m_rows[index].widget;
}

InsertionLine* EditableListWidget::lineAbove(int index) const {
    if (index < 0 || index >= rowCount())
        return nullptr;
    return m_rows[index].line;
}

ContentContextMenu* EditableListWidget::rowMenu(int index) const {
    if (index < 0 || index >= rowCount())
        return nullptr;
    return m_rows[index].menu;
}

void EditableListWidget::redraw() {
    // The old rows may be in the middle of handling the event that caused this rebuild (a menu entry, a
    // drop on release), so they are detached now and deleted once control is back in the event loop.
    if (m_body) {
        m_body->hide();
        m_bodyLayout->removeWidget(m_body);
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    m_rows.clear();
    m_pressedRow.reset();
    m_holdTimer->stop();

    m_body = new QWidget(this);
    auto* rows = new QVBoxLayout(m_body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const auto& list = registers();
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
        Row row;
        row.reg = list[i];
        row.line = new InsertionLine(*this, i, m_body);
        rows->addWidget(row.line);
        row.widget = buildRow(i, list[i], m_body);
        if (row.widget->toolTip().isEmpty())
            row.widget->setToolTip(kRowActionsHint);
        rows->addWidget(row.widget);
        row.menu = new ContentContextMenu(*this, i, row.widget);
        watchRow(row.widget, i);
        m_rows.push_back(row);
    }
    m_endLine = new InsertionLine(*this, std::nullopt, m_body);
    rows->addWidget(m_endLine);
    m_bodyLayout->addWidget(m_body);
    m_body->show();
    // New rows stand where the old ones stood, in the Tab chain too.
    orderTabsAsRead(window());
}

void EditableListWidget::refreshValues() {
    const auto& list = registers();
    bool same = list.size() == m_rows.size();
    for (std::size_t i = 0; same && i < list.size(); ++i) same = list[i] == m_rows[i].reg;
    if (!same) {
        redraw();
        return;
    }
    for (Row& row : m_rows) {
        if (auto* entry = dynamic_cast<StatusEntry*>(row.widget)) {
            const bool selected =
                m_options.selectedRegisters &&
                std::find(m_options.selectedRegisters->begin(), m_options.selectedRegisters->end(),
                          row.reg) != m_options.selectedRegisters->end();
            // In real time only ticked rows are sampled: an unticked row shows a value from an earlier
            // read (or from the stored list) until it is read again. Without an open port no row is.
            const bool stale =
                statusValueStale(row.reg->data.has_value(), !m_options.linkOpen || m_options.linkOpen(),
                                 m_options.realTimeOn && m_options.realTimeOn(), selected) ||
                (m_options.unread && m_options.unread(row.reg));
            entry->refreshText(stale);
            if (entry->isChecked() != selected) {
                const QSignalBlocker block(entry);
                entry->setChecked(selected);
            }
        } else if (auto* field = qobject_cast<ParameterTextWidget*>(row.widget)) {
            field->refresh();
            field->setUnread(m_options.unread && m_options.unread(row.reg));
        }
    }
}

QWidget* EditableListWidget::buildRow(int index, const RegisterPtr& reg, QWidget* parent) {
    if (m_options.listType == EdiableListWidgetType::ListTitle) {
        auto* entry = new StatusEntry(reg, parent);
        const auto& selected = *m_options.selectedRegisters;
        // Set before the connection, so the initial tick does not run setSelected() while m_rows
        // is still being filled.
        entry->setChecked(std::find(selected.begin(), selected.end(), reg) != selected.end());
        connect(entry, &QAbstractButton::toggled, this, [this, index](bool on) { setSelected(index, on); });
        return entry;
    }
    return buildValueRow(reg, parent);
}

void EditableListWidget::setSelected(int index, bool selected) {
    if (index < 0 || index >= rowCount() || !m_options.selectedRegisters)
        return;
    setPlotted(*m_options.selectedRegisters, m_rows[index].reg, selected);
    // Takes tick and staleness from the selection list again, so the rows show what setPlotted()
    // left in it.
    refreshValues();
}

void EditableListWidget::runChanged() {
    if (m_options.onChanged)
        m_options.onChanged();
}

void EditableListWidget::runChangedAndRedraw() {
    // The owner's callback may delete this list, so the pointer is tested before the rows are
    // rebuilt. The rebuild comes second and thus also shows what the callback changed.
    QPointer<EditableListWidget> self(this);
    runChanged();
    if (self)
        redraw();
}

EditParameterDialog* EditableListWidget::openDialog(EditParaMode mode, std::optional<int> index) {
    // Adding needs no row; the other modes need an index inside the vector, because the type is
    // read from that row below.
    if (mode != EditParaMode::Add &&
        (!index || *index < 0 || *index >= static_cast<int>(registers().size()))) {
        return nullptr;
    }
    // An edited or inserted register keeps the kind of the row it came from; the add button gives the
    // list's own kind.
    const RegisterType type =
        mode == EditParaMode::Add ? m_options.registerType : registers()[*index]->registerType;
    QPointer<EditableListWidget> self(this);
    auto* dialog = new EditParameterDialog(
        type,
        [self] {
            if (self)
                self->runChangedAndRedraw();
        },
        registers(), index, mode, this);
    // A confirmed edit calls this before the rebuild. The old record would otherwise stay in the
    // selection with no row left to untick it.
    dialog->setOnReplaced([self](const RegisterPtr& old) {
        if (self)
            forgetSelection(old, self->m_options.selectedRegisters);
    });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

void EditableListWidget::deleteRow(int index) {
    auto& list = registers();
    if (index < 0 || index >= static_cast<int>(list.size()))
        return;
    // The copy keeps the record alive after the erase, so forgetSelection() can still look for it.
    const RegisterPtr removed = list[index];
    list.erase(list.begin() + index);
    forgetSelection(removed, m_options.selectedRegisters);
    runChangedAndRedraw();
}

void EditableListWidget::dropOnLine(int line, const QString& dragText) {
    // A text with another list's tag, or an index past the end, gives nothing here; then neither
    // the rows nor the owner notice the drop.
    const auto from = dragSourceIndex(dragText, m_options.dragTag, registers().size());
    if (!from || !moveRegisterBefore(registers(), *from, line))
        return;
    // The owner is told last, since its callback may delete this list and no member is used
    // afterwards.
    redraw();
    runChanged();
}

void EditableListWidget::dropOnEndLine(const QString& dragText) {
    const auto from = dragSourceIndex(dragText, m_options.dragTag, registers().size());
    if (!from || !moveRegisterToEnd(registers(), *from))
        return;
    redraw();
    runChanged();
}

void EditableListWidget::dropOnDeleteZone(const QString& dragText) {
    const auto from = dragSourceIndex(dragText, m_options.dragTag, registers().size());
    if (!from)
        return;
    auto& list = registers();
    const RegisterPtr removed = list[*from];
    list.erase(list.begin() + *from);
    forgetSelection(removed, m_options.selectedRegisters);
    redraw();
    runChanged();
}

void EditableListWidget::setDeleteHover(bool hover) {
    m_deleteColor = QColor::fromRgba(hover ? kDeleteColorHover : kDeleteColorIdle);
    m_deleteZone->update();
}

void EditableListWidget::setDeleteOpacity(qreal opacity) {
    m_deleteOpacity = opacity;
    m_deleteZone->update();
}

// ---------------------------------------------------------------------------------------------------
// Dragging

bool EditableListWidget::isDragging() const {
    const auto& session = dragSession();
    return session && session->source == this;
}

QString EditableListWidget::currentDragText() {
    const auto& session = dragSession();
    return session ? session->text : QString();
}

void EditableListWidget::beginDrag(int index, const QPoint& globalPos, const QPoint& grabOffset) {
    if (index < 0 || index >= rowCount())
        return;
    auto& session = dragSession();
    if (session)
        return;  // one drag at a time
    QWidget* row = m_rows[index].widget;
    // eventFilter() swallows the release that ends a drag, so the button would not see it and
    // would stay pressed.
    if (auto* button = qobject_cast<QAbstractButton*>(row))
        button->setDown(false);

    DragSession fresh;
    fresh.source = this;
    fresh.text = m_options.dragTag + QString::number(index);
    fresh.grabOffset = grabOffset;
    // A window without a parent, so it can follow the pointer beyond the list's edges. It ignores
    // the mouse and takes no focus, and WA_DeleteOnClose frees it when endDrag() closes it.
    auto* image = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    image->setAttribute(Qt::WA_ShowWithoutActivating);
    image->setAttribute(Qt::WA_TranslucentBackground);
    image->setAttribute(Qt::WA_DeleteOnClose);
    image->setPixmap(dragCard(row));
    image->setWindowOpacity(0.7);
    image->adjustSize();
    image->move(globalPos - grabOffset);
    image->show();
    fresh.image = image;
    // Stored before dragMoveTo() runs, which does nothing without a session of this list. That
    // first move finds a target already under the pointer.
    session = std::move(fresh);

    setDeleteOpacity(1);
    dragMoveTo(globalPos);
}

void EditableListWidget::dragMoveTo(const QPoint& globalPos) {
    auto& session = dragSession();
    if (!session || session->source != this)
        return;
    if (session->image)
        session->image->move(globalPos - session->grabOffset);
    ListDropTarget* target = dropTargetAt(window(), globalPos);
    // Enter and leave are sent on a change of target, not on each move; the old one is left before
    // the new one is entered.
    if (target == session->hover)
        return;
    if (session->hover)
        session->hover->dragLeft();
    session->hover = target;
    if (target)
        target->dragEntered();
}

void EditableListWidget::endDrag(const QPoint& globalPos) {
    auto& session = dragSession();
    if (!session || session->source != this)
        return;
    // Brings the hover up to date with the release point, which may differ from the last move.
    dragMoveTo(globalPos);
    // Target and text are copied and the session is ended before the drop, because dropped() can
    // rebuild the rows and run the owner's callback; a list deleted in there then finds no drag
    // left to tidy up.
    const QPointer<ListDropTarget> target = session->hover;
    const QString text = session->text;
    if (session->image)
        session->image->close();
    session.reset();
    QPointer<EditableListWidget> self(this);
    setDeleteOpacity(0);
    // The drop target decides by the tag: a row of another list is ignored there.
    if (target)
        target->dropped(text);
    if (self)
        setDeleteOpacity(0);
}

// ---------------------------------------------------------------------------------------------------
// Pointer input on rows: press-and-hold starts a drag, a released secondary click opens the row menu.

void EditableListWidget::watchRow(QWidget* row, int index) {
    // The property marks the row for rowIndexOf(), which climbs to it from a child.
    row->setProperty("editableListRow", index);
    row->installEventFilter(this);
    // Mouse events go to the child under the pointer first, so a filter on the row alone would
    // miss presses inside a text box.
    for (QWidget* child : row->findChildren<QWidget*>()) child->installEventFilter(this);
}

int EditableListWidget::rowIndexOf(QObject* watched) const {
    for (QObject* o = watched; o; o = o->parent()) {
        const QVariant index = o->property("editableListRow");
        if (index.isValid()) {
            const int i = index.toInt();
            // Rows replaced by redraw() keep their property until they are deleted. Comparing the
            // widget itself makes them answer -1 instead of standing for a new row with the same
            // index.
            return i >= 0 && i < rowCount() && m_rows[i].widget == o ? i : -1;
        }
        if (o == this)
            break;
    }
    return -1;
}

// Returning true swallows the event. A plain press, and a move or left release without a drag, go
// on to the widget, so clicking and text editing work as usual.
bool EditableListWidget::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        // Qt sends this instead of a press for the second click of a double click; a hold may
        // start from it too.
        case QEvent::MouseButtonDblClick: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton)
                break;
            const int index = rowIndexOf(watched);
            if (index < 0)
                break;
            m_pressedRow = index;
            m_pressGlobal = me->globalPosition().toPoint();
            // Measured against the row even if a child was pressed, because the drag image shows
            // the whole row.
            m_pressOffset = m_rows[index].widget->mapFromGlobal(m_pressGlobal);
            m_holdTimer->start();
            break;
        }
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint global = me->globalPosition().toPoint();
            if (isDragging()) {
                dragMoveTo(global);
                return true;
            }
            // Moving away before the hold time is up is a text selection or a scroll, not a drag.
            if (m_pressedRow &&
                (global - m_pressGlobal).manhattanLength() > QApplication::startDragDistance()) {
                // The distance is the sum of both axes: with a limit of 10, moving 6 across and 5
                // down gives 11 and ends the hold.
                m_pressedRow.reset();
                m_holdTimer->stop();
            }
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                m_pressedRow.reset();
                m_holdTimer->stop();
                if (isDragging()) {
                    endDrag(me->globalPosition().toPoint());
                    // Swallowed so the end of a drag is not taken for a click on the row.
                    return true;
                }
                break;
            }
            if (me->button() == Qt::RightButton) {
                const int index = rowIndexOf(watched);
                if (index < 0)
                    break;
                m_rows[index].menu->popup(me->globalPosition().toPoint());
                return true;
            }
            break;
        }
        case QEvent::ContextMenu: {
            // The row's own menu replaces the text box's: a pointer opens it on release (above), the
            // keyboard's menu key opens it here.
            auto* ce = static_cast<QContextMenuEvent*>(event);
            const int index = rowIndexOf(watched);
            if (index < 0)
                break;
            if (ce->reason() == QContextMenuEvent::Keyboard) {
                QWidget* row = m_rows[index].widget;
                // The key has no pointer position to go by, so the menu opens in the middle of the
                // row.
                m_rows[index].menu->popup(row->mapToGlobal(row->rect().center()));
            }
            // Swallowed for the mouse as well, or a text box would add its own menu to the row's.
            return true;
        }
        case QEvent::Hide: {
            // A row that leaves the screen closes its menu.
            const int index = rowIndexOf(watched);
            // Children report their hiding through this filter too; only that of the row itself
            // closes the menu.
            if (index >= 0 && m_rows[index].widget == watched)
                m_rows[index].menu->close();
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------------
// Value rows

// Applies text typed into a configuration row to its register. Only the record in memory changes:
// nothing is sent and the list's onChanged does not run (typing is not a change of rows).
void applyTypedValue(RegisterInformation& reg, ParameterTextController& controller, const QString& text) {
    // The text is read by the register's own type, and storeEntry() decides whether it is
    // accepted; a refused entry is marked and the icon is not touched again below.
    const ParsedValue entry = parseRegisterValue(reg.dataType, text);
    if (!storeEntry(reg, entry, text)) {
        controller.iconState = StateIconStates::Error;
        return;
    }
    // The field's own check knows decimal digits only; a hexadecimal entry that we read is no error.
    if (entry.value && controller.iconState == StateIconStates::Error)
        controller.iconState = StateIconStates::Changed;
}

QWidget* EditableListWidget::buildValueRow(const RegisterPtr& reg, QWidget* parent) {
    ParameterTextOptions options;
    options.label = reg->name;
    options.dataType = reg->dataType;
    options.margin = QMargins(5, 5, 5, 5);
    options.controller = std::make_shared<ParameterTextController>();
    options.markChanged = true;
    options.markError = true;
    auto controller = options.controller;
    std::weak_ptr<RegisterInformation> weak = reg;
    auto* field = new ParameterTextWidget(
        reg, options,
        [weak, controller](const QString& text) {
            if (auto r = weak.lock())
                applyTypedValue(*r, *controller, text);
        },
        parent);
    field->setUnread(m_options.unread && m_options.unread(reg));
    return field;
}
