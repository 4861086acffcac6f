#include "stepbench/autotune_search.h"

#include "models/number_format.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace autotune {

namespace {

// The first factor of the compass search and the smallest: 2, then √2, then 2^¼; finer steps than
// about 19 % are lost in a real loop's noise.
const double kFirstStep = std::log(2.0);
const double kLastStep = std::log(2.0) / 4.0;
// Trials kept back for the confirmation of the best.
constexpr int kConfirmationReserve = 1;
// A refinement aims at this share of the overshoot limit: noise and what the correction misses then
// still leave the answer within it.
constexpr double kAimOvershootShare = 0.7;
// How far a measured trial's correction of the model reaches (log-gain distance at which its weight
// falls to 1/e), and the weight of the bare model against it.
constexpr double kCorrectionReach = 0.35;
constexpr double kModelWeight = 0.05;
// Points of overshoot added before the overshoot is compared as a ratio.
constexpr double kOvershootFloor = 1.0;
// Refinements stay within this log-gain distance of the best so far, and this far from any gains
// already measured (closer ones differ by less than a real loop's noise).
const double kTrustRadius = std::log(1.6);
const double kLeastDistance = std::log(1.08);
// A candidate within the limit that settles within this factor of the original's time makes the
// original's answer worth measuring again.
constexpr double kCloseCall = 1.5;
// Proposals from the model before its expecting no gain ends the refinement.
constexpr int kLeastModelTrials = 3;
// A refinement is worth a trial only when the corrected model expects it this much faster.
constexpr double kWorthwhileGain = 0.98;
// The grid of P and I the model is searched on (log-spaced over the bounds).
constexpr int kModelGrid = 31;
// An answer that never comes this share of the step towards its target does not follow its set-point.
constexpr double kLeastAnswerShare = 0.1;
// Calming steps P and I down together by this factor.
constexpr double kCalmingFactor = 0.5;

// A KD71 holds its gains as IEEE singles: a proposal is made one, so that what is written is what is
// read back and judged.
double single(double v) {
    return double(float(v));
}

bool sameGains(const Gains& a, const Gains& b) {
    for (std::size_t k = 0; k < a.size(); ++k) {
        // Within a single's precision: the device holds both as the same value.
        if (std::abs(a[k] - b[k]) > 1e-6 * std::max({1e-30, std::abs(a[k]), std::abs(b[k])}))
            return false;
    }
    return true;
}

}  // namespace

bool Bounds::contains(const Gains& g) const {
    for (std::size_t k = 0; k < g.size(); ++k) {
        if (!(g[k] >= low[k] && g[k] <= high[k]))
            return false;
    }
    return true;
}

Bounds boundsAround(const Gains& original, const Settings& settings) {
    Bounds b;
    for (std::size_t k = 0; k < original.size(); ++k) {
        const double g = std::clamp(std::isfinite(original[k]) ? original[k] : 0.0, 0.0, kGainCeiling);
        const bool searched = k != kD || settings.searchD;
        b.low[k] = searched ? std::clamp(g * settings.lowFactor, 0.0, g) : g;
        b.high[k] = searched ? std::clamp(g * settings.highFactor, g, kGainCeiling) : g;
    }
    return b;
}

Outcome outcomeOf(const step::StepMetrics& metrics, bool cut) {
    Outcome o;
    o.settlingTime = metrics.settlingTime.value;
    o.overshoot = metrics.overshoot.value.value_or(0.0);
    o.iae = metrics.iae.value.value_or(std::numeric_limits<double>::infinity());
    o.cut = cut;
    return o;
}

Score judge(const Outcome& o, double maxOvershoot) {
    if (o.cut)
        return {Score::Unsettled, std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity()};
    if (!o.settlingTime)
        return {Score::Unsettled, o.iae, o.iae};
    if (o.overshoot > maxOvershoot)
        return {Score::Overshoots, o.overshoot, o.iae};
    return {Score::Good, *o.settlingTime, o.iae};
}

