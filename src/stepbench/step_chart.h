#pragma once

// The step bench's chart: up to eight runs overlaid, one panel per step of a run (the step to the
// target, and the step back when the runs stepped back), each on seconds since its own step, with that
// step's set-point dashed and its ±2 % band shaded; the reference run drawn heavier. A legend above the
// panels names every run by its time and gains. Painting only; the runs and their numbers come from the
// core.

#include "stepbench/step_journal.h"

#include <QWidget>

#include <vector>

class StepChart : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::size_t kMaxRuns = 8;

    explicit StepChart(QWidget* parent = nullptr);

    // The runs to draw (the first kMaxRuns), and which of them is the reference (or -1).
    void setRuns(std::vector<step::StepRunRecord> runs, int reference);
    // The run being made (its steps so far), drawn on top; null when none.
    void setLive(const std::vector<step::StepRecord>* live) {
        m_live = live;
        update();
    }

    // What the legend reads, one entry per run drawn (the live run last), and how many step panels
    // are drawn: what a user sees without looking at pixels.
    QStringList legend() const;
    int panelCount() const;
    // A panel's axis labels on round steps (1, 2 or 5 x 10^n; the last time label carries "s"), and the
    // room left of the panel that the value labels get: the widest of them and a little more.
    struct AxisLabels {
        QStringList time;
        QStringList value;  // bottom first
        int valueRoom = 0;
    };
    AxisLabels axisLabels(int panel) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    struct Curve {
        const step::StepRecord* step;
        QColor colour;
        Qt::PenStyle style;
        double width;
    };
    // Run `index`'s pen (the live run after the last).
    Curve style(std::size_t index) const;
    std::vector<std::vector<Curve>> panels() const;
    // The spans a panel's curves need: all their times and values, set-points included, padded.
    struct Ranges {
        double tLow, tHigh, vLow, vHigh;
    };
    static Ranges rangesOf(const std::vector<Curve>& curves);
    int paintLegend(QPainter& p) const;

    std::vector<step::StepRunRecord> m_runs;
    int m_reference = -1;
    const std::vector<step::StepRecord>* m_live = nullptr;
};
