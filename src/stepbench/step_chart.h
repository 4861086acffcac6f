#pragma once

// The step bench's chart: up to eight runs' first steps overlaid on seconds since the step, the
// set-point dashed, the ±2 % band shaded, the reference run drawn heavier. Painting only; the runs and
// their numbers come from the core.

#include "models/step_journal.h"

#include <QWidget>

#include <vector>

class StepChart : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::size_t kMaxRuns = 8;

    explicit StepChart(QWidget* parent = nullptr);

    // The runs to draw (the first kMaxRuns), and which of them is the reference (or -1).
    void setRuns(std::vector<step::StepRunRecord> runs, int reference);
    // The run being made, drawn live on top.
    void setLive(const step::StepRecord* live) {
        m_live = live;
        update();
    }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<step::StepRunRecord> m_runs;
    int m_reference = -1;
    const step::StepRecord* m_live = nullptr;
};
