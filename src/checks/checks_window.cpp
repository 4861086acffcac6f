/*
 * A Qt window that runs the leak test, the zero check and the calibration from three tabs and
 * draws the leak curve. A start button detaches a coroutine that binds itself to the window, asks
 * startRefusal(), fills a plan from the form, takes a control from startControl() and awaits the
 * check. finishRun() then frees the window before the result is shown and, where it qualifies,
 * journaled. The tabs share one m_control, through which the stop button, closing and destruction
 * all end the run.
 */
#include "checks/checks_window.h"

#include "checks/check_journal.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "models/safe_file.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QDoubleSpinBox* numberField(double low, double high, double value, const QString& suffix, const QString& name,
                            QWidget* parent) {
    auto* box = new QDoubleSpinBox(parent);
    // The range comes before the value: a new spin box spans 0 to 99.99 and would clamp a start
    // value of 100 to that.
    box->setRange(low, high);
    box->setDecimals(1);
    box->setValue(value);
    box->setSuffix(suffix);
    box->setAccessibleName(name);
    return box;
}

QPushButton* namedButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(text);
    return button;
}

// Only builds the path; nothing is created here, so whoever writes there has to make the folder.
QString appDataFolder(const char* name) {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QString::fromLatin1(name));
}

}  // namespace

CurveChart::CurveChart(QWidget* parent) : QWidget(parent) {
    setMinimumSize(360, 200);
    setAccessibleName(QStringLiteral("衰减曲线"));
}

// Replaces the whole curve and its unit; addPoint() appends and keeps the unit, so a live run
// starts with setCurve().
void CurveChart::setCurve(std::vector<checks::Point> points, QString unit) {
    m_points = std::move(points);
    m_unit = std::move(unit);
    update();
}

void CurveChart::addPoint(checks::Point p) {
    m_points.push_back(p);
    update();
}

void CurveChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    painter.setPen(palette().text().color());
    // The margins leave room for the value labels at the left and the time label below.
    const QRectF plot = QRectF(rect()).adjusted(50, 10, -10, -24);
    painter.drawRect(plot);
    // A single point has no time span to scale by, so the empty frame is all that is drawn.
    if (m_points.size() < 2)
        return;
    const auto [low, high] = std::minmax_element(
        m_points.begin(), m_points.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
    // The least span of 1e-6 keeps the divisions below from hitting zero when the curve is flat or
    // the times coincide.
    const double v0 = low->value, v1 = std::max(high->value, low->value + 1e-6);
    // Takes the first and last points as the time range, so they must come in time order.
    const double t0 = m_points.front().t, t1 = std::max(m_points.back().t, t0 + 1e-6);
    QPolygonF line;
    // Screen y grows downwards, so values are subtracted from the bottom edge: with v0 at 100 and
    // v1 at 102, a value of 101 lands at half height.
    for (const checks::Point& p : m_points)
        line << QPointF(plot.left() + (p.t - t0) / (t1 - t0) * plot.width(),
                        plot.bottom() - (p.value - v0) / (v1 - v0) * plot.height());
    painter.drawText(QRectF(0, plot.top(), 48, 16), Qt::AlignRight, QString::number(v1, 'f', 2));
    painter.drawText(QRectF(0, plot.bottom() - 16, 48, 16), Qt::AlignRight, QString::number(v0, 'f', 2));
    painter.drawText(QRectF(plot.left(), plot.bottom() + 4, plot.width(), 16), Qt::AlignRight,
                     QStringLiteral("%1 s  (%2)").arg(QString::number(t1, 'f', 1), m_unit));
    painter.setPen(QPen(palette().highlight().color(), 1.5));
    painter.drawPolyline(line);
}

