#include "models/scope.h"

#include "models/device.h"
#include "models/scope_painter.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr QRgb kAccentColor = 0xFF0078D4;
constexpr QRgb kBarOffColor = 0xFFA19F9D;
constexpr QRgb kGlyphColor = 0xFF484644;
constexpr int kButtonSize = 40;

// The icon font that carries these code points ships with Windows; elsewhere the style's own icon for the
// same meaning stands in.
std::optional<QString> iconFontFamily() {
    static const std::optional<QString> family = []() -> std::optional<QString> {
        const QStringList families = QFontDatabase::families();
        for (const QString& name :
             {QStringLiteral("Segoe Fluent Icons"), QStringLiteral("Segoe MDL2 Assets")}) {
            if (families.contains(name))
                return name;
        }
        return std::nullopt;
    }();
    return family;
}

QStyle::StandardPixmap fallbackIcon(char16_t glyph) {
    return glyph == ScopeRegister::kDeleteGlyph ? QStyle::SP_TrashIcon : QStyle::SP_DialogSaveButton;
}

}  // namespace

// ---- ToggleTooltop

ToggleTooltop::ToggleTooltop(char16_t glyph, const QString& message, std::function<void()> onPressed,
                             std::optional<bool> toggleEnable, std::optional<bool> toggleStatus,
                             QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph), m_toggleEnable(toggleEnable), m_toggleStatus(toggleStatus) {
    setToolTip(message);
    setAccessibleName(message);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);  // repaint on enter and leave for the hover shade
    setFixedSize(kButtonSize, kButtonSize);
    if (onPressed)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(onPressed)] { action(); });
}

void ToggleTooltop::setToggleStatus(std::optional<bool> status) {
    if (m_toggleStatus == status)
        return;
    m_toggleStatus = status;
    QWidget::update();
}

QColor ToggleTooltop::barColor() const {
    if (!toggleEnable())
        return Qt::transparent;
    return QColor::fromRgba(toggleStatus() ? kAccentColor : kBarOffColor);
}

QSize ToggleTooltop::sizeHint() const {
    return {kButtonSize, kButtonSize};
}

void ToggleTooltop::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (isDown() || underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, isDown() ? 0x18 : 0x0C));
        p.drawRoundedRect(rect(), 4, 4);
    }
    if (hasFocus()) {
        p.setPen(QPen(palette().highlight(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    const QRect iconRect((width() - kIconSize) / 2, (height() - kBarHeight - kIconSize) / 2, kIconSize,
                         kIconSize);
    if (auto family = iconFontFamily()) {
        QFont font(*family);
        font.setPixelSize(kIconSize);
        p.setFont(font);
        p.setPen(QColor::fromRgba(kGlyphColor));
        p.drawText(iconRect, Qt::AlignCenter, QString(QChar(m_glyph)));
    } else {
        style()->standardIcon(fallbackIcon(m_glyph), nullptr, this).paint(&p, iconRect);
    }
    p.fillRect(QRect((width() - kBarWidth) / 2, height() - kBarHeight, kBarWidth, kBarHeight), barColor());
}

// ---- Scope

Scope::Scope(ScopeRegister& panel, QWidget* parent) : QWidget(parent), m_panel(panel) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(200, 120);
}

void Scope::paintEvent(QPaintEvent*) {
    // Series are made here, at paint time, so that their spans never outlive the buffers they look into.
    ScopePainter painter;
    for (const RegisterPtr& reg : m_panel.registers()) {
        if (reg)
            painter.series.push_back(ChartData::fromRegister(*reg));
    }
    painter.chartMargin = kChartMargin;
    painter.axisGap = 20;
    painter.cursor = m_panel.state().cursor;
    QPainter canvas(this);
    painter.paint(canvas, QSizeF(size()));
}

void Scope::mousePressEvent(QMouseEvent* event) {
    m_panel.setChartCursor(event->position());
}

void Scope::mouseMoveEvent(QMouseEvent* event) {
    // Without mouse tracking, move events only arrive while a button is held: a drag, not a hover.
    if (event->buttons() != Qt::NoButton)
        m_panel.setChartCursor(event->position());
}

// ---- ScopeRegister

ScopeRegister::ScopeRegister(AppContext& context, RegisterProvider registers, QWidget* parent)
    : QWidget(parent), m_serial(context.serial), m_registers(std::move(registers)) {
    m_saveFileDialog = [](QWidget* parentWidget, const QString& title, const QString& proposedName,
                          const QString& filter) {
        return QFileDialog::getSaveFileName(parentWidget, title, proposedName, filter);
    };

    m_state.recording = m_serial.isRecording();
    m_chart = new Scope(*this, this);
    m_saveButton = new ToggleTooltop(
        kSaveGlyph, QStringLiteral("保存数据"), [this] { toggleRecord(); }, true, m_state.recording, this);
    m_clearButton = new ToggleTooltop(
        kDeleteGlyph, QStringLiteral("清除数据"), [this] { clearData(); }, std::nullopt, std::nullopt, this);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(m_saveButton);
    buttons->addWidget(m_clearButton);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_chart, 1);
    layout->addLayout(buttons);
}

std::vector<RegisterPtr> ScopeRegister::registers() const {
    return m_registers ? m_registers() : std::vector<RegisterPtr>{};
}

void ScopeRegister::rebuild() {
    m_state.recording = m_serial.isRecording();
    m_saveButton->setToggleStatus(m_state.recording);
    m_paintedMarks = seriesMarks();
    m_chart->update();
}

void ScopeRegister::update() {
    if (!isVisible())
        return;
    const bool recording = m_serial.isRecording();
    std::vector<SeriesMark> marks = seriesMarks();
    if (recording == m_state.recording && marks == m_paintedMarks)
        return;
    rebuild();
}

std::vector<ScopeRegister::SeriesMark> ScopeRegister::seriesMarks() const {
    std::vector<SeriesMark> marks;
    for (const RegisterPtr& reg : registers()) {
        SeriesMark mark;
        mark.reg = reg.get();
        if (reg && reg->chartTimeBuff && reg->chartValueBuff) {
            mark.samples = std::min(reg->chartTimeBuff->size(), reg->chartValueBuff->size());
            if (mark.samples > 0) {
                mark.lastTime = reg->chartTimeBuff->at(mark.samples - 1);
                mark.lastValue = reg->chartValueBuff->at(mark.samples - 1);
            }
        }
        marks.push_back(mark);
    }
    return marks;
}

void ScopeRegister::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    rebuild();
}

void ScopeRegister::setChartCursor(QPointF position) {
    m_state.cursor = position;
    rebuild();
}

void ScopeRegister::toggleRecord() {
    SerialModel& serial = m_serial;
    if (serial.isRecording()) {
        serial.stopRecord();
    } else {
        QPointer<ScopeRegister> self(this);
        const QString path =
            m_saveFileDialog(this, QStringLiteral("保存数据文件"),
                             SerialModel::proposedRecordFileName(QDateTime::currentDateTime()),
                             QStringLiteral("tvdata (*.tvdata)"));
        // The path goes to the link exactly as the dialog returned it; a cancelled dialog changes nothing.
        if (!path.isEmpty())
            serial.startRecord(path);
        // The dialog is modal; the panel may have been taken down while it was open.
        if (!self)
            return;
    }
    rebuild();
}

void ScopeRegister::clearData() {
    for (const RegisterPtr& reg : registers()) {
        if (!reg)
            continue;
        reg->chartTimeBuff.emplace();
        reg->chartValueBuff.emplace();
    }
}
