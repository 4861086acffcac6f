#pragma once

#include "widgets/content_dialog.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QComboBox;
class QSpinBox;
class QLabel;
class SerialModel;

// The serial-port dialog's current choice. Program-wide and never saved: the next opening of the dialog
// starts again from the link's own settings, and the next run starts from nothing.
extern QString selectedPort;
extern int selectedBaudRate;
// The response time-out chosen in the dialog (ms), for the run only like the port and the rate.
extern int selectedResponseTimeout;

// The rates offered in the baud-rate list, in list order.
inline constexpr int kOfferedBaudRates[] = {9600, 14400, 19200, 38400, 57600, 115200};

// The body of the serial-port dialog: "串口号" and "波特率". It only edits the choice; the link changes
// only when the dialog's "打开" hands the choice over. Rebuilt when the link opens or closes its port.
class COMConfigWidget : public QWidget {
    Q_OBJECT
  public:
    COMConfigWidget(SerialModel& model, QWidget* parent = nullptr);

    QComboBox* portBox() const { return m_port; }
    QComboBox* baudRateBox() const { return m_baudRate; }
    QSpinBox* timeoutBox() const { return m_timeout; }

    // Shows the current choice and asks the link for a fresh port list, shown when it comes (the
    // listing runs off this thread).
    void rebuild();
    // Takes a path typed into "串口号" as the choice (Enter, leaving the field, or "打开").
    void commitTypedPort();

  private:
    void fillPorts();
    void buildRateBox(bool touchScreen);
    void commitTypedRate();

    SerialModel& m_model;
    // Whether this instance has copied the link's settings into the choice yet.
    bool m_initialized = false;
    QComboBox* m_port = nullptr;
    QComboBox* m_baudRate = nullptr;
    QSpinBox* m_timeout = nullptr;
    bool m_touchScreen = false;
};

// The serial-port dialog: "串口配置" with COMConfigWidget and the buttons "打开" and "关闭".
class COMConfigDialog : public ContentDialog {
    Q_OBJECT
  public:
    // `context` is where the outcome bar appears (the main window).
    COMConfigDialog(SerialModel& model, QWidget* context);

    COMConfigWidget* body() const { return m_body; }

  signals:
    // "查找设备" was pressed (the dialog closes): scan the chosen port for devices.
    void findDeviceRequested(const QString& port);

  private:
    void openPort();
    void closePort();

    SerialModel& m_model;
    QPointer<QWidget> m_context;
    COMConfigWidget* m_body = nullptr;
};

// Opens the serial-port dialog over the window holding `context`; returns at once (the dialog is modal to
// the user but does not block the caller). The returned dialog deletes itself when closed.
COMConfigDialog* showConfigCOM(QWidget* context, SerialModel& model);

// Opens the link's port with the name and rate it holds and shows the outcome over the window holding
// `context` ("串口打开成功!" or "串口打开失败!"); the dialog's "打开" and the --connect start-up option both
// end here. True when the port is open.
bool openPortAndReport(SerialModel& model, QWidget* context);

// An information bar on a white background whose style follows its title: "成功" success, "错误" error,
// anything else informational. Shown like showResult's bars.
void showCOMResult(QWidget* context, const QString& title, const QString& text);

// Reads the "TouchScreen" setting (absent counts as false). On a touch screen rates can only be chosen
// from the list, since typing needs a keyboard.
bool touchScreenSetting();
