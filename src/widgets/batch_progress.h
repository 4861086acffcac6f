#pragma once

#include "models/register_batches.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

// The progress of a page's long batch ("读取", "写入") above its buttons, with "取消". A batch against a
// slow or silent device can take seconds; the user sees how far it got and can stop it after the
// request on the wire. It shows only once a batch has run for a moment, so a quick read does not flash
// it. Two batches may run at once (a read and a write): it follows the newest.
class BatchProgress : public QWidget {
    Q_OBJECT
  public:
    explicit BatchProgress(QWidget* parent);

    // A control for a read or write batch of about `total` requests, to hand to the batch.
    BatchControlPtr begin(RequestKind kind, std::size_t total);
    // The batch behind `control` ended, however it ended.
    void end(const BatchControlPtr& control);

    void setRevealDelay(std::chrono::milliseconds delay) { m_revealDelay = delay; }

  private:
    struct Running {
        BatchControlPtr control;
        RequestKind kind;
        std::size_t total = 0;
    };

    void cancelShown();
    void showNewest();
    void reveal();

    QLabel* m_label = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    QTimer m_revealTimer;
    std::chrono::milliseconds m_revealDelay{400};
    std::vector<Running> m_running;
};

// "读取" or "写入": the button a batch of that kind belongs to.
QString batchName(RequestKind kind);

// The word a page shows after a batch the user cancelled: how far it got, and for a write how many rows
// reached the device, so a partial write is never taken for a whole one.
QString cancelledBatchText(RequestKind kind, const BatchResult& result);
