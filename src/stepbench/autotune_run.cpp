#include "stepbench/autotune_run.h"

#include "models/device.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "models/register_batches.h"
#include "models/task.h"
#include "pages/kd71_registers.h"
#include "stepbench/owed_restores.h"
#include "stepbench/step_run.h"

#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace autotune {

// ---------------------------------------------------------------------------------------------------------
// TuneLink: everything the auto-tune asks of the device, in one place. Gains and the set-point are read
// and written through fresh records (the page's edits stay untouched), every gain write is read back,
// and a step is the step bench's own run, so a trial is measured exactly as a bench run is.

class TuneLink : public QObject {
  public:
    TuneLink(SerialModel& link, LogNotifier* log) : m_link(link), m_step(link, log) {
        connect(&m_step, &step::StepRun::sampleTaken, this, [this](int, double t, double value) {
            if (m_onSample)
                m_onSample(t, value);
        });
        connect(&m_step, &step::StepRun::finished, this, [this](bool completed) {
            m_completed = completed;
            // Resumed from the event loop, not from inside the step run that is just ending.
            if (const auto waiter = std::exchange(m_stepWaiter, {}))
                QTimer::singleShot(0, this, [waiter] { waiter.resume(); });
        });
    }

    // Every request of the run goes to this device, whatever address is chosen meanwhile.
    void pinTo(const SerialModel::DeviceRef& device) { m_device = device; }
    const SerialModel::DeviceRef& device() const { return m_device; }
    double now() const {
        return std::chrono::duration<double>(m_link.clock().now().time_since_epoch()).count();
    }

    static RegisterList gainRows(int group) {
        RegisterList rows;
        for (int k = 0; k < 3; ++k) {
            const RegisterPtr& reg = pidTunningRegisters()[group][std::size_t(k)];
            rows.push_back(makeRegister(reg->name, reg->registerType, reg->address, reg->dataType));
        }
        return rows;
    }
    RegisterPtr setPointRow(int branch) const {
        const RegisterPtr& reg = targetRegisters()[branch][0];
        return makeRegister(reg->name, reg->registerType, reg->address, reg->dataType);
    }

    Task<std::optional<Gains>> readGains(int group) {
        co_await bindTo(this);
        const RegisterList rows = gainRows(group);
        Gains g{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (!co_await read(rows[k]))
                co_return std::nullopt;
            g[k] = *rows[k]->data;
        }
        co_return g;
    }

    // The gains as the device holds them after the write (read back), or none when a write or read went
    // unanswered. Only gains that differ from `current` are written.
    Task<std::optional<Gains>> writeGains(int group, Gains gains, std::optional<Gains> current) {
        co_await bindTo(this);
        const RegisterList rows = gainRows(group);
        Gains held = gains;
        for (std::size_t k = 0; k < 3; ++k) {
            if (current && (*current)[k] == gains[k])
                continue;
            rows[k]->data = gains[k];
            if (!co_await write(rows[k]) || !co_await read(rows[k]))
                co_return std::nullopt;
            held[k] = *rows[k]->data;
        }
        co_return held;
    }

    Task<std::optional<double>> readSetPoint(int branch) {
        co_await bindTo(this);
        const RegisterPtr reg = setPointRow(branch);
        const bool ok = co_await read(reg);
        co_return ok ? reg->data : std::nullopt;
    }

    struct StepAwaiter {
        TuneLink* self;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { self->m_stepWaiter = h; }
        bool await_resume() const noexcept { return self->m_completed; }
    };
    // One step, its samples handed to `onSample` as they come; the bench's record of it, completed or
    // cut short (none when it could not start or nothing was sampled).
    Task<std::optional<step::StepRunRecord>> step(step::RunPlan plan,
                                                  std::function<void(double, double)> onSample) {
        co_await bindTo(this);
        m_onSample = std::move(onSample);
        if (!m_step.start(plan, m_device))
            co_return std::nullopt;
        co_await StepAwaiter{this};
        m_onSample = nullptr;
        if (m_step.record().steps.empty())
            co_return std::nullopt;
        co_return m_step.record();
    }
    void stopStep() { m_step.stop(); }
    bool stepRunning() const { return m_step.isRunning(); }

  private:
    Task<bool> read(RegisterPtr reg) {
        co_await bindTo(this);
        const DeviceComBuffPtr request = co_await m_link.asyncReadRequestTo(reg, m_device);
        co_return request && request->outcome == RequestOutcome::Answered && reg->data.has_value();
    }
    Task<bool> write(RegisterPtr reg) {
        co_await bindTo(this);
        const DeviceComBuffPtr request = co_await m_link.asyncWriteRequestTo(reg, m_device);
        co_return request && request->outcome == RequestOutcome::Answered;
    }

