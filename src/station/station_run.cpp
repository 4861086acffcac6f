/*
 * Runs a recipe on one device as a chain of coroutines and keeps the test record as it goes.
 * runRecipe settles the serial, saves a provisional record, reads who the device is, then looks up
 * a function for each step and awaits it. The built-in functions here collect measurements in a
 * StepOutcome, opened by begun and closed by ended or judged. Steps share the record and the undo
 * list through StepContext: an apply step notes old values there, and a stopped run writes them
 * back at the end. A stop is a flag tested between awaits, plus a callback that the step now
 * running may install.
 */
#include "station/station_run.h"

#include "checks/check_steps.h"
#include "models/number_format.h"
#include "models/register_batches.h"
#include "models/safe_file.h"
#include "models/tuning_state.h"
#include "pages/kd71_registers.h"
#include "stepbench/step_run.h"

#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <map>

namespace station {

namespace {

// Register address of the error code. burnOn writes 0 here to clear it, and runRecipe reads it
// before and after the steps.
constexpr int kErrorCodeAddress = 0;

// Builds a register by hand for requests that need just a name and an address; the fields not set
// here keep ProfileRegister's defaults.
ProfileRegister plainRegister(const QString& name, int address, DataType type = DataType::Int) {
    ProfileRegister r;
    r.name = name;
    r.address = address;
    r.type = type;
    return r;
}

std::map<StepKind, StepFunction>& stepTable();

// Keeps the profile's order, because callers match these values with the device's by index. A
// recipe without a profile gives an empty list, so an apply step then has nothing to write. With
// includeComms false, registers that change the link are left out.
std::vector<ProfileValue> profileValues(const Recipe& r, bool includeComms) {
    std::vector<ProfileValue> values;
    if (!r.profile)
        return values;
    for (const ProfileValue& v : r.profile->values) {
        if (includeComms || !v.reg.changesLink)
            values.push_back(v);
    }
    return values;
}

// Reads `regs` on the run's device in as few requests as their addresses allow. After two unanswered
// requests in a row the device is taken as gone (each costs the link's full retry time).
Task<SequenceResult> readOnDevice(SerialModel& link, SerialModel::DeviceRef device,
                                  std::vector<ProfileRegister> regs,
                                  int giveUpAfter = kGiveUpAfterUnanswered) {
    // The device is pinned in the control, so the sequence stays with it whatever the window
    // selects later. readIdentity passes 1 as giveUpAfter, the other callers take the default.
    SequenceControl control;
    control.device = std::move(device);
    control.giveUpAfter = giveUpAfter;
    return readRegisters(link, std::move(regs), std::move(control));
}

// Why a register of a sequence has no value ("设备未应答：载气/载气 P"); empty when it has one.
QString missingText(const SequenceResult& read, const RegisterResult& r) {
    // A refusal concerns the whole sequence, so it comes before the fate of a single register.
    // Mismatch counts as having a value, since the register did answer and the comparison judges
    // it. The fates not named below, NotAttempted among them, are reported as unanswered.
    if (!read.refusal.isEmpty())
        return read.refusal;
    switch (r.fate) {
        case RegisterFate::Done:
        case RegisterFate::Mismatch:
            return {};
        case RegisterFate::Refused:
            return QStringLiteral("设备拒绝：%1").arg(r.reg.name);
        default:
            return QStringLiteral("设备未应答：%1").arg(r.reg.name);
    }
}

// The device's values of `values`' registers, in order; none for one not answered.
struct DeviceValues {
    // Lined up with the list that was asked for: entry i belongs to value i, and an unanswered
    // register still takes its place as an empty entry.
    std::vector<std::optional<double>> values;
    QString failure;  // the first register that went unanswered, named
};
// `values` is held by reference, so the caller must keep its list alive until this has been
// awaited. An empty failure tells applyStep that it may dereference the entries.
Task<DeviceValues> readAll(StepContext& c, const std::vector<ProfileValue>& values) {
    std::vector<ProfileRegister> regs;
    for (const ProfileValue& v : values) regs.push_back(v.reg);
    auto reading = readOnDevice(c.link, c.device, std::move(regs));
    const SequenceResult read = co_await reading;
    DeviceValues out;
    for (const RegisterResult& r : read.registers) {
        const QString missing = missingText(read, r);
        out.values.push_back(missing.isEmpty() ? r.value : std::nullopt);
        // The first failure is kept; later ones usually follow from the same silence.
        if (!missing.isEmpty() && out.failure.isEmpty())
            out.failure = missing;
    }
    co_return out;
}

// Sets both limits to the expected value, so the record shows an exact match was asked for.
// Equality goes by the register's type: 0.1 held in single precision comes back as about
// 0.1000000015, which differs as a double but is the same stored value. A missing reading fails
// with its own reason, distinct from a differing one.
Measurement compared(const ProfileValue& expected, std::optional<double> actual) {
    Measurement m;
    m.name = expected.reg.name;
    m.lower = expected.value;
    m.upper = expected.value;
    m.value = actual;
    m.expectedText = registerValueText(expected.reg.name, expected.value, expected.reg.type);
    if (actual)
        m.valueText = registerValueText(expected.reg.name, *actual, expected.reg.type);
    // The device stores floats in single precision: equal as stored is equal.
    m.outcome =
        actual && sameDeviceValue(expected.reg.type, *actual, expected.value) ? Outcome::Pass : Outcome::Fail;
    if (!actual)
        m.reason = QStringLiteral("未读到");
    else if (m.outcome == Outcome::Fail)
        m.reason = QStringLiteral("与配置文件不同");
    return m;
}

// The burn judged by the device: a code standing from before is cleared first, the code after is the
// burn's verdict.
Task<Measurement> burnOn(StepContext& c) {
    // Limits 0 to 0 make an error code of zero the one passing result. If a code of 5 stood from
    // an earlier fault and were not cleared, the reading after the burn would show 5 and blame the
    // burn for it.
    Measurement m;
    m.name = QStringLiteral("烧录后设备错误码");
    m.lower = 0;
    m.upper = 0;
    const ProfileRegister code = plainRegister(QStringLiteral("错误码"), kErrorCodeAddress);
    auto before = readOn(c.link, c.device, code);
    const std::optional<double> standing = co_await before;
    // An unread code is not cleared, and the result of the clearing is not examined: the burn goes
    // ahead and the reading after it decides.
    if (standing && *standing != 0) {
        auto clearing = writeOn(c.link, c.device, code, 0);
        co_await clearing;
    }
    auto burning = writeOn(c.link, c.device, plainRegister(QStringLiteral("功能"), kFunctionCommandAddress),
                           double(int(FunctionCommand::Burn)));
    const bool sent = co_await burning;
    // The code is read back only after an acknowledged command. Without that, a zero left from the
    // clearing would look like a successful burn.
    if (sent) {
        auto after = readOn(c.link, c.device, code);
        m.value = co_await after;
    }
    if (m.value)
        m.valueText = *m.value == 0 ? QStringLiteral("0") : deviceErrorText(int(*m.value));
    // The reason separates a command that got no answer from a verdict that could not be read. In
    // both cases the measurement has no value, which applyStep turns into an Error.
    m.reason = !sent ? QStringLiteral("烧录命令未被应答")
                     : (!m.value ? QStringLiteral("烧录后错误码未读到") : QString());
    judge(m);
    co_return m;
}

// Writes `values` on the run's device and reads them back; the run's stop stops the writing (what was
// written is read back all the same, and the undo puts it back).
Task<SequenceResult> writeOnDevice(StepContext& c, std::vector<ProfileValue> values) {
    SequenceControl control;
    control.device = c.device;
    // The lambda holds its own copy of the batch handle, so a cancel reaches the same batch the
    // writing works on. It must be installed before the writing starts, or a stop in the first
    // requests would not reach it.
    c.control->onCancel = [batch = control.batch] { batch->cancelRequested = true; };
    auto writing = writeValues(c.link, std::move(values), control);
    SequenceResult wrote = co_await writing;
    // Taken out once the writing is over, so that a later stop does not go to a finished batch.
    c.control->onCancel = nullptr;
    co_return wrote;
}

// Works in phases: read the device, check every wanted value, write those that differ, compare
// what was read back, then burn if asked. Nothing is written until the whole profile has been
// read, since the undo needs the old values.
Task<StepOutcome> applyStep(StepContext& c) {
    StepOutcome s = begun(c);
    const std::vector<ProfileValue> wanted = profileValues(c.recipe, c.step.includeComms);
    auto reading = readAll(c, wanted);
    const DeviceValues device = co_await reading;
    if (c.control->cancelRequested)
        co_return ended(std::move(s), Outcome::Aborted, QStringLiteral("已中断"));
    // One unanswered register ends the step before any write. Past this point the loop below
    // relies on each entry having a value.
    if (!device.failure.isEmpty())
        co_return ended(std::move(s), Outcome::Error, device.failure);
    // All values are checked before the first is written, so a refusal of the last one does not
    // leave a half-applied profile.
    for (const ProfileValue& v : wanted) {
        if (const QString refusal = writeRefusal(v.reg, v.value); !refusal.isEmpty())
            co_return ended(std::move(s), Outcome::Error, QStringLiteral("未写入任何值：%1").arg(refusal));
    }
    std::vector<ProfileValue> toWrite;
    // Values the device already holds are neither written nor put on the undo list. With three
    // wanted values of which one matches, toWrite and the undo each gain two entries.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const ProfileValue& v = wanted[i];
        if (sameDeviceValue(v.reg.type, *device.values[i], v.value))
            continue;
        // Noted before the write is sent, so a stop in the middle of the writing can still be
        // undone. Restoring a value that was not reached yet just writes what the device already
        // has.
        c.undo.push_back({v.reg, *device.values[i]});
        toWrite.push_back(v);
    }
    if (!toWrite.empty()) {
        auto writing = writeOnDevice(c, toWrite);
        const SequenceResult wrote = co_await writing;
        // A stopped write returns without listing written values or measurements; the undo list
        // already holds all that is needed to put the device back.
        if (c.control->cancelRequested)
            co_return ended(std::move(s), Outcome::Aborted, QStringLiteral("已中断"));
        // Results are matched to toWrite by index, so neither list may be reordered or filtered in
        // between.
        for (std::size_t i = 0; i < wrote.registers.size(); ++i) {
            const RegisterResult& r = wrote.registers[i];
            // The sequence ended here, so this register and those after it were not sent and must
            // not be recorded as written.
            if (r.fate == RegisterFate::NotAttempted)
                break;
            // Lists what was sent, including a value the device refused or did not answer; the
            // measurement beside it tells how it went.
            s.written.push_back(
                {r.reg.name, r.reg.address, registerValueText(r.reg.name, toWrite[i].value, r.reg.type)});
            const QString missing = missingText(wrote, r);
            // The read-back value is compared even when the sequence marked it a mismatch, so the
            // record shows what the device really holds.
            s.measurements.push_back(compared(toWrite[i], missing.isEmpty() ? r.value : std::nullopt));
            // A device that will not take a value fails the step; one that is gone leaves it untested.
            if (r.fate == RegisterFate::Refused)
                s.measurements.back().reason = QStringLiteral("设备拒绝写入");
            else if (!missing.isEmpty())
                co_return ended(std::move(s), Outcome::Error, missing);
        }
    }
    if (c.step.burn) {
        auto burning = burnOn(c);
        s.measurements.push_back(co_await burning);
        // Burnt: the values are the device's own now, a stop later does not take them back.
        if (s.measurements.back().outcome == Outcome::Pass)
            c.undo.clear();
        // No value means the burn could not be judged, which is an Error. A non-zero code is a
        // judged result and goes on to judged, which returns a Fail. In both cases the undo list
        // is kept.
        if (!s.measurements.back().value)
            co_return ended(std::move(s), Outcome::Error, s.measurements.back().reason);
    }
    co_return judged(std::move(s));
}

// Compares the profile with the device and writes nothing, so it adds nothing to the undo list.
Task<StepOutcome> readBackStep(StepContext& c) {
    StepOutcome s = begun(c);
    const std::vector<ProfileValue> wanted = profileValues(c.recipe, c.step.includeComms);
    auto reading = readAll(c, wanted);
    const DeviceValues device = co_await reading;
    if (c.control->cancelRequested)
        co_return ended(std::move(s), Outcome::Aborted, QStringLiteral("已中断"));
    // Measurements are listed before the failure is looked at, so a partly answered read still
    // records every value, the missing ones marked as unread.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        s.measurements.push_back(compared(wanted[i], device.values[i]));
    if (!device.failure.isEmpty())
        co_return ended(std::move(s), Outcome::Error, device.failure);
    co_return judged(std::move(s));
}

// Gives the display name for a limit's metric word. An unknown word gets the first entry, so the
// list must not be empty.
const MetricName& metricNamed(const QString& word) {
    for (const MetricName& m : stepMetricNames()) {
        if (word == QLatin1String(m.word))
            return m;
    }
    return stepMetricNames().front();
}

// Picks the metric through a table of member pointers. The word must be one of the keys below, as
// at() throws for any other; a new metric needs an entry here as well as a name in
// stepMetricNames.
step::Metric metricOf(const step::StepMetrics& m, const QString& word) {
    static const std::map<QString, step::Metric step::StepMetrics::*> members{
        {QStringLiteral("overshoot"), &step::StepMetrics::overshoot},
        {QStringLiteral("settling"), &step::StepMetrics::settlingTime},
        {QStringLiteral("rise"), &step::StepMetrics::riseTime},
        {QStringLiteral("deadtime"), &step::StepMetrics::deadTime},
        {QStringLiteral("sse"), &step::StepMetrics::steadyStateError},
        {QStringLiteral("noise"), &step::StepMetrics::noiseSigma},
        {QStringLiteral("iae"), &step::StepMetrics::iae}};
    // Works on a copy, so taking the size of the error below leaves the recorded metrics with
    // their sign. An error of -0.3 is judged as 0.3, and a limit of 0.5 holds for both directions.
    step::Metric metric = m.*(members.at(word));
    // The steady-state error is judged by its size: below and above the target are as far off.
    if (word == QLatin1String("sse") && metric.value)
        metric.value = std::fabs(*metric.value);
    return metric;
}

QByteArray samplesCsv(const step::StepRecord& r) {
    QByteArray csv = "t_s,value\n";
    for (const step::Sample& s : r.samples)
        csv +=
            (formatShortest(s.t) + QLatin1Char(',') + formatShortest(s.value) + QLatin1Char('\n')).toUtf8();
    return csv;
}

// The sampled value's unit: the pressures in kPa, the flows in mL/min.
QString unitOf(const step::StepRunRecord& record) {
    return record.controlledName.contains(QStringLiteral("压力")) ? QStringLiteral("kPa")
                                                                  : QStringLiteral("mL/min");
}

// A limit on the steady-state error or the noise is in the sampled value's unit, on the IAE in that
// unit times seconds; the recipe leaves those units to the branch.
QString limitUnit(const Limit& limit, const step::StepRunRecord& record) {
    // A unit given in the recipe wins. The derived one is meant for metrics measured in the
    // sampled quantity: with flow samples the IAE gets mL/min·s and the noise mL/min.
    if (!limit.unit.isEmpty())
        return limit.unit;
    if (limit.metric == QLatin1String("iae"))
        return unitOf(record) + QStringLiteral("·s");
    return unitOf(record);
}

// Keeps each response in the outcome and also saves it as CSV and SVG. A file that cannot be saved
// is just not listed as an attachment; the step's outcome does not change and the samples stay in
// s.responses.
void attachResponses(StepContext& c, StepOutcome& s, const step::StepRunRecord& record) {
    for (std::size_t i = 0; i < record.steps.size(); ++i) {
        const step::StepRecord& r = record.steps[i];
        StepOutcome::Response response{r.from, r.to, unitOf(record), r.samples, record.controlledName};
        s.responses.push_back(response);
        // Both indexes start at 0 and the names at 1: the first response of the recipe's second
        // step gives step2-1. The step's index keeps the files of two step tests in one run apart.
        const QString stem = QStringLiteral("step%1-%2").arg(c.index + 1).arg(i + 1);
        const QString title = QStringLiteral("%1：%2 → %3").arg(s.name).arg(r.from).arg(r.to);
        QString error;
        const QString csv = c.files.attachmentPath(stem + QStringLiteral(".csv"));
        const QString svg = c.files.attachmentPath(stem + QStringLiteral(".svg"));
        if (saveFileSafely(csv, samplesCsv(r), &error))
            s.attachments.push_back(
                {title + QStringLiteral("（采样）"), QFileInfo(csv).fileName(), QStringLiteral("text/csv")});
        if (saveFileSafely(svg, responseSvg(response, title).toUtf8(), &error))
            s.attachments.push_back({title, QFileInfo(svg).fileName(), QStringLiteral("image/svg+xml")});
    }
}

// Hands the plan to a StepRun, waits for its end and judges each sampled step against each limit.
// Gains, attachments and the restore note are recorded even when the run did not complete.
Task<StepOutcome> stepTestStep(StepContext& c) {
    StepOutcome s = begun(c);
    step::RunPlan plan;
    plan.branch = c.step.branch;
    plan.startValue = c.step.from;
    plan.targetValue = c.step.to;
    plan.holdSeconds = c.step.hold;
    plan.stepBack = c.step.stepBack;
    auto readingMode =
        readOn(c.link, c.device, plainRegister(QStringLiteral("分流模式"), precolumnModeRegister()->address));
    const std::optional<double> splitMode = co_await readingMode;
    // The PID group depends on the split mode, so without that reading the test is not started.
    if (!splitMode)
        co_return ended(std::move(s), Outcome::Error, QStringLiteral("设备未应答：分流模式"));
    plan.pidGroup = tunning::pidGroupFor(splitMode, plan.branch);
    QString failure;  // before the run: the run's signals may still come while it is destroyed
    step::StepRun run(c.link, nullptr);
    step::RunEndAwaiter runEnd(run);
    QObject::connect(&run, &step::StepRun::failed, &run, [&failure](const QString& m) {
        // Keeps the first message, which is the one shown as the cause if the run does not
        // complete.
        if (failure.isEmpty())
            failure = m;
    });
    // Pinned to this run's device, whatever address the window names meanwhile.
    if (c.control->cancelRequested || !c.link.reaches(c.device) || !run.start(plan, c.device))
        co_return ended(std::move(s), c.control->cancelRequested ? Outcome::Aborted : Outcome::Error,
                        c.control->cancelRequested ? QStringLiteral("已中断")
                                                   : QStringLiteral("阶跃测试未能开始（串口未打开）"));
    // Holds a reference to the local run, so it must be cleared before this coroutine returns;
    // otherwise a later cancel would call into a destroyed object.
    c.control->onCancel = [&run] { run.stop(); };
    const bool completed = co_await runEnd;
    c.control->onCancel = nullptr;
    const step::StepRunRecord record = run.record();
    // The record has one set of gains, so a later step test in the same recipe replaces those of
    // an earlier one.
    c.record.gains.clear();
    for (const step::NamedValue& g : record.gains) c.record.gains.emplace_back(g.name, g.value);
    // A set point still waiting to be restored marks the record as not restored. At the end
    // runRecipe turns an otherwise passing run into an Error because of it.
    if (const auto pending = run.pendingRestore()) {
        c.record.restored = false;
        c.record.restoreNote = QStringLiteral("设定值未能恢复为 %1").arg(formatShortest(*pending));
    }
    attachResponses(c, s, record);
    // A run that ended before every step was sampled measured nothing to judge: each limit fails.
    for (const step::StepRecord& r :
         completed ? record.steps : std::vector<step::StepRecord>{step::StepRecord{}}) {
        // An incomplete run goes through the outer loop once with an empty step, giving one failed
        // measurement per limit. With three limits that is three entries, not three per planned
        // step.
        for (const Limit& limit : c.step.limits) {
            Measurement m;
            const MetricName& name = metricNamed(limit.metric);
            m.name = QStringLiteral("%1→%2 %3").arg(r.from).arg(r.to).arg(QString::fromUtf8(name.label));
            // The empty step has no real start or target, so the name leaves them out.
            if (!completed)
                m.name = QString::fromUtf8(name.label);
            m.unit = limitUnit(limit, record);
            m.lower = limit.lower;
            m.upper = limit.upper;
            if (completed) {
                const step::Metric metric = metricOf(r.metrics, limit.metric);
                m.value = metric.value;
                m.reason = metric.reason;
            } else {
                m.reason = QStringLiteral("阶跃未测完");
            }
            judge(m);
            s.measurements.push_back(m);
        }
    }
    if (!completed) {
        // A stop explains the incomplete run better than a failure message that may have come with
        // it, so it is tested first.
        if (c.control->cancelRequested)
            co_return ended(std::move(s), Outcome::Aborted, QStringLiteral("已中断：阶跃未测完"));
        co_return ended(
            std::move(s), Outcome::Error,
            failure.isEmpty() ? QStringLiteral("阶跃未测完") : QStringLiteral("阶跃未测完：%1").arg(failure));
    }
    co_return judged(std::move(s));
}

// The pneumatic checks' steps are theirs (src/checks); a caller may still put its own in the table.
std::map<StepKind, StepFunction>& stepTable() {
    // Built on first use and shared by the whole process. A function replaced through
    // setStepFunction is used from the next lookup on, also by a run already going, since
    // runRecipe looks up each step as it reaches it.
    static std::map<StepKind, StepFunction> table{
        {StepKind::Apply, applyStep},
        {StepKind::ReadBack, readBackStep},
        {StepKind::StepTest, stepTestStep},
        {StepKind::LeakTest, checks::leakStep},
        {StepKind::ZeroCheck, checks::zeroStep},
        {StepKind::CalibrationVerify, checks::calibrationVerifyStep},
    };
    return table;
}

// The basic settings and the serial register, read before anything is changed: who the device is.
Task<bool> readIdentity(RunSetup& setup, TestRecord& record) {
    // Chosen from the catalogue by name prefix, so a new basic setting joins the record's identity
    // without a change here.
    std::vector<ProfileRegister> basics;
    for (const ProfileRegister& reg : profileCatalogue()) {
        if (reg.name.startsWith(QStringLiteral("基础/")))
            basics.push_back(reg);
    }
    // The first request left unanswered ends it: a module that is not there costs one time-out.
    auto reading = readOnDevice(*setup.link, setup.device, std::move(basics), 1);
    const SequenceResult read = co_await reading;
    // The device is not there: nothing answered (and the rest was not waited out).
    if (read.count(RegisterFate::Done) == 0)
        co_return false;
    for (const RegisterResult& r : read.registers) {
        record.identity.emplace_back(r.reg.name, r.fate == RegisterFate::Done && r.value
                                                     ? registerValueText(r.reg.name, *r.value, r.reg.type)
                                                     : QStringLiteral("—（未读到）"));
    }
    co_return true;
}

// Writes the old values back, last change first. If two apply steps changed the same register from
// 1 to 2 and then to 3, the undo holds 1 and 2; going backwards writes 2, then 1, the value from
// before the run. A failed write is noted by name and the rest are still tried.
Task<> restoreUndo(RunSetup& setup, TestRecord& record, const std::vector<ProfileValue>& undo) {
    QStringList lost;
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        auto writing = writeOn(*setup.link, setup.device, it->reg, it->value);
        if (!co_await writing)
            lost << it->reg.name;
    }
    if (!lost.isEmpty()) {
        record.restored = false;
        record.restoreNote = QStringLiteral("未能恢复：%1").arg(lost.join(QStringLiteral("、")));
    }
}

}  // namespace