bool better(const Score& a, const Score& b) {
    if (a.grade != b.grade)
        return a.grade < b.grade;
    const double scale = std::max(std::abs(a.primary), std::abs(b.primary));
    if (std::abs(a.primary - b.primary) > kTieShare * scale)
        return a.primary < b.primary;
    return a.iae < b.iae;
}

Score worse(const Score& a, const Score& b) {
    return better(a, b) ? b : a;
}

std::vector<double> simulate(const LoopModel& model, const Gains& g, double from, double to,
                             std::span<const double> times) {
    std::vector<double> out;
    out.reserve(times.size());
    if (times.empty())
        return out;
    const double dt = std::max(times.back() / 3000.0, 1e-4);
    std::vector<double> delay(std::size_t(std::max(0.0, std::round(model.deadTime / dt))) + 1, 0.0);
    std::size_t head = 0;
    const double span = to - from;
    const double share = dt / std::max(model.timeConstant, dt);
    // Deviations from the start, which is at rest: the integral holds whatever output kept it there,
    // and the output can fall by no more than that.
    const double floor = model.gain > 0 && from / model.gain > 0 ? -from / model.gain
                                                                 : -std::numeric_limits<double>::infinity();
    const double most = model.rate * dt;
    double x = 0.0, lastX = 0.0, integral = 0.0, applied = 0.0, t = 0.0;
    std::size_t next = 0;
    while (next < times.size()) {
        while (next < times.size() && times[next] <= t + 1e-12) {
            out.push_back(from + x);
            ++next;
        }
        if (!(std::abs(x) < 1e6 * std::abs(span))) {
            // Unstable on this model: the rest of the answer is off the scale.
            while (out.size() < times.size()) out.push_back(std::numeric_limits<double>::infinity());
            break;
        }
        const double e = span - x;
        integral += g[kI] * e * dt;
        const double u = std::max(floor, g[kP] * e + integral - g[kD] * (x - lastX) / dt);
        lastX = x;
        applied += std::clamp(u - applied, -most, most);
        delay[head] = applied;
        head = (head + 1) % delay.size();
        x += share * (model.gain * delay[head] - x);
        t += dt;
    }
    return out;
}

namespace {

// The mean squared misfit of the model's answer, as a share of the step squared.
double misfit(const LoopModel& model, const Gains& g, const Response& r, std::span<const double> times) {
    const std::vector<double> y = simulate(model, g, r.from, r.to, times);
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = (y[i] - r.samples[i].value) / (r.to - r.from);
        sum += d * d;
    }
    return std::isfinite(sum) ? sum / double(y.size()) : std::numeric_limits<double>::infinity();
}

std::vector<double> logSpace(double low, double high, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(low * std::pow(high / low, i / double(n - 1)));
    return v;
}

}  // namespace

namespace {

double answersMisfit(const LoopModel& model, std::span<const Answer> answers) {
    double sum = 0.0;
    for (const Answer& a : answers) {
        std::vector<double> times;
        for (const step::Sample& s : a.samples) times.push_back(s.t);
        sum += misfit(model, a.gains, {a.samples, a.from, a.to}, times);
    }
    return sum / double(answers.size());
}

bool fittable(const Answer& a) {
    return int(a.samples.size()) >= step::kMinSamples && std::abs(a.to - a.from) > 0 &&
           (a.gains[kP] > 0 || a.gains[kI] > 0) && a.samples.back().t > 0;
}

// A coarse grid first: the loop's strength (lag gain × P, or × I when P is 0) over four decades, time
// constants and dead times up to the hold.
LoopModel coarseFit(std::span<const Answer> answers) {
    const Answer& first = answers.front();
    const double hold = first.samples.back().t;
    const double reference = first.gains[kP] > 0 ? first.gains[kP] : first.gains[kI];
    LoopModel best;
    double bestCost = std::numeric_limits<double>::infinity();
    std::vector<double> deadTimes{0.0};
    for (double l : logSpace(hold / 300, hold / 3, 10)) deadTimes.push_back(l);
    for (double strength : logSpace(0.01, 100, 21)) {
        for (double tau : logSpace(hold / 300, hold, 14)) {
            for (double dead : deadTimes) {
                const LoopModel m{strength / reference, tau, dead};
                const double c = answersMisfit(m, answers.first(1));
                if (c < bestCost)
                    bestCost = c, best = m;
            }
        }
    }
    // Then how fast the controller's output can follow: from none to crossing the first answer's
    // P kick in a third of the hold.
    const double kick =
        std::max(first.gains[kP], first.gains[kI] * hold / 30) * std::abs(first.to - first.from);
    const LoopModel unlimited = best;
    for (double crossing : logSpace(hold / 300, hold / 3, 12)) {
        LoopModel m = unlimited;
        m.rate = kick / crossing;
        const double c = answersMisfit(m, answers.first(1));
        if (c < bestCost)
            bestCost = c, best = m;
    }
    return best;
}

}  // namespace

