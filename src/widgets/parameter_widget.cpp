#include "widgets/parameter_widget.h"

#include "models/number_format.h"
#include "models/value_parse.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <cmath>
#include <exception>
#include <string>

namespace {

constexpr int kRowHeight = 34;
constexpr int kIconSize = 20;
constexpr int kIconGap = 5;

const QColor kChangedColor = QColor::fromRgba(0xFFA19F9D);
const QColor kErrorColor = QColor::fromRgba(0xFFA80000);

std::optional<double> get(const std::function<std::optional<double>()>& getter) {
    return getter ? getter() : std::nullopt;
}

// A handler that throws must not unwind through Qt's signal dispatch; the field shows the error mark.
template <typename F>
bool runHandler(const char* field, F&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        qWarning("%s: change handler failed: %s", field, e.what());
    } catch (...) {
        qWarning("%s: change handler failed", field);
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

// A string-typed register travels like a float, so its text is its value in the float form.
FieldSource::FieldSource(const RegisterPtr& reg)
    : value([reg] { return reg->data; }),
      deviceValue([reg] { return reg->dataBuff; }),
      text([reg] { return reg->data ? formatShortest(*reg->data) : QString(); }),
      dataType(reg->dataType),
      inError([reg] { return reg->error; }),
      errorInput([reg] { return reg->errorInput; }),
      markError([reg](bool error, const QString& typed) { markEntryError(*reg, error, typed); }) {}

FieldSource::FieldSource(ValueGetter value, ValueGetter deviceValue, TextGetter text)
    : value(std::move(value)), deviceValue(std::move(deviceValue)), text(std::move(text)) {}

ParameterOptionsError::ParameterOptionsError()
    : std::invalid_argument(QStringLiteral("显示选项数组长度与值数组长度不一致").toStdString()) {}

// ---------------------------------------------------------------------------------------------------------

StateIcon::StateIcon(int size, std::optional<StateIconStates> state, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setIconState(state);
}

void StateIcon::setIconState(std::optional<StateIconStates> state) {
    m_state = state;
    // A mark is read by its tool tip and by assistive tools; the empty icon says nothing.
    QString word;
    if (state == StateIconStates::Changed)
        word = QStringLiteral("已修改");
    else if (state == StateIconStates::Error)
        word = QStringLiteral("输入错误");
    setToolTip(word);
    setAccessibleName(word);
    update();
}

void StateIcon::paintEvent(QPaintEvent*) {
    if (!m_state)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(width(), height()) / 20.0;
    p.scale(s, s);
    if (*m_state == StateIconStates::Changed) {
        // A pencil lying from bottom left to top right.
        QPen pen(kChangedColor, 1.4);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.translate(10, 10);
        p.rotate(-45);
        QPainterPath body;
        body.moveTo(-8, -2.2);
        body.lineTo(4, -2.2);
        body.lineTo(8, 0);
        body.lineTo(4, 2.2);
        body.lineTo(-8, 2.2);
        body.closeSubpath();
        p.drawPath(body);
        p.drawLine(QPointF(-5.5, -2.2), QPointF(-5.5, 2.2));
        p.drawLine(QPointF(4, -2.2), QPointF(4, 2.2));
    } else {
        // A warning triangle with an exclamation mark.
        QPen pen(kErrorColor, 1.5);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        QPainterPath triangle;
        triangle.moveTo(10, 2.5);
        triangle.lineTo(18.2, 17.2);
        triangle.lineTo(1.8, 17.2);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(10, 7.5), QPointF(10, 12));
        p.setBrush(kErrorColor);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(10, 14.6), 0.95, 0.95);
    }
}

// ---------------------------------------------------------------------------------------------------------

namespace {

// Lays the caption, the editor and the icon out by hand, so that content wider than the row is clipped at
// the right instead of squeezing the caption. All three are children of the row itself: assistive tools
// relate a buddy label only to its siblings.
class BriefRowLayout : public QLayout {
  public:
    BriefRowLayout(QWidget* parent, int labelWidth, QMargins margin)
        : QLayout(parent), m_labelWidth(labelWidth), m_margin(margin) {
        setContentsMargins(0, 0, 0, 0);
    }
    ~BriefRowLayout() override {
        while (!m_items.isEmpty()) delete m_items.takeFirst();
    }

