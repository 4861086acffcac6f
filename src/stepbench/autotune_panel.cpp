/*
 * Turns the state of an auto-tune run into widgets: a settings form, a progress line, a bar plot
 * of trials and a two-row result table. A run is shown in three calls: showStarted clears what an
 * earlier run left, showProgress redraws from the run's trials so far, and showResult fills the
 * table and words the ending. Nothing here talks to the device. Settings leave through settings(),
 * and the adopt button is only exposed and enabled, so its click must be connected elsewhere. The
 * progress line and the running plot pick the best trial through the same helper, so the two
 * agree.
 */
#include "stepbench/autotune_panel.h"

#include "models/number_format.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Rounds to two decimals before formatting, so 0.9137 shows as 0.91.
QString figure(double v) {
    return formatShortest(std::round(v * 100) / 100);
}

// A cut trial shows no figures. One that ran to its end without settling still shows its
// overshoot.
QString outcomeText(const autotune::Outcome& o) {
    if (o.cut)
        return QStringLiteral("超出安全范围，已中止");
    const QString settling =
        o.settlingTime ? QStringLiteral("调节 %1 s").arg(figure(*o.settlingTime)) : QStringLiteral("未稳定");
    return QStringLiteral("%1 超调 %2 %").arg(settling, figure(o.overshoot));
}

// The best trial so far by the judge (the first of equals).
int bestSoFar(const std::vector<autotune::TrialRecord>& trials) {
    // Stays -1 when there are no trials: the progress line then leaves out its best part and the
    // plot frames no bar.
    int best = -1;
    for (int i = 0; i < int(trials.size()); ++i) {
        if (best < 0 || autotune::better(trials[std::size_t(i)].score, trials[std::size_t(best)].score))
            best = i;
    }
    return best;
}

}  // namespace

QString autotuneProgressText(int trialsDone, int limit, const autotune::Result& sofar, double secondsLeft) {
    QString text = QStringLiteral("试验 %1/%2").arg(trialsDone).arg(limit);
    // Both texts go into a single arg call, so the percent sign inside the outcome text is not
    // scanned again as a place marker.
    if (const int best = bestSoFar(sofar.trials); best >= 0)
        text += QStringLiteral(" · 最佳 %1（%2）")
                    .arg(outcomeText(sofar.trials[std::size_t(best)].trial.outcome),
                         autotune::gainsText(sofar.trials[std::size_t(best)].trial.gains));
    // Rounded up, so 0.2 s left still reads 1 and 0 appears only once the budget is used up.
    text += QStringLiteral(" · 剩余 %1 s").arg(int(std::ceil(secondsLeft)));
    return text;
}

AutotuneTrialPlot::AutotuneTrialPlot(QWidget* parent) : QWidget(parent) {
    setMinimumSize(200, 60);
    setAccessibleName(QStringLiteral("各次试验的调节时间"));
}

// The limit is raised to the number of trials if need be, so each trial has a slot inside the
// frame. A best of -1 outlines none.
void AutotuneTrialPlot::setTrials(std::vector<autotune::TrialRecord> trials, int best, int limit) {
    m_trials = std::move(trials);
    m_best = best;
    m_limit = std::max(limit, int(m_trials.size()));
    update();
}

void AutotuneTrialPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 14 pixels kept free at the bottom hold the caption drawn last.
    const QRectF area = QRectF(rect()).adjusted(4, 4, -4, -14);
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(area);
    double top = 0.0;
    for (const auto& t : m_trials) top = std::max(top, t.trial.outcome.settlingTime.value_or(0.0));
    // If no trial has a settling time above zero, a scale of 1 keeps the bar height from dividing
    // zero by zero.
    if (top <= 0)
        top = 1.0;
    // Slots are sized by the trial limit, not by the trials done, so bars keep their place as a
    // run goes on. In a 200 pixel wide widget with a limit of 20, each slot is 192 / 20 = 9.6
    // pixels and each bar 5.76.
    const double slot = area.width() / std::max(1, m_limit);
    for (int i = 0; i < int(m_trials.size()); ++i) {
        const autotune::Outcome& o = m_trials[std::size_t(i)].trial.outcome;
        const double x = area.left() + slot * (i + 0.5);
        // The colour follows the judge's grade, while the choice of bar or cross below follows the
        // outcome.
        const bool good = m_trials[std::size_t(i)].score.grade == autotune::Score::Good;
        const QColor colour = good ? QColor(0xFF2E7D32) : QColor(0xFFC42B1C);
        // A cut trial gets a cross even if it carries a settling time. The continue also skips the
        // outline, so a best trial that did not settle is not framed.
        if (!o.settlingTime || o.cut) {
            p.setPen(QPen(colour, 1.5));
            p.drawLine(QPointF(x - 3, area.top() + 3), QPointF(x + 3, area.top() + 9));
            p.drawLine(QPointF(x + 3, area.top() + 3), QPointF(x - 3, area.top() + 9));
            continue;
        }
        const double h = area.height() * (*o.settlingTime / top);
        const QRectF bar(x - slot * 0.3, area.bottom() - h, slot * 0.6, h);
        p.fillRect(bar, colour);
        if (i == m_best) {
            p.setPen(QPen(palette().color(QPalette::Text), 2));
            p.drawRect(bar);
        }
    }
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRectF(area.left(), area.bottom(), area.width(), 14), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("调节时间，最长 %1 s").arg(figure(top)));
}

