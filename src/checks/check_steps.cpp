/*
 * Turns a recipe step into a check's plan, and the check's result into judged measurements. Each
 * step reads `params` through Params and `limits` through limitsOf(); a BadStep thrown on the way
 * ends it as an error before the check is run. The check then runs inside underStation(), which
 * links the station's cancel to the check's control and records values not put back. Measurements
 * are pushed before the completion test, so a step that did not finish still carries them.
 */
#include "checks/check_steps.h"

#include "checks/calibration.h"
#include "checks/leak_test.h"
#include "checks/zero_check.h"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace checks {

using station::Limit;
using station::Measurement;
using station::Outcome;
using station::StepContext;
using station::StepOutcome;

namespace {

// A recipe's params or limits the step cannot use: the step ends ERROR naming it.
struct BadStep : std::runtime_error {
    // The text is carried as UTF-8, which why() turns back, so the Chinese wording survives
    // std::runtime_error.
    explicit BadStep(const QString& why) : std::runtime_error(why.toStdString()) {}
    QString why() const { return QString::fromStdString(what()); }
};

using station::begun;
using station::ended;
using station::judged;

// The step's params, each key read once; a key the check does not know is refused.
class Params {
  public:
    // Unknown keys are refused up front: a misspelt "setle" would otherwise leave the default in
    // force unnoticed. Null params have no keys, so every getter then gives its fallback.
    Params(const nlohmann::ordered_json& params, std::set<std::string> known) : m_params(params) {
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (!known.count(it.key()))
                throw BadStep(QStringLiteral("params 未知：%1").arg(QString::fromStdString(it.key())));
        }
    }
    double number(const char* key, double fallback) const {
        // The key must be known to exist before the const operator[] below, which does not check
        // for it and cannot add one.
        if (!m_params.contains(key))
            return fallback;
        // A quoted number such as "5" is refused, not converted; whole numbers and fractions both
        // pass.
        if (!m_params[key].is_number())
            throw BadStep(QStringLiteral("params.%1 应为数值").arg(QLatin1String(key)));
        return m_params[key].get<double>();
    }
    bool flag(const char* key) const {
        if (!m_params.contains(key))
            return false;
        if (!m_params[key].is_boolean())
            throw BadStep(QStringLiteral("params.%1 应为 true 或 false").arg(QLatin1String(key)));
        return m_params[key].get<bool>();
    }
    QString text(const char* key, const QString& fallback) const {
        if (!m_params.contains(key))
            return fallback;
        if (!m_params[key].is_string())
            throw BadStep(QStringLiteral("params.%1 应为字符串").arg(QLatin1String(key)));
        return QString::fromStdString(m_params[key].get<std::string>());
    }
    int branch() const {
        const QString word = text("branch", QStringLiteral("capillary"));
        const auto b = pressureBranchNamed(word);
        if (!b)
            throw BadStep(QStringLiteral("params.branch 无效：%1（capillary、purge）").arg(word));
        return *b;
    }

  private:
    // Only a reference: the step's params must outlive this object, which they do as each Params
    // lives within a step's try block.
    const nlohmann::ordered_json& m_params;
};

// The metrics a check measures, by the word a limit names: its measurement's label and unit.
struct KnownMetric {
    const char* word;
    QString label;
    const char* unit;
};

// The limits of the step by metric; a metric the check does not measure, or a unit it does not
// measure in, is refused.
std::map<QString, Limit> limitsOf(const StepContext& c, const std::vector<KnownMetric>& knownMetrics) {
    std::map<QString, Limit> out;
    for (const Limit& limit : c.step.limits) {
        const KnownMetric* known = nullptr;
        QStringList words;
        for (const KnownMetric& s : knownMetrics) {
            // Collected for the message, which lists the words the recipe could have used, so the
            // loop goes on after a match.
            words << QLatin1String(s.word);
            if (limit.metric == QLatin1String(s.word))
                known = &s;
        }
        if (!known)
            throw BadStep(
                QStringLiteral("metric 未知：%1（可用 %2）").arg(limit.metric, words.join(QLatin1Char(','))));
        if (!limit.unit.isEmpty() && limit.unit != QLatin1String(known->unit))
            throw BadStep(QStringLiteral("%1 的单位是“%2”，不是“%3”")
                              .arg(limit.metric, QLatin1String(known->unit), limit.unit));
        // An empty unit was accepted above as the metric's own; a metric listed twice keeps its
        // last limit.
        out[limit.metric] = limit;
    }
    return out;
}