// Takes the start time, so a step calls it before its first request.
StepOutcome begun(const StepContext& c) {
    StepOutcome s;
    s.name = c.step.name;
    s.kind = QLatin1String(stepKindWord(c.step.kind));
    s.start = QDateTime::currentDateTime();
    return s;
}

// Sets the end time, so it belongs at the very end of a step.
StepOutcome ended(StepOutcome s, Outcome outcome, const QString& reason) {
    s.outcome = outcome;
    s.reason = reason;
    s.end = QDateTime::currentDateTime();
    return s;
}

// The outcome the measurements give: FAIL naming the first that failed, else PASS.
StepOutcome judged(StepOutcome s) {
    // An outcome without measurements passes, as when an apply step found nothing to write and was
    // not asked to burn.
    for (const Measurement& m : s.measurements) {
        if (m.outcome != Outcome::Pass) {
            // The text is complete before s is moved away below, because m refers to an element
            // inside s.
            QString why = QStringLiteral("%1 不合格").arg(m.name);
            if (!m.reason.isEmpty())
                why += QStringLiteral("（%1）").arg(m.reason);
            return ended(std::move(s), Outcome::Fail, why);
        }
    }
    return ended(std::move(s), Outcome::Pass);
}

// Replaces the entry for the kind, including a built-in one, for all runs in the process.
void setStepFunction(StepKind kind, StepFunction function) {
    stepTable()[kind] = std::move(function);
}