AutotunePanel::AutotunePanel(QWidget* parent) : QWidget(parent) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    auto* box = new QGroupBox(QStringLiteral("自动整定"), this);
    auto* columns = new QHBoxLayout(box);
    auto* form = new QFormLayout;
    const autotune::Settings defaults;
    // Range and decimals are set before the value because the spin box clamps and rounds whatever
    // it is given. Under its default maximum of 99.99, a budget of 300 set first would be cut
    // down.
    auto number = [this](double value, double low, double high, int decimals) {
        auto* spin = new QDoubleSpinBox(this);
        spin->setRange(low, high);
        spin->setDecimals(decimals);
        spin->setValue(value);
        return spin;
    };
    m_maxOvershoot = number(defaults.maxOvershoot, 0.0, 100.0, 1);
    m_searchD = new QCheckBox(QStringLiteral("同时整定 D"), this);
    // The lower factor ends at 1 and the upper one starts there, so the two cannot cross and the
    // original gains stay within the span.
    m_low = number(defaults.lowFactor, 0.01, 1.0, 2);
    m_high = number(defaults.highFactor, 1.0, 100.0, 1);
    m_trials = new QSpinBox(this);
    // Trial 0 measures the original gains, so at least one more is needed to have something to
    // compare.
    m_trials->setRange(2, 100);
    m_trials->setValue(defaults.maxTrials);
    m_budget = number(defaults.timeBudget, 10.0, 3600.0, 0);
    form->addRow(QStringLiteral("最大超调 (%)"), m_maxOvershoot);
    form->addRow(QStringLiteral("增益下限 (倍)"), m_low);
    form->addRow(QStringLiteral("增益上限 (倍)"), m_high);
    form->addRow(QStringLiteral("最多试验次数"), m_trials);
    form->addRow(QStringLiteral("时间预算 (s)"), m_budget);
    form->addRow(QString(), m_searchD);
    columns->addLayout(form);

    auto* right = new QVBoxLayout;
    m_progress = new QLabel(QStringLiteral("未运行"), this);
    m_progress->setWordWrap(true);
    m_plot = new AutotuneTrialPlot(this);
    // showResult fills these cells by index: row 0 the original and row 1 the best, columns 0 to 2
    // the gains and 3 to 5 the measured figures. Change the headers and the fill together.
    m_result = new QTableWidget(2, 6, this);
    m_result->setAccessibleName(QStringLiteral("整定结果"));
    m_result->setHorizontalHeaderLabels({QStringLiteral("P"), QStringLiteral("I"), QStringLiteral("D"),
                                         QStringLiteral("调节时间 (s)"), QStringLiteral("超调 (%)"),
                                         QStringLiteral("IAE")});
    m_result->setVerticalHeaderLabels({QStringLiteral("原增益"), QStringLiteral("最佳")});
    m_result->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_result->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_result->setMaximumHeight(90);
    m_adopt = new QPushButton(QStringLiteral("采用"), this);
    m_adopt->setToolTip(QStringLiteral("写入最佳增益并回读（不烧录）"));
    m_adopt->setEnabled(false);
    right->addWidget(m_progress);
    right->addWidget(m_plot);
    auto* resultRow = new QHBoxLayout;
    resultRow->addWidget(m_result, 1);
    resultRow->addWidget(m_adopt);
    right->addLayout(resultRow);
    columns->addLayout(right, 1);
    root->addWidget(box);
}

