#pragma once

#include "widgets/app_context.h"

#include <QPointer>

class QWidget;
class StepBenchWindow;

// Owns the one step bench of a main window and offers it to the pages (AppContext::stepBench). The bench
// is made on first use as a child window of `window`, on the tuning page's branch and PID group.
class StepBenchOwner : public StepBenchHost {
  public:
    StepBenchOwner(AppContext& ctx, QWidget* window);

    QWidget* openStepBench() override;
    bool isStepRunning() const override;
    void stopStepRun() override;
    // The bench if it was made (and still exists), else null.
    StepBenchWindow* bench() const { return m_bench; }

  private:
    AppContext& m_ctx;
    QPointer<QWidget> m_window;
    QPointer<StepBenchWindow> m_bench;
};
