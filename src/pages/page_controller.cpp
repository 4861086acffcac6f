/*
 * Drives a page's read, write and burn as coroutines and reports each outcome on the page while it
 * is visible. Read and write pass their batch to runTracked(), which keeps it in m_running while
 * it is awaited. An action raises m_active when it begins and calls finished() as its last step,
 * after its report. The callbacks that endRunning() stores wait until that count is back to zero,
 * so an action that skipped either step would fire them early or leave them waiting.
 */
#include "pages/page_controller.h"

#include "models/device.h"
#include "models/unread_values.h"
#include "widgets/batch_progress.h"
#include "widgets/common_widget.h"
#include "widgets/content_dialog.h"

#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

const QString kStatusTitle = QStringLiteral("状态");

}  // namespace

// A refusal outranks the rows left empty; those words are asked for only when the batch was not
// refused.
QString refusalMessage(const BatchResult& result) {
    if (result.isRefused())
        return result.refusal;
    return leftEmptyText(result);
}

// The page becomes the controller's QObject parent and deletes it. A button that is null in
// `actions` is left unwired, and a null progress makes runTracked() use a plain control.
PageController::PageController(QWidget* page, SerialModel& link, const PageActions& actions,
                               PageBatches batches, PageTexts texts)
    : QObject(page),
      m_page(page),
      m_link(link),
      m_progress(actions.progress),
      m_batches(std::move(batches)),
      m_texts(std::move(texts)) {
    setObjectName(QStringLiteral("pageController"));
    if (actions.read)
        connect(actions.read, &QPushButton::clicked, this,
                [this] { m_readGate.run([this] { return read(); }); });
    if (actions.write)
        connect(actions.write, &QPushButton::clicked, this,
                [this] { m_writeGate.run([this] { return write(); }); });
    if (actions.burn)
        connect(actions.burn, &QPushButton::clicked, this, [this] { pressBurn(); });
    if (QPushButton* realTime = actions.realTime) {
        // The button is the context of both connections, so they end with it; `link` is held by
        // reference and must outlive the button.
        const auto follow = [realTime, &link] { showRealTimePaused(realTime, isPortLost(link)); };
        // Queued: the link starts trying to reopen a lost port only after it has told of the loss.
        connect(&link, &SerialModel::portStateChanged, realTime, follow, Qt::QueuedConnection);
        connect(realTime, &QPushButton::toggled, realTime, follow);
    }
}

void showRealTimePaused(QPushButton* realTime, bool portLost) {
    // Real time stays on while the port is away and goes on when it is back; meanwhile nothing new comes,
    // and the button says so instead of looking live.
    const bool paused = portLost && realTime->isChecked();
    realTime->setText(paused ? QStringLiteral("实时（暂停）") : QStringLiteral("实时"));
    // The name stays the same while the visible text changes; the pause is told through the
    // description instead.
    realTime->setAccessibleName(QStringLiteral("实时"));
    realTime->setAccessibleDescription(paused ? QStringLiteral("已暂停：串口断开") : QString());
    realTime->setToolTip(paused ? QStringLiteral("串口断开，实时已暂停；串口恢复后继续") : QString());
}

bool PageController::isBusy() const {
    return m_active > 0;
}

std::optional<QString> PageController::runningText() const {
    // burn() and writeThenBurn() put nothing into m_running, so an action without a tracked batch
    // is named as burning.
    if (m_running.empty())
        return isBusy() ? std::optional<QString>(QStringLiteral("烧录")) : std::nullopt;
    const Running& r = m_running.back();
    // Names the batch started last. The larger of the two counts serves as the total, so a page
    // without a count function, whose total is 0, shows 5/5 after five requests and not 5/0.
    return QStringLiteral("%1 %2/%3")
        .arg(batchName(r.kind))
        .arg(r.control->done)
        .arg(std::max(r.total, r.control->done));
}

void PageController::endRunning(std::function<void(const QString&)> then) {
    for (const Running& r : m_running) r.control->cancelRequested = true;
    m_whenIdle.push_back(std::move(then));
    // With nothing running no action would call finished(), so a balanced start and end is made
    // here and `then` runs at once.
    if (!isBusy()) {
        ++m_active;
        finished({});
    }
}

void PageController::finished(const QString& account) {
    --m_active;
    if (!account.isEmpty())
        m_account << account;
    if (isBusy() || m_whenIdle.empty())
        return;
    const QString words = m_account.join(QLatin1Char('\n'));
    m_account.clear();
    // The list is emptied before the calls, so a callback that calls endRunning() again adds to a
    // fresh list and not to the one being walked.
    const auto callbacks = std::exchange(m_whenIdle, {});
    for (const auto& then : callbacks) then(words);
}

Task<BatchResult> PageController::runTracked(RequestKind kind, std::size_t total,
                                             const PageBatches::Batch& batch) {
    co_await bindTo(this);
    // The progress bar's control doubles as the window's handle on the batch (closing asks it to stop).
    const BatchControlPtr control =
        m_progress ? m_progress->begin(kind, total) : std::make_shared<BatchControl>();
    // Registered before the batch starts, so endRunning() can reach it from its first request on.
    m_running.push_back({control, kind, total});
    // A close already asked every batch to stop: one starting now stops after its first request.
    control->cancelRequested = !m_whenIdle.empty();
    Task<BatchResult> running = batch(control);
    BatchResult result = co_await running;
    // Matched by control and not by position: read and write have separate gates, so two batches
    // can overlap and end in either order.
    std::erase_if(m_running, [&](const Running& r) { return r.control == control; });
    // Tested again after the wait, because the progress widget may have been destroyed meanwhile.
    if (m_progress)
        m_progress->end(control);
    co_return result;
}

