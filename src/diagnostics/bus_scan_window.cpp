/*
 * Runs a device search in a window of its own and turns a chosen hit into the program's
 * connection. The fields become a ScanPlan through chosenPlan(), which serves both the time
 * estimate and start(). While the scanner runs, its signals drive the progress bar, the result
 * table and finally onFinished(). The program's link and the scanner's link take turns on one
 * port: start() closes the former, and onFinished() reopens it if it was open before. Closing the
 * window during a scan is put off until the scan has ended.
 */
#include "diagnostics/bus_scan_window.h"

#include "models/device.h"
#include "models/link/open_failure.h"
#include "models/value_parse.h"
#include "widgets/com_widget.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Rounds up to whole seconds and shows at least 1, so a short scan isn't announced as 0: 1200 ms
// gives 2, 0 ms gives 1.
QString seconds(std::chrono::milliseconds ms) {
    return QString::number(std::max<long long>(1, (ms.count() + 999) / 1000));
}

}  // namespace

// The parent is the top-level window around `context`, while Qt::Window keeps this a separate
// window. The scanner works on *m_scanLink, so the link has to be built before it and destroyed
// after it; the declaration order in the class sees to both.
BusScanWindow::BusScanWindow(SerialModel& appLink, std::unique_ptr<SerialModel> scanLink, const QString& port,
                             std::function<void(int)> setAddress, QWidget* context)
    : QWidget(context ? context->window() : nullptr, Qt::Window),
      m_appLink(appLink),
      m_scanLink(std::move(scanLink)),
      m_scanner(std::make_unique<BusScanner>(*m_scanLink)),
      m_port(port),
      m_setAddress(std::move(setAddress)),
      m_context(context) {
    setWindowTitle(QStringLiteral("查找设备"));
    // An accepted close deletes the window together with the scanner and its link, so the pointer
    // from showBusScan() must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(520, 460);

    auto* column = new QVBoxLayout(this);
    auto* form = new QGridLayout;
    auto* portLabel = new QLabel(QStringLiteral("串口号"), this);
    m_portValue = new QLabel(port.isEmpty() ? QStringLiteral("（未选择）") : port, this);
    portLabel->setBuddy(m_portValue);
    form->addWidget(portLabel, 0, 0);
    form->addWidget(m_portValue, 0, 1);
    // Rates and addresses to probe: all of them by default; a user who knows the rate or the address
    // range saves most of the scan's time.
    auto* ratesLabel = new QLabel(QStringLiteral("波特率"), this);
    auto* ratesRow = new QHBoxLayout;
    // The boxes are created in scan order and chosenPlan() reads them in that order, so the plan
    // keeps it.
    for (int rate : scanRateOrder(kOfferedBaudRates)) {
        auto* box = new QCheckBox(QString::number(rate), this);
        box->setChecked(true);
        // chosenPlan() reads the rate from this property, not from the box's visible text.
        box->setProperty("baudRate", rate);
        box->setAccessibleDescription(QStringLiteral("波特率"));
        connect(box, &QCheckBox::toggled, this, &BusScanWindow::showEstimate);
        m_rateBoxes.push_back(box);
        ratesRow->addWidget(box);
    }
    ratesRow->addStretch(1);
    form->addWidget(ratesLabel, 1, 0);
    form->addLayout(ratesRow, 1, 1);
    auto* addressLabel = new QLabel(QStringLiteral("地址"), this);
    auto* addressRow = new QHBoxLayout;
    m_firstAddress = new QSpinBox(this);
    m_lastAddress = new QSpinBox(this);
    for (QSpinBox* box : {m_firstAddress, m_lastAddress}) {
        box->setRange(kLowestDeviceAddress, kHighestDeviceAddress);
        // Setting the initial values below already fires this signal while m_status is still null;
        // showEstimate() returns early for that case.
        connect(box, &QSpinBox::valueChanged, this, &BusScanWindow::showEstimate);
    }
    m_firstAddress->setValue(kLowestDeviceAddress);
    m_lastAddress->setValue(kHighestDeviceAddress);
    addressLabel->setBuddy(m_firstAddress);
    auto* toLabel = new QLabel(QStringLiteral("至"), this);
    toLabel->setBuddy(m_lastAddress);
    addressRow->addWidget(m_firstAddress);
    addressRow->addWidget(toLabel);
    addressRow->addWidget(m_lastAddress);
    addressRow->addStretch(1);
    form->addWidget(addressLabel, 2, 0);
    form->addLayout(addressRow, 2, 1);
    form->setColumnStretch(1, 1);
    column->addLayout(form);

    m_stopAtFirst = new QCheckBox(QStringLiteral("找到第一个设备后停止"), this);
    m_stopAtFirst->setChecked(true);
    column->addWidget(m_stopAtFirst);

    auto* buttons = new QHBoxLayout;
    m_start = new QPushButton(QStringLiteral("开始"), this);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setEnabled(false);
    buttons->addWidget(m_start);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    column->addLayout(buttons);

    m_progress = new QProgressBar(this);
    m_progress->setAccessibleName(QStringLiteral("进度"));
    // A range of 0 to 0 would turn the bar into Qt's busy animation, so an idle window uses 0 to 1
    // at value 0.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    column->addWidget(m_progress);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    column->addWidget(m_status);

    auto* resultsLabel = new QLabel(QStringLiteral("找到的设备"), this);
    column->addWidget(resultsLabel);
    m_results = new QTableWidget(0, 4, this);
    m_results->setHorizontalHeaderLabels(
        {QStringLiteral("串口号"), QStringLiteral("波特率"), QStringLiteral("地址"), QStringLiteral("说明")});
    m_results->setAccessibleName(QStringLiteral("找到的设备"));
    resultsLabel->setBuddy(m_results);
    m_results->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_results->setSelectionMode(QAbstractItemView::SingleSelection);
    m_results->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_results->verticalHeader()->hide();
    m_results->horizontalHeader()->setStretchLastSection(true);
    column->addWidget(m_results, 1);

    m_connect = new QPushButton(QStringLiteral("连接"), this);
    m_connect->setToolTip(QStringLiteral("用选中设备的串口号、波特率和地址打开串口"));
    m_connect->setEnabled(false);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(m_connect);
    column->addLayout(bottom);

    connect(m_start, &QPushButton::clicked, this, &BusScanWindow::start);
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_scanner->cancel(); });
    connect(m_connect, &QPushButton::clicked, this, [this] { useResult(m_results->currentRow()); });
    // addFinding() selects a row while the scan is still running; the button stays disabled then,
    // and onFinished() checks the selection again.
    connect(m_results, &QTableWidget::itemSelectionChanged, this,
            [this] { m_connect->setEnabled(m_results->currentRow() >= 0 && !m_scanner->isRunning()); });
    connect(m_results, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { useResult(row); });
    connect(m_scanner.get(), &BusScanner::progressed, this, &BusScanWindow::showProgress);
    connect(m_scanner.get(), &BusScanner::found, this, &BusScanWindow::addFinding);
    connect(m_scanner.get(), &BusScanner::finished, this, &BusScanWindow::onFinished);
    // The user opened a port in the meantime: the line is theirs again.
    connect(&m_appLink, &SerialModel::portStateChanged, this, [this] {
        // start() closes the program's link itself, and that change must not cancel the scan; only
        // a link that is now open counts as taken by the user.
        if (m_scanner->isRunning() && m_appLink.isOpen())
            m_scanner->cancel();
    });

    // Comes last because the estimate needs the fields, the status label and the scanner.
    showEstimate();
}

