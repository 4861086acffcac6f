#pragma once

#include <QObject>
#include <QString>

// The program's running log: one growing text shown in the side bar. Other parts (the device link's
// time-out warning, the record file) append to it; the side bar redraws on `changed`.
class LogNotifier : public QObject {
    Q_OBJECT
  public:
    // The log keeps its newest text; older text goes 5 characters at a time past this length.
    static constexpr qsizetype kMaxLength = 2000;
    static constexpr qsizetype kTrimStep = 5;

    using QObject::QObject;

    const QString& message() const { return m_message; }
    void addMessage(const QString& text);
    // Empties the log; listeners hear of it even when it was empty already.
    void cleanMessage();

  signals:
    void changed();

  private:
    QString m_message;
};

// The time stamp in front of every warning: "2024-03-05 09:07:03.250" with the microsecond digits left
// off when they are zero ("…03.250000" becomes "…03.250").
QString logTimeStamp();
