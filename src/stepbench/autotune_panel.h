#pragma once

// The step bench's auto-tune panel: the run's settings, its progress while it runs (trial k of N, the
// best so far, the time left, a small plot of each trial's settling time) and its result (original and
// best side by side, with "采用"). It only shows and asks; the run is autotune::AutoTuneRun.

#include "stepbench/autotune_run.h"

#include <QWidget>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

// Each trial's settling time as a bar (a cross where it did not settle, red where it overshot the limit
// or was cut short); the best so far drawn heavier.
class AutotuneTrialPlot : public QWidget {
    Q_OBJECT
  public:
    explicit AutotuneTrialPlot(QWidget* parent = nullptr);
    void setTrials(std::vector<autotune::TrialRecord> trials, int best, int limit);
    QSize sizeHint() const override { return {260, 70}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<autotune::TrialRecord> m_trials;
    int m_best = -1;
    int m_limit = 20;
};

class AutotunePanel : public QWidget {
    Q_OBJECT
  public:
    explicit AutotunePanel(QWidget* parent = nullptr);

    autotune::Settings settings() const;
    void showStarted(int limit);
    void showProgress(const autotune::AutoTuneRun& run);
    // `restorePending`: the port went away and the originals are written once it returns.
    void showResult(const autotune::Result& result, bool restorePending);
    void setAdoptEnabled(bool enabled);
    QPushButton* adoptButton() const { return m_adopt; }
    QLabel* progressLabel() const { return m_progress; }
    QTableWidget* resultTable() const { return m_result; }

  private:
    QDoubleSpinBox* m_maxOvershoot = nullptr;
    QCheckBox* m_searchD = nullptr;
    QDoubleSpinBox* m_low = nullptr;
    QDoubleSpinBox* m_high = nullptr;
    QSpinBox* m_trials = nullptr;
    QDoubleSpinBox* m_budget = nullptr;
    QLabel* m_progress = nullptr;
    AutotuneTrialPlot* m_plot = nullptr;
    QTableWidget* m_result = nullptr;
    QPushButton* m_adopt = nullptr;
};

// The progress line: "试验 3/20 · 最佳 调节 0.91 s 超调 0.8 % · 剩余 142 s".
QString autotuneProgressText(int trialsDone, int limit, const autotune::Result& sofar, double secondsLeft);
// The checks at other operating points: "工作点 87.5 → 112.5：调节 0.52 s 超调 1.2 %；…", each slower than
// 1.5 × the tuned point's settling marked.
QString autotuneChecksText(const std::vector<autotune::PointCheck>& checks);
