/*
 * Lays out a page's action buttons and decides when their batches may start. The layout functions
 * create the widgets under the given parent and hand back plain pointers, with no button connected
 * yet. A BatchGate sets its shared flag, starts the batch detached, and runGated() clears the flag
 * when the batch is over. pressBurn() builds on the gates, asking first when changes are pending.
 */
#include "widgets/page_actions.h"

#include "models/register_batches.h"
#include "widgets/batch_progress.h"
#include "widgets/common_widget.h"
#include "widgets/content_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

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
        // With two widgets, Even yields three stretches and FixedMargin two. In the latter case a
        // 600-pixel row with two 120-pixel buttons has 600 - 240 - 20 = 340 left, so 170 before
        // each button.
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
        // The placeholder is as wide as a button, so the burn button lines up under the read
        // button; actions.realTime stays null.
        fourth = new QWidget(parent);
        fourth->setFixedSize(kButtonWidth, kEmptySlotHeight);
    }
    actions.progress = new BatchProgress(parent);
    column->addWidget(actions.progress);
    column->addSpacing(10);
    column->addLayout(buttonRow({actions.read, actions.write}, end));
    column->addSpacing(3);
    column->addLayout(buttonRow({actions.burn, fourth}, end));
    column->addSpacing(10);
    return actions;
}

void showCancelled(QWidget* page, const QString& title, RequestKind kind, const BatchResult& result) {
    showInfoBar(page, title, cancelledBatchText(kind, result), InfoBarSeverity::Info);
}

namespace {

using Flags = std::vector<std::shared_ptr<bool>>;

// Holds the gates shut until the batch ended, however it ended; the flags outlive the page if need be.
Task<> runGated(Flags running, Task<> batch) {
    // Clearing the flags in a destructor covers a normal end, an exception from the batch and
    // destruction of the suspended coroutine alike.
    struct Reopen {
        Flags running;
        ~Reopen() {
            for (const auto& flag : running) *flag = false;
        }
    } reopen{std::move(running)};
    co_await batch;
}

}  // namespace

void BatchGate::run(const std::function<Task<>()>& batch) {
    if (*m_running)
        return;
    *m_running = true;
    // The flag is already set when batch() is called, so a press arriving during that call is
    // turned away too.
    detach(runGated({m_running}, batch()));
}

bool BatchGate::runWith(BatchGate& other, const std::function<Task<>()>& batch) {
    // Both flags are tested before either is set, so a refusal leaves both gates as they were.
    if (*m_running || *other.m_running)
        return false;
    *m_running = true;
    *other.m_running = true;
    detach(runGated({m_running, other.m_running}, batch()));
    return true;
}

void pressBurn(QWidget* page, std::size_t pending, const BurnActions& actions) {
    if (actions.burnGate.isRunning())
        return;
    if (pending == 0) {
        actions.burnGate.run(actions.burn);
        return;
    }
    auto* dialog = new ContentDialog(
        page, QStringLiteral("烧录"),
        QStringLiteral("有 %1 项修改尚未写入设备。烧录只保存设备当前的配置，不包括这些修改。").arg(pending));
    dialog->addButton(QStringLiteral("取消"), false);
    // The callbacks run after pressBurn() has returned, hence the copy of `actions`. The copy
    // still refers to the caller's gates, which must live as long as the dialog can call back.
    // run() tests the gate again, since a burn may have started while the question was open.
    dialog->addButton(QStringLiteral("直接烧录"), false, [actions] { actions.burnGate.run(actions.burn); });
    // A "写入" pressed before may still be on its way; writing the same rows again behind it would only
    // repeat it, so the choice is refused with a word rather than queued.
    dialog->addButton(QStringLiteral("先写入再烧录"), true, [page, actions] {
        if (!actions.burnGate.runWith(actions.writeGate, actions.writeThenBurn))
            showInfoBar(page, QStringLiteral("状态"), QStringLiteral("写入尚未结束，请稍后再烧录"),
                        InfoBarSeverity::Info);
    });
    dialog->open();
}
