#include "station/station_window.h"

#include "models/device.h"
#include "profiles/profile.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kHistoryKept = 20;

QString stepLine(const station::StepOutcome& s) {
    QString line = QStringLiteral("%1：%2").arg(s.name, QLatin1String(station::outcomeWord(s.outcome)));
    if (!s.reason.isEmpty())
        line += QStringLiteral("（%1）").arg(s.reason);
    return line;
}

}  // namespace

StationWindow::StationWindow(SerialModel& link, QWidget* parent) : QWidget(parent, Qt::Window), m_link(link) {
    setWindowTitle(QStringLiteral("生产测试"));
    resize(640, 620);
    askRecipePath = [](QWidget* w) {
        return QFileDialog::getOpenFileName(w, QStringLiteral("选择配方"), QString(),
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
    m_operator = new QLineEdit(this);
    form->addRow(QStringLiteral("操作员"), m_operator);
    m_station = new QLineEdit(this);
    form->addRow(QStringLiteral("工位"), m_station);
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

    auto* resultCaption = new QLabel(QStringLiteral("结果"), this);
    m_result = new QLabel(this);
    QFont huge = m_result->font();
    huge.setPointSizeF(huge.pointSizeF() * 3);
    huge.setBold(true);
    m_result->setFont(huge);
    m_result->setWordWrap(true);
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    resultCaption->setBuddy(m_result);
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
    column->addWidget(resultCaption);
    column->addWidget(m_result);
    column->addWidget(stepsCaption);
    column->addWidget(m_steps, 2);
    column->addWidget(folderCaption);
    column->addWidget(m_folder);
    column->addWidget(historyCaption);
    column->addWidget(m_history, 1);
    setTabOrder(m_serial, m_start);
    m_serial->setFocus();
}

StationWindow::~StationWindow() {
    // The run goes on to its end without the window (it restores what it changed, its record is kept);
    // it must not call into the window any more.
    if (m_control) {
        m_control->onStepStarted = nullptr;
        m_control->onStepFinished = nullptr;
        m_control->cancel();
    }
}

void StationWindow::chooseRecipe() {
    const QString path = askRecipePath(this);
    if (!path.isEmpty())
        m_recipe->setText(path);
    m_serial->setFocus();
}

void StationWindow::showMessage(const QString& text, bool bad) {
    m_result->setText(text);
    m_result->setStyleSheet(bad ? QStringLiteral("color: #b42318") : QString());
}

void StationWindow::start() {
    if (m_control)
        return;
    const station::RecipeParse parsed = station::loadRecipe(m_recipe->text().trimmed());
    if (!parsed.recipe) {
        showMessage(m_recipe->text().trimmed().isEmpty() ? QStringLiteral("请先选择配方") : parsed.error,
                    true);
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
    m_steps->clear();
    for (const station::RecipeStep& s : recipe->steps)
        m_steps->addItem(QStringLiteral("%1：等待").arg(s.name));
    showMessage(QStringLiteral("测试中…"), false);
    m_folder->setText(QDir::toNativeSeparators(setup.folder));
    m_start->setEnabled(false);
    m_stop->setEnabled(true);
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
    QString text = QStringLiteral("%1  %2").arg(r.serial, QLatin1String(station::outcomeWord(outcome)));
    if (!result.failedStep.isEmpty())
        text += QStringLiteral("\n%1").arg(r.reason);
    else if (outcome != station::Outcome::Pass)
        text += QStringLiteral("\n%1").arg(result.fileError.isEmpty() ? r.reason : result.fileError);
    m_result->setText(text);
    m_result->setStyleSheet(outcome == station::Outcome::Pass ? QStringLiteral("color: #1a7f37")
                                                              : QStringLiteral("color: #b42318"));
    m_folder->setText(QDir::toNativeSeparators(result.recordPath));
    m_history->insertItem(0, QStringLiteral("%1  %2  %3")
                                 .arg(r.end.toString(QStringLiteral("HH:mm:ss")), r.serial,
                                      QLatin1String(station::outcomeWord(outcome))));
    while (m_history->count() > kHistoryKept) delete m_history->takeItem(m_history->count() - 1);
    m_start->setEnabled(true);
    m_stop->setEnabled(false);
    // Ready for the next module: the scanner's next serial goes straight into the field.
    m_serial->clear();
    m_serial->setFocus();
}

void StationWindow::closeEvent(QCloseEvent* event) {
    // A run going on is stopped first (it puts back what it changed); the window closes afterwards.
    if (m_control) {
        m_control->cancel();
        showMessage(QStringLiteral("正在停止，完成后可关闭"), false);
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
