#pragma once

// "阶跃测试": a window of its own, opened from the tuning page, that steps the set-point of the page's
// branch, draws the answer and keeps every run in the journal. It only shows and asks; the run, the
// metrics and the journal are core classes.

#include "stepbench/autotune_run.h"
#include "stepbench/step_run.h"
#include "widgets/app_context.h"

#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableWidget;
class StepChart;
class AutotunePanel;
class QTimer;

class StepBenchWindow : public QWidget {
    Q_OBJECT
  public:
    // The branch and PID group to test: the tuning page's, asked for at each start.
    using PlanSource = std::function<std::pair<int, int>()>;
    StepBenchWindow(AppContext& ctx, PlanSource branchAndGroup, QString journalPath,
                    QWidget* parent = nullptr);

    // A step test or an auto-tune (or the write of its originals) is in progress.
    bool isRunning() const { return m_run.isRunning() || m_autotune.isBusy(); }
    // What is in progress, as a question about closing names it ("阶跃测试（载气支路）"); none when idle.
    std::optional<QString> runningText() const;
    // "开始" and "停止" ("停止" also ends an auto-tune, which writes back the original gains and set-point).
    void startRun();
    void stopRun();
    // "自动整定" and "采用".
    void startAutotune();
    void adoptAutotune();
    const autotune::AutoTuneRun& autotuneRun() const { return m_autotune; }
    AutotunePanel* autotunePanel() const { return m_autotunePanel; }
    // For a program that is about to end: stops a run in progress and calls `then` once its set-point
    // has been written back or the link gave that write up (answered, dropped after its resends, or
    // discarded with the port). False, and `then` is not kept, when no run is in progress.
    bool stopRunThen(std::function<void()> then);
    // Writes the selected runs (all when none is selected) as CSV to `path`.
    bool exportTo(const QString& path);
    void deleteSelected();
    const std::vector<step::StepRunRecord>& runs() const { return m_runs; }
    // The save-file dialog behind "导出"; QFileDialog::getSaveFileName unless a test replaces it.
    using SaveFileDialog =
        std::function<QString(QWidget* parent, const QString& title, const QString& proposed)>;
    void setSaveFileDialog(SaveFileDialog dialog) { m_saveFileDialog = std::move(dialog); }

  signals:
    void runningChanged(bool running);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void onFinished(bool completed);
    void onAutotuneFinished();
    void afterStop();
    void fillTable();
    void showSelection();
    // The runs of the selected table rows (a row is one step of a run), each once, in table order.
    std::vector<int> selectedRuns() const;
    void setRunning(bool running);
    void say(const QString& text, bool failure = false);

    AppContext m_ctx;
    PlanSource m_planSource;
    SaveFileDialog m_saveFileDialog;
    step::StepJournal m_journal;
    step::StepRun m_run;
    autotune::AutoTuneRun m_autotune;
    std::vector<step::StepRunRecord> m_runs;          // oldest first, as the table lists them
    std::vector<std::pair<int, std::size_t>> m_rows;  // (run, step) of each table row
    std::vector<step::StepRecord> m_live;             // the steps of the run being made
    std::function<void()> m_afterStop;
    int m_reference = -1;  // index into m_runs
    QString m_runFailure;  // what went wrong in the run being made, if anything
    int m_runBranch = 0;

    QDoubleSpinBox* m_start = nullptr;
    QDoubleSpinBox* m_target = nullptr;
    QDoubleSpinBox* m_hold = nullptr;
    QCheckBox* m_stepBack = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_autotuneButton = nullptr;
    AutotunePanel* m_autotunePanel = nullptr;
    QTimer* m_autotuneTick = nullptr;
    QLabel* m_status = nullptr;
    StepChart* m_chart = nullptr;
    QTableWidget* m_table = nullptr;
};
