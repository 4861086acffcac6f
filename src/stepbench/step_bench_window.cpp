/*
 * Builds the window for set-point step tests and gain auto-tuning, and keeps its buttons, chart,
 * table and journal in step. A start checks the inputs and hands them to m_run or m_autotune,
 * which report back by signals. Those signals fill m_live, which the chart draws as it grows; the
 * record of a completed run goes into m_runs, from which fillTable derives m_rows, the map from
 * table rows to runs and steps. Selection, deletion, export and the reference all work with
 * indexes into m_runs, so a change to m_runs needs a matching m_reference and a new fillTable.
 */
#include "stepbench/step_bench_window.h"

#include "models/address_in_use.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "profiles/profile.h"
#include "stepbench/autotune_panel.h"
#include "stepbench/step_chart.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <set>
#include <utility>

namespace {

// Range and decimals are set before the value because setValue clamps and rounds to them: with
// Qt's default maximum of 99.99, a value of 100 would end up as 99.99. The wide range only limits
// typing; startRun checks what the branch accepts.
QDoubleSpinBox* valueBox(double value, QWidget* parent) {
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(-100000, 100000);
    box->setDecimals(3);
    box->setValue(value);
    return box;
}

// A value is rounded to thousandths, so 1.23456 becomes 1235 / 1000 and shows as 1.235. A metric
// without a value shows a dash and gives its reason as the tooltip.
QTableWidgetItem* metricItem(const step::Metric& m) {
    auto* item = new QTableWidgetItem(m.value ? formatShortest(std::round(*m.value * 1000) / 1000)
                                              : QStringLiteral("—"));
    if (!m.value)
        item->setToolTip(m.reason);
    return item;
}

// A gain that the run does not list and one listed without a value both give the dash, so callers
// may ask for any index.
QString gainText(const step::StepRunRecord& run, std::size_t i) {
    // Gains are the device's single-precision values: printed as the float they are.
    return i < run.gains.size() && run.gains[i].value ? formatShortestSingle(*run.gains[i].value)
                                                      : QStringLiteral("—");
}

// Indexed by branch number, so the order matters. Readers use value(), which gives an empty string
// for a number outside the list, as a journal line may hold any int.
const QStringList kBranchNames{QStringLiteral("载气"), QStringLiteral("毛细"), QStringLiteral("吹扫")};

}  // namespace

