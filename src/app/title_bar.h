#pragma once

#include <QPoint>
#include <QWidget>

class ParameterTextWidget;
class QLabel;
class SerialModel;
class WindowButtons;

// The main window's 40-pixel top bar: the title, which moves the window when dragged and maximises or
// restores it on a double click, the device-address field and the caption buttons.
class TitleBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 40;

    TitleBar(SerialModel& link, QWidget* parent = nullptr);

    ParameterTextWidget* addressField() const { return m_address; }
    WindowButtons* windowButtons() const { return m_buttons; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    QLabel* m_title = nullptr;
    ParameterTextWidget* m_address = nullptr;
    WindowButtons* m_buttons = nullptr;
    bool m_pressed = false;
    QPoint m_pressPos;
};