// Returns a copy, so a later replacement does not affect a function already fetched. A kind
// without an entry makes at() throw.
StepFunction stepFunction(StepKind kind) {
    return stepTable().at(kind);
}

// The register and the device are taken by value, so the coroutine keeps its own copies when a
// caller passes temporaries; the link must outlive the await. An answered request that left no
// data also counts as no value.
Task<std::optional<double>> readOn(SerialModel& link, SerialModel::DeviceRef device, ProfileRegister reg) {
    const RegisterPtr record = makeRegister(reg.name, reg.kind, reg.address, reg.type);
    auto asking = link.asyncReadRequestTo(record, device);
    const DeviceComBuffPtr request = co_await asking;
    if (!request || request->outcome != RequestOutcome::Answered || !record->data)
        co_return std::nullopt;
    co_return *record->data;
}

// True means the device acknowledged the write. The value is not read back here, so callers that
// need proof read it themselves, as burnOn does with the error code.
Task<bool> writeOn(SerialModel& link, SerialModel::DeviceRef device, ProfileRegister reg, double value) {
    const RegisterPtr record = makeRegister(reg.name, reg.kind, reg.address, reg.type);
    record->data = value;
    auto asking = link.asyncWriteRequestTo(record, device);
    const DeviceComBuffPtr request = co_await asking;
    co_return request && request->outcome == RequestOutcome::Answered;
}

