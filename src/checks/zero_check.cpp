/*
 * Runs the zero check from valve shutting to verdict and renders its result as text and JSON.
 * runZeroCheck remembers the valve mode, shuts the valves and has readZero wait, sample and pass
 * both series to judgeZero; if the plan asks and an offset is beyond its limit, zeroOffsets sends
 * commands and readZero runs once more. One ZeroResult carries the state: an empty failure string
 * is what lets the next step go ahead. Once the valve mode is remembered, both good and failed
 * runs pass through restore. The run does not validate its plan, so callers ask zeroPlanProblem
 * first.
 */
#include "checks/zero_check.h"

#include "checks/check_journal.h"

#include "models/number_format.h"

#include <QUuid>

#include <cmath>

namespace checks {

using Json = nlohmann::ordered_json;

namespace {
constexpr double kFullScalePressure = 400.0;  // kPa
// Share of full scale used when the plan sets no limit: 0.01 * 400 gives 4 kPa for the pressure.
constexpr double kLimitShare = 0.01;
}  // namespace

double pressureLimitOf(const ZeroPlan& plan) {
    return plan.pressureLimit.value_or(kLimitShare * kFullScalePressure);
}

double flowLimitOf(const ZeroPlan& plan) {
    // The 1.0 stands for the branch's control switch, which decides whether the range is in
    // pressure or flow; the result is used as mL/min. A capillary full scale of 8 gives a limit of
    // 0.08.
    const double fullScale = setPointRange(plan.branch, 1.0).maximum;
    return plan.flowLimit.value_or(kLimitShare * fullScale);
}

QString zeroPlanProblem(const ZeroPlan& plan) {
    // Must come first: flowLimitOf below looks up a range by branch, and zeroOffsets treats
    // anything but the capillary branch as purge.
    if (plan.branch != kCapillaryBranch && plan.branch != kPurgeBranch)
        return QStringLiteral("零点检查只用于毛细或吹扫支路");
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(plan.settleSeconds >= 0 && plan.settleSeconds <= 600))
        return QStringLiteral("稳定时间须在 0..600 秒");
    if (!(plan.seconds >= 0.5 && plan.seconds <= 600))
        return QStringLiteral("测量时间须在 0.5..600 秒");
    // Tested after the defaults are filled in: an absent limit passes, an explicit 0 does not.
    if (!(pressureLimitOf(plan) > 0) || !(flowLimitOf(plan) > 0))
        return QStringLiteral("限值须大于 0");
    return {};
}

ZeroReading judgeZero(const std::vector<Point>& pressure, const std::vector<Point>& flow,
                      const ZeroPlan& plan) {
    ZeroReading r;
    r.pressure = spreadOf(pressure);
    r.flow = spreadOf(flow);
    // An empty series never passes, whatever its mean holds. The sign is dropped and the limit
    // itself still passes: with 4 kPa, -3.9 is within and 4.1 is beyond.
    r.pressureOk = r.pressure.count > 0 && std::fabs(r.pressure.mean) <= pressureLimitOf(plan);
    r.flowOk = r.flow.count > 0 && std::fabs(r.flow.mean) <= flowLimitOf(plan);
    return r;
}

namespace {

// Waits for the shut branch to empty, then samples its pressure and flow. A failure line, or none.
Task<QString> readZero(SerialModel& link, DeviceRef device, const ZeroPlan& plan, CheckControlPtr control,
                       std::optional<ZeroReading>* into) {
    // The wait only answers yes or no, so the cause is worked out afterwards: a stop request or an
    // unreachable device counts as interrupted, the rest as pressure that did not settle.
    if (!co_await waitSettled(link, device, plan.branch, 0.0, plan.settleSeconds, *control))
        co_return control->stopRequested || !link.reaches(device)
            ? QStringLiteral("已中断")
            : QStringLiteral("压力未稳定（支路未放空？）");
    std::vector<Point> pressure, flow;
    // The order matters: take files index 0 as pressure and the other as flow, and onSample
    // receives the same index.
    const std::vector<RegisterPtr> regs{pressureOf(plan.branch), flowOf(plan.branch)};
    const std::function<void(std::size_t, Point)> take = [&](std::size_t index, Point p) {
        (index == 0 ? pressure : flow).push_back(p);
        if (control->onSample)
            control->onSample(int(index), p);
    };
    const TimePoint since = link.clock().now();
    if (!co_await sampleFor(link, device, regs, since, plan.seconds, *control, take))
        co_return control->stopRequested ? QStringLiteral("已中断") : QStringLiteral("读取失败");
    *into = judgeZero(pressure, flow, plan);
    co_return QString();
}

// The zeroing commands for the offsets beyond their limits; false when one was not answered.
Task<bool> zeroOffsets(SerialModel& link, DeviceRef device, const ZeroPlan& plan, const ZeroReading& reading,
                       ZeroResult* result, CheckControlPtr control) {
    struct Command {
        bool needed;
        FunctionCommand command;
        const char* name;
    };
    const FunctionCommand pressureCommand = plan.branch == kCapillaryBranch
                                                ? FunctionCommand::ColumnPressureZeroing
                                                : FunctionCommand::PurgePressureZeroing;
    // Sent in this order, flow before pressure. An offset within its limit is left alone: flowOk
    // true with pressureOk false sends the pressure command only.
    const Command commands[] = {
        {!reading.flowOk, FunctionCommand::FlowZeroing, "流量调零"},
        {!reading.pressureOk, pressureCommand,
         plan.branch == kCapillaryBranch ? "柱前压调零" : "吹扫压力调零"},
    };
    for (const Command& c : commands) {
        if (!c.needed)
            continue;
        const RegisterPtr reg = makeFunctionCommandRegister(c.command);
        if (!co_await writeValue(link, device, reg, static_cast<double>(c.command)))
            co_return false;
        // Recorded after the answer, so the list stays right when a later command fails.
        result->zeroed.push_back(QString::fromUtf8(c.name));
        control->note(QStringLiteral("零点检查：已发送%1").arg(QString::fromUtf8(c.name)));
    }
    co_return true;
}

}  // namespace