std::optional<LoopModel> fitLoops(std::span<const Answer> answers, std::optional<LoopModel> start) {
    if (answers.empty() || !std::all_of(answers.begin(), answers.end(), fittable))
        return std::nullopt;
    LoopModel best = start ? *start : coarseFit(answers);
    double bestCost = answersMisfit(best, answers);
    // Then a compass search on the logs of the three, from a grid step (a smaller one from a model
    // fitted before) down to about 1 %.
    const double floorDead = answers.front().samples.back().t / 1000;
    for (double step = start ? std::log(2.0) / 4 : std::log(2.0); step > 0.01; step /= 2) {
        bool moved = true;
        while (moved) {
            moved = false;
            for (int k = 0; k < 8; ++k) {
                LoopModel m = best;
                const double factor = std::exp(k % 2 == 0 ? step : -step);
                if (k / 2 == 0)
                    m.gain *= factor;
                else if (k / 2 == 1)
                    m.timeConstant *= factor;
                else if (k / 2 == 2)
                    m.deadTime = std::max(m.deadTime, floorDead) * factor;
                else if (std::isfinite(m.rate))
                    m.rate *= factor;
                else
                    continue;
                const double c = answersMisfit(m, answers);
                if (c < bestCost) {
                    bestCost = c, best = m;
                    moved = true;
                }
            }
        }
    }
    if (!(std::sqrt(bestCost) < 0.1))
        return std::nullopt;
    return best;
}

std::optional<LoopModel> fitLoop(const Gains& g, const Response& r) {
    const Answer answer{g, {r.samples.begin(), r.samples.end()}, r.from, r.to};
    return fitLoops(std::span(&answer, 1));
}

Outcome predict(const LoopModel& model, const Gains& g, double from, double to, double hold) {
    // Sampled as a trial is, about every 30 ms.
    std::vector<double> times;
    const int n = std::max(step::kMinSamples, int(hold / 0.03));
    for (int i = 0; i <= n; ++i) times.push_back(hold * i / n);
    const std::vector<double> y = simulate(model, g, from, to, times);
    std::vector<step::Sample> answer;
    for (std::size_t k = 0; k < y.size(); ++k) answer.push_back({times[k], y[k]});
    return outcomeOf(step::computeStepMetrics(answer, from, to), false);
}

Gains marginRule(const LoopModel& model, const Gains& centre, const Bounds& b) {
    // τc = θ, at least a tenth of the lag: a loop without dead time still gets a finite gain.
    const double theta = std::max(model.deadTime, 0.1 * model.timeConstant);
    const double closedLoop = 2.0 * theta;  // τc + θ
    const double kc = model.timeConstant / (model.gain * closedLoop);
    const double integralTime = std::min(model.timeConstant, 4.0 * closedLoop);
    Gains g = centre;
    g[kP] = b.high[kP] > 0 ? kc : 0.0;
    g[kI] = b.high[kI] > 0 ? (b.high[kP] > 0 ? kc : 1.0 / (model.gain * closedLoop)) / integralTime : 0.0;
    for (std::size_t k = 0; k < g.size(); ++k) g[k] = std::clamp(single(g[k]), b.low[k], b.high[k]);
    return g;
}