Task<> PageController::read() {
    co_await bindTo(this);
    ++m_active;
    const BatchResult result = co_await runTracked(
        RequestKind::Read, m_batches.readCount ? m_batches.readCount() : 0, m_batches.read);
    showRead(result);
    finished(result.cancelled ? cancelledBatchText(RequestKind::Read, result) : QString());
}

Task<> PageController::write() {
    co_await bindTo(this);
    ++m_active;
    // Collected before the batch runs; the account of a stopped write needs the rows it set out to
    // write.
    const RegisterList rows = m_batches.writeRows ? m_batches.writeRows() : RegisterList();
    const BatchResult result = co_await runTracked(
        RequestKind::Write, m_batches.writeCount ? m_batches.writeCount() : 0, m_batches.write);
    showWritten(result);
    QString account;
    if (result.cancelled || result.stopped) {
        account = QStringLiteral("写入已中止：") + writtenText(result);
        if (const QString missing = unwrittenText(pendingRows(rows), result); !missing.isEmpty())
            account += QStringLiteral("；") + missing;
    }
    finished(account);
}

Task<> PageController::burn() {
    co_await bindTo(this);
    ++m_active;
    // The leading `::` picks the free function; without it the method would call itself.
    const BatchResult result = co_await ::burn(m_link);
    showBurnt(result);
    finished({});
}

Task<> PageController::writeThenBurn() {
    co_await bindTo(this);
    ++m_active;
    // The batch is copied into the lambda, which therefore holds no pointer to the controller. It
    // runs with a null control: no progress, and no entry in m_running for endRunning() to cancel.
    const PageBatches::Batch write = m_batches.write;
    const WriteBatch batch = [write] { return write(nullptr); };
    const WriteThenBurnResult result = co_await ::writeThenBurn(m_link, batch);
    showWritten(result.write);
    if (result.burn)
        showBurnt(*result.burn);
    finished({});
}

void PageController::pressBurn() {
    ::pressBurn(m_page, m_batches.pending ? m_batches.pending() : 0,
                {m_burnGate, m_writeGate, [this] { return burn(); }, [this] { return writeThenBurn(); }});
}

void PageController::showRead(const BatchResult& result) {
    // A page redraws and reports only while it is shown.
    if (!m_page || !m_page->isVisible())
        return;
    // Refreshed before the outcome is judged, so values that arrived before a cancel or time-out
    // are shown too.
    if (m_batches.refresh)
        m_batches.refresh();
    if (result.isRefused()) {
        showResult(m_page, m_texts.readTitle, false, {}, result.refusal);
        return;
    }
    if (result.cancelled) {
        showCancelled(m_page, m_texts.readTitle, RequestKind::Read, result);
        return;
    }
    showResult(m_page, m_texts.readTitle, result.ok, QStringLiteral("寄存器读取完成"),
               failureText(result, QStringLiteral("寄存器读取超时")));
}

void PageController::showWritten(const BatchResult& result) {
    if (!m_page || !m_page->isVisible())
        return;
    if (m_batches.refresh)
        m_batches.refresh();
    if (result.isRefused()) {
        showResult(m_page, kStatusTitle, false, {}, refusalMessage(result));
        return;
    }
    if (result.cancelled) {
        showCancelled(m_page, kStatusTitle, RequestKind::Write, result);
        return;
    }
    // Rows left empty turn the report into an error even when the requests that did go out were
    // answered.
    const QString empty = leftEmptyText(result);
    if (result.outcomes.empty()) {
        // Nothing went out: no change, or only rows without a value, which are named.
        showInfoBar(m_page, kStatusTitle, empty.isEmpty() ? QStringLiteral("当前没有数据需要写入") : empty,
                    empty.isEmpty() ? InfoBarSeverity::Info : InfoBarSeverity::Error);
        return;
    }
    QString done = QStringLiteral("寄存器写入指令发送完成");
    if (!result.wrote && !m_texts.wroteNoRow.isEmpty())
        done = m_texts.wroteNoRow;
    const QString timeout = failureText(result, QStringLiteral("寄存器写入指令发送超时"));
    if (!empty.isEmpty()) {
        showResult(m_page, kStatusTitle, false, {}, (result.ok ? done : timeout) + QLatin1Char('\n') + empty);
        return;
    }
    showResult(m_page, kStatusTitle, result.ok, done, timeout);
}

void PageController::showBurnt(const BatchResult& result) {
    if (!m_page || !m_page->isVisible())
        return;
    if (result.isRefused()) {
        showResult(m_page, kStatusTitle, false, {}, result.refusal);
        return;
    }
    showResult(m_page, kStatusTitle, result.ok, m_texts.burnDone, failureText(result, m_texts.burnTimeout));
}