// m_autotune receives a pointer to m_journal, so the journal must stay declared before it in the
// class: members are built in that order and destroyed in reverse.
StepBenchWindow::StepBenchWindow(AppContext& ctx, PlanSource branchAndGroup, QString journalPath,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_ctx(ctx),
      m_planSource(std::move(branchAndGroup)),
      m_journal(std::move(journalPath)),
      m_run(ctx.serial, &ctx.log),
      m_autotune(ctx.serial, &ctx.log, &m_journal) {
    setWindowTitle(QStringLiteral("阶跃测试"));
    m_saveFileDialog = [](QWidget* parent, const QString& title, const QString& proposed) {
        return QFileDialog::getSaveFileName(parent, title, proposed, QStringLiteral("CSV (*.csv)"));
    };
    auto* root = new QVBoxLayout(this);

    auto* inputs = new QHBoxLayout;
    auto* form = new QFormLayout;
    m_start = valueBox(50, this);
    m_target = valueBox(100, this);
    m_hold = valueBox(3, this);
    m_hold->setRange(0.5, 600);
    m_hold->setDecimals(1);
    m_stepBack = new QCheckBox(QStringLiteral("回到起始值"), this);
    form->addRow(QStringLiteral("起始值"), m_start);
    form->addRow(QStringLiteral("目标值"), m_target);
    form->addRow(QStringLiteral("保持时间 (s)"), m_hold);
    form->addRow(QString(), m_stepBack);
    inputs->addLayout(form);

    // Two columns of buttons keep the inputs' band low, so the chart and the table fit a laptop screen.
    auto* buttons = new QGridLayout;
    m_startButton = new QPushButton(QStringLiteral("开始"), this);
    m_stopButton = new QPushButton(QStringLiteral("停止"), this);
    m_autotuneButton = new QPushButton(QStringLiteral("自动整定"), this);
    m_autotuneButton->setToolTip(QStringLiteral("在本支路和阶跃上试验增益，找出调节最快且超调不超限的 P、I"));
    auto* reference = new QPushButton(QStringLiteral("设为参考"), this);
    auto* remove = new QPushButton(QStringLiteral("删除"), this);
    auto* exportButton = new QPushButton(QStringLiteral("导出"), this);
    // Fills the grid row by row: slot 2 goes to row 1, column 0, and slot 5 to row 2, column 1.
    int slot = 0;
    for (QPushButton* b : {m_startButton, m_autotuneButton, m_stopButton, reference, remove, exportButton}) {
        buttons->addWidget(b, slot / 2, slot % 2);
        ++slot;
    }
    inputs->addLayout(buttons);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    inputs->addWidget(m_status, 1);
    root->addLayout(inputs);

    m_autotunePanel = new AutotunePanel(this);
    root->addWidget(m_autotunePanel);
    m_autotuneTick = new QTimer(this);
    m_autotuneTick->setInterval(1000);

    m_chart = new StepChart(this);
    root->addWidget(m_chart, 3);
    m_table = new QTableWidget(0, 13, this);
    m_table->setAccessibleName(QStringLiteral("测试记录"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("时间"), QStringLiteral("支路"), QStringLiteral("阶跃"), QStringLiteral("P"),
         QStringLiteral("I"), QStringLiteral("D"), QStringLiteral("死区时间 (s)"),
         QStringLiteral("上升时间 (s)"), QStringLiteral("超调 (%)"), QStringLiteral("调节时间 (s)"),
         QStringLiteral("稳态误差"), QStringLiteral("噪声 σ"), QStringLiteral("IAE")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    root->addWidget(m_table, 2);
    resize(1000, 700);  // within a 1366 × 768 screen, with the auto-tune panel between inputs and chart

    connect(m_startButton, &QPushButton::clicked, this, &StepBenchWindow::startRun);
    connect(m_stopButton, &QPushButton::clicked, this, &StepBenchWindow::stopRun);
    connect(m_autotuneButton, &QPushButton::clicked, this, &StepBenchWindow::startAutotune);
    connect(m_autotunePanel->adoptButton(), &QPushButton::clicked, this, &StepBenchWindow::adoptAutotune);
    // Refreshes the progress display once a second between the tuner's own signals; the timer runs
    // from an accepted start until onAutotuneFinished.
    connect(m_autotuneTick, &QTimer::timeout, this, [this] { m_autotunePanel->showProgress(m_autotune); });
    connect(&m_autotune, &autotune::AutoTuneRun::trialStarted, this,
            [this](int index, int limit, autotune::Gains g) {
                // Each trial starts the live curve afresh, so the chart shows just the current
                // trial and its samples go to the front element.
                m_live.clear();
                m_live.push_back({m_start->value(), m_target->value(), {}, {}});
                m_chart->setLive(&m_live);
                say(QStringLiteral("自动整定中：试验 %1/%2，%3")
                        .arg(index + 1)
                        .arg(limit)
                        .arg(autotune::gainsText(g)));
                m_autotunePanel->showProgress(m_autotune);
            });
    connect(&m_autotune, &autotune::AutoTuneRun::sampleTaken, this, [this](double t, double value) {
        if (!m_live.empty()) {
            m_live.front().samples.push_back({t, value});
            m_chart->update();
        }
    });
    connect(&m_autotune, &autotune::AutoTuneRun::trialFinished, this, [this](int index) {
        // The run has already put the trial in the journal; the table lists it with the others.
        const auto& trials = m_autotune.result().trials;
        if (index < int(trials.size())) {
            m_runs.push_back(trials[std::size_t(index)].run);
            // The list in memory is capped at kJournalLoadLimit. The oldest run leaves only the
            // list; its line stays in the journal.
            if (m_runs.size() > std::size_t(step::kJournalLoadLimit)) {
                m_runs.erase(m_runs.begin());
                // Dropping the first run moves the others down by one, so reference 5 becomes 4.
                // Reference 0 was the dropped run itself and becomes -1, none.
                m_reference = m_reference > 0 ? m_reference - 1 : -1;
            }
            fillTable();
        }
        m_autotunePanel->showProgress(m_autotune);
    });
    connect(&m_autotune, &autotune::AutoTuneRun::failed, this,
            [this](const QString& message) { say(message, true); });
    connect(&m_autotune, &autotune::AutoTuneRun::finished, this, &StepBenchWindow::onAutotuneFinished);
    // Ends the locked state that adoptAutotune began, whether or not the write succeeded.
    connect(&m_autotune, &autotune::AutoTuneRun::adopted, this, [this](bool ok, const QString& message) {
        say(message, !ok);
        setRunning(false);
    });
    connect(remove, &QPushButton::clicked, this, &StepBenchWindow::deleteSelected);
    connect(reference, &QPushButton::clicked, this, [this] {
        const auto runs = selectedRuns();
        // With several runs selected the topmost one becomes the reference; with none selected the
        // reference is cleared.
        m_reference = runs.empty() ? -1 : runs.front();
        showSelection();
    });
    connect(exportButton, &QPushButton::clicked, this, [this] {
        const QString path =
            m_saveFileDialog(this, QStringLiteral("导出阶跃测试"), QStringLiteral("step-runs.csv"));
        // An empty path means the dialog was cancelled. When exportTo fails it has already shown
        // the error, which the success text must not replace.
        if (!path.isEmpty() && exportTo(path))
            say(QStringLiteral("已导出到 %1").arg(path));
    });
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &StepBenchWindow::showSelection);
    connect(&m_run, &step::StepRun::stepStarted, this, [this](int, double from, double to) {
        // The chart keeps a pointer to the vector itself, not to its elements, so adding steps and
        // samples while it is shown does not leave it with a stale pointer.
        m_live.push_back({from, to, {}, {}});
        m_chart->setLive(&m_live);
    });
    connect(&m_run, &step::StepRun::sampleTaken, this, [this](int step, double t, double value) {
        // The step number is the index into m_live; a sample for a step that was not announced is
        // dropped.
        if (step < int(m_live.size())) {
            m_live[std::size_t(step)].samples.push_back({t, value});
            m_chart->update();
        }
    });
    connect(&m_run, &step::StepRun::failed, this, [this](const QString& message) {
        // Kept for onFinished, which uses it to tell a failed run from one that was merely
        // stopped.
        m_runFailure = message;
        say(message, true);
    });
    connect(&m_run, &step::StepRun::finished, this, &StepBenchWindow::onFinished);

    const auto loaded = m_journal.load();
    m_runs = loaded.runs;
    // Lines that could not be read are skipped by the journal and reported in the log, so the
    // readable runs still appear.
    for (const QString& problem : loaded.problems)
        m_ctx.log.addMessage(QStringLiteral("%1 [警告]%2\n").arg(logTimeStamp(), problem));
    fillTable();
    setRunning(false);
}

// The empty style sheet matters as much as the red one: it removes the colour left by an earlier
// failure.
void StepBenchWindow::say(const QString& text, bool failure) {
    m_status->setText(text);
    m_status->setStyleSheet(failure ? QStringLiteral("color: #c42b1c;") : QString());
}

void StepBenchWindow::setRunning(bool running) {
    m_startButton->setEnabled(!running);
    m_autotuneButton->setEnabled(!running);
    m_autotunePanel->setEnabled(!running);
    // Adopting is switched off here when work starts, but not switched on again when it ends, so
    // the end of a plain step test does not offer gains for adoption.
    if (running)
        m_autotunePanel->setAdoptEnabled(false);
    m_stopButton->setEnabled(running);
    // Emitted on each call, even if the state is unchanged, so receivers must tolerate repeats.
    emit runningChanged(running);
}

void StepBenchWindow::startRun() {
    if (m_run.isRunning())
        return;
    if (const auto why = addressRefusal(m_ctx.serial)) {
        say(*why, true);
        return;
    }
    if (!m_ctx.serial.isOpen()) {
        say(QStringLiteral("串口未打开，无法开始测试"), true);
        return;
    }
    const auto [branch, group] = m_planSource();
    // The set-point register takes 0 up to the branch's full scale: anything else would be written as
    // it stands and the device would chase a value it cannot reach.
    const RegisterList& switches = controlSwitchRegisters()[std::size_t(branch)];
    // The empty check comes first because front() on an empty list is undefined; such a branch
    // passes no switch value to setPointRefusal.
    const std::optional<double> controlSwitch =
        switches.empty() ? std::optional<double>(std::nullopt) : switches.front()->dataBuff;
    // The start value is tested first, so if both are refused the message names that one.
    for (const auto& [name, value] : {std::pair{QStringLiteral("起始值"), m_start->value()},
                                      std::pair{QStringLiteral("目标值"), m_target->value()}}) {
        if (const QString why = setPointRefusal(branch, controlSwitch, value); !why.isEmpty()) {
            say(QStringLiteral("%1：%2，未开始测试").arg(name, why), true);
            return;
        }
    }
    // An exact comparison is enough because both boxes round to three decimals.
    if (m_target->value() == m_start->value()) {
        say(QStringLiteral("目标值与起始值相同"), true);
        return;
    }
    // Steps are found by their position in m_live. If one old step were left in it, samples of the
    // new step 0 would be added to that old step.
    m_live.clear();
    m_chart->setLive(nullptr);
    // Cleared before the start, or a failure text from the previous run would make a plain stop
    // look like a failed test.
    m_runFailure.clear();
    // Remembered because the tuning page may switch to another branch during the run, while
    // runningText must name the one under test.
    m_runBranch = branch;
    if (m_run.start(
            {branch, group, m_start->value(), m_target->value(), m_hold->value(), m_stepBack->isChecked()})) {
        say(QStringLiteral("测试中：%1支路").arg(kBranchNames.value(branch)));
        setRunning(true);
    }
}

// Only asks for the end: the buttons stay locked until the finished signal reaches onFinished or
// onAutotuneFinished. With nothing running it does nothing, so closeEvent can call it
// unconditionally.
void StepBenchWindow::stopRun() {
    if (m_autotune.isRunning()) {
        m_autotune.stop();
        say(QStringLiteral("正在停止自动整定并恢复原增益与设定值…"));
        return;
    }
    if (m_run.isRunning()) {
        m_run.stop();
        say(QStringLiteral("正在停止并恢复设定值…"));
    }
}

std::optional<QString> StepBenchWindow::runningText() const {
    const QString branch = kBranchNames.value(m_runBranch);
    if (m_autotune.isRunning())
        return QStringLiteral("自动整定（%1支路）").arg(branch);
    // Asked after isRunning, so this text covers only the time when the tuner is busy without
    // running trials.
    if (m_autotune.isBusy())
        return QStringLiteral("自动整定的增益写入");
    if (m_run.isRunning())
        return QStringLiteral("阶跃测试（%1支路）").arg(branch);
    return std::nullopt;
}

bool StepBenchWindow::stopRunThen(std::function<void()> then) {
    if (!m_run.isRunning() && !m_autotune.isRunning())
        return false;
    // Stored before the stop is requested, so it is found even if the end is reported from within
    // stopRun. A second call before the end replaces the earlier callback.
    m_afterStop = std::move(then);
    stopRun();
    return true;
}

void StepBenchWindow::afterStop() {
    if (m_afterStop) {
        // Called from the event loop, not from inside the run that is just ending.
        QTimer::singleShot(0, this, std::exchange(m_afterStop, {}));
    }
}

void StepBenchWindow::startAutotune() {
    // This covers a step test, an auto-tune and the write of adopted gains, since each of them
    // uses the same serial link.
    if (isRunning())
        return;
    if (!m_ctx.serial.isOpen()) {
        say(QStringLiteral("串口未打开，无法开始自动整定"), true);
        return;
    }
    if (m_target->value() == m_start->value()) {
        say(QStringLiteral("目标值与起始值相同"), true);
        return;
    }
    const auto [branch, group] = m_planSource();
    autotune::RunPlan plan;
    plan.branch = branch;
    plan.pidGroup = group;
    plan.startValue = m_start->value();
    plan.targetValue = m_target->value();
    plan.holdSeconds = m_hold->value();
    plan.settings = m_autotunePanel->settings();
    m_live.clear();
    m_chart->setLive(nullptr);
    m_runBranch = branch;
    if (m_autotune.start(plan)) {
        m_autotunePanel->showStarted(plan.settings.maxTrials);
        say(QStringLiteral("自动整定中：%1支路").arg(kBranchNames.value(branch)));
        setRunning(true);
        // Started only for an accepted plan, because onAutotuneFinished is what stops it.
        m_autotuneTick->start();
    }
}

void StepBenchWindow::onAutotuneFinished() {
    m_autotuneTick->stop();
    // Passes the tuner's own state instead of false, so the buttons stay locked if it is still
    // busy when it reports the end.
    setRunning(m_autotune.isBusy());
    m_chart->setLive(nullptr);
    afterStop();
    const autotune::Result& r = m_autotune.result();
    m_autotunePanel->showResult(r, m_autotune.hasPendingRestore());
    // After a failure the status is left alone, so the message from the failed signal stays
    // readable.
    if (r.failure.isEmpty())
        say(m_autotunePanel->progressLabel()->text());
    // Both answers overlaid: the original as the reference, the best beside it.
    if (!r.trials.empty()) {
        // The original goes in first because setRuns below is told that index 0 is the reference.
        // Without an improvement it is drawn alone. The next selection change in the table
        // replaces this picture.
        std::vector<step::StepRunRecord> shown{r.trials[std::size_t(r.originalTrial)].run};
        if (r.improved)
            shown.push_back(r.trials[std::size_t(r.bestTrial)].run);
        m_chart->setRuns(std::move(shown), 0);
    }
}

void StepBenchWindow::adoptAutotune() {
    // A refused adoption changes nothing here; an accepted one locks the buttons until the adopted
    // signal arrives.
    if (m_autotune.adopt()) {
        setRunning(true);
        say(QStringLiteral("正在写入最佳增益…"));
    }
}

void StepBenchWindow::onFinished(bool completed) {
    setRunning(false);
    m_chart->setLive(nullptr);
    // Stands before the early return so that a waiting callback runs whether or not the test
    // completed. It is only queued here, so the journal entry below is written first.
    afterStop();
    if (!completed) {
        // Ended before its steps were measured: no result, and never called one.
        if (m_runFailure.isEmpty())
            say(QStringLiteral("测试已停止，未记录"));
        else
            say(QStringLiteral("%1\n测试失败，未记录").arg(m_runFailure), true);
        return;
    }
    QString error;
    if (!m_journal.append(m_run.record(), &error))
        say(error, true);
    else
        say(QStringLiteral("测试完成"));
    // Added even when the journal could not be written: the run can still be viewed and exported
    // in this session, but will not be loaded next time.
    m_runs.push_back(m_run.record());
    if (m_runs.size() > std::size_t(step::kJournalLoadLimit)) {
        m_runs.erase(m_runs.begin());
        m_reference = m_reference > 0 ? m_reference - 1 : -1;  // it keeps naming the same run
    }
    fillTable();
    // The newest run is last, so this selects its final step; the chart then draws the whole run,
    // because rows are mapped back to runs.
    m_table->selectRow(m_table->rowCount() - 1);
}

void StepBenchWindow::fillTable() {
    // One row per step: a run that stepped back has its answer to each step listed.
    m_rows.clear();
    // Two runs with two steps and one step give the rows (0,0), (0,1) and (1,0). A run without
    // steps still gets one row, so that it can be selected and deleted.
    for (int run = 0; run < int(m_runs.size()); ++run)
        for (std::size_t k = 0; k < std::max<std::size_t>(m_runs[std::size_t(run)].steps.size(), 1); ++k)
            m_rows.emplace_back(run, k);
    m_table->setRowCount(int(m_rows.size()));
    for (int row = 0; row < int(m_rows.size()); ++row) {
        const auto [index, k] = m_rows[std::size_t(row)];
        const step::StepRunRecord& run = m_runs[std::size_t(index)];
        QString when = run.startedAt.toString(QStringLiteral("MM-dd HH:mm:ss"));
        if (run.autotuneTrial > 0)
            when += QStringLiteral(" 整定#%1").arg(run.autotuneTrial);
        m_table->setItem(row, 0, new QTableWidgetItem(when));
        m_table->setItem(row, 1, new QTableWidgetItem(kBranchNames.value(run.branch)));
        for (std::size_t g = 0; g < 3; ++g)
            m_table->setItem(row, int(3 + g), new QTableWidgetItem(gainText(run, g)));
        // For the single row of a run without steps, k is 0 and steps[0] does not exist; time,
        // branch and gains are already filled in.
        if (k >= run.steps.size())
            continue;
        const step::StepRecord& s = run.steps[k];
        m_table->setItem(row, 2,
                         new QTableWidgetItem(
                             QStringLiteral("%1 → %2").arg(formatShortest(s.from), formatShortest(s.to))));
        const step::StepMetrics& m = s.metrics;
        // The seven metrics take columns 6 to 12. Their order here must match the header labels
        // set in the constructor.
        int column = 6;
        for (const step::Metric* metric : {&m.deadTime, &m.riseTime, &m.overshoot, &m.settlingTime,
                                           &m.steadyStateError, &m.noiseSigma, &m.iae})
            m_table->setItem(row, column++, metricItem(*metric));
    }
    // The same selected rows may now stand for other runs, so the chart is redrawn even if the
    // selection did not change.
    showSelection();
}

std::vector<int> StepBenchWindow::selectedRuns() const {
    // The set merges the rows of one run and sorts the indexes: selecting both steps of run 0 and
    // the one step of run 1 gives 0, 1. deleteSelected relies on this order.
    std::set<int> runs;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        runs.insert(m_rows[std::size_t(index.row())].first);
    return {runs.begin(), runs.end()};
}

void StepBenchWindow::showSelection() {
    std::vector<step::StepRunRecord> shown;
    int reference = -1;
    for (int run : selectedRuns()) {
        if (shown.size() == StepChart::kMaxRuns)
            break;
        // The chart counts within the runs it is given: with runs 2, 5 and 7 selected and
        // m_reference 5, it receives 1. A reference that is not among the drawn runs gives -1.
        if (run == m_reference)
            reference = int(shown.size());
        shown.push_back(m_runs[std::size_t(run)]);
    }
    m_chart->setRuns(std::move(shown), reference);
}

void StepBenchWindow::deleteSelected() {
    const auto runs = selectedRuns();
    // Goes from the highest index down, so erasing does not shift those still to come: for runs 1
    // and 3, erasing 1 first would move run 3 to index 2.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        QString error;
        // The journal comes first: if it refuses, the run stays in the list and the loop ends,
        // while runs already removed stay removed.
        if (!m_journal.remove(m_runs[std::size_t(*it)].id, &error)) {
            say(error, true);
            break;
        }
        m_runs.erase(m_runs.begin() + *it);
    }
    // The indexes may have moved, so the reference is dropped instead of pointing at a different
    // run.
    m_reference = -1;
    fillTable();
}

bool StepBenchWindow::exportTo(const QString& path) {
    std::vector<step::StepRunRecord> chosen;
    for (int run : selectedRuns()) chosen.push_back(m_runs[std::size_t(run)]);
    QString error;
    if (!step::exportCsv(path, chosen.empty() ? m_runs : chosen, &error)) {
        say(error, true);
        return false;
    }
    return true;
}

void StepBenchWindow::closeEvent(QCloseEvent* event) {
    // Closing ends the test; the window stays alive (hidden) until the set-point is back.
    stopRun();
    QWidget::closeEvent(event);
}