Search::Search(Gains original, Settings settings)
    : m_original(original), m_settings(settings), m_bounds(boundsAround(original, settings)) {
    for (std::size_t k = 0; k < m_original.size(); ++k)
        m_original[k] = std::clamp(m_original[k], m_bounds.low[k], m_bounds.high[k]);
    m_step = kFirstStep;
}

int Search::pointOf(const Gains& g) const {
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        if (sameGains(m_points[i].gains, g))
            return int(i);
    }
    return -1;
}

int Search::addPoint(const Gains& g) {
    m_points.push_back({g, {}, {}});
    return int(m_points.size()) - 1;
}

// A direction of the search: which gains move, and which way (+1 up, -1 down, 0 kept).
struct Direction {
    int p, i, d;
};
// P and I together change the loop's strength and keep its integral time; I alone changes the integral
// time. These two axes follow the ridge a PI loop's best answers lie on far better than P and I apart.
constexpr Direction kDirections[] = {
    {0, -1, 0}, {-1, -1, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1},
};
enum { kLessI, kWeaker, kStronger, kMoreI, kMoreP, kLessP, kMoreD, kLessD };

std::vector<int> Search::directions() const {
    // In the order most likely to help the answer the centre gave: an answer that overshoots or rings
    // first tries less integral, then a weaker loop; a settled answer within the limit first tries more
    // integral, then a stronger loop. D comes last, when it is searched.
    const Point& centre = m_points[std::size_t(m_centre)];
    const bool tooLively = centre.score.grade != Score::Good;
    const int order[] = {tooLively ? kLessI : kMoreI,
                         tooLively ? kWeaker : kStronger,
                         tooLively ? kStronger : kWeaker,
                         tooLively ? kMoreI : kLessI,
                         kMoreP,
                         kLessP,
                         kMoreD,
                         kLessD};
    std::vector<int> list;
    for (int direction : order) {
        // A centre that swings or overshoots is not made stronger: that would only push further past the
        // limit.
        if (tooLively && (direction == kStronger || direction == kMoreI || direction == kMoreP))
            continue;
        const Direction& dir = kDirections[direction];
        const bool moves = (dir.p != 0 && m_bounds.high[kP] > m_bounds.low[kP]) ||
                           (dir.i != 0 && m_bounds.high[kI] > m_bounds.low[kI]) ||
                           (dir.d != 0 && m_bounds.high[kD] > m_bounds.low[kD]);
        if (moves)
            list.push_back(direction);
    }
    return list;
}

Gains Search::neighbour(int direction, double step) const {
    Gains g = m_points[std::size_t(m_centre)].gains;
    const Direction& dir = kDirections[direction];
    const int signs[] = {dir.p, dir.i, dir.d};
    for (std::size_t k = 0; k < g.size(); ++k)
        g[k] = std::clamp(single(g[k] * std::exp(signs[k] * step)), m_bounds.low[k], m_bounds.high[k]);
    return g;
}

std::optional<Gains> Search::nextExploration() {
    const std::vector<int> dirs = directions();
    while (m_step >= kLastStep * 0.999) {
        if (m_pushing) {
            const Gains g = neighbour(*m_pushing, m_step);
            if (pointOf(g) < 0)
                return g;
            m_pushing.reset();
        }
        while (m_direction < int(dirs.size())) {
            const Gains g = neighbour(dirs[std::size_t(m_direction)], m_step);
            if (pointOf(g) < 0)
                return g;
            ++m_direction;
        }
        // No neighbour at this distance improves: look closer.
        m_step /= 2.0;
        m_direction = 0;
    }
    return std::nullopt;
}

bool Search::beatsOriginal(int point) const {
    return point != 0 && better(m_points[std::size_t(point)].score, m_points[0].score);
}

