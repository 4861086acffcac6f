/*
 * Shows the progress of running batches in one row and lets the user cancel the batch shown. Each
 * `begin` appends an entry whose control is shared with the batch: progress comes in through its
 * `onProgress`, and a cancel goes back as a flag on it. Every `begin` needs its `end`, which drops
 * the entry and either hides the row or falls back to the batch begun before.
 */
#include "widgets/batch_progress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

BatchProgress::BatchProgress(QWidget* parent) : QWidget(parent) {
    m_label = new QLabel(this);
    m_bar = new QProgressBar(this);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(8);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setFixedWidth(70);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 0);
    row->addWidget(m_label);
    row->addWidget(m_bar, 1);
    row->addWidget(m_cancel);
    m_revealTimer.setSingleShot(true);
    connect(&m_revealTimer, &QTimer::timeout, this, [this] { reveal(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancelShown(); });
    hide();
}

BatchControlPtr BatchProgress::begin(RequestKind kind, std::size_t total) {
    auto control = std::make_shared<BatchControl>();
    QPointer<BatchProgress> self(this);
    BatchControl* raw = control.get();
    // The control may outlive the widget, hence the guarded pointer. Capturing the control as a
    // shared pointer would make it own itself and never be freed, so a raw one serves for
    // comparison.
    control->onProgress = [self, raw](std::size_t) {
        if (self && !self->m_running.empty() && self->m_running.back().control.get() == raw)
            self->showNewest();
    };
    m_running.push_back({control, kind, total});
    showNewest();
    // A second batch begun while the row is still hidden restarts the delay: with 400 ms, begun at
    // 0 and 300, the row appears at 700.
    if (!isVisible()) {
        if (m_revealDelay.count() <= 0)
            reveal();
        else
            m_revealTimer.start(m_revealDelay);
    }
    return control;
}

void BatchProgress::end(const BatchControlPtr& control) {
    std::erase_if(m_running, [&](const Running& r) { return r.control == control; });
    if (m_running.empty()) {
        // Without this, a delay left over from a short batch could run on into the next one.
        m_revealTimer.stop();
        hide();
    } else {
        showNewest();
    }
}

void BatchProgress::cancelShown() {
    if (m_running.empty())
        return;
    // Only asks: the entry stays, with its button disabled, until `end` is called.
    m_running.back().control->cancelRequested = true;
    showNewest();
}

void BatchProgress::showNewest() {
    if (m_running.empty())
        return;
    const Running& r = m_running.back();
    const std::size_t done = r.control->done;
    // The count is an estimate taken at the start: the rows looked up later may differ.
    const int total = static_cast<int>(std::max(r.total, done));
    // A range of 0 to 0 would turn the bar into Qt's busy animation, so the maximum is at least 1.
    // An estimate of 10 with 12 done shows 12/12.
    m_bar->setRange(0, std::max(total, 1));
    m_bar->setValue(static_cast<int>(done));
    const bool cancelling = r.control->cancelRequested;
    const QString what = batchName(r.kind);
    m_label->setText(cancelling ? QStringLiteral("正在取消%1…").arg(what)
                                : QStringLiteral("%1 %2/%3").arg(what).arg(done).arg(total));
    m_bar->setAccessibleName(QStringLiteral("%1进度").arg(what));
    m_cancel->setEnabled(!cancelling);
    m_cancel->setAccessibleDescription(QStringLiteral("在当前请求结束后停止%1").arg(what));
}

void BatchProgress::reveal() {
    if (!m_running.empty())
        show();
}

QString batchName(RequestKind kind) {
    return kind == RequestKind::Write ? QStringLiteral("写入") : QStringLiteral("读取");
}

QString cancelledBatchText(RequestKind kind, const BatchResult& result) {
    // Outcomes of a write batch may include reads or unanswered rows; neither counts as written.
    const auto written = std::count_if(
        result.outcomes.begin(), result.outcomes.end(),
        [](const RegisterOutcome& o) { return o.kind == RequestKind::Write && o.counts && o.answered; });
    if (kind == RequestKind::Write)
        return QStringLiteral("写入已取消：已写入 %1 项，其余未写入").arg(written);
    // Here every outcome counts, answered or not.
    return QStringLiteral("读取已取消：已完成 %1 项").arg(result.outcomes.size());
}