    // Items in order: the caption, the editor, the icon (after a 5-pixel gap).
    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int i) const override { return m_items.value(i); }
    QLayoutItem* takeAt(int i) override { return i >= 0 && i < m_items.size() ? m_items.takeAt(i) : nullptr; }

    QSize sizeHint() const override {
        int width = m_margin.left() + m_labelWidth + m_margin.right();
        for (int i = 1; i < m_items.size(); ++i)
            width += (i > 1 ? kIconGap : 0) + m_items[i]->sizeHint().width();
        return {width, height()};
    }
    QSize minimumSize() const override { return {0, height()}; }

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        const int top = rect.top() + m_margin.top();
        int x = rect.left() + m_margin.left();
        for (int i = 0; i < m_items.size(); ++i) {
            QLayoutItem* item = m_items[i];
            if (i == 0) {
                item->setGeometry(QRect(x, top, m_labelWidth, kRowHeight));
                x += m_labelWidth;
                continue;
            }
            if (i > 1)
                x += kIconGap;
            const QSize hint = item->sizeHint();
            const int h = std::min(hint.height(), kRowHeight);
            item->setGeometry(QRect(x, top + (kRowHeight - h) / 2, hint.width(), h));
            x += hint.width();
        }
    }

  private:
    int height() const { return m_margin.top() + kRowHeight + m_margin.bottom(); }

    int m_labelWidth;
    QMargins m_margin;
    QList<QLayoutItem*> m_items;
};

}  // namespace