// Writes `refusal` only when it returns nothing. The rates are checked before the addresses, so
// with both wrong the user first reads about the rates.
std::optional<ScanPlan> BusScanWindow::chosenPlan(QString* refusal) const {
    ScanPlan plan;
    plan.port = m_port;
    for (QCheckBox* box : m_rateBoxes) {
        if (box->isChecked())
            plan.baudRates.push_back(box->property("baudRate").toInt());
    }
    plan.firstAddress = m_firstAddress->value();
    plan.lastAddress = m_lastAddress->value();
    plan.stopAtFirst = m_stopAtFirst->isChecked();
    if (plan.baudRates.empty()) {
        *refusal = QStringLiteral("请至少选择一个波特率。");
        return std::nullopt;
    }
    // Equal bounds are fine: 5 to 5 probes the single address 5.
    if (plan.firstAddress > plan.lastAddress) {
        *refusal =
            QStringLiteral("起始地址 %1 大于结束地址 %2。").arg(plan.firstAddress).arg(plan.lastAddress);
        return std::nullopt;
    }
    return plan;
}

// Shows either the estimate or the reason the plan is refused, so the user learns of a bad range
// before pressing start. During a scan the label belongs to showProgress().
void BusScanWindow::showEstimate() {
    if (!m_status || m_scanner->isRunning())
        return;
    QString refusal;
    const std::optional<ScanPlan> plan = chosenPlan(&refusal);
    if (!plan) {
        m_status->setText(refusal);
        return;
    }
    m_status->setText(QStringLiteral("按“开始”查找；逐一探测所选地址和波特率最多约 %1 秒。")
                          .arg(seconds(estimatedScanTime(*plan))));
}

