#pragma once

#include "widgets/app_context.h"

#include <QPointer>
#include <QString>

#include <optional>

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
    // The test in progress on the bench, named ("阶跃测试（载气支路）"); none when idle or not made.
    std::optional<QString> runningText() const;
    // The bench if it was made (and still exists), else null.
    StepBenchWindow* bench() const { return m_bench; }

  private:
    AppContext& m_ctx;
    QPointer<QWidget> m_window;
    QPointer<StepBenchWindow> m_bench;
};