ChecksWindow::ChecksWindow(AppContext& ctx, int branch, QWidget* parent)
    : QWidget(parent, Qt::Window), m_ctx(ctx), m_journalPath(checks::CheckJournal::defaultPath()) {
    setWindowTitle(QStringLiteral("气路检查"));
    setAccessibleName(QStringLiteral("气路检查"));
    auto* root = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* branchLabel = new QLabel(QStringLiteral("支路"), this);
    m_branch = new QComboBox(this);
    m_branch->addItem(QStringLiteral("毛细"), int(kCapillaryBranch));
    m_branch->addItem(QStringLiteral("吹扫"), int(kPurgeBranch));
    m_branch->setAccessibleName(QStringLiteral("支路"));
    branchLabel->setBuddy(m_branch);
    m_stop = namedButton(QStringLiteral("停止"), this);
    m_stop->setEnabled(false);
    connect(m_stop, &QPushButton::clicked, this, [this] { stopRun(); });
    top->addWidget(branchLabel);
    top->addWidget(m_branch);
    top->addStretch(1);
    top->addWidget(m_stop);
    root->addLayout(top);
    m_tabs = new QTabWidget(this);
    // showPage() casts a Page to the tab index, so the tabs must be added in Page's order.
    m_tabs->addTab(buildLeakPage(), QStringLiteral("检漏"));
    m_tabs->addTab(buildZeroPage(), QStringLiteral("零点检查"));
    m_tabs->addTab(buildCalibrationPage(), QStringLiteral("标定向导"));
    root->addWidget(m_tabs, 1);
    // Comes after the branch box is filled, as setBranch() searches its entries.
    setBranch(branch);
}

ChecksWindow::~ChecksWindow() {
    // The run's coroutine is bound to the window and ends at its next step; the check itself is told to
    // stop, so it still puts back what it changed.
    stopRun();
}

void ChecksWindow::showPage(Page page) {
    m_tabs->setCurrentIndex(int(page));
}

// Ignored while a check runs, so the box goes on showing the branch under test, and ignored for a
// branch without an entry, such as the carrier.
void ChecksWindow::setBranch(int branch) {
    const int index = m_branch->findData(branch);
    if (index >= 0 && !isRunning())
        m_branch->setCurrentIndex(index);
}

int ChecksWindow::branch() const {
    return m_branch->currentData().toInt();
}

// Only raises a flag: the check ends at its next sample, restores and lets the awaiting coroutine
// go on, and the window returns to idle in finishRun(), not here.
void ChecksWindow::stopRun() {
    if (m_control)
        m_control->stop();
}

// Closing a widget hides it and does not by default destroy it, so the run is stopped here as well
// as in the destructor.
void ChecksWindow::closeEvent(QCloseEvent* event) {
    stopRun();
    QWidget::closeEvent(event);
}

QString ChecksWindow::resultText(Page page) const {
    switch (page) {
        case Page::Leak:
            return m_leakResult->text();
        case Page::Zero:
            return m_zeroResult->text();
        case Page::Calibration:
            return m_calReport->toPlainText();
    }
    return {};
}

QWidget* ChecksWindow::buildLeakPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    m_leakPressure = numberField(1, 400, 100, QStringLiteral(" kPa"), QStringLiteral("测试压力"), page);
    m_leakSettle = numberField(0, 600, 5, QStringLiteral(" s"), QStringLiteral("稳定时间"), page);
    m_leakSeconds = numberField(2, 3600, 30, QStringLiteral(" s"), QStringLiteral("测试时间"), page);
    m_leakLimit = numberField(0.1, 1000, 1, QStringLiteral(" kPa/min"), QStringLiteral("泄漏限值"), page);
    m_leakRetest = new QCheckBox(QStringLiteral("不合格时复测一次"), page);
    m_leakRetest->setAccessibleName(m_leakRetest->text());
    form->addRow(QStringLiteral("测试压力"), m_leakPressure);
    form->addRow(QStringLiteral("稳定时间"), m_leakSettle);
    form->addRow(QStringLiteral("测试时间"), m_leakSeconds);
    form->addRow(QStringLiteral("泄漏限值"), m_leakLimit);
    form->addRow(m_leakRetest);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* start = namedButton(QStringLiteral("开始检漏"), page);
    m_leakExport = namedButton(QStringLiteral("导出曲线"), page);
    // Nothing to export until a run has given an attempt; runLeak() switches it on.
    m_leakExport->setEnabled(false);
    buttons->addWidget(start);
    buttons->addWidget(m_leakExport);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    m_leakResult = new QLabel(page);
    m_leakResult->setAccessibleName(QStringLiteral("检漏结果"));
    layout->addWidget(m_leakResult);
    m_leakChart = new CurveChart(page);
    layout->addWidget(m_leakChart, 1);
    // Buttons in this list are greyed while any check runs; a new page's start button has to be
    // added too.
    m_startButtons.push_back(start);
    connect(start, &QPushButton::clicked, this, [this] { detach(runLeak()); });
    connect(m_leakExport, &QPushButton::clicked, this, [this] { exportCurve(); });
    return page;
}