int Search::bestPoint() const {
    int best = 0;
    for (int i = 1; i < int(m_points.size()); ++i) {
        if (!m_points[std::size_t(i)].trials.empty() &&
            better(m_points[std::size_t(i)].score, m_points[std::size_t(best)].score))
            best = i;
    }
    return best;
}

bool Search::closeCallForOriginal() const {
    // The original is measured once like any candidate: when it leads a candidate within the limit by
    // little, it is measured again too, so that its own lucky answer does not keep better gains out.
    if (std::find(m_confirmed.begin(), m_confirmed.end(), 0) != m_confirmed.end() ||
        m_points[0].score.grade != Score::Good)
        return false;
    for (int i = 1; i < int(m_points.size()); ++i) {
        const Score& s = m_points[std::size_t(i)].score;
        if (!m_points[std::size_t(i)].trials.empty() && s.grade == Score::Good &&
            s.primary < kCloseCall * m_points[0].score.primary)
            return true;
    }
    return false;
}

std::optional<Gains> Search::nextConfirmation() {
    // The best candidate that beats the original; a candidate already measured twice needs nothing more.
    const int best = bestPoint();
    if (best == 0)
        return closeCallForOriginal() ? std::optional<Gains>(m_original) : std::nullopt;
    if (!beatsOriginal(best))
        return std::nullopt;
    if (std::find(m_confirmed.begin(), m_confirmed.end(), best) != m_confirmed.end())
        return std::nullopt;
    return m_points[std::size_t(best)].gains;
}

namespace {

double logDistance(const Gains& a, const Gains& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] > 0 && b[k] > 0)
            sum += std::pow(std::log(a[k] / b[k]), 2);
    }
    return std::sqrt(sum);
}

double gentleness(const Gains& g) {
    double sum = 0.0;
    for (double v : g) sum += v > 0 ? std::log(v) : -1e3;
    return sum;
}

// An answer that swings: cut by the envelope, or beyond the limit and still not settled at the end.
bool oscillates(const Outcome& o, double maxOvershoot) {
    return o.cut || (!o.settlingTime && o.overshoot > maxOvershoot);
}

// How far the answer came towards its target, as a share of the step.
double furthestShare(const Response& r, double offset) {
    double most = -std::numeric_limits<double>::infinity();
    for (const step::Sample& s : r.samples)
        most = std::max(most, (s.value - r.from - offset) / (r.to - r.from));
    return most;
}

std::vector<double> axisOf(const Bounds& b, const Gains& centre, GainIndex k) {
    if (b.high[k] > b.low[k] && b.low[k] > 0)
        return logSpace(b.low[k], b.high[k], kModelGrid);
    return {centre[k]};
}

}  // namespace

std::optional<Gains> Search::propose(std::optional<Gains> g) {
    if (!g)
        return std::nullopt;
    const int known = pointOf(*g);
    m_pending = known >= 0 ? known : addPoint(*g);
    return g;
}

bool Search::settledAnywhere() const {
    return std::any_of(m_points.begin(), m_points.end(),
                       [](const Point& p) { return !p.trials.empty() && p.score.grade != Score::Unsettled; });
}

int Search::incumbent() const {
    return bestPoint();
}

std::optional<Gains> Search::nextCalming() {
    // From the last gains measured, gentler: a loop that swung out of the envelope has P and I halved
    // together; one that still rings within it first less integral alone (it calms without losing its
    // speed), down to the lower bound.
    const Gains& last = m_trials.back().gains;
    const bool swung = m_trials.back().outcome.cut;
    for (const bool both : {swung, !swung}) {
        Gains g = last;
        for (GainIndex k : {kP, kI}) {
            if (k == kI || both)
                g[k] = std::clamp(single(g[k] * kCalmingFactor), m_bounds.low[k], m_bounds.high[k]);
        }
        if (pointOf(g) < 0) {
            return g;
        }
    }
    return std::nullopt;
}

