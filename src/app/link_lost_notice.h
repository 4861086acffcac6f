#pragma once

#include "widgets/common_widget.h"

#include <QObject>
#include <QPointer>

class QWidget;
class SerialModel;

// A lost port is said where the user looks, not only in the log and the badge: an information bar over
// the window stays while the link tries to open the port again, and gives way to a short notice when
// it is back. Closing or opening a port by hand ends the bar too.
class LinkLostNotice : public QObject {
    Q_OBJECT
  public:
    LinkLostNotice(SerialModel& link, QWidget* window);

    // The bar while the port is lost, else null.
    InfoBar* bar() const { return m_bar; }

  private:
    void follow();

    SerialModel& m_link;
    QWidget* m_window;
    QPointer<InfoBar> m_bar;
};