ParameterBriefWidget::ParameterBriefWidget(const QString& label, int labelWidth, Qt::Alignment labelAlign,
                                           QMargins margin, QWidget* parent)
    : QWidget(parent), m_caption(label) {
    auto* layout = new BriefRowLayout(this, labelWidth, margin);
    // A buddy label reads '&' as a shortcut mark; register names are the user's and shown as typed.
    m_label = new QLabel(QString(label).replace(QLatin1Char('&'), QLatin1String("&&")), this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment((labelAlign & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter);
    layout->addWidget(m_label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(margin.top() + kRowHeight + margin.bottom());
}

void ParameterBriefWidget::setContent(QWidget* editor, StateIcon* icon) {
    layout()->addWidget(editor);
    if (icon)
        layout()->addWidget(icon);
    // Assistive tools find the editor by its caption: through the buddy relation (on Linux a combo box's
    // own name is its current text) and through its accessible name elsewhere.
    m_label->setBuddy(editor);
    editor->setAccessibleName(m_caption);
}

QSize ParameterBriefWidget::minimumSizeHint() const {
    return {0, height()};
}

// ---------------------------------------------------------------------------------------------------------

ParameterTextWidget::ParameterTextWidget(FieldSource source, ParameterTextOptions options, Handler onChanged,
                                         QWidget* parent)
    : ParameterBriefWidget(options.label, options.labelWidth, options.labelAlign, options.margin, parent),
      m_source(std::move(source)),
      m_options(std::move(options)),
      m_onChanged(std::move(onChanged)),
      m_controller(m_options.controller ? m_options.controller
                                        : std::make_shared<ParameterTextController>()) {
    m_edit = new QLineEdit;
    m_edit->setFixedWidth(m_options.fieldWidth);
    m_edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (m_options.markChanged || m_options.markError)
        m_icon = new StateIcon(kIconSize, m_controller->iconState);
    setContent(m_edit, m_icon);
    // textEdited, not textChanged: refresh() puts the owner's value in without it counting as an edit.
    connect(m_edit, &QLineEdit::textEdited, this, &ParameterTextWidget::onEdited);
    refresh();
}

DataType ParameterTextWidget::type() const {
    return m_options.dataType.value_or(m_source.dataType.value_or(DataType::Int));
}

QString ParameterTextWidget::shown(std::optional<double> value) const {
    if (!value)
        return {};
    return type() == DataType::Int ? formatWhole(*value) : formatShortest(*value);
}

QString ParameterTextWidget::text() const {
    return m_edit->text();
}

void ParameterTextWidget::refresh() {
    if (m_source.inError && m_source.inError()) {
        // The register keeps its last good value, which the user did not mean: the text stays as typed.
        if (m_source.errorInput && m_edit->text() != m_source.errorInput())
            m_edit->setText(m_source.errorInput());
        m_controller->iconState = StateIconStates::Error;
        if (m_icon)
            m_icon->setIconState(StateIconStates::Error);
        return;
    }
    const std::optional<double> value = get(m_source.value);
    const QString text =
        type() == DataType::String ? (m_source.text ? m_source.text() : QString()) : shown(value);
    if (m_edit->text() != text) {
        m_edit->setText(text);
        // A value wider than the box (0.05 read back as "0.05000000074505806") is shown from its
        // start: its leading digits say what it is, the tail only how a float widens. One that fits
        // keeps the cursor at its end, where typing goes on.
        if (m_edit->fontMetrics().horizontalAdvance(text) > m_edit->contentsRect().width() - 8)
            m_edit->setCursorPosition(0);
    }

    std::optional<StateIconStates> state;
    if (m_options.markChanged && value != get(m_source.deviceValue))
        state = StateIconStates::Changed;
    m_controller->iconState = state;
    if (m_icon)
        m_icon->setIconState(state);
}

void ParameterTextWidget::setUnread(bool unread) {
    if (unread == m_unread)
        return;
    m_unread = unread;
    const QString why = QStringLiteral("未读取：显示的是上次保存的值，尚未从设备读取");
    m_edit->setToolTip(unread ? why : QString());
    m_edit->setAccessibleDescription(unread ? QStringLiteral("未读取") : QString());
    QPalette palette = m_edit->palette();
    palette.setBrush(QPalette::Text, unread ? palette.brush(QPalette::Disabled, QPalette::Text)
                                            : QApplication::palette(m_edit).brush(QPalette::Text));
    m_edit->setPalette(palette);
}

void ParameterTextWidget::onEdited(const QString& text) {
    // The device's value in this field's own form: typing it back clears the changed mark.
    const QString reference = shown(get(m_source.deviceValue));
    std::optional<StateIconStates> state;
    if (text != reference && m_options.markChanged)
        state = StateIconStates::Changed;

    // An empty box means "no value", never a mistake.
    if (type() != DataType::String && !text.isEmpty()) {
        const bool ok =
            type() == DataType::Int ? parseWhole(text).has_value() : parseDecimal(text).has_value();
        if (!ok)
            state = StateIconStates::Error;
    }
    m_controller->iconState = state;

    // The owner hears every edit, also a bad one: it decides what to store and may mark the error itself.
    if (m_onChanged) {
        QPointer<ParameterTextWidget> self(this);
        const bool ok = runHandler("ParameterTextWidget", [&] { m_onChanged(text); });
        if (!self)
            return;
        if (!ok)
            m_controller->iconState = StateIconStates::Error;
    }
    if (m_source.markError)
        m_source.markError(m_controller->iconState == StateIconStates::Error, text);
    if (m_icon)
        m_icon->setIconState(m_controller->iconState);
}

std::optional<double> ParameterTextWidget::parseWhole(const QString& text) {
    return parseWholeValue(text);
}

std::optional<double> ParameterTextWidget::parseDecimal(const QString& text) {
    return parseDecimalValue(text);
}

// ---------------------------------------------------------------------------------------------------------

ParameterCheckboxWidget::ParameterCheckboxWidget(std::shared_ptr<ParameterCheckboxController> controller,
                                                 ParameterCheckboxOptions options, QWidget* parent)
    : ParameterBriefWidget(options.label, options.labelWidth, Qt::AlignLeft, QMargins(0, 5, 0, 5), parent),
      m_controller(controller ? std::move(controller) : std::make_shared<ParameterCheckboxController>()) {
    m_box = new QCheckBox;
    m_icon = new StateIcon(kIconSize);
    setContent(m_box, m_icon);
    // clicked, not toggled: only the user's toggles (mouse or space bar) change `ticked`.
    connect(m_box, &QCheckBox::clicked, this, [this](bool checked) {
        m_controller->ticked = checked;
        refresh();
    });
    refresh();
}

void ParameterCheckboxWidget::refresh() {
    m_icon->setIconState(m_controller->iconState);
    m_box->setChecked(m_controller->ticked);
}

// ---------------------------------------------------------------------------------------------------------

namespace {

QComboBox* newCombo(int width) {
    auto* combo = new QComboBox;
    combo->setFixedWidth(width);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return combo;
}

// Puts the entries into the box only when they differ, so a refresh does not disturb an open list.
void setEntries(QComboBox* combo, const QStringList& texts) {
    bool same = combo->count() == texts.size();
    for (int i = 0; same && i < texts.size(); ++i) same = combo->itemText(i) == texts[i];
    if (same)
        return;
    const QSignalBlocker block(combo);
    combo->clear();
    combo->addItems(texts);
}

}  // namespace

ParameterComboboxWidget::ParameterComboboxWidget(FieldSource source, ParameterComboboxOptions options,
                                                 Handler onChanged, QWidget* parent)
    : ParameterBriefWidget(options.label, options.labelWidth, Qt::AlignLeft, options.margin, parent),
      m_source(std::move(source)),
      m_options(std::move(options)),
      m_onChanged(std::move(onChanged)) {
    if (m_options.values.size() != std::size_t(m_options.displayOptions.size()))
        throw ParameterOptionsError();
    m_controller.value = get(m_source.value);
    m_combo = newCombo(m_options.fieldWidth);
    m_icon = new StateIcon(kIconSize, m_controller.iconState);
    setContent(m_combo, m_icon);
    updateDisplayValues();
    connect(m_combo, &QComboBox::textActivated, this, &ParameterComboboxWidget::onChosen);
    rebuild();
}

void ParameterComboboxWidget::updateDisplayValues() {
    if (m_options.values.size() != std::size_t(m_options.displayOptions.size()))
        throw ParameterOptionsError();
    m_displayValues = m_options.displayOptions;
    setEntries(m_combo, m_displayValues);
}

void ParameterComboboxWidget::setOptions(std::vector<double> values, QStringList displayOptions) {
    if (values.size() != std::size_t(displayOptions.size()))
        throw ParameterOptionsError();
    m_options.values = std::move(values);
    m_options.displayOptions = std::move(displayOptions);
    updateDisplayValues();
    refresh();
}

void ParameterComboboxWidget::refresh() {
    // Called by the owner from inside our own handler: the rebuild that follows the choice covers it.
    if (m_inHandler)
        return;
    rebuild();
}

void ParameterComboboxWidget::rebuild() {
    updateDisplayValues();
    const bool afterChoice = m_userChanged;
    if (m_userChanged) {
        m_userChanged = false;
    } else if (const std::optional<double> value = get(m_source.value); !value) {
        m_controller.index.reset();
        m_controller.value.reset();
    } else {
        int index = -1;
        for (std::size_t i = 0; i < m_options.values.size(); ++i) {
            if (m_options.values[i] == *value) {
                index = int(i);
                break;
            }
        }
        m_controller.index = index;
        m_controller.value =
            index >= 0 ? std::optional<double>(m_options.values[std::size_t(index)]) : std::nullopt;
    }

    if (m_options.markChanged) {
        std::optional<StateIconStates> state;
        if (afterChoice && m_handlerFailed)
            state = StateIconStates::Error;  // keep the failed handler's mark through its own redraw
        else if (m_controller.index.value_or(0) < 0)
            state = StateIconStates::Error;  // the owner's value is not one of the choices
        else if (m_controller.value != get(m_source.deviceValue))
            state = StateIconStates::Changed;
        m_controller.iconState = state;
        m_icon->setIconState(state);
    }

    const int index = m_controller.index.value_or(-1);
    m_combo->setCurrentIndex(index >= 0 && index < m_displayValues.size() ? index : -1);
}

void ParameterComboboxWidget::onChosen(const QString& text) {
    m_userChanged = true;
    m_handlerFailed = false;
    const int index = int(m_displayValues.indexOf(text));
    m_controller.index = index;
    if (index < 0) {
        qDebug().noquote() << QStringLiteral("寄存器非法值");
        m_controller.value.reset();
    } else {
        m_controller.value = m_options.values[std::size_t(index)];
        m_controller.iconState.reset();
    }

    QPointer<ParameterComboboxWidget> self(this);
    m_inHandler = true;
    const bool ok = runHandler("ParameterComboboxWidget", [&] { m_onChanged(m_controller.value); });
    if (!self)
        return;
    m_inHandler = false;
    if (!ok) {
        m_handlerFailed = true;
        m_controller.iconState = StateIconStates::Error;
    }
    if (m_options.markChanged)
        m_icon->setIconState(m_controller.iconState);
    rebuild();
}

// ---------------------------------------------------------------------------------------------------------

ParameterEditableComboboxWidget::ParameterEditableComboboxWidget(FieldSource source,
                                                                 ParameterEditableComboboxOptions options,
                                                                 Handler onChanged, QWidget* parent)
    : ParameterBriefWidget(options.label, options.labelWidth, options.labelAlign, options.margin, parent),
      m_source(std::move(source)),
      m_options(std::move(options)),
      m_onChanged(std::move(onChanged)) {
    m_controller.value = get(m_source.value);
    for (double v : m_options.values) m_displayValues.append(formatWhole(v));

    m_combo = newCombo(m_options.fieldWidth);
    m_combo->setEditable(true);
    // Typed rates are the owner's to keep; the list offers only the standard ones.
    m_combo->setInsertPolicy(QComboBox::NoInsert);
    m_combo->addItems(m_displayValues);

    // The box itself turns Enter or leaving it into an activation of a matching entry. Our commit runs
    // first (connected before the box gets the line edit) and that echo is ignored until the commit's
    // signal has been delivered everywhere (the last connection below).
    auto* edit = new QLineEdit;
    connect(edit, &QLineEdit::returnPressed, this, [this] { m_inCommit = true; });
    connect(edit, &QLineEdit::editingFinished, this, &ParameterEditableComboboxWidget::onCommitted);
    m_combo->setLineEdit(edit);
    m_combo->setCompleter(nullptr);  // no inline completion: "1" must stay "1", not become "19200"
    connect(edit, &QLineEdit::editingFinished, this, [this] { m_inCommit = false; });
    connect(m_combo, &QComboBox::textActivated, this, [this](const QString& text) {
        if (!m_inCommit)
            choose(text);
    });

    m_icon = new StateIcon(kIconSize, m_controller.iconState);
    setContent(m_combo, m_icon);
    rebuild();
}

void ParameterEditableComboboxWidget::refresh() {
    if (m_inHandler)
        return;
    rebuild();
}

void ParameterEditableComboboxWidget::rebuild() {
    const bool afterChoice = m_userChanged;
    if (m_userChanged)
        m_userChanged = false;
    else
        m_controller.value = get(m_source.value);

    std::optional<StateIconStates> state;
    if (afterChoice && m_handlerFailed)
        state = StateIconStates::Error;
    else if (m_controller.value != get(m_source.deviceValue))
        state = StateIconStates::Changed;
    m_controller.iconState = state;
    m_icon->setIconState(state);

    // The list marks the owner's value; the box shows the value just chosen or typed.
    const std::optional<double> owner = get(m_source.value);
    m_combo->setCurrentIndex(owner ? int(m_displayValues.indexOf(formatWhole(*owner))) : -1);
    const QString text = m_controller.value ? formatWhole(*m_controller.value) : QString();
    if (m_combo->currentText() != text)
        m_combo->setEditText(text);
}

void ParameterEditableComboboxWidget::choose(const QString& text) {
    m_userChanged = true;
    m_handlerFailed = false;
    if (text.isEmpty()) {
        // An emptied box clears the value whether or not the device reported one; it is never an error.
        m_controller.value.reset();
        m_controller.iconState.reset();
    } else if (const std::optional<double> value = ParameterTextWidget::parseWhole(text)) {
        m_controller.value = value;
        m_controller.iconState.reset();
    } else {
        m_controller.iconState = StateIconStates::Error;
    }

    QPointer<ParameterEditableComboboxWidget> self(this);
    m_inHandler = true;
    const bool ok = runHandler("ParameterEditableComboboxWidget", [&] { m_onChanged(text); });
    if (!self)
        return;
    m_inHandler = false;
    if (!ok) {
        m_handlerFailed = true;
        m_controller.iconState = StateIconStates::Error;
    }
    m_icon->setIconState(m_controller.iconState);
    rebuild();
}

void ParameterEditableComboboxWidget::onCommitted() {
    m_inCommit = true;
    const QString text = m_combo->lineEdit()->text();
    if (text.isEmpty()) {
        choose(text);
        return;
    }
    if (const std::optional<double> value = ParameterTextWidget::parseWhole(text)) {
        m_controller.value = value;
        choose(text);
        return;
    }
    // Not a whole number: mark it and keep the text for the user to correct; the owner never sees it.
    m_controller.iconState = StateIconStates::Error;
    m_icon->setIconState(m_controller.iconState);
}