std::optional<Gains> Search::nextFromModel() {
    if (!m_model)
        return std::nullopt;
    const Gains& centre = m_points[std::size_t(incumbent())].gains;
    if (m_modelTrials == 0) {
        // The first proposal keeps the robustness margin. Should the model itself expect it beyond the
        // limit (bounds that clamp it), the refinement below chooses within the limit instead.
        const Gains g = marginRule(*m_model, centre, m_bounds);
        const Outcome o = predict(*m_model, g, m_from, m_to, m_hold);
        if (pointOf(g) < 0 && o.settlingTime && o.overshoot <= m_settings.maxOvershoot)
            return g;
    }
    // The corrections: what each measured trial showed the model misses, in overshoot and in settling
    // time, both as log ratios (the overshoot with a floor, so that where the model expects none a
    // correction stays small: a loop that overshoots more than the model says near one gain does not
    // overshoot where the model says it creeps).
    struct Residual {
        Gains gains;
        double overshoot;
        std::optional<double> settling;
    };
    std::vector<Residual> residuals;
    for (const Point& p : m_points) {
        if (p.trials.empty())
            continue;
        const Outcome& measured = m_trials[std::size_t(p.trials.back())].outcome;
        if (measured.cut)
            continue;
        const Outcome model = predict(*m_model, p.gains, m_from, m_to, m_hold);
        std::optional<double> settling;
        if (measured.settlingTime && model.settlingTime && *measured.settlingTime > 0 &&
            *model.settlingTime > 0)
            settling = std::log(*measured.settlingTime / *model.settlingTime);
        residuals.push_back(
            {p.gains, std::log((measured.overshoot + kOvershootFloor) / (model.overshoot + kOvershootFloor)),
             settling});
    }
    const auto corrected = [&](const Gains& g, const Outcome& model) {
        double w = kModelWeight, ws = kModelWeight, os = 0.0, ts = 0.0;
        for (const Residual& r : residuals) {
            const double weight = std::exp(-std::pow(logDistance(g, r.gains) / kCorrectionReach, 2));
            w += weight, os += weight * r.overshoot;
            if (r.settling)
                ws += weight, ts += weight * *r.settling;
        }
        Outcome o = model;
        o.overshoot = std::max(0.0, (model.overshoot + kOvershootFloor) * std::exp(os / w) - kOvershootFloor);
        if (o.settlingTime)
            o.settlingTime = *o.settlingTime * std::exp(ts / ws);
        return o;
    };
    const Score current = m_points[std::size_t(incumbent())].score;
    std::optional<Gains> best;
    Score bestScore;
    for (double p : axisOf(m_bounds, centre, kP)) {
        for (double i : axisOf(m_bounds, centre, kI)) {
            const Gains g{single(p), single(i), centre[kD]};
            // The first step from the model goes wherever it points; later ones stay where the
            // corrections of measured neighbours hold.
            if (m_modelTrials > 0 && logDistance(g, centre) > kTrustRadius)
                continue;
            const bool known = std::any_of(m_points.begin(), m_points.end(), [&](const Point& q) {
                return !q.trials.empty() && logDistance(g, q.gains) < kLeastDistance;
            });
            if (known)
                continue;
            const Outcome o = corrected(g, predict(*m_model, g, m_from, m_to, m_hold));
            const Score score = judge(o, kAimOvershootShare * m_settings.maxOvershoot);
            if (score.grade == Score::Good && (!best || better(score, bestScore)))
                best = g, bestScore = score;
        }
    }
    if (!best)
        return std::nullopt;
    // The model's own settling times jump where a first peak crosses the band's edge, so it is asked a
    // few times before its word that nothing is gained ends the refinement.
    if (current.grade == Score::Good && m_modelTrials >= kLeastModelTrials &&
        !(bestScore.primary < kWorthwhileGain * current.primary))
        return std::nullopt;
    return best;
}