// Defined here because the header only forward-declares SerialModel, and destroying the unique_ptr
// needs the complete type.
BusScanWindow::~BusScanWindow() = default;

// Checks everything before touching the program's link, so a refused start leaves an open
// connection alone.
void BusScanWindow::start() {
    if (m_scanner->isRunning())
        return;
    if (m_port.isEmpty()) {
        m_status->setText(QStringLiteral("未选择串口：请先在“串口号”中选择串口。"));
        return;
    }
    QString refusal;
    const std::optional<ScanPlan> chosen = chosenPlan(&refusal);
    if (!chosen) {
        m_status->setText(refusal);
        return;
    }
    const ScanPlan plan = *chosen;
    m_results->setRowCount(0);
    // The scan needs the line to itself.
    m_appLinkWasOpen = m_appLink.isOpen();
    // Has to follow the isOpen() query above; afterwards the earlier state could no longer be read
    // from the link.
    m_appLink.close();
    m_start->setEnabled(false);
    m_cancel->setEnabled(true);
    m_connect->setEnabled(false);
    m_stopAtFirst->setEnabled(false);
    // One step per pair of rate and address, both bounds included: 3 rates over 10 to 19 give 3 *
    // (19 - 10 + 1) = 30 steps.
    m_progress->setRange(0, int(plan.baudRates.size()) * (plan.lastAddress - plan.firstAddress + 1));
    m_progress->setValue(0);
    // The buttons and the bar are set beforehand, so if the scan ends within this call, what
    // onFinished() sets isn't overwritten.
    m_scanner->start(plan);
    showProgress();
}

// The bar follows the probe count in any state, but the text changes only during a scan, so the
// closing message of onFinished() stays.
void BusScanWindow::showProgress() {
    m_progress->setValue(m_scanner->probesDone());
    if (m_scanner->isRunning()) {
        m_status->setText(QStringLiteral("正在探测：波特率 %1，地址 %2")
                              .arg(m_scanner->currentBaudRate())
                              .arg(m_scanner->currentAddress()));
    }
}

void BusScanWindow::addFinding(const ScanFinding& finding) {
    const int row = m_results->rowCount();
    m_results->insertRow(row);
    // An exception reply still proves that a device is there, so it is listed and its code takes
    // precedence in the note. Otherwise a differing address register is pointed out: a device
    // answering at 5 whose register holds 7 is noted with 7.
    QString note = QStringLiteral("应答正常");
    if (finding.exceptionCode)
        note = QStringLiteral("异常应答：%1").arg(modbusExceptionText(*finding.exceptionCode));
    else if (finding.reportedAddress && int(*finding.reportedAddress) != finding.address)
        note = QStringLiteral("地址寄存器为 %1").arg(int(*finding.reportedAddress));
    const QString cells[] = {finding.port, QString::number(finding.baudRate),
                             QString::number(finding.address), note};
    for (int c = 0; c < 4; ++c) m_results->setItem(row, c, new QTableWidgetItem(cells[c]));
    // Selecting the first hit gives onFinished() a current row, so the user can connect without
    // picking one.
    if (row == 0)
        m_results->selectRow(0);
}

