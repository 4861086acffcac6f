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
class PageController;
class EditableListWidget;
class QPushButton;
class RealTimeLoop;
class QTimer;
class ScopeRegister;

// The "自定义" page: the user's own configuration and status registers, with read, write, burn and
// real-time sampling, and a scope of the ticked status registers.
class CustomPage : public QWidget {
    Q_OBJECT
  public:
    explicit CustomPage(AppContext& ctx, QWidget* parent = nullptr);
    // With its own program-wide state (tests); `data` must outlive the page and any batch it starts.
    CustomPage(AppContext& ctx, CustomPageData& data, QWidget* parent = nullptr);
    ~CustomPage() override;

    // The read, write and burn actions behind the buttons (the shared page controller).
    PageController* controller() const { return m_controller; }

    // Real-time sampling: the "实时" toggle.
    bool isRealTime() const { return m_realTime; }
    void setRealTime(bool on);
    // Real time as on the tuning page (RealTimeLoop): the link's answers (or, with nothing queued, the next
    // 10 ms point) wake the page, which shows what arrived and has the ticked rows sampled when the line
    // is free (a sampling plan, or a round of queued reads). Tests call the two halves; true when a plan
    // started or a round was queued.
    bool sampleTick();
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
    // The single-shot timer that carries the next refresh.
    QTimer* refreshTimer() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void startLoad();
    void stopTimers();
    bool isShown() const { return isVisible(); }

    AppContext& m_ctx;
    CustomPageData& m_data;
    bool m_realTime = false;
    RealTimeLoop* m_realTimeLoop = nullptr;

    EditableListWidget* m_settingList = nullptr;
    EditableListWidget* m_statusList = nullptr;
    ScopeRegister* m_scope = nullptr;
    QPushButton* m_readButton = nullptr;
    QPushButton* m_writeButton = nullptr;
    QPushButton* m_burnButton = nullptr;
    QPushButton* m_realTimeButton = nullptr;
    PageController* m_controller = nullptr;
};
