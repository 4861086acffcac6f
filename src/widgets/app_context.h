#pragma once

#include <QObject>
#include <QPointer>

class LogNotifier;
class QMenu;
class QWidget;
class SerialModel;

// One per window. Holds the row context menu that an editable list opened last, so the page holding the
// lists can close it when the user taps elsewhere and at most one such menu is open. Never notifies.
class ParameterNotifier : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    QPointer<QMenu> menuController;
};

// The step bench ("阶跃测试") as the tuning page reaches it. The main window owns the bench and offers it
// here, so a page never looks up into the window for it.
class StepBenchHost {
  public:
    virtual ~StepBenchHost() = default;
    // Shows the bench (made on first use) and returns it.
    virtual QWidget* openStepBench() = 0;
    // A step run owns the line while it runs: the page's real time waits meanwhile.
    virtual bool isStepRunning() const = 0;
    // Ends a run (its set-point is put back), for a page that is left.
    virtual void stopStepRun() = 0;
};

// The shared models the window provides to every page, dialog and panel inside it.
struct AppContext {
    SerialModel& serial;
    LogNotifier& log;
    ParameterNotifier& notifier;
    StepBenchHost* stepBench = nullptr;  // the window's step bench; none outside a main window
};