    SerialModel& m_link;
    SerialModel::DeviceRef m_device;
    step::StepRun m_step;
    std::function<void(double, double)> m_onSample;
    std::coroutine_handle<> m_stepWaiter;
    bool m_completed = false;
};

// ---------------------------------------------------------------------------------------------------------

namespace {
// The least swing (share of the step) that counts as an oscillation.
constexpr double kOscillationShare = 0.1;
// A half swing at least this share of the one before has not died down.
constexpr double kNotShrinking = 0.95;
}  // namespace

bool Envelope::add(double value) {
    if (m_left)
        return true;
    const double span = m_to - m_from;
    const double share = (value - m_from) / span;  // 0 at the start, 1 at the target
    if (share - 1.0 > 1.0) {
        m_left = true;  // beyond the target by more than the step
        return true;
    }
    const double off = share - 1.0;
    const int side = std::abs(off) <= step::kSettlingBand ? 0 : (off > 0 ? 1 : -1);
    if (side != 0 && side != m_side) {
        if (m_side != 0) {
            // Half swings across the target that do not die down, each beyond a tenth of the step, twice
            // in a row: one undershoot as deep as the overshoot (a valve at its rate limit) is not yet an
            // oscillation, and neither is noise around the ±2 % band's edges.
            const bool undamped = m_swing >= kNotShrinking * m_lastSwing && m_lastSwing > kOscillationShare;
            m_undamped = undamped ? m_undamped + 1 : 0;
            if (m_undamped >= 2)
                m_left = true;
            m_lastSwing = m_swing;
            m_swing = 0.0;
        }
        m_side = side;
    }
    m_swing = std::max(m_swing, std::abs(off));
    return m_left;
}

AutoTuneRun::AutoTuneRun(SerialModel& link, LogNotifier* log, step::StepJournal* journal, QObject* parent)
    : QObject(parent),
      m_link(link),
      m_log(log),
      m_journal(journal),
      m_tune(std::make_unique<TuneLink>(link, log)) {}

AutoTuneRun::~AutoTuneRun() = default;

void AutoTuneRun::note(const QString& text) {
    if (m_log)
        m_log->addMessage(QStringLiteral("%1 %2\n").arg(logTimeStamp(), text));
}

bool AutoTuneRun::start(const RunPlan& plan) {
    if (isBusy() || !m_link.isOpen() || plan.startValue == plan.targetValue)
        return false;
    m_plan = plan;
    m_running = true;
    m_stopping = false;
    m_tune->pinTo(m_link.currentDevice());
    m_session = m_link.session();
    m_owedRestore = 0;
    detach(run(plan));
    return true;
}

void AutoTuneRun::stop() {
    if (!m_running || m_stopping)
        return;
    m_stopping = true;
    m_tune->stopStep();
}

double AutoTuneRun::secondsLeft() const {
    if (!m_running)
        return 0.0;
    const double spent = std::chrono::duration<double>(m_link.clock().now() - m_startedAt).count();
    return std::max(0.0, m_plan.settings.timeBudget - spent);
}

int AutoTuneRun::trialsLeft() const {
    const int done = int(m_result.trials.size());
    int left = m_plan.settings.maxTrials - done;
    if (done > 0) {
        // As many more as the time left holds at the pace so far.
        const double spent = std::chrono::duration<double>(m_link.clock().now() - m_startedAt).count();
        const double perTrial = spent / done;
        left = std::min(left, int(std::floor(secondsLeft() / std::max(perTrial, 1e-3))));
    }
    return std::max(0, left);
}

Task<bool> AutoTuneRun::writeGainsNow(Gains gains) {
    co_await bindTo(this);
    auto writing = m_tune->writeGains(m_plan.pidGroup, gains, std::nullopt);
    const auto held = co_await writing;
    co_return held.has_value();
}