Measurement measured(const QString& name, const char* unit, std::optional<double> value,
                     std::optional<double> lower, std::optional<double> upper, const QString& missing) {
    Measurement m;
    m.name = name;
    m.unit = QLatin1String(unit);
    m.lower = lower;
    m.upper = upper;
    m.value = value;
    // Without a value the reason says why; it and the bounds are set before judge(), which gets
    // the finished record.
    if (!value)
        m.reason = missing;
    station::judge(m);
    return m;
}

// Runs the check with the station's stop mapped onto the check's; what it could not put back is the
// record's to tell.
template <typename Result>
Task<Result> underStation(StepContext& c, Task<Result> running, const CheckControlPtr& control) {
    // The hook holds its own share of the control, so it stays valid while set. It goes in before
    // the flag is looked at: a cancel that came earlier is caught by the test below, a later one
    // by the hook.
    c.control->onCancel = [control] { control->stop(); };
    if (c.control->cancelRequested)
        control->stop();
    Result result = co_await running;
    // Cleared once the check has ended, so that a later cancel in the same station run does not
    // reach the control of a finished check.
    c.control->onCancel = nullptr;
    // Result must have a `restorer`; the note is made from what its pending() still lists.
    if (result.restorer.hasPending()) {
        c.record.restored = false;
        c.record.restoreNote =
            QStringLiteral("未能恢复：%1").arg(result.restorer.pending().join(QStringLiteral("、")));
    }
    co_return result;
}

// A check that did not finish: ABORTED when stopped, else ERROR with its failure.
StepOutcome unfinished(const StepContext& c, StepOutcome s, const QString& failure) {
    // A cancel outranks the failure text, so a check stopped on request is not reported as an
    // error.
    if (c.control->cancelRequested)
        return ended(std::move(s), Outcome::Aborted, QStringLiteral("已中断"));
    return ended(std::move(s), Outcome::Error, failure.isEmpty() ? QStringLiteral("检查未完成") : failure);
}

// None has two causes, no limit on the metric or a limit open on that side; callers that must tell
// them apart ask limits.count().
std::optional<double> boundOf(const std::map<QString, Limit>& limits, const char* word, bool upper) {
    const auto it = limits.find(QLatin1String(word));
    if (it == limits.end())
        return std::nullopt;
    return upper ? it->second.upper : it->second.lower;
}

}  // namespace

