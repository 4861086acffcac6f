#include "station/station_window.h"

#include "models/custom_lists.h"
#include "models/device.h"
#include "profiles/profile.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kHistoryKept = 20;

// The window's entries in the program's per-user settings store, kept together under one group.
const QString kRememberedGroup = QStringLiteral("StationWindow");
const QString kRecipeKey = QStringLiteral("recipe");
const QString kOperatorKey = QStringLiteral("operator");
const QString kStationKey = QStringLiteral("station");

const QString kBadColour = QStringLiteral("color: #b42318");

QString stepLine(const station::StepOutcome& s) {
    QString line = QStringLiteral("%1：%2").arg(s.name, QLatin1String(station::outcomeWord(s.outcome)));
    if (!s.reason.isEmpty())
        line += QStringLiteral("（%1）").arg(s.reason);
    return line;
}

// A bold, selectable, wrapping label `scale` times the window's font size.
QLabel* boldLabel(double scale, QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

StationWindow::StationWindow(SerialModel& link, QWidget* parent) : QWidget(parent, Qt::Window), m_link(link) {
    setWindowTitle(QStringLiteral("生产测试"));
    resize(640, 620);
    askRecipePath = [](QWidget* w, const QString& startFolder) {
        return QFileDialog::getOpenFileName(w, QStringLiteral("选择配方"), startFolder,
                                            QStringLiteral("配方 (*.json)"));
    };
    defaultRecordFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                          QStringLiteral("/station-records");

    auto* form = new QFormLayout;
    m_recipe = new QLineEdit(this);
    auto* browse = new QToolButton(this);
    browse->setText(QStringLiteral("…"));
    browse->setToolTip(QStringLiteral("选择配方"));
    browse->setAccessibleName(QStringLiteral("选择配方"));
    connect(browse, &QToolButton::clicked, this, &StationWindow::chooseRecipe);
    auto* recipeRow = new QHBoxLayout;
    recipeRow->addWidget(m_recipe, 1);
    recipeRow->addWidget(browse);
    auto* recipeLabel = new QLabel(QStringLiteral("配方"), this);
    recipeLabel->setBuddy(m_recipe);
    form->addRow(recipeLabel, recipeRow);
    connect(m_recipe, &QLineEdit::editingFinished, this, [this] {
        checkRecipe();
        remember();
    });
    m_recipeState = new QLabel(this);
    m_recipeState->setWordWrap(true);
    m_recipeState->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("配方状态"), m_recipeState);
    m_operator = new QLineEdit(this);
    form->addRow(QStringLiteral("操作员"), m_operator);
    m_station = new QLineEdit(this);
    form->addRow(QStringLiteral("工位"), m_station);
    for (QLineEdit* field : {m_operator, m_station})
        connect(field, &QLineEdit::editingFinished, this, &StationWindow::remember);
    m_serial = new QLineEdit(this);
    QFont big = m_serial->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    m_serial->setFont(big);
    m_serial->setPlaceholderText(QStringLiteral("输入或扫描序列号，回车开始"));
    form->addRow(QStringLiteral("序列号"), m_serial);
    connect(m_serial, &QLineEdit::returnPressed, this, &StationWindow::start);

    m_start = new QPushButton(QStringLiteral("开始"), this);
    m_start->setDefault(true);
    connect(m_start, &QPushButton::clicked, this, &StationWindow::start);
    m_stop = new QPushButton(QStringLiteral("停止"), this);
    m_stop->setEnabled(false);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_control)
            m_control->cancel();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    buttons->addStretch(1);
    m_notice = new QLabel(this);
    m_notice->setWordWrap(true);
    // No accessible name of its own: a screen reader reads the notice's text.
    auto* resultCaption = new QLabel(QStringLiteral("结果"), this);
    m_result = boldLabel(3, this);
    resultCaption->setBuddy(m_result);
    // Under the verdict, smaller: a long reason in the verdict's size would push the steps off the window.
    auto* reasonCaption = new QLabel(QStringLiteral("原因"), this);
    m_reason = boldLabel(1.4, this);
    reasonCaption->setBuddy(m_reason);
    auto* stepsCaption = new QLabel(QStringLiteral("步骤"), this);
    m_steps = new QListWidget(this);
    stepsCaption->setBuddy(m_steps);
    m_steps->setAccessibleName(QStringLiteral("步骤"));
    auto* folderCaption = new QLabel(QStringLiteral("记录"), this);
    m_folder = new QLabel(this);
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_folder->setWordWrap(true);
    folderCaption->setBuddy(m_folder);
    auto* historyCaption = new QLabel(QStringLiteral("最近结果"), this);
    m_history = new QListWidget(this);
    m_history->setAccessibleName(QStringLiteral("最近结果"));
    historyCaption->setBuddy(m_history);

    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addLayout(buttons);
    column->addWidget(m_notice);
    column->addWidget(resultCaption);
    column->addWidget(m_result);
    column->addWidget(reasonCaption);
    column->addWidget(m_reason);
    column->addWidget(stepsCaption);
    column->addWidget(m_steps, 2);
    column->addWidget(folderCaption);
    column->addWidget(m_folder);
    column->addWidget(historyCaption);
    column->addWidget(m_history, 1);
    setTabOrder(m_serial, m_start);
    restoreRemembered();
    m_serial->setFocus();
}