Task<void> AutoTuneRun::run(RunPlan plan) {
    co_await bindTo(this);
    m_result = {};
    m_originals.reset();
    m_runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_startedAt = m_link.clock().now();

    auto finish = [this](const QString& failure) {
        m_result.failure = failure;
        m_result.seconds = std::chrono::duration<double>(m_link.clock().now() - m_startedAt).count();
        m_running = false;
        if (!failure.isEmpty())
            emit failed(failure);
        emit finished();
    };

    // What an earlier run still owes this device goes back first: the originals read after it are the
    // device's own, not a left-over trial's.
    auto settling = step::OwedRestores::of(m_link).settle(m_tune->device());
    if (!co_await settling) {
        finish(QStringLiteral("自动整定：上次运行的原值未能写回，未改动设备"));
        co_return;
    }
    // The original: what the device holds now, and what it is given back at the end.
    auto readingGains = m_tune->readGains(plan.pidGroup);
    const auto gains = co_await readingGains;
    auto readingSetPoint = m_tune->readSetPoint(plan.branch);
    const auto setPoint = gains ? co_await readingSetPoint : std::nullopt;
    if (!gains || !setPoint) {
        finish(QStringLiteral("自动整定：读取增益或设定值失败，未改动设备"));
        co_return;
    }
    m_originals = Originals{*gains, *setPoint};
    m_result.original = *gains;
    m_search.emplace(*gains, plan.settings);
    note(QStringLiteral("自动整定开始：原增益 %1，设定值 %2")
             .arg(gainsText(*gains), formatShortest(*setPoint)));

    Gains inDevice = *gains;
    QString failure;
    while (!m_stopping && !portInterrupted()) {
        const auto proposal = m_search->propose(trialsLeft());
        if (!proposal)
            break;
        const int index = int(m_result.trials.size());
        // The gains go in first and are read back: the trial is judged by what the device holds.
        Gains trialGains = *proposal;
        if (*proposal != inDevice) {
            auto writing = m_tune->writeGains(plan.pidGroup, *proposal, inDevice);
            const auto held = co_await writing;
            if (!held) {
                if (!portInterrupted() && !m_stopping)
                    failure = QStringLiteral("自动整定：写入增益无应答");
                break;
            }
            inDevice = *held;
            trialGains = *held;
            for (std::size_t k = 0; k < 3; ++k) {
                if (std::abs(trialGains[k] - (*proposal)[k]) >
                    1e-5 * std::max(1.0, std::abs((*proposal)[k]))) {
                    failure = QStringLiteral("自动整定：增益回读不一致（写 %1，读回 %2）")
                                  .arg(gainsText(*proposal), gainsText(trialGains));
                }
            }
            if (!failure.isEmpty())
                break;
        }
        emit trialStarted(index, plan.settings.maxTrials, trialGains);
        if (m_stopping || portInterrupted())
            break;

        m_envelope.emplace(plan.startValue, plan.targetValue);
        m_cut = false;
        m_safeWrite.reset();
        // Never the gains being measured, nor gains measured as swinging: the search's gentlest that settled.
        const std::optional<Gains> lastGood = m_search->lastGood();
        auto onSample = [this, lastGood](double t, double value) {
            emit sampleTaken(t, value);
            if (m_cut || !m_envelope->add(value))
                return;
            // Out of the safe envelope: end the step and put the last good gains in at once, ahead of
            // the step's own set-point restore in the link's queue.
            m_cut = true;
            note(QStringLiteral("自动整定：响应超出安全范围，中止本次试验并写回 %1")
                     .arg(gainsText(*lastGood)));
            m_tune->stopStep();
            m_safeWrite = std::make_shared<Task<bool>>(writeGainsNow(*lastGood));
        };
        auto stepping = m_tune->step(
            {plan.branch, plan.pidGroup, plan.startValue, plan.targetValue, plan.holdSeconds, false},
            onSample);
        const auto record = co_await stepping;
        if (m_safeWrite) {
            const std::shared_ptr<Task<bool>> safeWrite = std::exchange(m_safeWrite, nullptr);
            Task<bool>& writing = *safeWrite;
            const bool ok = co_await writing;
            if (ok)
                inDevice = *lastGood;
        }
        if (!record || (!m_cut && (m_stopping || portInterrupted() || record->steps.empty()))) {
            // Stopped, the port gone, or the step could not be measured: an unfinished trial says
            // nothing about its gains.
            if (!record && !m_stopping && !portInterrupted())
                failure = QStringLiteral("自动整定：阶跃测试失败");
            break;
        }
        step::StepRunRecord tagged = *record;
        tagged.autotuneRun = m_runId;
        tagged.autotuneTrial = index + 1;
        const step::StepRecord& s = tagged.steps.front();
        const Outcome outcome = outcomeOf(s.metrics, m_cut);
        if (!tagged.startSettled && !m_cut)
            note(QStringLiteral("自动整定：第 %1 次试验的起始值未能稳定（±2 % 带内 0.5 s），阶跃照常进行")
                     .arg(index + 1));
        m_search->report(outcome, {s.samples, s.from, s.to, tagged.startHold});
        // The search's own view of the trial: judged where the loop rests when it showed an offset.
        const Outcome judged = m_search->trials().back().outcome;
        TrialRecord trial{m_search->trials().back(), judge(judged, plan.settings.maxOvershoot), tagged};
        trial.trial.gains = trialGains;
        m_result.trials.push_back(std::move(trial));
        if (m_journal) {
            QString error;
            if (!m_journal->append(tagged, &error))
                note(error);
        }
        emit trialFinished(index);
    }
    if (failure.isEmpty() && !m_search->refusal().isEmpty())
        failure = QStringLiteral("自动整定：%1，未采用任何增益").arg(m_search->refusal());

    const bool stopped = m_stopping || portInterrupted();
    m_result.stopped = stopped;
    m_result.originalTrial = 0;
    m_result.bestTrial = m_search->bestTrial();
    m_result.improved = !stopped && m_search->finished() && m_search->improved();
    if (!m_result.improved)
        m_result.bestTrial = 0;
    m_result.best =
        m_result.trials.empty() ? *gains : m_result.trials[std::size_t(m_result.bestTrial)].trial.gains;

    auto restoring = restoreOriginals();
    co_await restoring;
    if (m_result.improved) {
        note(QStringLiteral("自动整定完成：%1 次试验，建议 %2（原 %3）")
                 .arg(m_result.trials.size())
                 .arg(gainsText(m_result.best), gainsText(m_result.original)));
    } else if (!stopped && failure.isEmpty()) {
        note(QStringLiteral("自动整定完成：%1 次试验，未找到优于原增益的增益").arg(m_result.trials.size()));
    }
    finish(failure);
}