// The plan, device and control are taken by value to live in the coroutine's frame across
// suspensions; link is a reference and must outlive the run.
Task<ZeroResult> runZeroCheck(SerialModel& link, DeviceRef device, ZeroPlan plan, CheckControlPtr control) {
    ZeroResult result;
    result.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    result.startedAt = QDateTime::currentDateTime();
    result.device = device;
    result.plan = plan;
    const RegisterPtr valveMode = valveModeRegister();
    // An earlier run's values still owed to this device go back before anything is read.
    if (!co_await settleEarlierRuns(link, device)) {
        result.failure = QStringLiteral("上次检查的值未能写回，未改动设备");
        co_return result;
    }
    Restorer restorer;
    // The old mode must be read before the write below, or there would be nothing to put back.
    // Returning here skips restore because this run has written nothing yet.
    if (!co_await restorer.remember(link, device, valveMode)) {
        result.failure = QStringLiteral("读取参数失败，未改动设备");
        co_return result;
    }
    if (!co_await writeValue(link, device, valveMode, kValveShut)) {
        // No early return: an unanswered write may still have reached the device, so control goes
        // on to restore.
        result.failure = QStringLiteral("写入失败");
    } else {
        control->note(QStringLiteral("零点检查：%1支路阀全关，等待放空").arg(branchLabel(plan.branch)));
        result.failure = co_await readZero(link, device, plan, control, &result.before);
    }
    // An empty failure means readZero succeeded, which is what makes dereferencing before valid.
    if (result.failure.isEmpty() && plan.zero && !result.before->pass()) {
        if (!co_await zeroOffsets(link, device, plan, *result.before, &result, control))
            result.failure = QStringLiteral("调零命令未被应答");
        else
            result.failure = co_await readZero(link, device, plan, control, &result.after);
    }
    result.completed = result.failure.isEmpty();
    // The reading after zeroing outranks the first: before beyond its limit and after within it is
    // a pass.
    result.pass = result.completed && (result.after ? result.after->pass() : result.before->pass());
    co_await restorer.restore(link, device, *control);
    // Copied after restore, so the result shows what is still pending.
    result.restorer = restorer;
    co_return result;
}

QString zeroReadingText(const ZeroReading& r) {
    return QStringLiteral("压力偏差 %1 kPa（噪声 %2）%3\t流量偏差 %4 mL/min（噪声 %5）%6")
        .arg(QString::number(r.pressure.mean, 'f', 3), QString::number(r.pressure.sigma, 'f', 3),
             r.pressureOk ? QString() : QStringLiteral(" 超限"), QString::number(r.flow.mean, 'f', 4),
             QString::number(r.flow.sigma, 'f', 4), r.flowOk ? QString() : QStringLiteral(" 超限"));
}

namespace {
// samples adds both series: 30 pressure and 30 flow points give 60.
Json readingJson(const ZeroReading& r) {
    return {{"pressureOffset", r.pressure.mean},
            {"pressureNoise", r.pressure.sigma},
            {"pressureOk", r.pressureOk},
            {"flowOffset", r.flow.mean},
            {"flowNoise", r.flow.sigma},
            {"flowOk", r.flowOk},
            {"samples", r.pressure.count + r.flow.count}};
}
}  // namespace

Json zeroJson(const ZeroResult& result) {
    const auto utf8 = [](const QString& s) { return s.toStdString(); };
    // The limits are the effective ones, defaults included. The before and after keys are absent
    // when that reading was not taken, while zeroed is present even when empty.
    Json j{{"id", utf8(result.id)},
           {"startedAt", utf8(result.startedAt.toString(Qt::ISODateWithMs))},
           {"port", utf8(result.device.port)},
           {"address", result.device.address},
           {"branch", branchWord(result.plan.branch)},
           {"seconds", result.plan.seconds},
           {"pressureLimit", pressureLimitOf(result.plan)},
           {"flowLimit", flowLimitOf(result.plan)},
           {"completed", result.completed},
           {"pass", result.pass}};
    if (result.before)
        j["before"] = readingJson(*result.before);
    Json zeroed = Json::array();
    for (const QString& z : result.zeroed) zeroed.push_back(utf8(z));
    j["zeroed"] = zeroed;
    if (result.after)
        j["after"] = readingJson(*result.after);
    addUnfinishedEnd(j, result.failure, result.restorer.pending());
    return j;
}

}  // namespace checks