QWidget* ChecksWindow::buildZeroPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    m_zeroSeconds = numberField(0.5, 600, 3, QStringLiteral(" s"), QStringLiteral("测量时间"), page);
    m_zeroOffer = new QCheckBox(QStringLiteral("超限时调零并复查"), page);
    m_zeroOffer->setAccessibleName(m_zeroOffer->text());
    form->addRow(QStringLiteral("测量时间"), m_zeroSeconds);
    form->addRow(m_zeroOffer);
    layout->addLayout(form);
    auto* start = namedButton(QStringLiteral("开始零点检查"), page);
    m_zeroNow = namedButton(QStringLiteral("调零并复查"), page);
    // Stays off until a check without zeroing has completed and failed; see the end of runZero().
    m_zeroNow->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(start);
    buttons->addWidget(m_zeroNow);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    m_zeroResult = new QLabel(page);
    m_zeroResult->setAccessibleName(QStringLiteral("零点检查结果"));
    m_zeroResult->setWordWrap(true);
    layout->addWidget(m_zeroResult);
    layout->addStretch(1);
    m_startButtons.push_back(start);
    // Both buttons run the same check: this one passes on the tick box, the other always asks for
    // zeroing.
    connect(start, &QPushButton::clicked, this, [this] { detach(runZero(m_zeroOffer->isChecked())); });
    connect(m_zeroNow, &QPushButton::clicked, this, [this] { detach(runZero(true)); });
    return page;
}

QWidget* ChecksWindow::buildCalibrationPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    m_calPoints = new QSpinBox(page);
    m_calPoints->setRange(checks::kMinCalibrationPoints, checks::kMaxCalibrationPoints);
    m_calPoints->setValue(5);
    m_calPoints->setAccessibleName(QStringLiteral("标定点数"));
    m_calReference = new QComboBox(page);
    // Index 0 is the meter and index 1 manual entry; referenceSource(), runCalibration() and the
    // handler below go by these positions.
    m_calReference->addItem(QStringLiteral("参考流量计（同一串口）"));
    m_calReference->addItem(QStringLiteral("手动输入"));
    m_calReference->setAccessibleName(QStringLiteral("参考"));
    m_meterAddress = new QSpinBox(page);
    m_meterAddress->setRange(1, 247);
    m_meterAddress->setValue(9);
    m_meterAddress->setAccessibleName(QStringLiteral("流量计地址"));
    m_meterRegister = new QSpinBox(page);
    m_meterRegister->setRange(0, 65534);
    m_meterRegister->setValue(3);
    m_meterRegister->setAccessibleName(QStringLiteral("流量寄存器"));
    m_calBurn = new QCheckBox(QStringLiteral("完成后烧录"), page);
    m_calBurn->setAccessibleName(m_calBurn->text());
    form->addRow(QStringLiteral("标定点数"), m_calPoints);
    form->addRow(QStringLiteral("参考"), m_calReference);
    form->addRow(QStringLiteral("流量计地址"), m_meterAddress);
    form->addRow(QStringLiteral("流量寄存器"), m_meterRegister);
    form->addRow(m_calBurn);
    layout->addLayout(form);
    // Connected after the entries are added: the first addItem() already changes the index, and
    // the handler would then use spin boxes not yet created.
    connect(m_calReference, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_meterAddress->setEnabled(index == 0);
        m_meterRegister->setEnabled(index == 0);
    });
    auto* buttons = new QHBoxLayout;
    auto* start = namedButton(QStringLiteral("开始标定"), page);
    m_certificateButton = namedButton(QStringLiteral("保存证书"), page);
    m_certificateButton->setEnabled(false);
    buttons->addWidget(start);
    buttons->addWidget(m_certificateButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    m_calReport = new QPlainTextEdit(page);
    m_calReport->setReadOnly(true);
    m_calReport->setAccessibleName(QStringLiteral("标定结果"));
    layout->addWidget(m_calReport, 1);
    m_startButtons.push_back(start);
    connect(start, &QPushButton::clicked, this, [this] { detach(runCalibration()); });
    connect(m_certificateButton, &QPushButton::clicked, this, [this] { saveCertificate(); });
    return page;
}

