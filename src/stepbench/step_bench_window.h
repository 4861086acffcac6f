#pragma once

// "阶跃测试": a window of its own, opened from the tuning page, that steps the set-point of the page's
// branch, draws the answer and keeps every run in the journal. It only shows and asks; the run, the
// metrics and the journal are core classes.

#include "models/step_run.h"
#include "widgets/app_context.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableWidget;
class StepChart;

class StepBenchWindow : public QWidget {
    Q_OBJECT
  public:
    // The branch and PID group to test: the tuning page's, asked for at each start.
    using PlanSource = std::function<std::pair<int, int>()>;
    StepBenchWindow(AppContext& ctx, PlanSource branchAndGroup, QString journalPath,
                    QWidget* parent = nullptr);

    bool isRunning() const { return m_run.isRunning(); }
    // "开始" and "停止".
    void startRun();
    void stopRun();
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
    void fillTable();
    void showSelection();
    std::vector<int> selectedRows() const;
    void setRunning(bool running);
    void say(const QString& text, bool failure = false);

    AppContext m_ctx;
    PlanSource m_planSource;
    SaveFileDialog m_saveFileDialog;
    step::StepJournal m_journal;
    step::StepRun m_run;
    std::vector<step::StepRunRecord> m_runs;  // oldest first, as the table lists them
    step::StepRecord m_live;
    int m_reference = -1;  // index into m_runs

    QDoubleSpinBox* m_start = nullptr;
    QDoubleSpinBox* m_target = nullptr;
    QDoubleSpinBox* m_hold = nullptr;
    QCheckBox* m_stepBack = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QLabel* m_status = nullptr;
    StepChart* m_chart = nullptr;
    QTableWidget* m_table = nullptr;
};