StationWindow::~StationWindow() {
    remember();
    // The run goes on to its end without the window (it restores what it changed, its record is kept);
    // it must not call into the window any more.
    if (m_control) {
        m_control->onStepStarted = nullptr;
        m_control->onStepFinished = nullptr;
        m_control->cancel();
    }
}

void StationWindow::remember() const {
    const auto store = custom_store::openStore();
    store->beginGroup(kRememberedGroup);
    store->setValue(kRecipeKey, m_recipe->text().trimmed());
    store->setValue(kOperatorKey, m_operator->text().trimmed());
    store->setValue(kStationKey, m_station->text().trimmed());
}

// A remembered recipe that is gone or no longer loads is only shown as not loaded: the operator chooses
// another, no dialog stands in the way at start.
void StationWindow::restoreRemembered() {
    const auto store = custom_store::openStore();
    store->beginGroup(kRememberedGroup);
    m_recipe->setText(store->value(kRecipeKey).toString());
    m_operator->setText(store->value(kOperatorKey).toString());
    m_station->setText(store->value(kStationKey).toString());
    checkRecipe();
}

void StationWindow::chooseRecipe() {
    const QString current = m_recipe->text().trimmed();
    const QString path =
        askRecipePath(this, current.isEmpty() ? QString() : QFileInfo(current).absolutePath());
    if (!path.isEmpty()) {
        m_recipe->setText(path);
        checkRecipe();
        remember();
    }
    m_serial->setFocus();
}

void StationWindow::checkRecipe() {
    if (m_recipe->text().trimmed().isEmpty()) {
        m_recipeState->setText(QStringLiteral("未选择配方"));
        m_recipeState->setStyleSheet(kBadColour);
        return;
    }
    showRecipeState(station::loadRecipe(m_recipe->text().trimmed()));
}

void StationWindow::showRecipeState(const station::RecipeParse& parsed) {
    if (parsed.recipe) {
        m_recipeState->setText(QStringLiteral("已载入：%1（%2 个步骤）")
                                   .arg(parsed.recipe->name)
                                   .arg(parsed.recipe->steps.size()));
        m_recipeState->setStyleSheet(QString());
    } else {
        m_recipeState->setText(QStringLiteral("未载入：%1").arg(parsed.error));
        m_recipeState->setStyleSheet(kBadColour);
    }
}

void StationWindow::showMessage(const QString& text, bool bad) {
    m_result->setText(text);
    m_result->setStyleSheet(bad ? kBadColour : QString());
    m_reason->clear();
}

// The module under test is still on the adapter: a serial scanned now belongs to the next one. It stays
// in the field and the operator is told to start it once the modules are swapped; starting it by itself
// when this run ends would test the old module under the new serial.
void StationWindow::refuseScanWhileRunning() {
    const QString next = m_serial->text().trimmed();
    m_refusedScan = next;
    const QString running = m_runningSerial.isEmpty() ? QStringLiteral("当前模块") : m_runningSerial;
    m_notice->setText(next.isEmpty()
                          ? QStringLiteral("正在测试 %1，请等待结束").arg(running)
                          : QStringLiteral("正在测试 %1：%2 留在序列号中，本次结束并换上模块后按回车开始")
                                .arg(running, next));
    m_notice->setStyleSheet(kBadColour);
}