// Taking setup by value keeps the shared recipe alive in the coroutine, and the reference below
// depends on that. The record's outcome is provisional until after the last step.
Task<RunResult> runRecipe(RunSetup setup, RunControlPtr control) {
    const Recipe& recipe = *setup.recipe;
    RunResult result;
    TestRecord& record = result.record;
    record.tool = setup.tool;
    record.recipeName = recipe.name;
    record.recipeSha256 = recipe.sha256;
    record.profileName = recipe.profileName;
    record.profileSha256 = recipe.profileSha256;
    record.operatorName = setup.operatorName;
    record.station = setup.stationId;
    record.port = setup.device.port;
    record.address = setup.device.address;
    record.start = QDateTime::currentDateTime();
    // Saved before any step runs, so if the program dies midway the file on disk says the run did
    // not finish. The real outcome and reason replace these at the end.
    record.outcome = Outcome::Error;
    record.reason = QStringLiteral("运行未结束（程序中断或崩溃）");
    record.serial = setup.serial;
    // A run stopped before it began (the modules after the one Ctrl-C stopped) still leaves its record,
    // ABORTED, and sends the device nothing.
    const bool started = !control->cancelRequested;
    if (record.serial.isEmpty() && !started)
        record.serial = QStringLiteral("unknown");
    // A serial typed or scanned by the operator wins over the device's own register. The recipe's
    // register name must be in the catalogue, as the lookup is dereferenced directly.
    if (record.serial.isEmpty() && !recipe.serialRegister.isEmpty()) {
        const ProfileRegister reg = *findRegister(recipe.serialRegister).reg;
        auto reading = readOn(*setup.link, setup.device, reg);
        const std::optional<double> serial = co_await reading;
        record.serial = !serial                     ? QStringLiteral("unknown")
                        : reg.type == DataType::Int ? formatWhole(*serial)
                                                    : formatShortest(*serial);
        if (!serial)
            record.reason = QStringLiteral("序列号未读到（%1）").arg(recipe.serialRegister);
    }
    // The file names are made from the serial and the start time, so both must be settled before
    // this line.
    const RecordFiles files(setup.folder, record.serial, record.start);
    result.recordPath = files.recordPath();
    result.junitPath = files.junitPath();
    result.certificatePath = files.certificatePath();
    if (!files.prepare(&result.fileError))
        co_return result;
    // Keeps the first file error, and a later successful save does not clear it. The steps go on
    // after an error here, and the caller learns of it through fileError.
    const auto save = [&] {
        QString error;
        if (!files.saveRecord(record, &error) && result.fileError.isEmpty())
            result.fileError = error;
    };
    save();
    // A record that cannot be written (a full disk, a folder gone read-only) would leave the module tested
    // and nothing on file: it is not tested, and the device is not touched.
    if (!result.fileError.isEmpty())
        co_return result;
    // Lives as long as the run and is shared by all its steps, so a stop in a late step also
    // undoes what an early apply step changed.
    std::vector<ProfileValue> undo;
    const bool reachable = setup.link->reaches(setup.device);
    bool present = false;
    if (reachable && started) {
        auto identifying = readIdentity(setup, record);
        present = co_await identifying;
    }
    Outcome overall = Outcome::Pass;
    QString why;
    // Ordered by which cause explains the others: a stopped run was not identified, and a closed
    // port cannot answer, so silence is blamed last.
    if (!started) {
        overall = Outcome::Aborted;
        why = QStringLiteral("未执行（已中断）");
    } else if (!reachable) {
        overall = Outcome::Error;
        why = setup.portProblem.isEmpty() ? QStringLiteral("串口未打开：%1").arg(setup.device.port)
                                          : setup.portProblem;
    } else if (!present) {
        overall = Outcome::Error;
        why = QStringLiteral("设备未应答（%1 地址 %2）").arg(setup.device.port).arg(setup.device.address);
    } else {
        auto readingCode =
            readOn(*setup.link, setup.device, plainRegister(QStringLiteral("错误码"), kErrorCodeAddress));
        const std::optional<double> code = co_await readingCode;
        if (code)
            record.errorCodeBefore = int(*code);
    }
    // With present false no step runs, and the outcome chosen above stands.
    for (int i = 0; present && i < int(recipe.steps.size()); ++i) {
        const RecipeStep& step = recipe.steps[std::size_t(i)];
        if (control->cancelRequested) {
            overall = Outcome::Aborted;
            why = QStringLiteral("已中断");
            break;
        }
        if (control->onStepStarted)
            control->onStepStarted(i, step.name);
        StepContext context{*setup.link, setup.device, recipe, step, i, control, record, files, undo};
        auto running = stepFunction(step.kind)(context);
        StepOutcome outcome = co_await running;
        // The reason stays with the first step that did not pass, while the outcome is the worst
        // of all. If step 2 fails without stopOnFail and step 3 ends in an Error, the reason still
        // names step 2.
        if (outcome.outcome != Outcome::Pass && why.isEmpty()) {
            why = QStringLiteral("%1：%2").arg(outcome.name, outcome.reason);
            result.failedStep = outcome.name;
        }
        overall = worse(overall, outcome.outcome);
        // outcome is moved from here on, so the lines below read the step through
        // record.steps.back().
        record.steps.push_back(std::move(outcome));
        for (const Attachment& a : record.steps.back().attachments) record.attachments.push_back(a);
        // Saved before the caller is told, so a step reported as finished has already been through
        // a save.
        save();
        if (control->onStepFinished)
            control->onStepFinished(i, record.steps.back());
        // A stop can arrive while a step still ends normally, even with a Pass. The run must
        // become Aborted all the same, since that is what triggers the undo below.
        if (control->cancelRequested && overall != Outcome::Aborted) {
            overall = Outcome::Aborted;
            why = QStringLiteral("已中断");
        }
        // A port that went away leaves nothing to test; a failed step marked so ends the run.
        if ((record.steps.back().outcome != Outcome::Pass && step.stopOnFail) ||
            overall == Outcome::Aborted || !setup.link->reaches(setup.device))
            break;
    }
    // A stopped run puts back what it changed and did not burn; a finished one leaves the profile.
    if (overall == Outcome::Aborted && !undo.empty()) {
        auto restoring = restoreUndo(setup, record, undo);
        co_await restoring;
    }
    // Read after the undo, so the code also reflects any error raised by putting the values back.
    if (present) {
        auto readingCode =
            readOn(*setup.link, setup.device, plainRegister(QStringLiteral("错误码"), kErrorCodeAddress));
        const std::optional<double> code = co_await readingCode;
        if (code)
            record.errorCodeAfter = int(*code);
    }
    record.outcome = overall;
    record.reason = why;
    // A passing run that left a set point changed is not a Pass. Other outcomes keep their own
    // reason, and restoreNote carries the detail.
    if (!record.restored && overall == Outcome::Pass) {
        record.outcome = Outcome::Error;
        record.reason = record.restoreNote;
    }
    record.end = QDateTime::currentDateTime();
    QString error;
    // A failure here does not alter record.outcome; the caller has to weigh fileError together
    // with it.
    if (!files.saveAll(record, &error) && result.fileError.isEmpty())
        result.fileError = error;
    co_return result;
}

}  // namespace station
