#pragma once

#include "widgets/page_actions.h"

#include "models/custom_lists.h"
#include "models/task.h"
#include "widgets/app_context.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

class BatchProgress;
class EditableListWidget;
class QPushButton;
class RealTimeSampler;
class LinkWakeup;
class QTimer;
class ScopeRegister;

// The "自定义" page: the user's own configuration and status registers, with read, write, burn and
// real-time sampling, and a scope of the ticked status registers.
class CustomPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSamplePeriodMs = 100;
    static constexpr int kRefreshPeriodMs = 10;

    explicit CustomPage(AppContext& ctx, QWidget* parent = nullptr);
    // With its own program-wide state (tests); `data` must outlive the page and any batch it starts.
    CustomPage(AppContext& ctx, CustomPageData& data, QWidget* parent = nullptr);
    ~CustomPage() override;

    // The batch actions behind the buttons. Each runs to its end even when the page goes away meanwhile;
    // it then neither redraws nor reports.
    Task<> readAll();
    Task<> writeAll();
    Task<> burn();
    // "先写入再烧录": the write, then the burn only when every write was answered.
    Task<> writeThenBurn();

    // Real-time sampling: the "实时" toggle.
    bool isRealTime() const { return m_realTime; }
    void setRealTime(bool on);
    // Sampling runs on its own 100 ms timer; what arrives is shown at the next 10 ms point after the
    // link's answer (LinkWakeup) instead of by a timer that polls. The timers only call these.
    void sampleTick();
    void refreshTick();

    // Redraws the lists' values (rebuilding rows whose list changed) and the scope.
    void refresh();
    // Closes the row menu that a list opened, if it is the one on screen.
    void closeRowMenu();

    CustomPageData& data() const { return m_data; }
    EditableListWidget* settingList() const { return m_settingList; }
    EditableListWidget* statusList() const { return m_statusList; }
    ScopeRegister* scope() const { return m_scope; }
    QPushButton* readButton() const { return m_readButton; }
    QPushButton* writeButton() const { return m_writeButton; }
    QPushButton* burnButton() const { return m_burnButton; }
    QPushButton* realTimeButton() const { return m_realTimeButton; }
    QTimer* sampleTimer() const { return m_sampleTimer; }
    // The single-shot timer that carries the next refresh.
    QTimer* refreshTimer() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void startLoad();
    void showWritten(const BatchResult& result);
    void showBurnt(const BatchResult& result);
    void stopTimers();
    bool isShown() const { return isVisible(); }

    AppContext& m_ctx;
    CustomPageData& m_data;
    bool m_realTime = false;
    LinkWakeup* m_wakeup = nullptr;
    QTimer* m_sampleTimer = nullptr;

    EditableListWidget* m_settingList = nullptr;
    EditableListWidget* m_statusList = nullptr;
    ScopeRegister* m_scope = nullptr;
    QPushButton* m_readButton = nullptr;
    QPushButton* m_writeButton = nullptr;
    QPushButton* m_burnButton = nullptr;
    QPushButton* m_realTimeButton = nullptr;
    std::unique_ptr<RealTimeSampler> m_sampler;
    // A batch's button does nothing while its batch runs.
    BatchProgress* m_progress = nullptr;
    BatchGate m_readGate;
    BatchGate m_writeGate;
    BatchGate m_burnGate;
};
