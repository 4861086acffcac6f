#pragma once

#include "widgets/page_actions.h"

#include "models/task.h"
#include "models/tuning_state.h"
#include "widgets/app_context.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class BatchProgress;
class ParameterComboboxWidget;
class QPushButton;
class LinkWakeup;
class QVBoxLayout;
class ScopeRegister;
class RealTimeSampler;
class SerialModel;
class StepBenchWindow;

namespace tunning_detail {
class Panel;
class WatchVariableWidget;
}  // namespace tunning_detail

// The "性能调试" page: one gas branch's control registers on the left, the scope of the ticked status
// values on the right. Editing changes only the records; "写入" sends the changed ones.
class KD71TunningPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSamplePeriodMs = 10;

    explicit KD71TunningPage(AppContext& ctx, QWidget* parent = nullptr);
    ~KD71TunningPage() override;

    // The batch actions behind the buttons. Each runs to its end even when the page goes away meanwhile;
    // it then neither redraws nor reports.
    Task<> readAll();
    Task<> writeAll();
    Task<> burn();
    // "先写入再烧录": the write, then the burn only when every write was answered.
    Task<> writeThenBurn();
    Task<> sendFunction(FunctionCommand command, QString successText, QString failureText);

    // "控制模式" and "支路选择" choices (an empty choice counts as 0).
    void chooseSplitMode(std::optional<double> value);
    void chooseBranch(std::optional<double> value);

    // Real-time sampling: the "实时" toggle.
    bool isRealTime() const { return m_realTime; }
    void setRealTime(bool on);
    // Real time: the link's answers (or, with nothing queued, the next 10 ms point) wake the page, which
    // then shows what arrived and queues the next batch when the line is free. Tests call the two halves.
    void sampleTick();
    void refreshTick();

    // Redraws every part from the program-wide tables.
    void refresh();

    ScopeRegister* scope() const { return m_scope; }

    // "阶跃测试": shows the step bench of this window (made on first use). It belongs to the main window,
    // not to the page, so a run outlives leaving the page long enough to put the set-point back.
    StepBenchWindow* openStepBench();
    StepBenchWindow* stepBench() const;

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void stopTimers();
    void wake();
    void showWritten(const BatchResult& result);

    void updateBranchOptions();

    AppContext m_ctx;
    bool m_realTime = false;
    LinkWakeup* m_wakeup = nullptr;

    ParameterComboboxWidget* m_modeField = nullptr;
    ParameterComboboxWidget* m_branchField = nullptr;
    tunning_detail::Panel* m_controlSwitch = nullptr;
    tunning_detail::Panel* m_target = nullptr;
    tunning_detail::WatchVariableWidget* m_watch = nullptr;
    tunning_detail::Panel* m_pid = nullptr;
    tunning_detail::Panel* m_filter = nullptr;
    tunning_detail::Panel* m_calibration = nullptr;
    tunning_detail::Panel* m_func = nullptr;
    bool m_branchOptionsSplitless = false;  // which of the two branch lists the field offers
    QPushButton* m_realTimeButton = nullptr;
    ScopeRegister* m_scope = nullptr;
    std::unique_ptr<RealTimeSampler> m_sampler;
    // A batch's button does nothing while its batch runs.
    BatchProgress* m_progress = nullptr;
    BatchGate m_readGate;
    BatchGate m_writeGate;
    BatchGate m_burnGate;
};