void StationWindow::start() {
    if (m_control) {
        refuseScanWhileRunning();
        return;
    }
    const QString recipePath = m_recipe->text().trimmed();
    if (recipePath.isEmpty()) {
        checkRecipe();
        showMessage(QStringLiteral("请先选择配方"), true);
        return;
    }
    const station::RecipeParse parsed = station::loadRecipe(recipePath);
    showRecipeState(parsed);
    if (!parsed.recipe) {
        showMessage(parsed.error, true);
        return;
    }
    const QString serial = m_serial->text().trimmed();
    if (serial.isEmpty() && parsed.recipe->serialRegister.isEmpty()) {
        showMessage(QStringLiteral("请输入序列号"), true);
        m_serial->setFocus();
        return;
    }
    if (!m_link.isOpen()) {
        showMessage(QStringLiteral("串口未打开"), true);
        return;
    }
    const auto recipe = std::make_shared<const station::Recipe>(*parsed.recipe);
    station::RunSetup setup;
    setup.link = &m_link;
    setup.device = m_link.currentDevice();
    setup.recipe = recipe;
    setup.serial = serial;
    setup.operatorName = m_operator->text().trimmed();
    setup.stationId = m_station->text().trimmed();
    setup.folder = recipe->recordFolder.isEmpty() ? defaultRecordFolder : recipe->recordFolder;
    setup.tool = toolName();
    remember();
    m_steps->clear();
    for (const station::RecipeStep& s : recipe->steps)
        m_steps->addItem(QStringLiteral("%1：等待").arg(s.name));
    m_runningSerial = serial;
    m_refusedScan.clear();
    showMessage(serial.isEmpty() ? QStringLiteral("测试中…") : QStringLiteral("%1  测试中…").arg(serial),
                false);
    m_notice->clear();
    m_folder->setText(QDir::toNativeSeparators(setup.folder));
    m_start->setEnabled(false);
    m_stop->setEnabled(true);
    // The field is free for the next module's scan while this one runs; the focus stays there so a
    // scanner never types into a button.
    m_serial->clear();
    m_serial->setFocus();
    m_control = std::make_shared<station::RunControl>();
    detach(run(setup));
}

Task<> StationWindow::run(station::RunSetup setup) {
    co_await bindTo(this);
    m_control->onStepStarted = [this](int i, const QString& name) {
        if (QListWidgetItem* item = m_steps->item(i))
            item->setText(QStringLiteral("%1：进行中").arg(name));
    };
    m_control->onStepFinished = [this](int i, const station::StepOutcome& s) {
        if (QListWidgetItem* item = m_steps->item(i))
            item->setText(stepLine(s));
    };
    auto running = station::runRecipe(setup, m_control);
    const station::RunResult result = co_await running;
    m_control.reset();
    showOutcome(result);
}

void StationWindow::showOutcome(const station::RunResult& result) {
    const station::TestRecord& r = result.record;
    const station::Outcome outcome =
        result.fileError.isEmpty() ? r.outcome : station::worse(r.outcome, station::Outcome::Error);
    m_result->setText(QStringLiteral("%1  %2").arg(r.serial, QLatin1String(station::outcomeWord(outcome))));
    const QString colour = outcome == station::Outcome::Pass ? QStringLiteral("color: #1a7f37")
                                                             : QStringLiteral("color: #b42318");
    m_result->setStyleSheet(colour);
    QString reason;  // none for a PASS
    if (outcome != station::Outcome::Pass)
        reason = result.failedStep.isEmpty() && !result.fileError.isEmpty() ? result.fileError : r.reason;
    m_reason->setText(reason);
    m_reason->setStyleSheet(colour);
    // Only a record that is there is named: after a failed write the reason says why there is none.
    m_folder->setText(QFileInfo::exists(result.recordPath) ? QDir::toNativeSeparators(result.recordPath)
                                                           : QStringLiteral("未写入"));
    m_history->insertItem(0, QStringLiteral("%1  %2  %3")
                                 .arg(r.end.toString(QStringLiteral("HH:mm:ss")), r.serial,
                                      QLatin1String(station::outcomeWord(outcome))));
    while (m_history->count() > kHistoryKept) delete m_history->takeItem(m_history->count() - 1);
    m_start->setEnabled(true);
    m_stop->setEnabled(false);
    m_serial->setFocus();
    offerKeptScan();
}

// Ready for the next module: the scanner's next serial goes straight into the field. A scan that ended
// (Enter) during the run is still there, selected: Enter starts it, a new scan replaces it. Text still
// being typed as the run ended (a scan cut in two by the end) is left as it is, the cursor at its end,
// so its last characters join it instead of replacing its first.
void StationWindow::offerKeptScan() {
    const QString kept = m_serial->text().trimmed();
    if (kept.isEmpty() || kept != m_refusedScan) {
        m_serial->end(false);
        m_notice->clear();
        return;
    }
    m_serial->selectAll();
    m_notice->setText(QStringLiteral("%1 已在序列号中：换上模块后按回车开始").arg(kept));
    m_notice->setStyleSheet(QString());
}

void StationWindow::closeEvent(QCloseEvent* event) {
    // A run going on is stopped first (it puts back what it changed); the window closes afterwards.
    if (m_control) {
        m_control->cancel();
        showMessage(QStringLiteral("正在停止，完成后可关闭"), false);
        event->ignore();
        return;
    }
    remember();
    QWidget::closeEvent(event);
}