// An empty text means the check may start. Each run asks again right before it builds its plan, so
// the state of the buttons is not relied on alone.
QString ChecksWindow::startRefusal() const {
    if (isRunning())
        return QStringLiteral("检查进行中");
    if (!m_ctx.serial.isOpen())
        return QStringLiteral("串口未打开");
    // The step bench's run holds the set-points; a check would fight it for the branch.
    if (m_ctx.stepBench && m_ctx.stepBench->isStepRunning())
        return QStringLiteral("阶跃测试进行中，请先停止");
    return {};
}

void ChecksWindow::setRunning(bool running) {
    for (QPushButton* b : m_startButtons) b->setEnabled(!running);
    // Off in both directions: the offer to zero belongs to the last result alone, and runZero()
    // switches it on again after finishRun(), so that order matters.
    m_zeroNow->setEnabled(false);
    m_branch->setEnabled(!running);
    m_stop->setEnabled(running);
}

// Gives a run its control and locks the window. The window keeps one share for stopRun() and the
// check gets another, so a check that outlives the window still has its control.
checks::CheckControlPtr ChecksWindow::startControl() {
    auto control = std::make_shared<checks::CheckControl>();
    // The check can go on restoring after the window is gone; the note handler thus holds a
    // guarded pointer to the log and nothing of the window.
    QPointer<LogNotifier> log(&m_ctx.log);
    control->onNote = [log](const QString& text) {
        if (log)
            log->addMessage(QStringLiteral("%1 %2\n").arg(logTimeStamp(), text));
    };
    m_control = control;
    setRunning(true);
    return control;
}

// Releases only the window's share of the control, then unlocks the buttons; stopRun() has no
// effect until the next run.
void ChecksWindow::finishRun() {
    m_control.reset();
    setRunning(false);
}

// A failed append goes to the log only; the result on screen stands.
void ChecksWindow::journal(const char* kind, const nlohmann::ordered_json& entry) {
    QString error;
    if (!checks::CheckJournal(m_journalPath).append(kind, entry, &error))
        m_ctx.log.addMessage(QStringLiteral("%1 %2\n").arg(logTimeStamp(), error));
}

