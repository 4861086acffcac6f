#include "widgets/page_actions.h"

#include "models/register_batches.h"
#include "widgets/common_widget.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kButtonWidth = 120;
constexpr int kButtonHeight = 35;
constexpr int kEmptySlotHeight = 30;
constexpr int kFixedMargin = 20;
}  // namespace

QPushButton* actionButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(kButtonWidth, kButtonHeight);
    return button;
}

QHBoxLayout* buttonRow(std::initializer_list<QWidget*> widgets, RowEnd end) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    if (end == RowEnd::FixedMargin)
        row->setSpacing(0);
    row->addStretch(1);
    int left = static_cast<int>(widgets.size());
    for (QWidget* w : widgets) {
        row->addWidget(w);
        if (--left > 0 || end == RowEnd::Even)
            row->addStretch(1);
    }
    if (end == RowEnd::FixedMargin)
        row->addSpacing(kFixedMargin);
    return row;
}

PageActions addPageActions(QVBoxLayout* column, QWidget* parent, bool withRealTime, RowEnd end) {
    PageActions actions;
    actions.read = actionButton(QStringLiteral("读取"), parent);
    actions.write = actionButton(QStringLiteral("写入"), parent);
    actions.burn = actionButton(QStringLiteral("烧录"), parent);
    QWidget* fourth = nullptr;
    if (withRealTime) {
        actions.realTime = actionButton(QStringLiteral("实时"), parent);
        actions.realTime->setCheckable(true);
        fourth = actions.realTime;
    } else {
        fourth = new QWidget(parent);
        fourth->setFixedSize(kButtonWidth, kEmptySlotHeight);
    }
    column->addSpacing(10);
    column->addLayout(buttonRow({actions.read, actions.write}, end));
    column->addSpacing(3);
    column->addLayout(buttonRow({actions.burn, fourth}, end));
    column->addSpacing(10);
    return actions;
}

void showWriteResult(QWidget* page, const BatchResult& result) {
    if (result.wrote) {
        showResult(page, QStringLiteral("状态"), result.ok, QStringLiteral("寄存器写入指令发送完成"),
                   QStringLiteral("寄存器写入指令发送超时"));
    } else {
        showInfoBar(page, QStringLiteral("状态"), QStringLiteral("当前没有数据需要写入"),
                    InfoBarSeverity::Info);
    }
}

namespace {

// Holds the gate shut until the batch ended, however it ended; the flag outlives the page if need be.
Task<> runGated(std::shared_ptr<bool> running, Task<> batch) {
    struct Reopen {
        std::shared_ptr<bool> running;
        ~Reopen() { *running = false; }
    } reopen{std::move(running)};
    co_await batch;
}

}  // namespace

void BatchGate::run(const std::function<Task<>()>& batch) {
    if (*m_running)
        return;
    *m_running = true;
    detach(runGated(m_running, batch()));
}
