#pragma once

#include <QObject>
#include <QPointer>

class LogNotifier;
class QMenu;
class SerialModel;

// One per window. Holds the row context menu that an editable list opened last, so the page holding the
// lists can close it when the user taps elsewhere and at most one such menu is open. Never notifies.
class ParameterNotifier : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    QPointer<QMenu> menuController;
};

// The three shared models the window provides to every page, dialog and panel inside it.
struct AppContext {
    SerialModel& serial;
    LogNotifier& log;
    ParameterNotifier& notifier;
};
