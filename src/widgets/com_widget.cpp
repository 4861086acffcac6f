#include "widgets/com_widget.h"

#include "models/device.h"
#include "models/log_notifier.h"
#include "models/link/open_failure.h"
#include "models/link/serial_port.h"
#include "widgets/common_widget.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

QString selectedPort;
int selectedBaudRate = 9600;
int selectedResponseTimeout = int(SerialModel::kRetryPeriod.count());

namespace {
constexpr int kLabelWidth = 80;
constexpr int kFieldWidth = 150;
constexpr int kRowHeight = 35;
}  // namespace

bool touchScreenSetting() {
    QSettings settings(QStringLiteral("TORVA"), QStringLiteral("Flowdeck"));
    return settings.value(QStringLiteral("TouchScreen"), false).toBool();
}

COMConfigWidget::COMConfigWidget(SerialModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(5);

    auto* portLabel = new QLabel(QStringLiteral("串口号"), this);
    auto* rateLabel = new QLabel(QStringLiteral("波特率"), this);
    auto* timeoutLabel = new QLabel(QStringLiteral("超时(ms)"), this);
    for (QLabel* label : {portLabel, rateLabel, timeoutLabel}) {
        label->setFixedSize(kLabelWidth, kRowHeight);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }

    // The list holds what the system lists; a path can also be typed (a pseudo-terminal, a network
    // serial bridge, a name the system does not list). It is checked when the port is opened: the failure
    // then says why, as for a listed port.
    m_port = new QComboBox(this);
    m_port->setFixedSize(kFieldWidth, kRowHeight);
    m_port->setEditable(true);
    m_port->setInsertPolicy(QComboBox::NoInsert);
    m_port->setCompleter(nullptr);  // completion would turn a typed prefix into a listed port
    m_port->setToolTip(QStringLiteral("选择串口，或输入串口路径（如 /dev/pts/3）"));
    portLabel->setBuddy(m_port);
    connect(m_port, &QComboBox::activated, this, [this](int index) {
        selectedPort = m_port->itemText(index);
        rebuild();
    });
    connect(m_port->lineEdit(), &QLineEdit::editingFinished, this, &COMConfigWidget::commitTypedPort);

    m_baudRate = new QComboBox(this);
    m_baudRate->setFixedSize(kFieldWidth, kRowHeight);
    for (int rate : kOfferedBaudRates) m_baudRate->addItem(QString::number(rate), rate);
    rateLabel->setBuddy(m_baudRate);
    connect(m_baudRate, &QComboBox::activated, this, [this](int index) {
        selectedBaudRate = m_baudRate->itemData(index).toInt();
        rebuild();
    });

    // Slow gateways, radio modems and long lines answer later than a cable: how long the link waits for
    // an answer before it sends the request again.
    m_timeout = new QSpinBox(this);
    m_timeout->setFixedSize(kFieldWidth, kRowHeight);
    m_timeout->setRange(int(SerialModel::kMinResponseTimeout.count()),
                        int(SerialModel::kMaxResponseTimeout.count()));
    m_timeout->setSingleStep(100);
    // The queue's retry rule runs on a tick of this period: a request is resent one to two periods after
    // its sending, one period more when the request before it was answered just before. Only a sampling
    // plan (a step run) resends exactly this long after the sending.
    m_timeout->setToolTip(
        QStringLiteral("等待设备应答的时间（100-5000 ms）。按此周期检查应答：请求发出后"
                       "1 至 2 个周期无应答即重发，若上一请求刚应答则再多等一个周期；"
                       "阶跃测试的采样在发出后正好此时间重发"));
    timeoutLabel->setBuddy(m_timeout);
    connect(m_timeout, &QSpinBox::valueChanged, this, [](int value) { selectedResponseTimeout = value; });

    grid->addWidget(portLabel, 0, 0);
    grid->addWidget(m_port, 0, 1);
    grid->addWidget(rateLabel, 1, 0);
    grid->addWidget(m_baudRate, 1, 1);
    grid->addWidget(timeoutLabel, 2, 0);
    grid->addWidget(m_timeout, 2, 1);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(3, 1);

    connect(&m_model, &SerialModel::portStateChanged, this, &COMConfigWidget::rebuild);
    connect(&m_model, &SerialModel::portListChanged, this, &COMConfigWidget::fillPorts);
    rebuild();
}

void COMConfigWidget::rebuild() {
    // The list shown at once is the last one; a fresh one replaces it when the system has made it.
    m_model.refreshPortInBackground();
    if (!m_initialized) {
        // Every opening starts from what the link uses now, not from an earlier unconfirmed choice.
        m_initialized = true;
        selectedPort = m_model.portName();
        selectedBaudRate = m_model.baudRate();
        selectedResponseTimeout = int(m_model.responseTimeout().count());
        const QSignalBlocker blocker(m_timeout);
        m_timeout->setValue(selectedResponseTimeout);
    }
    fillPorts();
    buildRateBox(touchScreenSetting());
}

