#pragma once

// The one controller behind every device page's actions: "读取", "写入" (with the refusal of rows in
// error), "烧录" with its question about changes not yet written, "先写入再烧录", the progress with its
// "取消", and the result messages. A page supplies its rows (as batches of the request engine) and its
// texts; the controller does the rest the same way on every page.
//
// Its coroutines are bound to the page (bindTo): a page dropped while a batch runs is never touched
// again; the batch itself runs to its end on the link.

#include "models/register_batches.h"
#include "models/task.h"
#include "widgets/page_actions.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

class BatchProgress;
class QWidget;
class SerialModel;

// What a page hands its controller.
struct PageBatches {
    using Batch = std::function<Task<BatchResult>(BatchControlPtr control)>;
    Batch read;
    std::function<std::size_t()> readCount;  // requests of "读取", for the progress
    Batch write;
    std::function<std::size_t()> writeCount;  // requests of "写入"
    // The changes "写入" has yet to send (rows in error included): "烧录" asks about them first.
    std::function<std::size_t()> pending;
    // The rows "写入" would write, for the log when a batch is ended by closing the window.
    std::function<RegisterList()> writeRows;
    // Shows the values after a batch.
    std::function<void()> refresh;
};

// The page's own words, where the pages' texts differ.
struct PageTexts {
    QString readTitle = QStringLiteral("读取结果");
    QString burnDone = QStringLiteral("烧录指令下发成功");
    QString burnTimeout = QStringLiteral("烧录指令下发超时");
    // A "写入" that sent requests but wrote no row (the tuning page's split mode alone); empty when a
    // page has no such case.
    QString wroteNoRow;
};

// Shows "实时" paused while the port is lost and real time is on, and as itself otherwise.
void showRealTimePaused(QPushButton* realTime, bool portLost);

class PageController : public QObject {
    Q_OBJECT
  public:
    // Wires the page's "读取", "写入" and "烧录" in `actions` (and shows its progress in actions.progress).
    PageController(QWidget* page, SerialModel& link, const PageActions& actions, PageBatches batches,
                   PageTexts texts);

    Task<> read();
    Task<> write();
    Task<> burn();
    Task<> writeThenBurn();
    // "烧录" pressed: burns at once, or asks first when changes are not yet written.
    void pressBurn();

    bool isBusy() const;
    // How far the running batch is ("写入 4/12"); none while idle.
    std::optional<QString> runningText() const;
    // Asks the running batch to stop after the request on the wire; `then` runs once nothing runs any
    // more, with the words for what the ended batch did and did not do (for the log).
    void endRunning(std::function<void(const QString& account)> then);

  private:
    Task<BatchResult> runTracked(RequestKind kind, std::size_t total, const PageBatches::Batch& batch);
    void showRead(const BatchResult& result);
    void showWritten(const BatchResult& result);
    void showBurnt(const BatchResult& result);
    // An action ended (after its report); runs what endRunning asked for once none is left.
    void finished(const QString& account);

    QPointer<QWidget> m_page;
    SerialModel& m_link;
    QPointer<BatchProgress> m_progress;
    PageBatches m_batches;
    PageTexts m_texts;
    BatchGate m_readGate;
    BatchGate m_writeGate;
    BatchGate m_burnGate;
    struct Running {
        BatchControlPtr control;
        RequestKind kind;
        std::size_t total = 0;
    };
    std::vector<Running> m_running;
    int m_active = 0;  // actions started and not yet reported
    std::vector<std::function<void(const QString&)>> m_whenIdle;
    QStringList m_account;
};

// The words for a write that was refused, partly done or left rows empty, as the result bar and the log
// show them; empty when there is nothing to say beyond success or time-out.
QString refusalMessage(const BatchResult& result);