std::optional<Gains> Search::propose(int trialsLeft) {
    m_pending.reset();
    if (m_finished || trialsLeft <= 0 || !m_refusal.isEmpty()) {
        m_finished = true;
        return std::nullopt;
    }
    if (m_trials.empty())
        return propose(std::optional<Gains>(m_original));
    if (m_phase == Phase::Calming) {
        if (const auto g = propose(nextCalming()))
            return g;
        // At the lower bound and still ringing: what the model or the compass finds from here.
        m_phase = Phase::Model;
    }
    if (m_phase != Phase::Confirming && trialsLeft > kConfirmationReserve) {
        if (m_model) {
            if (const auto g = propose(nextFromModel())) {
                ++m_modelTrials;
                return g;
            }
        }
        // Without a model, or when the model expects nothing within the limit while nothing measured is
        // within it yet: the compass search.
        const bool stillSearching = !m_model || m_points[std::size_t(incumbent())].score.grade != Score::Good;
        if (stillSearching) {
            if (const auto g = propose(nextExploration()))
                return g;
        }
    }
    m_phase = Phase::Confirming;
    m_confirming = true;
    if (const auto g = propose(nextConfirmation()))
        return g;
    m_finished = true;
    return std::nullopt;
}

Outcome Search::judgedOutcome(const Measurement& m) const {
    // Judged where the loop rests: a zero offset moves the start and the target alike.
    if (m_offset == 0.0 || m.samples.empty())
        return m.measured;
    return outcomeOf(step::computeStepMetrics(m.samples, m.from + m_offset, m.to + m_offset), m.measured.cut);
}

std::optional<Answer> Search::answerOf(int trial) const {
    const Measurement& m = m_measurements[std::size_t(trial)];
    // A cut answer swung against the valve's limits, which no linear loop explains: it is judged, it
    // only does not teach the model.
    if (m.measured.cut || m.samples.empty())
        return std::nullopt;
    Answer answer{m_trials[std::size_t(trial)].gains, m.samples, m.from + m_offset, m.to + m_offset};
    return fittable(answer) ? std::optional<Answer>(std::move(answer)) : std::nullopt;
}

void Search::rejudge() {
    for (Point& p : m_points) {
        for (std::size_t k = 0; k < p.trials.size(); ++k) {
            const int trial = p.trials[k];
            const Measurement& m = m_measurements[std::size_t(trial)];
            Outcome& outcome = m_trials[std::size_t(trial)].outcome;
            outcome = judgedOutcome(m);
            const Score score = judge(outcome, m_settings.maxOvershoot);
            p.score = k == 0 ? score : worse(p.score, score);
        }
    }
}

void Search::learn(int trial) {
    const Measurement& m = m_measurements[std::size_t(trial)];
    if (!m.samples.empty()) {
        m_from = m.from;
        m_to = m.to;
        m_hold = m.samples.back().t;
    }
    std::optional<Answer> answer = answerOf(trial);
    if (!answer)
        return;
    m_answers.push_back(std::move(*answer));
    if (auto model = fitLoops(m_answers, m_model))
        m_model = model;
    else if (!m_model)
        m_answers.clear();  // the first answer no loop explains: the compass search goes on without
}

bool Search::noteOffset(const Measurement& m) {
    const std::optional<double> seen = step::zeroOffset(m.startHold, m.samples, m.from, m.to);
    if (!seen)
        return false;
    m_offsets.push_back(*seen);
    // The median of what the trials showed: one trial that came to rest by chance cannot move it far.
    std::vector<double> sorted = m_offsets;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    const double offset =
        std::abs(median) < step::kLeastRestOffsetShare * std::abs(m.to - m.from) ? 0.0 : median;
    if (offset == m_offset)
        return false;
    m_offset = offset;
    return true;
}