Task<StepOutcome> leakStep(StepContext& c) {
    StepOutcome s = begun(c);
    LeakPlan plan;
    std::map<QString, Limit> limits;
    try {
        // Inside the try, because the constructor too throws BadStep.
        const Params p(c.step.params, {"branch", "pressure", "settle", "seconds", "retest"});
        plan.branch = p.branch();
        // Each fallback is the plan's own value, so a key left out keeps LeakPlan's default.
        plan.pressure = p.number("pressure", plan.pressure);
        plan.settleSeconds = p.number("settle", plan.settleSeconds);
        plan.testSeconds = p.number("seconds", plan.testSeconds);
        plan.retest = p.flag("retest");
        limits = limitsOf(c, {{"rate", QStringLiteral("泄漏率"), "kPa/min"},
                              {"uncertainty", QStringLiteral("泄漏率不确定度"), "kPa/min"}});
        // The check's own verdict (and its retest) follows the recipe's upper bound on the rate.
        if (const auto upper = boundOf(limits, "rate", true))
            plan.limit = *upper;
        if (const QString problem = leakPlanProblem(plan); !problem.isEmpty())
            throw BadStep(problem);
    } catch (const BadStep& bad) {
        co_return ended(std::move(s), Outcome::Error, bad.why());
    }
    const auto control = std::make_shared<CheckControl>();
    auto running = underStation(c, runLeakTest(c.link, c.device, plan, control), control);
    const LeakResult result = co_await running;
    // The last attempt is the one reported, so a retest replaces the first result.
    const LeakAttempt* last = result.attempts.empty() ? nullptr : &result.attempts.back();
    const bool measuredRate = result.completed && last && last->rate;
    const QString missing = result.failure.isEmpty() ? QStringLiteral("未测得") : result.failure;
    const auto rateLower = boundOf(limits, "rate", false);
    // With no limit on the rate, plan.limit is the upper bound; with only a lower bound given, the
    // upper stays open in the measurement and is not filled from the plan.
    s.measurements.push_back(
        measured(QStringLiteral("泄漏率"), "kPa/min", measuredRate ? last->rate : std::nullopt, rateLower,
                 limits.count(QStringLiteral("rate")) ? boundOf(limits, "rate", true)
                                                      : std::optional<double>(plan.limit),
                 missing));
    s.measurements.push_back(measured(QStringLiteral("泄漏率不确定度"), "kPa/min",
                                      measuredRate ? std::optional<double>(last->uncertainty) : std::nullopt,
                                      boundOf(limits, "uncertainty", false),
                                      boundOf(limits, "uncertainty", true), missing));
    // Both measurements are already in, each without a value and with the reason, when the step
    // ends here.
    if (!measuredRate)
        co_return unfinished(c, std::move(s), result.failure);
    co_return judged(std::move(s));
}

Task<StepOutcome> zeroStep(StepContext& c) {
    StepOutcome s = begun(c);
    ZeroPlan plan;
    std::map<QString, Limit> limits;
    try {
        const Params p(c.step.params, {"branch", "settle", "seconds", "zero"});
        plan.branch = p.branch();
        plan.settleSeconds = p.number("settle", plan.settleSeconds);
        plan.seconds = p.number("seconds", plan.seconds);
        plan.zero = p.flag("zero");
        limits = limitsOf(c, {{"pressureOffset", QStringLiteral("压力零点偏差"), "kPa"},
                              {"flowOffset", QStringLiteral("流量零点偏差"), "mL/min"}});
        // The check's own verdict (and whether it zeroes) follows the recipe's widest bound.
        const auto widest = [&](const char* word) -> std::optional<double> {
            // A range of -0.5 to 0.3 gives 0.5: the check gets one symmetric limit, while the
            // measurement below keeps the recipe's two sides. No bound at all leaves the plan's
            // limit unset.
            const auto lo = boundOf(limits, word, false), hi = boundOf(limits, word, true);
            if (!lo && !hi)
                return std::nullopt;
            return std::max(lo ? std::fabs(*lo) : 0.0, hi ? std::fabs(*hi) : 0.0);
        };
        plan.pressureLimit = widest("pressureOffset");
        plan.flowLimit = widest("flowOffset");
        if (const QString problem = zeroPlanProblem(plan); !problem.isEmpty())
            throw BadStep(problem);
    } catch (const BadStep& bad) {
        co_return ended(std::move(s), Outcome::Error, bad.why());
    }
    const auto control = std::make_shared<CheckControl>();
    auto running = underStation(c, runZeroCheck(c.link, c.device, plan, control), control);
    const ZeroResult result = co_await running;
    // After zeroing the second reading counts; without one, the first is judged. The reference
    // binds to a member of `result`, which lives to the end of the coroutine.
    const std::optional<ZeroReading>& reading = result.after ? result.after : result.before;
    const bool done = result.completed && reading;
    const QString missing = result.failure.isEmpty() ? QStringLiteral("未测得") : result.failure;
    const auto add = [&](const char* word, const QString& name, const char* unit, double limit,
                         std::optional<double> value) {
        // Decided per metric: one the recipe limits is judged by its bounds alone, the other by
        // plus and minus the check's own limit, so 0.5 would give -0.5 to 0.5.
        const bool given = limits.count(QLatin1String(word)) > 0;
        s.measurements.push_back(
            measured(name, unit, done ? value : std::nullopt,
                     given ? boundOf(limits, word, false) : std::optional<double>(-limit),
                     given ? boundOf(limits, word, true) : std::optional<double>(limit), missing));
    };
    add("flowOffset", QStringLiteral("流量零点偏差"), "mL/min", flowLimitOf(plan),
        reading ? std::optional<double>(reading->flow.mean) : std::nullopt);
    add("pressureOffset", QStringLiteral("压力零点偏差"), "kPa", pressureLimitOf(plan),
        reading ? std::optional<double>(reading->pressure.mean) : std::nullopt);
    if (!done)
        co_return unfinished(c, std::move(s), result.failure);
    co_return judged(std::move(s));
}