// Brings the controls back, composes the closing message, returns the port to the program's link
// and last of all carries out a postponed close.
void BusScanWindow::onFinished(ScanEnd end) {
    m_start->setEnabled(true);
    m_cancel->setEnabled(false);
    m_stopAtFirst->setEnabled(true);
    m_connect->setEnabled(m_results->currentRow() >= 0);
    const int found = int(m_scanner->findings().size());
    QString text;
    switch (end) {
        case ScanEnd::Completed:
        case ScanEnd::StoppedAtFirst:
            text = found > 0 ? QStringLiteral("找到 %1 个设备。选中后按“连接”。").arg(found)
                             : QStringLiteral("没有找到设备：请检查接线、供电和串口。");
            break;
        case ScanEnd::Cancelled:
            text = QStringLiteral("已取消，找到 %1 个设备。").arg(found);
            break;
        case ScanEnd::Failed:
            // A failed scan shows the scanner's reason instead of a device count; the CRC and
            // skipped-rate notes below are added to any ending.
            text = m_scanner->failure();
            break;
    }
    if (m_scanner->crcErrors() > 0)
        text += QStringLiteral(" CRC错误 %1 次（线路有干扰）。").arg(m_scanner->crcErrors());
    if (!m_scanner->skippedRates().empty()) {
        QStringList rates;
        for (int rate : m_scanner->skippedRates()) rates << QString::number(rate);
        text += QStringLiteral(" 串口不支持的波特率已跳过：%1。").arg(rates.join(QStringLiteral("、")));
    }
    m_status->setText(text);
    // A link that is already open again, for instance because the user opened it during the scan,
    // is left as it is.
    if (m_appLinkWasOpen && !m_appLink.isOpen())
        m_appLink.open();  // as it was before the scan
    m_appLinkWasOpen = false;
    // closeEvent() lets this close through only when the scanner no longer reports running; until
    // then it would hide the window and refuse again.
    if (m_closeWhenDone)
        close();
}

// The table row doubles as the index into the scanner's findings, so both must keep the same
// order; making the table sortable would break that. Row -1, meaning nothing selected, is rejected
// here.
void BusScanWindow::useResult(int row) {
    if (row < 0 || row >= int(m_scanner->findings().size()) || m_scanner->isRunning())
        return;
    const ScanFinding finding = m_scanner->findings()[std::size_t(row)];
    // The link is closed before its port and rate change, and opened again only once the address
    // is set too.
    m_appLink.close();
    m_appLink.setPortName(finding.port);
    m_appLink.setBaudRate(finding.baudRate);
    selectedPort = finding.port;
    selectedBaudRate = finding.baudRate;
    m_appLink.setDeviceAddress(finding.address);
    // The callback may be empty; the link has already been given the address directly, so the
    // connection doesn't depend on it.
    if (m_setAddress)
        m_setAddress(finding.address);
    m_appLink.open();
    if (m_appLink.isOpen()) {
        showCOMResult(m_context, QStringLiteral("成功"),
                      QStringLiteral("串口打开成功! %1，波特率 %2，地址 %3")
                          .arg(finding.port)
                          .arg(finding.baudRate)
                          .arg(finding.address));
        // The window closes only on success. After a failure it stays with the reason in the
        // status line, so another row can be tried.
        close();
    } else {
        m_status->setText(openFailureMessage(m_appLink));
        showCOMResult(m_context, QStringLiteral("错误"), openFailureMessage(m_appLink));
    }
}

void BusScanWindow::closeEvent(QCloseEvent* event) {
    if (!m_scanner->isRunning())
        return QWidget::closeEvent(event);
    // The probe on the wire ends first; the window goes when the scan has let go of the line.
    m_closeWhenDone = true;
    // The close request is recorded before this call, so onFinished() sees it even if the scan
    // ends right here.
    m_scanner->cancel();
    hide();
    // Ignoring the event keeps WA_DeleteOnClose from destroying the scanner in the middle of a
    // scan.
    event->ignore();
}

// The returned window deletes itself on close, so the caller must not delete it as well. `appLink`
// is held by reference and has to outlive the window.
BusScanWindow* showBusScan(SerialModel& appLink, const QString& port, std::function<void(int)> setAddress,
                           QWidget* context) {
    auto* window = new BusScanWindow(appLink, std::make_unique<SerialModel>(makeSystemSerialPort), port,
                                     std::move(setAddress), context);
    window->show();
    return window;
}
