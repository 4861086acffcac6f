#pragma once

#include <QWidget>

class QToolButton;

// The caption buttons of the frameless main window: minimise, maximise or restore, close. Close sends
// an ordinary close request, so it meets the same confirmation as the system's close command.
class WindowButtons : public QWidget {
    Q_OBJECT
  public:
    explicit WindowButtons(QWidget* parent = nullptr);

    QToolButton* minimizeButton() const { return m_minimize; }
    QToolButton* maximizeButton() const { return m_maximize; }
    QToolButton* closeButton() const { return m_close; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void updateMaximizeButton();

    QToolButton* m_minimize = nullptr;
    QToolButton* m_maximize = nullptr;
    QToolButton* m_close = nullptr;
    QWidget* m_watched = nullptr;
};