Task<StepOutcome> calibrationVerifyStep(StepContext& c) {
    StepOutcome s = begun(c);
    CalibrationPlan plan;
    std::map<QString, Limit> limits;
    try {
        const Params p(c.step.params,
                       {"branch", "points", "settle", "average", "reference", "calibrate", "burn"});
        plan.branch = p.branch();
        // The 3 is this step's own default; the other numbers fall back to the plan's.
        plan.points = int(p.number("points", 3));
        plan.settleSeconds = p.number("settle", plan.settleSeconds);
        plan.averageSeconds = p.number("average", plan.averageSeconds);
        // Without `calibrate` the step only verifies, and since burning needs a calibration,
        // `burn` alone is refused below.
        plan.verifyOnly = !p.flag("calibrate");
        plan.burn = p.flag("burn");
        if (plan.burn && plan.verifyOnly)
            throw BadStep(QStringLiteral("params.burn 需要 params.calibrate"));
        // The reference meter on the device's own line: "ADDRESS:REGISTER:TYPE" (9:3:float).
        const QString reference = p.text("reference", QString());
        if (reference.isEmpty())
            throw BadStep(QStringLiteral("params.reference 缺少（参考表 地址:寄存器:类型，如 9:3:float）"));
        QString error;
        // The recipe names no port; the step device's port is put in front, so "9:3:float" on COM3
        // is parsed as "COM3:9:3:float" and the meter shares that line.
        const auto meter = parseReferenceMeter(c.device.port + QLatin1Char(':') + reference, &error);
        if (!meter)
            throw BadStep(QStringLiteral("params.reference 无效：%1（如 9:3:float）").arg(reference));
        plan.reference = meterSource(c.link, *meter);
        plan.referenceName = QStringLiteral("参考表 %1").arg(reference);
        plan.backupFolder = c.files.folder();
        limits = limitsOf(c, {{"asFound", QStringLiteral("标定前误差"), "%"},
                              {"asLeft", QStringLiteral("标定后误差"), "%"}});
        if (const QString problem = calibrationPlanProblem(plan); !problem.isEmpty())
            throw BadStep(problem);
    } catch (const BadStep& bad) {
        co_return ended(std::move(s), Outcome::Error, bad.why());
    }
    const auto control = std::make_shared<CheckControl>();
    auto running = underStation(c, runCalibration(c.link, c.device, plan, control), control);
    const CalibrationResult result = co_await running;
    // A point where the reference reads (almost) nothing has no error in percent: it is not judged.
    const auto add = [&](const char* word, const QString& label, const std::vector<PointReading>& readings) {
        // One measurement per point, so a limit on a metric applies to each point judged, under a
        // name that holds its pressure.
        for (const PointReading& r : readings) {
            const auto percent = r.errorPercent();
            if (!percent)
                continue;
            s.measurements.push_back(measured(QStringLiteral("%1 %2 kPa").arg(label).arg(r.pressure), "%",
                                              percent, boundOf(limits, word, false),
                                              boundOf(limits, word, true), QString()));
        }
    };
    // Readings gathered before a failure are added too, and are kept when unfinished() ends the
    // step. With no limits in the recipe they carry no bounds.
    add("asFound", QStringLiteral("标定前误差"), result.asFound);
    add("asLeft", QStringLiteral("标定后误差"), result.asLeft);
    if (!result.completed)
        co_return unfinished(c, std::move(s), result.failure);
    co_return judged(std::move(s));
}

}  // namespace checks
