#pragma once

#include "models/task.h"

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QToolButton;
class LogNotifier;
class SerialModel;
struct AppContext;

// The side bar's content: the device's error code with the button that reads and clears it, and the log
// with the button that empties it. Built anew each time the side bar is opened.
class MessageBarContent : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 250;
    static constexpr int kFieldWidth = 200;

    MessageBarContent(AppContext& ctx, QWidget* parent = nullptr);

    QLineEdit* errorCodeField() const { return m_errorText; }
    QToolButton* refreshButton() const { return m_refresh; }
    QPlainTextEdit* logBox() const { return m_log; }
    QToolButton* clearButton() const { return m_clear; }

    // Reads the device's error code into the field, then writes 0 to clear it, and reports the outcome.
    // Each press runs its own action with its own register; several may be waiting at once.
    Task<> readAndClearErrorCode();

  private:
    void showLog();

    SerialModel& m_link;
    LogNotifier& m_logModel;
    QLineEdit* m_errorText = nullptr;
    QToolButton* m_refresh = nullptr;
    QPlainTextEdit* m_log = nullptr;
    QToolButton* m_clear = nullptr;
};
