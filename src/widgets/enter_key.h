#pragma once

#include <QObject>

// Enter works as a keyboard user expects across the window: on a focused button it presses the button
// (Qt does so only in dialogs, for their default buttons), and in a value field it ends the edit and
// moves on, as Tab does. Ending an edit never writes to the device: only "写入" does.
class EnterKey : public QObject {
    Q_OBJECT
  public:
    // Watches every key press of the application while it lives.
    explicit EnterKey(QObject* parent = nullptr);
    ~EnterKey() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