Task<> ChecksWindow::runLeak() {
    // Binds the coroutine to the window before it touches a widget, so that it does not resume
    // into a destroyed window.
    co_await bindTo(this);
    if (const QString why = startRefusal(); !why.isEmpty()) {
        m_leakResult->setText(why);
        co_return;
    }
    checks::LeakPlan plan;
    plan.branch = branch();
    plan.pressure = m_leakPressure->value();
    plan.settleSeconds = m_leakSettle->value();
    plan.testSeconds = m_leakSeconds->value();
    plan.limit = m_leakLimit->value();
    plan.retest = m_leakRetest->isChecked();
    const checks::CheckControlPtr control = startControl();
    QPointer<CurveChart> chart(m_leakChart);
    // Attempts count from 1 and `last` starts at 0, so the first sample clears the old curve; a
    // retest's first sample (attempt 2 after 1) clears it again. The lambda is mutable because
    // `last` lives in it between samples.
    control->onSample = [chart, last = 0](int attempt, checks::Point p) mutable {
        if (!chart)
            return;
        if (attempt != last)
            chart->setCurve({}, QStringLiteral("kPa"));
        last = attempt;
        chart->addPoint(p);
    };
    m_leakExport->setEnabled(false);
    m_leakResult->setText(QStringLiteral("检漏中…"));
    auto testing = checks::runLeakTest(m_ctx.serial, m_ctx.serial.currentDevice(), plan, control);
    const checks::LeakResult result = co_await testing;
    finishRun();
    // The kept curve of the last attempt replaces the live points, so the export goes with the
    // rate reported below.
    if (!result.attempts.empty())
        m_leakChart->setCurve(result.attempts.back().curve, QStringLiteral("kPa"));
    m_leakExport->setEnabled(!result.attempts.empty());
    QString text;
    // Three outcomes: unfinished, PASS and FAIL. The rate is read from attempts.back(), so a
    // completed result must hold at least one attempt.
    if (!result.completed)
        text = QStringLiteral("检漏未完成：%1，不判合格").arg(result.failure);
    else
        text = QStringLiteral("泄漏率 %1（限值 %2 kPa/min）  %3")
                   .arg(checks::rateText(result.attempts.back()), formatShortest(plan.limit),
                        result.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    if (result.restorer.hasPending())
        text += QStringLiteral("\n未能恢复：%1（端口恢复后将自动写回）")
                    .arg(result.restorer.pending().join(QStringLiteral("，")));
    m_leakResult->setText(text);
    if (result.completed)
        journal("leak", checks::leakJson(result, 300));
}

Task<> ChecksWindow::runZero(bool zero) {
    co_await bindTo(this);
    if (const QString why = startRefusal(); !why.isEmpty()) {
        m_zeroResult->setText(why);
        co_return;
    }
    checks::ZeroPlan plan;
    plan.branch = branch();
    plan.seconds = m_zeroSeconds->value();
    plan.zero = zero;
    const checks::CheckControlPtr control = startControl();
    m_zeroResult->setText(QStringLiteral("零点检查中…"));
    auto checking = checks::runZeroCheck(m_ctx.serial, m_ctx.serial.currentDevice(), plan, control);
    const checks::ZeroResult result = co_await checking;
    finishRun();
    // The lines grow with how far the check got: first reading, what was zeroed, second reading,
    // then the verdict.
    QStringList lines;
    if (result.before)
        lines << QStringLiteral("检查：") + checks::zeroReadingText(*result.before);
    if (!result.zeroed.empty())
        lines << QStringLiteral("已调零：") +
                     QStringList(result.zeroed.begin(), result.zeroed.end()).join(QStringLiteral("、"));
    if (result.after)
        lines << QStringLiteral("复查：") + checks::zeroReadingText(*result.after);
    lines << (result.completed ? (result.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"))
                               : QStringLiteral("零点检查未完成：%1").arg(result.failure));
    // Zeroing is offered, never done unasked: it changes what the device reports from now on.
    m_zeroNow->setEnabled(result.completed && !result.pass && !plan.zero);
    // Tabs in the reading text become two spaces for the label.
    m_zeroResult->setText(lines.join(QLatin1Char('\n')).replace(QLatin1Char('\t'), QStringLiteral("  ")));
    if (result.completed)
        journal("zero", checks::zeroJson(result));
}

namespace {
// Asks the user for the reference reading at a point (a dialog; cancel gives up).
Task<std::optional<double>> askInWindow(QPointer<QWidget> parent, checks::ReferenceAsk ask) {
    // getDouble() runs its own event loop until the dialog closes, and starts from the device's
    // flow. Cancel clears `ok`, and the empty value tells the calibration that there is no
    // reference reading.
    bool ok = false;
    const double value = QInputDialog::getDouble(
        parent, QStringLiteral("参考流量"),
        QStringLiteral("%1第 %2/%3 点：压力 %4 kPa，设备流量 %5 mL/min\n参考流量（mL/min）：")
            .arg(ask.asLeft ? QStringLiteral("标定后 ") : QString())
            .arg(ask.point + 1)
            .arg(ask.points)
            .arg(formatShortest(ask.pressure), QString::number(ask.deviceFlow, 'f', 4)),
        ask.deviceFlow, -1e6, 1e6, 4, &ok);
    if (!ok)
        co_return std::nullopt;
    co_return value;
}
}  // namespace

checks::ReferenceSource ChecksWindow::referenceSource() {
    if (m_calReference->currentIndex() == 1) {
        // A guarded pointer, because the source is called later, from the check; with the window
        // gone the dialog just has no parent.
        QPointer<QWidget> self(this);
        return [self](checks::ReferenceAsk ask) { return askInWindow(self, ask); };
    }
    checks::ReferenceMeter meter;
    // The meter is looked for on the chosen device's port, at the address and register the form
    // holds now; later edits do not change this run.
    meter.device = {m_ctx.serial.currentDevice().port, m_meterAddress->value()};
    meter.address = m_meterRegister->value();
    return checks::meterSource(m_ctx.serial, meter);
}

Task<> ChecksWindow::runCalibration() {
    co_await bindTo(this);
    if (const QString why = startRefusal(); !why.isEmpty()) {
        m_calReport->setPlainText(why);
        co_return;
    }
    checks::CalibrationPlan plan;
    plan.branch = branch();
    plan.points = m_calPoints->value();
    plan.reference = referenceSource();
    plan.referenceName = m_calReference->currentIndex() == 1
                             ? QStringLiteral("手动输入的参考流量")
                             : QStringLiteral("参考流量计 地址 %1 输入寄存器 %2")
                                   .arg(m_meterAddress->value())
                                   .arg(m_meterRegister->value());
    plan.backupFolder = appDataFolder("backups");
    plan.burn = m_calBurn->isChecked();
    const checks::CheckControlPtr control = startControl();
    QPointer<QPlainTextEdit> report(m_calReport);
    // Takes the place of startControl()'s handler, so it writes the log line itself besides
    // showing the note in the report.
    control->onNote = [report, log = QPointer<LogNotifier>(&m_ctx.log)](const QString& text) {
        if (report)
            report->appendPlainText(text);
        if (log)
            log->addMessage(QStringLiteral("%1 %2\n").arg(logTimeStamp(), text));
    };
    m_calReport->clear();
    m_certificateButton->setEnabled(false);
    auto calibrating = checks::runCalibration(m_ctx.serial, m_ctx.serial.currentDevice(), plan, control);
    const checks::CalibrationResult result = co_await calibrating;
    finishRun();
    // Built for every outcome, so an unfinished run is shown too, and the text replaces the notes
    // shown during the run. Saving needs at least one as-found reading.
    m_certificate = checks::certificateText(
        result, QStringLiteral("Flowdeck %1").arg(QCoreApplication::applicationVersion()));
    m_calReport->setPlainText(m_certificate);
    m_certificateButton->setEnabled(!result.asFound.empty());
    // An unfinished calibration is journaled as well once `written` is set, unlike leak and zero
    // runs, which are entered only when completed.
    if (result.completed || result.written)
        journal("calibration", checks::calibrationJson(result));
}

void ChecksWindow::exportCurve() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("导出曲线"), QStringLiteral("leak-curve.csv"), QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    QByteArray csv = "t_s,pressure_kPa\n";
    // Nine significant digits bring a 32-bit float back exactly; the time keeps four decimals.
    for (const checks::Point& p : m_leakChart->curve())
        csv += QByteArray::number(p.t, 'f', 4) + ',' + QByteArray::number(p.value, 'g', 9) + '\n';
    QString error;
    if (!saveFileSafely(path, csv, &error))
        m_leakResult->setText(error);
}

void ChecksWindow::saveCertificate() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("保存证书"), QStringLiteral("calibration.txt"), QStringLiteral("文本 (*.txt)"));
    if (path.isEmpty())
        return;
    QString error;
    // Saves the stored text, not the report box, so an error line appended here does not get into
    // a later save.
    if (!saveFileSafely(path, m_certificate.toUtf8(), &error))
        m_calReport->appendPlainText(error);
}