void COMConfigWidget::fillPorts() {
    if (selectedPort.isEmpty() && !m_model.portList().isEmpty())
        selectedPort = m_model.portList().first();

    {
        // A fresh list can come while a name is being typed: what is typed stays.
        const bool typing =
            m_port->lineEdit() && m_port->lineEdit()->hasFocus() && m_port->currentText() != selectedPort;
        const QString shown = typing ? m_port->currentText() : selectedPort;
        const QSignalBlocker blocker(m_port);
        m_port->clear();
        m_port->addItems(m_model.portList());
        // A port that is no longer listed (or was typed) shows as its name, never as another port.
        m_port->setCurrentIndex(m_model.portList().indexOf(selectedPort));
        m_port->setEditText(shown);
    }
}

void COMConfigWidget::buildRateBox(bool touchScreen) {
    const QSignalBlocker blocker(m_baudRate);
    if (touchScreen != m_touchScreen || (!touchScreen && !m_baudRate->isEditable())) {
        m_touchScreen = touchScreen;
        m_baudRate->setEditable(!touchScreen);
        // Inline completion would turn a typed "1" into "14400" behind the user's back.
        if (!touchScreen)
            m_baudRate->setCompleter(nullptr);
        if (QLineEdit* edit = m_baudRate->lineEdit()) {
            m_baudRate->setInsertPolicy(QComboBox::NoInsert);
            // Enter and leaving the field both confirm what was typed.
            connect(edit, &QLineEdit::editingFinished, this, &COMConfigWidget::commitTypedRate,
                    Qt::UniqueConnection);
        }
    }
    const int index = m_baudRate->findData(selectedBaudRate);
    m_baudRate->setCurrentIndex(index);
    if (m_baudRate->isEditable())
        m_baudRate->setEditText(QString::number(selectedBaudRate));
}

void COMConfigWidget::commitTypedPort() {
    // "\\.\COM10" and "com10" are "COM10" on Windows, as the list names it.
    const QString typed = normalizedPortName(m_port->currentText());
    if (typed.isEmpty() || typed == selectedPort)
        return;
    selectedPort = typed;
    rebuild();
}

void COMConfigWidget::commitTypedRate() {
    if (!m_baudRate->isEditable())
        return;
    const QString typed = m_baudRate->currentText().trimmed();
    bool ok = false;
    const qlonglong rate = typed.toLongLong(&ok);
    // The field shows the rate in force either way; set it before the message so that the focus moving
    // to the message does not confirm the same bad text a second time.
    const bool accepted = ok && rate >= 1 && rate <= std::numeric_limits<int>::max();
    if (accepted)
        selectedBaudRate = int(rate);
    {
        const QSignalBlocker blocker(m_baudRate);
        m_baudRate->setCurrentIndex(m_baudRate->findData(selectedBaudRate));
        m_baudRate->setEditText(QString::number(selectedBaudRate));
    }
    if (accepted)
        return;
    auto* message = new ContentDialog(window(), QStringLiteral("波特率"), QStringLiteral("波特率必须大于1"));
    message->addButton(QStringLiteral("关闭"), false);
    message->open();
}

COMConfigDialog::COMConfigDialog(SerialModel& model, QWidget* context)
    : ContentDialog(context ? context->window() : nullptr, QStringLiteral("串口配置")),
      m_model(model),
      m_context(context) {
    m_body = new COMConfigWidget(model, this);
    auto* box = new QWidget(this);
    box->setFixedHeight(170);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(20, 20, 0, 0);
    boxLayout->addWidget(m_body);
    contentLayout()->addWidget(box);
    addButton(QStringLiteral("查找设备"), false, [this] {
        m_body->commitTypedPort();
        emit findDeviceRequested(selectedPort);
    });
    addButton(QStringLiteral("打开"), false, [this] { openPort(); });
    QPushButton* close = addButton(QStringLiteral("关闭"), true, [this] { closePort(); });
    // Enter confirms a typed baud rate; it must not also press a button of the dialog and close the port.
    close->setDefault(false);
}

void COMConfigDialog::openPort() {
    // A path typed and not yet confirmed counts as chosen.
    m_body->commitTypedPort();
    // Closing first lets "打开" switch from one port to another in a single press.
    m_model.close();
    m_model.setPortName(selectedPort);
    m_model.setBaudRate(selectedBaudRate);
    m_model.setResponseTimeout(std::chrono::milliseconds(selectedResponseTimeout));
    openPortAndReport(m_model, m_context);
}

void COMConfigDialog::closePort() {
    m_model.close();
    if (!m_model.isOpen())
        showCOMResult(m_context, QStringLiteral("状态"), QStringLiteral("串口已关闭!"));
}

COMConfigDialog* showConfigCOM(QWidget* context, SerialModel& model) {
    auto* dialog = new COMConfigDialog(model, context);
    dialog->open();
    return dialog;
}

bool openPortAndReport(SerialModel& model, QWidget* context) {
    model.open();
    if (model.isOpen())
        showCOMResult(context, QStringLiteral("成功"), QStringLiteral("串口打开成功!"));
    else
        showCOMResult(context, QStringLiteral("错误"), openFailureMessage(model));
    return model.isOpen();
}

void showCOMResult(QWidget* context, const QString& title, const QString& text) {
    InfoBarSeverity severity = InfoBarSeverity::Info;
    if (title == QStringLiteral("成功"))
        severity = InfoBarSeverity::Success;
    else if (title == QStringLiteral("错误"))
        severity = InfoBarSeverity::Error;
    showInfoBar(context, title, text, severity, true);
}