Task<void> AutoTuneRun::restoreOriginals() {
    co_await bindTo(this);
    if (!m_originals)
        co_return;
    const Originals originals = *m_originals;
    const QString what =
        QStringLiteral("%1，设定值 %2").arg(gainsText(originals.gains), formatShortest(originals.setPoint));
    // Owed to the device the run started on; the ledger writes it there once that port is open again.
    step::Restore restore;
    restore.device = m_tune->device();
    restore.rows = TuneLink::gainRows(m_plan.pidGroup);
    for (std::size_t k = 0; k < 3; ++k) restore.rows[k]->data = originals.gains[k];
    restore.rows.push_back(m_tune->setPointRow(m_plan.branch));
    restore.rows.back()->data = originals.setPoint;
    restore.writtenNote = QStringLiteral("自动整定：已恢复原增益与设定值（%1）").arg(what);
    restore.owedNote =
        QStringLiteral("自动整定：端口已断开，原增益与设定值（%1）未能恢复；端口恢复后将自动写回").arg(what);
    restore.failedNote =
        QStringLiteral("自动整定：原增益与设定值（%1）未能恢复；下次运行前将先写回").arg(what);
    restore.log = m_log;
    m_owedRestore = co_await step::OwedRestores::of(m_link).put(std::move(restore));
}

bool AutoTuneRun::hasPendingRestore() const {
    return m_owedRestore && step::OwedRestores::of(m_link).owed(m_owedRestore);
}

bool AutoTuneRun::portInterrupted() const {
    return !m_link.reaches(m_tune->device()) || m_link.session() != m_session;
}

bool AutoTuneRun::adopt() {
    if (isBusy() || !m_result.improved || !m_link.reaches(m_tune->device()))
        return false;
    m_adopting = true;
    detach(adoptBest());
    return true;
}

Task<void> AutoTuneRun::adoptBest() {
    co_await bindTo(this);
    const Gains best = m_result.best;
    auto writing = m_tune->writeGains(m_plan.pidGroup, best, std::nullopt);
    const auto held = co_await writing;
    m_adopting = false;
    const bool ok = held && std::equal(held->begin(), held->end(), best.begin(), [](double a, double b) {
                        return std::abs(a - b) <= 1e-5 * std::max(1.0, std::abs(b));
                    });
    const QString message = ok ? QStringLiteral("已采用 %1（未烧录）").arg(gainsText(best))
                               : QStringLiteral("采用失败：增益未写入或回读不一致");
    note(QStringLiteral("自动整定：%1").arg(message));
    emit adopted(ok, message);
}

}  // namespace autotune
