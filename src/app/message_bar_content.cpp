#include "app/message_bar_content.h"

#include "models/address_in_use.h"
#include "models/define.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "models/register_batches.h"
#include "widgets/app_context.h"
#include "widgets/common_widget.h"
#include "widgets/glyph_icon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(20);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QToolButton* iconButton(char32_t glyph, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

MessageBarContent::MessageBarContent(AppContext& ctx, QWidget* parent)
    : QWidget(parent), m_link(ctx.serial), m_logModel(ctx.log) {
    setFixedWidth(kWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 20);
    column->setSpacing(8);

    QLabel* errorHeading = heading(QStringLiteral("错误代码"), this);
    column->addWidget(errorHeading);

    auto* errorRow = new QWidget(this);
    errorRow->setFixedWidth(kFieldWidth);
    auto* errorLayout = new QHBoxLayout(errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(2);
    m_errorText = new QLineEdit(errorRow);
    m_errorText->setReadOnly(true);
    errorHeading->setBuddy(m_errorText);
    // Assistive tools do not take a line edit's name from its buddy: say it.
    m_errorText->setAccessibleName(QStringLiteral("错误代码"));
    m_refresh = iconButton(Glyph::Refresh, QStringLiteral("刷新"), errorRow);
    errorLayout->addWidget(m_errorText, 1);
    errorLayout->addWidget(m_refresh);
    column->addWidget(errorRow);
    connect(m_refresh, &QToolButton::clicked, this, [this] { detach(readAndClearErrorCode()); });

    column->addSpacing(12);
    QLabel* logHeading = heading(QStringLiteral("日志"), this);
    column->addWidget(logHeading);

    // The clear button sits on the log box's bottom right corner, both in one grid cell.
    auto* logArea = new QWidget(this);
    logArea->setFixedWidth(kFieldWidth);
    auto* logGrid = new QGridLayout(logArea);
    logGrid->setContentsMargins(0, 0, 0, 0);
    m_log = new QPlainTextEdit(logArea);
    m_log->setReadOnly(true);
    m_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logHeading->setBuddy(m_log);
    m_log->setAccessibleName(QStringLiteral("日志"));
    m_clear = iconButton(Glyph::Broom, QStringLiteral("清除"), logArea);
    logGrid->addWidget(m_log, 0, 0);
    logGrid->addWidget(m_clear, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    m_clear->raise();
    column->addWidget(logArea, 1);
    connect(m_clear, &QToolButton::clicked, &m_logModel, &LogNotifier::cleanMessage);

    connect(&m_logModel, &LogNotifier::changed, this, &MessageBarContent::showLog);
    showLog();
}

void MessageBarContent::showLog() {
    m_log->setPlainText(m_logModel.message());
    // The newest lines are the interesting ones.
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

Task<> MessageBarContent::readAndClearErrorCode() {
    // Like every page action: never to an address other than the one the top bar shows.
    if (const auto why = linkRefusal(m_link)) {
        m_errorText->setText(QStringLiteral("未更新"));
        showResult(this, QStringLiteral("状态"), false, {}, *why);
        co_return;
    }
    // The action belongs to the link, not to this view: once asked for, the code is cleared in the
    // device even if the content is dropped (side bar hidden) while a request waits, so the task is not
    // bound to the content; it only stops drawing. The link outlives the window.
    QPointer<MessageBarContent> self(this);
    SerialModel& link = m_link;
    RegisterPtr reg = makeRegister(QStringLiteral("错误码"), RegisterType::Config, 0, DataType::Int, false,
                                   std::nullopt, 0.0);
    const bool readOk = co_await awaitRead(link, reg);
    if (self)
        self->m_errorText->setText(readOk && reg->data ? formatWhole(*reg->data) : QStringLiteral("未更新"));

    // The code is cleared even when it could not be read: the user asked for a fresh start.
    reg->data = 0.0;
    const bool writeOk = co_await awaitWrite(link, reg);
    if (!self || !self->isVisible())
        co_return;
    showResult(self, QStringLiteral("状态"), readOk && writeOk, QStringLiteral("错误代码更新成功并已清除"),
               QStringLiteral("错误码寄存器更新失败"));
}