void Search::report(const Outcome& measured, const Response& response) {
    if (!m_pending)
        return;
    const int point = *std::exchange(m_pending, std::nullopt);
    Point& p = m_points[std::size_t(point)];
    const bool repeat = !p.trials.empty();
    Measurement m{measured,
                  {response.samples.begin(), response.samples.end()},
                  {response.startHold.begin(), response.startHold.end()},
                  response.from,
                  response.to};
    const bool offsetMoved = noteOffset(m);
    m_measurements.push_back(std::move(m));
    m_trials.push_back({p.gains, measured, repeat});
    p.trials.push_back(int(m_trials.size()) - 1);
    rejudge();
    if (offsetMoved) {
        // Every answer so far is now seen from where the loop rests: the model is fitted to them anew.
        m_answers.clear();
        for (int t = 0; t + 1 < int(m_trials.size()); ++t) {
            if (auto answer = answerOf(t))
                m_answers.push_back(std::move(*answer));
        }
        if (!m_answers.empty())
            m_model = fitLoops(m_answers, m_model);
    }
    const Outcome& outcome = m_trials.back().outcome;
    if (repeat) {
        m_confirmed.push_back(point);
        return;
    }
    if (point == 0) {
        if (!response.samples.empty() && !outcome.cut &&
            !(furthestShare(response, m_offset) >= kLeastAnswerShare)) {
            m_refusal = QStringLiteral("回路不响应设定值：阶跃 %1 → %2 中测量值最多只走了阶跃的 %3 %")
                            .arg(formatShortest(response.from), formatShortest(response.to))
                            .arg(std::max(0.0, furthestShare(response, m_offset) * 100.0), 0, 'f', 1);
            return;
        }
        m_phase = oscillates(outcome, m_settings.maxOvershoot) ? Phase::Calming : Phase::Model;
    } else if (m_phase == Phase::Calming && !oscillates(outcome, m_settings.maxOvershoot)) {
        m_phase = Phase::Model;
    }
    learn(int(m_trials.size()) - 1);
    if (point == 0 || m_phase == Phase::Confirming)
        return;
    // The compass search without a model.
    if (better(p.score, m_points[std::size_t(m_centre)].score)) {
        // Found a better answer: go on from there, first once more the same way.
        const std::vector<int> dirs = directions();
        if (!m_pushing && m_direction < int(dirs.size()))
            m_pushing = dirs[std::size_t(m_direction)];
        m_centre = point;
        m_direction = 0;
    } else if (m_pushing) {
        m_pushing.reset();
    } else {
        ++m_direction;
    }
}

Gains Search::lastGood() const {
    const int now = m_pending ? *m_pending : -1;
    const Point* gentlest = nullptr;
    for (int i = 0; i < int(m_points.size()); ++i) {
        const Point& p = m_points[std::size_t(i)];
        if (i == now || p.trials.empty() || p.score.grade == Score::Unsettled)
            continue;
        if (!gentlest || gentleness(p.gains) < gentleness(gentlest->gains))
            gentlest = &p;
    }
    if (gentlest)
        return gentlest->gains;
    if (now != 0 && !m_points.empty() && !m_points[0].trials.empty() &&
        !oscillates(m_trials[std::size_t(m_points[0].trials.front())].outcome, m_settings.maxOvershoot))
        return m_original;
    return m_bounds.low;
}

Gains Search::bestGains() const {
    return m_points.empty() ? m_original : m_points[std::size_t(bestPoint())].gains;
}

Score Search::bestScore() const {
    return m_points.empty() ? Score{} : m_points[std::size_t(bestPoint())].score;
}

bool Search::improved() const {
    return bestTrial() != 0;
}

int Search::bestTrial() const {
    // The best confirmed candidate that still beats the original on the worse of its answers.
    int best = -1;
    for (int point : m_confirmed) {
        if (beatsOriginal(point) &&
            (best < 0 || better(m_points[std::size_t(point)].score, m_points[std::size_t(best)].score)))
            best = point;
    }
    return best < 0 ? 0 : m_points[std::size_t(best)].trials.front();
}

QString gainText(double v) {
    // The device holds single precision: the shortest text that reads back as the same single
    // ("1.08485", not the double expansion 1.0848476886749268).
    return formatShortestSingle(v);
}

QString gainsText(const Gains& g) {
    return QStringLiteral("P=%1 I=%2 D=%3").arg(gainText(g[kP]), gainText(g[kI]), gainText(g[kD]));
}

}  // namespace autotune