autotune::Settings AutotunePanel::settings() const {
    autotune::Settings s;
    s.maxOvershoot = m_maxOvershoot->value();
    s.searchD = m_searchD->isChecked();
    s.lowFactor = m_low->value();
    s.highFactor = m_high->value();
    s.maxTrials = m_trials->value();
    s.timeBudget = m_budget->value();
    return s;
}

void AutotunePanel::showStarted(int limit) {
    m_progress->setText(QStringLiteral("试验 0/%1 · 正在读取原增益…").arg(limit));
    m_plot->setTrials({}, -1, limit);
    // Setting a null item deletes the old one, so figures of an earlier run cannot pass for this
    // run's.
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < m_result->columnCount(); ++column)
            m_result->setItem(row, column, nullptr);
    m_adopt->setEnabled(false);
}

void AutotunePanel::showProgress(const autotune::AutoTuneRun& run) {
    const autotune::Result& r = run.result();
    m_progress->setText(
        autotuneProgressText(int(r.trials.size()), run.plan().settings.maxTrials, r, run.secondsLeft()));
    // The best is worked out from the trials each time, because the run sets its own bestTrial
    // only after its last trial.
    m_plot->setTrials(r.trials, bestSoFar(r.trials), run.plan().settings.maxTrials);
}

void AutotunePanel::showResult(const autotune::Result& r, bool restorePending) {
    const int limit = std::max<int>(int(r.trials.size()), m_trials->value());
    // Without an improvement the run sets bestTrial to 0, which would frame the original as the
    // winner, so -1 is passed instead.
    m_plot->setTrials(r.trials, r.improved ? r.bestTrial : -1, limit);
    // Writes the gains first, then the measured figures only if the trial index exists. The table
    // owns the new items and deletes those they replace.
    auto fill = [this, &r](int row, int trial, const autotune::Gains& gains) {
        for (int k = 0; k < 3; ++k)
            m_result->setItem(row, k, new QTableWidgetItem(autotune::gainText(gains[std::size_t(k)])));
        if (trial < 0 || trial >= int(r.trials.size()))
            return;
        const autotune::Outcome& o = r.trials[std::size_t(trial)].trial.outcome;
        m_result->setItem(
            row, 3, new QTableWidgetItem(o.settlingTime ? figure(*o.settlingTime) : QStringLiteral("—")));
        m_result->setItem(row, 4, new QTableWidgetItem(figure(o.overshoot)));
        m_result->setItem(row, 5, new QTableWidgetItem(figure(o.iae)));
    };
    // A run that failed before its first trial may never have read the original gains, so the
    // table stays empty.
    if (!r.trials.empty()) {
        fill(0, r.originalTrial, r.original);
        if (r.improved)
            fill(1, r.bestTrial, r.best);
    }
    // The first match wins: a restore still owed, then a failure, a stop, an improvement, and last
    // no improvement. A failure that already contains 失败 is shown as it is. Otherwise its prefix
    // is swapped, so 自动整定：写入增益无应答 becomes 自动整定失败：写入增益无应答.
    QString text;
    // A run that ended before the search did is stopped or failed, never "完成".
    const QString prefix = QStringLiteral("自动整定：");
    if (restorePending)
        text = QStringLiteral(
            "自动整定已停止：原增益与设定值未能写回，将在设备可达时（端口恢复后或下次运行前）写回");
    else if (!r.failure.isEmpty() && r.failure.contains(QStringLiteral("失败")))
        text = r.failure;
    else if (!r.failure.isEmpty())
        text = QStringLiteral("自动整定失败：%1")
                   .arg(r.failure.startsWith(prefix) ? r.failure.mid(prefix.size()) : r.failure);
    else if (r.stopped)
        text = QStringLiteral("自动整定已停止，已恢复原增益与设定值");
    else if (r.improved)
        text = QStringLiteral("整定完成：%1 次试验，%2 s。建议 %3，按“采用”写入")
                   .arg(r.trials.size())
                   .arg(int(std::round(r.seconds)))
                   .arg(autotune::gainsText(r.best));
    else
        text = QStringLiteral("整定完成：%1 次试验，未找到优于原增益的增益，原增益保留").arg(r.trials.size());
    m_progress->setText(text);
    // Matches the run's adopt(), which refuses a result that is not improved.
    m_adopt->setEnabled(r.improved);
}

// Overrides the state set by showResult until the next showStarted or showResult sets it again.
void AutotunePanel::setAdoptEnabled(bool enabled) {
    m_adopt->setEnabled(enabled);
}
