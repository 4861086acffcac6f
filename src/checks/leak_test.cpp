/*
 * Runs a pressure-decay test on one branch and turns the sampled curve into a leak rate and a
 * verdict. runLeakTest remembers three registers, makes one or two attempts through oneAttempt,
 * then restores the registers and hands the restorer back in the result. Each attempt that samples
 * to its end passes its curve to judgeLeak, which fits a line to it. Failures travel as text, an
 * empty string meaning success, so a broken-off attempt still reaches the restore step. leakJson
 * and rateText only format a finished result.
 */
#include "checks/leak_test.h"

#include "checks/check_journal.h"

#include "models/number_format.h"
#include "profiles/profile.h"

#include <QUuid>

#include <cmath>

namespace checks {

using Json = nlohmann::ordered_json;

// Returns the first problem found. runLeakTest does not call this itself, so a caller has to check
// the plan before starting.
QString leakPlanProblem(const LeakPlan& plan) {
    if (plan.branch != kCapillaryBranch && plan.branch != kPurgeBranch)
        return QStringLiteral("检漏只用于毛细或吹扫支路");
    if (const QString why = setPointRefusal(plan.branch, kPressureControl, plan.pressure); !why.isEmpty())
        return QStringLiteral("压力无效：%1").arg(why);
    if (!(plan.pressure > 0))
        return QStringLiteral("压力须大于 0");
    // The ranges are written as negated conditions so that NaN, which fails every comparison, is
    // refused too.
    if (!(plan.settleSeconds >= 0 && plan.settleSeconds <= 600))
        return QStringLiteral("稳定时间须在 0..600 秒");
    // The 2 s minimum leaves about 1.5 s of curve to fit once kLeakFitSkip has dropped the first
    // 0.5 s.
    if (!(plan.testSeconds >= 2 && plan.testSeconds <= 3600))
        return QStringLiteral("测试时间须在 2..3600 秒");
    if (!(plan.limit > 0))
        return QStringLiteral("限值须大于 0");
    return {};
}

// Only points from kLeakFitSkip on are fitted, but the whole curve is kept in the attempt. Without
// a fit, rate stays empty and pass stays false.
LeakAttempt judgeLeak(std::vector<Point> curve, double limit) {
    LeakAttempt attempt;
    std::vector<Point> fitted;
    for (const Point& p : curve) {
        if (p.t >= kLeakFitSkip)
            fitted.push_back(p);
    }
    // Has to be read before the curve is moved away below.
    if (!curve.empty())
        attempt.shutPressure = curve.front().value;
    attempt.curve = std::move(curve);
    if (const auto fit = fitLine(fitted)) {
        // The slope is in kPa/s and negative while pressure falls, hence the sign change and the
        // factor 60. A fall of 1 kPa over 30 s is a slope of -0.0333, so a rate of 2.0 kPa/min,
        // which fails a limit of 1.0. A rate equal to the limit passes.
        attempt.rate = -fit->slope * 60.0;
        attempt.uncertainty = fit->slopeError * 60.0;
        attempt.pass = *attempt.rate <= limit;
    }
    return attempt;
}

namespace {

// Looked up once per run and shared by both attempts. The pressure register is only read, so it is
// not among those remembered for restoring.
struct LeakRegisters {
    RegisterPtr setPoint;
    RegisterPtr controlSwitch;
    RegisterPtr valveMode;
    RegisterPtr pressure;
};

// One pressurise, settle, shut and sample. A failure line when it could not be measured.
Task<QString> oneAttempt(SerialModel& link, DeviceRef device, const LeakPlan& plan, const LeakRegisters& regs,
                         int number, CheckControlPtr control, LeakResult* result) {
    // The && chain stops at the first failed write, so closed loop is commanded only after the
    // control switch and the set-point have both been written.
    const bool pressurised = (co_await writeValue(link, device, regs.controlSwitch, kPressureControl)) &&
                             (co_await writeValue(link, device, regs.setPoint, plan.pressure)) &&
                             (co_await writeValue(link, device, regs.valveMode, kClosedLoop));
    if (!pressurised)
        co_return QStringLiteral("写入失败");
    control->note(QStringLiteral("检漏：%1支路加压到 %2 kPa")
                      .arg(branchLabel(plan.branch), formatShortest(plan.pressure)));
    if (!co_await waitSettled(link, device, plan.branch, plan.pressure, plan.settleSeconds, *control))
        co_return control->stopRequested || !link.reaches(device) ? QStringLiteral("已中断")
                                                                  : QStringLiteral("压力未稳定");
    // The value returned by this write is the starting point handed to sampleFor below.
    const auto shutAt = co_await writeValue(link, device, regs.valveMode, kValveShut);
    if (!shutAt)
        co_return QStringLiteral("写入失败");
    control->note(QStringLiteral("检漏：阀全关，测量 %1 s").arg(formatShortest(plan.testSeconds)));
    std::vector<Point> curve;
    // Named, not temporaries in the co_await expression: g++ 12 destroys those twice.
    const std::vector<RegisterPtr> pressureOnly{regs.pressure};
    // Captures the local curve by reference, which holds because this coroutine's frame stays
    // alive while it awaits sampleFor.
    const std::function<void(std::size_t, Point)> take = [&](std::size_t, Point p) {
        curve.push_back(p);
        if (control->onSample)
            control->onSample(number, p);
    };
    const bool sampled =
        co_await sampleFor(link, device, pressureOnly, *shutAt, plan.testSeconds, *control, take);
    // A curve broken off here is dropped: no attempt is added to the result.
    if (!sampled)
        co_return control->stopRequested ? QStringLiteral("已中断") : QStringLiteral("读取失败");
    // Added before the rate is checked, so a curve with too few points still appears in the
    // result, without a rate.
    result->attempts.push_back(judgeLeak(std::move(curve), plan.limit));
    if (!result->attempts.back().rate)
        co_return QStringLiteral("样本太少");
    co_return QString();
}

}  // namespace

// The plan, device and control are taken by value and live in the coroutine, but link is a
// reference and must outlive the task.
Task<LeakResult> runLeakTest(SerialModel& link, DeviceRef device, LeakPlan plan, CheckControlPtr control) {
    LeakResult result;
    result.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    result.startedAt = QDateTime::currentDateTime();
    result.device = device;
    result.plan = plan;
    const LeakRegisters regs{setPointOf(plan.branch), controlSwitchOf(plan.branch), valveModeRegister(),
                             pressureOf(plan.branch)};
    // Put back in this order: the set-point first, so that the loop never runs another control switch's
    // value while the valves are still under it; the valve mode last.
    // An earlier run's values still owed to this device go back before anything is read.
    if (!co_await settleEarlierRuns(link, device)) {
        result.failure = QStringLiteral("上次检查的值未能写回，未改动设备");
        co_return result;
    }
    Restorer restorer;
    const bool read = (co_await restorer.remember(link, device, regs.setPoint)) &&
                      (co_await restorer.remember(link, device, regs.controlSwitch)) &&
                      (co_await restorer.remember(link, device, regs.valveMode));
    // Nothing has been written by this test yet, so it can return without restoring.
    if (!read) {
        result.failure = QStringLiteral("读取参数失败，未改动设备");
        co_return result;
    }
    const int attempts = plan.retest ? 2 : 1;
    for (int number = 1; number <= attempts; ++number) {
        result.failure = co_await oneAttempt(link, device, plan, regs, number, control, &result);
        // An empty failure means oneAttempt has added an attempt, so back() exists here and in the
        // verdict below.
        if (!result.failure.isEmpty() || result.attempts.back().pass)
            break;
        // Reached only when a retest is still to come. With a limit of 1.0, a first rate of 1.4
        // leads to a second attempt, and 0.8 there passes the branch.
        if (number < attempts)
            control->note(
                QStringLiteral("检漏：泄漏率 %1 超过限值，复测").arg(rateText(result.attempts.back())));
    }
    result.completed = result.failure.isEmpty();
    result.pass = result.completed && result.attempts.back().pass;
    // Runs after a pass, a fail or a failure line alike, and does not alter the verdict already
    // set.
    co_await restorer.restore(link, device, *control);
    // Copied after restoring, so that the result carries what is still pending.
    result.restorer = restorer;
    co_return result;
}

QString rateText(const LeakAttempt& attempt) {
    if (!attempt.rate)
        return QStringLiteral("—");
    return QStringLiteral("%1 ± %2 kPa/min")
        .arg(QString::number(*attempt.rate, 'f', 3), QString::number(attempt.uncertainty, 'f', 3));
}

// Thinning affects only the curve written out; the rates come from the full one.
Json leakJson(const LeakResult& result, std::size_t curvePoints) {
    const auto utf8 = [](const QString& s) { return s.toStdString(); };
    Json attempts = Json::array();
    for (const LeakAttempt& a : result.attempts) {
        Json curve = Json::array();
        for (const Point& p : thinned(a.curve, curvePoints)) curve.push_back({p.t, p.value});
        attempts.push_back({{"rate", a.rate ? Json(*a.rate) : Json(nullptr)},
                            {"uncertainty", a.uncertainty},
                            {"pass", a.pass},
                            {"shutPressure", a.shutPressure},
                            {"curve", curve}});
    }
    Json j{{"id", utf8(result.id)},
           {"startedAt", utf8(result.startedAt.toString(Qt::ISODateWithMs))},
           {"port", utf8(result.device.port)},
           {"address", result.device.address},
           {"branch", branchWord(result.plan.branch)},
           {"pressure", result.plan.pressure},
           {"settle", result.plan.settleSeconds},
           {"seconds", result.plan.testSeconds},
           {"limit", result.plan.limit},
           {"retest", result.plan.retest},
           {"completed", result.completed},
           {"pass", result.pass}};
    // The last attempt recorded supplies the top-level rate. If a retest is interrupted while
    // sampling, that is the first attempt, with completed false. Without a rate both keys are left
    // out, whereas the attempt's own entry holds null.
    if (!result.attempts.empty() && result.attempts.back().rate) {
        j["rate"] = *result.attempts.back().rate;
        j["uncertainty"] = result.attempts.back().uncertainty;
    }
    addUnfinishedEnd(j, result.failure, result.restorer.pending());
    // ordered_json keeps insertion order, so adding the attempts last puts the long curves after
    // the summary fields.
    j["attempts"] = attempts;
    return j;
}

}  // namespace checks
