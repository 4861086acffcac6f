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
class PageController;
class ParameterComboboxWidget;
class QPushButton;
class RealTimeLoop;
class QVBoxLayout;
class ScopeRegister;
class SerialModel;

namespace tunning_detail {
class Panel;
class WatchVariableWidget;
}  // namespace tunning_detail

// The "性能调试" page: one gas branch's control registers on the left, the scope of the ticked status
// values on the right. Editing changes only the records; "写入" sends the changed ones.
class KD71TunningPage : public QWidget {
    Q_OBJECT
  public:
    explicit KD71TunningPage(AppContext& ctx, QWidget* parent = nullptr);
    ~KD71TunningPage() override;

    // The read, write and burn actions behind the buttons (the shared page controller).
    PageController* controller() const { return m_controller; }
    // A zeroing command of "功能选项"; reports only while the page is shown.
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
    QWidget* openStepBench();
    // "检漏", "零点检查", "标定向导": the page's checks window (made on first use) on that page, on the
    // branch chosen here when it is a pressure branch.
    QWidget* openChecks(int page);

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void stopTimers();

    void updateBranchOptions();

    AppContext m_ctx;
    bool m_realTime = false;
    RealTimeLoop* m_realTimeLoop = nullptr;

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
    PageController* m_controller = nullptr;
    QPointer<QWidget> m_checks;
};
