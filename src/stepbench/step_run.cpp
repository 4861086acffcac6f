#include "stepbench/step_run.h"

#include <QTimer>

#include "models/log_notifier.h"
#include "models/number_format.h"
#include "models/register_batches.h"
#include "pages/kd71_registers.h"
#include "profiles/profile.h"
#include "stepbench/owed_restores.h"

#include <QScopeGuard>
#include <QUuid>

namespace step {

namespace {

double seconds(DeviceComBuff::TimePoint::duration d) {
    return std::chrono::duration<double>(d).count();
}

RegisterPtr freshCopy(const RegisterPtr& reg) {
    return makeRegister(reg->name, reg->registerType, reg->address, reg->dataType);
}

bool answered(const DeviceComBuffPtr& request) {
    return request && request->outcome == RequestOutcome::Answered;
}

}  // namespace

RegisterPtr controlledRegister(int branch, std::optional<double> controlSwitch) {
    // Carrier flow, column-head pressure, column flow, purge pressure, purge flow.
    const bool flowControl = controlSwitch.value_or(0.0) == 1.0;
    int address = 1;
    if (branch == kCapillaryBranch)
        address = flowControl ? 17 : 13;
    else if (branch == kPurgeBranch)
        address = flowControl ? 19 : 15;
    for (const RegisterPtr& reg : tunningStatusRegisters()) {
        if (reg->address == address)
            return freshCopy(reg);
    }
    return nullptr;
}

StepRun::StepRun(SerialModel& link, LogNotifier* log, QObject* parent)
    : QObject(parent), m_link(link), m_log(log) {
    connect(&m_link, &SerialModel::portStateChanged, this, &StepRun::onPortStateChanged);
}

// Its coroutines are bound to the run (bindTo): destroyed mid-run, they end at their next resumption
// without touching it; the set-point is then not put back (the window keeps its run alive until then).
StepRun::~StepRun() = default;

bool StepRun::start(const RunPlan& plan) {
    return start(plan, m_link.currentDevice());
}

bool StepRun::start(const RunPlan& plan, const SerialModel::DeviceRef& device) {
    if (isRunning() || !m_link.reaches(device))
        return false;
    m_state = State::Running;
    m_device = device;
    m_session = m_link.session();
    m_owedRestore = 0;
    detach(run(plan));
    return true;
}

void StepRun::stop() {
    if (m_state == State::Running)
        m_state = State::Stopping;
}

std::optional<double> StepRun::pendingRestore() const {
    const Restore* owed = m_owedRestore ? OwedRestores::of(m_link).owed(m_owedRestore) : nullptr;
    if (!owed || owed->rows.empty())
        return std::nullopt;
    return owed->rows.front()->data;
}

Task<bool> StepRun::readRows(const RegisterList& rows, std::vector<NamedValue>* into) {
    co_await bindTo(this);
    // Fresh records: reading into the catalogue's would overwrite what the user typed on the page and
    // has not written yet. A PID group's registers follow each other: one request for all of them.
    RegisterList fresh;
    std::vector<BatchRequest> requests;
    for (const RegisterPtr& row : rows) {
        fresh.push_back(freshCopy(row));
        requests.push_back({fresh.back(), RequestKind::Read});
    }
    BatchPolicy policy;
    policy.blockReads = true;
    policy.device = m_device;
    Task<BatchResult> reading = runBatch(m_link, std::move(requests), policy);
    const BatchResult read = co_await reading;
    if (!read.ok || read.isRefused())
        co_return false;
    for (const RegisterPtr& reg : fresh) {
        if (!reg->data)
            co_return false;
        into->push_back({reg->name, reg->address, reg->data});
    }
    co_return true;
}

Task<bool> StepRun::readPinned(RegisterPtr reg) {
    co_await bindTo(this);
    const DeviceComBuffPtr request = co_await m_link.asyncReadRequestTo(reg, m_device);
    co_return answered(request) && reg->data.has_value();
}

Task<std::optional<DeviceComBuff::TimePoint>> StepRun::writeSetPoint(double value) {
    co_await bindTo(this);
    m_setPoint->data = value;
    const DeviceComBuffPtr request = co_await m_link.asyncWriteRequestTo(m_setPoint, m_device);
    if (!answered(request))
        co_return std::nullopt;
    co_return request->answeredAt;
}

Task<bool> StepRun::sampleFor(DeviceComBuff::TimePoint since, double duration, std::vector<Sample>* samples,
                              std::optional<int> step) {
    co_await bindTo(this);
    // The link samples at the line's pace on its own thread; a busy window only collects later.
    SamplingPlan plan;
    plan.registers = {m_controlled};
    plan.until = since + std::chrono::duration_cast<DeviceComBuff::TimePoint::duration>(
                             std::chrono::duration<double>(duration));
    // The run's own device, whatever the top bar names by now.
    plan.device = m_device;
    if (const std::shared_ptr<SamplingRun> sampling = portInterrupted() ? nullptr : m_link.startPlan(plan)) {
        // The plan ends with this loop however the loop ends, the run's going away included.
        const auto stopPlan = qScopeGuard([&sampling] { sampling->stop(); });
        for (;;) {
            const bool running = co_await sampling->nextSamples();
            for (const PlanSample& taken : sampling->takeSamples()) {
                if (!samples)
                    continue;
                const Sample sample{seconds(taken.answeredAt - since), taken.value};
                samples->push_back(sample);
                if (step)
                    emit sampleTaken(*step, sample.t, sample.value);
            }
            if (!running)
                break;
            if (interrupted())
                sampling->stop();
        }
        // Stopped early is not sampled: a hold cut short must not count as held, or the steps after it
        // are skipped and an empty run passes.
        const bool sampledToTheEnd = sampling->end() == PlanEnd::Completed && !interrupted();
        co_return sampledToTheEnd;
    }
    while (seconds(m_link.clock().now() - since) < duration) {
        const DeviceComBuffPtr request = co_await m_link.asyncReadRequestTo(m_controlled, m_device);
        if (!answered(request) || !m_controlled->data)
            co_return false;
        if (samples) {
            const Sample sample{seconds(request->answeredAt - since), *m_controlled->data};
            samples->push_back(sample);
            if (step)
                emit sampleTaken(*step, sample.t, sample.value);
        }
        if (interrupted())
            co_return false;
    }
    co_return true;
}

Task<bool> StepRun::holdStart(DeviceComBuff::TimePoint since, const RunPlan& plan) {
    co_await bindTo(this);
    // A step from a loop still on its way to the start value measures the way, not the step: the
    // hold goes on while the loop has not settled, and says so if it never does.
    constexpr double kMoreHold = 0.5;  // s
    double held = plan.holdSeconds;
    bool ok = co_await sampleFor(since, held, &m_record.startHold, std::nullopt);
    const auto settled = [&] {
        const auto rest = restOf(m_record.startHold, plan.startValue, plan.targetValue);
        return rest && rest->settled;
    };
    while (ok && !settled() && held < 2 * plan.holdSeconds && !interrupted()) {
        held += kMoreHold;
        ok = co_await sampleFor(since, held, &m_record.startHold, std::nullopt);
    }
    m_record.startSettled = settled();
    co_return ok;
}

Task<> StepRun::restore() {
    co_await bindTo(this);
    if (!m_previousSetPoint)
        co_return;
    const double previous = *m_previousSetPoint;
    const QString what = QStringLiteral("%1 %2").arg(m_setPoint->name, formatShortest(previous));
    // Owed to the device the run started on, not to whatever the top bar names now: the ledger writes
    // it there as soon as that port is open again, however it was closed.
    Restore restore;
    restore.device = m_device;
    restore.rows = {freshCopy(m_setPoint)};
    restore.rows.front()->data = previous;
    restore.writtenNote = QStringLiteral("阶跃测试：设定值已恢复为 %1").arg(what);
    restore.owedNote =
        QStringLiteral("阶跃测试：端口已断开，设定值未能恢复为 %1；端口恢复后将自动写回").arg(what);
    restore.failedNote = QStringLiteral("阶跃测试：设定值未能恢复为 %1；下次测试前将先写回").arg(what);
    restore.log = m_log;
    m_owedRestore = co_await OwedRestores::of(m_link).put(std::move(restore));
}

Task<> StepRun::run(RunPlan plan) {
    co_await bindTo(this);
    m_record = {};
    m_record.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_record.startedAt = QDateTime::currentDateTime();
    m_record.branch = plan.branch;
    m_record.pidGroup = plan.pidGroup;
    m_record.deviceAddress = m_device.address;
    m_record.startValue = plan.startValue;
    m_record.targetValue = plan.targetValue;
    m_record.holdSeconds = plan.holdSeconds;
    m_record.stepBack = plan.stepBack;
    m_previousSetPoint.reset();
    m_setPoint = freshCopy(targetRegisters()[plan.branch][0]);

    auto fail = [this](const QString& message) {
        m_state = State::Idle;
        emit failed(message);
        emit finished(false);
    };

    // What is in effect before anything changes: the control switch (it decides what is sampled), the
    // gains and filters (the run is judged by them), and the set-point to put back.
    // An earlier run's set-point still owed to this device goes back first: read before it, the
    // set-point would be that run's target, and this run would "restore" it.
    if (!co_await OwedRestores::of(m_link).settle(m_device)) {
        fail(QStringLiteral("阶跃测试：上次测试的设定值未能写回，未改动设定值"));
        co_return;
    }
    std::vector<NamedValue> switches;
    bool ok = co_await readRows(controlSwitchRegisters()[plan.branch], &switches);
    if (ok)
        ok = co_await readRows(pidTunningRegisters()[plan.pidGroup], &m_record.gains);
    if (ok)
        ok = co_await readRows(filterRegisters()[plan.branch], &m_record.filters);
    if (ok)
        ok = co_await readPinned(m_setPoint);
    if (!ok || !m_setPoint->data || interrupted()) {
        fail(QStringLiteral("阶跃测试：读取参数失败，未改动设定值"));
        co_return;
    }
    if (!switches.empty())
        m_record.controlSwitch = switches.front().value;
    // The full scale follows the control switch just read: a value the branch cannot reach is never sent.
    for (const double value : {plan.startValue, plan.targetValue}) {
        if (const QString why = setPointRefusal(plan.branch, m_record.controlSwitch, value); !why.isEmpty()) {
            fail(QStringLiteral("阶跃测试：%1，未改动设定值").arg(why));
            co_return;
        }
    }
    m_previousSetPoint = m_setPoint->data;
    m_controlled = controlledRegister(plan.branch, m_record.controlSwitch);
    m_record.controlledName = m_controlled->name;

    // Complete only when every planned step was sampled for its whole hold: a run that ends before
    // (stopped, the port lost) is never taken as measured.
    std::vector<std::pair<double, double>> steps{{plan.startValue, plan.targetValue}};
    if (plan.stepBack)
        steps.emplace_back(plan.targetValue, plan.startValue);
    std::size_t sampledSteps = 0;
    const auto startAt = co_await writeSetPoint(plan.startValue);
    bool completed = startAt && !interrupted() && co_await holdStart(*startAt, plan);
    if (completed) {
        for (std::size_t i = 0; i < steps.size() && completed && !interrupted(); ++i) {
            const auto [from, to] = steps[i];
            const auto stepAt = co_await writeSetPoint(to);
            StepRecord step{from, to, {}, {}};
            if (!stepAt) {
                completed = false;
                break;
            }
            emit stepStarted(static_cast<int>(i), from, to);
            const bool sampled =
                co_await sampleFor(*stepAt, plan.holdSeconds, &step.samples, std::optional<int>(int(i)));
            step.metrics = computeStepMetrics(step.samples, from, to);
            m_record.steps.push_back(std::move(step));
            completed = sampled && !interrupted();
            sampledSteps += completed ? 1 : 0;
        }
    }
    completed = completed && sampledSteps == steps.size();
    co_await restore();
    if (!completed && portInterrupted())
        emit failed(QStringLiteral("阶跃测试：端口已断开，测试中止"));
    m_state = State::Idle;
    emit finished(completed);
}

void StepRun::onPortStateChanged() {
    // A closed port ends the run's requests (they are discarded); the run then owes its set-point to its
    // device, written once the port is open again. A port closed and opened again before the run saw it
    // ends the run all the same.
    if (m_state == State::Running && portInterrupted())
        m_state = State::Stopping;
}

RunEndAwaiter::RunEndAwaiter(StepRun& run) {
    QObject::connect(&run, &StepRun::finished, &run, [end = m_end](bool completed) {
        end->completed = completed;
        if (const auto h = std::exchange(end->waiting, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    });
}

}  // namespace step
