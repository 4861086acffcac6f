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
// The model's overshoot is held to this share of the limit: what the model misses (valve limits,
// filters) mostly adds overshoot.
constexpr double kModelOvershootShare = 0.3;
// The first trials whose answers are offered to the model fit.
constexpr int kModelAttempts = 6;

// A KD71 holds its gains as IEEE singles: a proposal is made one, so that what is written is what is
// read back and judged.
double single(double v) {
    return double(float(v));
}

bool sameGains(const Gains& a, const Gains& b) {
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::abs(a[k] - b[k]) > 1e-9 * std::max({1.0, std::abs(a[k]), std::abs(b[k])}))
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
    // Deviations from the start, which is at rest: the integral holds whatever output kept it there.
    double x = 0.0, lastX = 0.0, integral = 0.0, t = 0.0;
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
        const double u = g[kP] * e + integral - g[kD] * (x - lastX) / dt;
        lastX = x;
        delay[head] = u;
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

// The gains within the bounds that settle fastest on the model (a 25 × 25 grid of P and I on a log
// scale, D kept), judged like a trial but with a margin on the overshoot for what the model misses; none
// when no grid point settles within it.
std::optional<Gains> bestOnModel(const LoopModel& model, const Gains& centre, const Bounds& b,
                                 const Settings& s, const Response& r) {
    std::vector<double> times;
    for (const step::Sample& sample : r.samples) times.push_back(sample.t);
    const auto axis = [&](int k) {
        return b.high[std::size_t(k)] > b.low[std::size_t(k)] && b.low[std::size_t(k)] > 0
                   ? logSpace(b.low[std::size_t(k)], b.high[std::size_t(k)], 25)
                   : std::vector<double>{centre[std::size_t(k)]};
    };
    std::optional<Gains> best;
    Score bestScore;
    for (double p : axis(kP)) {
        for (double i : axis(kI)) {
            const Gains g{single(p), single(i), centre[kD]};
            const std::vector<double> y = simulate(model, g, r.from, r.to, times);
            std::vector<step::Sample> answer;
            for (std::size_t n = 0; n < y.size(); ++n) answer.push_back({times[n], y[n]});
            const Score score = judge(outcomeOf(step::computeStepMetrics(answer, r.from, r.to), false),
                                      s.maxOvershoot * kModelOvershootShare);
            if (score.grade == Score::Good && (!best || better(score, bestScore)))
                best = g, bestScore = score;
        }
    }
    return best;
}

}  // namespace

std::optional<LoopModel> fitLoop(const Gains& g, const Response& r) {
    if (int(r.samples.size()) < step::kMinSamples || !(std::abs(r.to - r.from) > 0) ||
        !(g[kP] > 0 || g[kI] > 0))
        return std::nullopt;
    std::vector<double> times;
    for (const step::Sample& s : r.samples) times.push_back(s.t);
    const double hold = times.back();
    if (!(hold > 0))
        return std::nullopt;
    // A coarse grid first: the loop's strength (lag gain × P, or × I when P is 0) over four decades,
    // time constants and dead times up to the hold.
    const double reference = g[kP] > 0 ? g[kP] : g[kI];
    LoopModel best;
    double bestCost = std::numeric_limits<double>::infinity();
    std::vector<double> deadTimes{0.0};
    for (double l : logSpace(hold / 300, hold / 3, 10)) deadTimes.push_back(l);
    for (double strength : logSpace(0.01, 100, 21)) {
        for (double tau : logSpace(hold / 300, hold, 14)) {
            for (double dead : deadTimes) {
                const LoopModel m{strength / reference, tau, dead};
                const double c = misfit(m, g, r, times);
                if (c < bestCost)
                    bestCost = c, best = m;
            }
        }
    }
    // Then a compass search on the logs of the three, from a grid step down to about 1 %.
    const double floorDead = hold / 1000;
    for (double step = std::log(2.0); step > 0.01; step /= 2) {
        bool moved = true;
        while (moved) {
            moved = false;
            for (int k = 0; k < 6; ++k) {
                LoopModel m = best;
                const double factor = std::exp(k % 2 == 0 ? step : -step);
                if (k / 2 == 0)
                    m.gain *= factor;
                else if (k / 2 == 1)
                    m.timeConstant *= factor;
                else
                    m.deadTime = std::max(m.deadTime, floorDead) * factor;
                const double c = misfit(m, g, r, times);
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

std::optional<Gains> Search::nextConfirmation() {
    // The best candidate that beats the original; a candidate already measured twice needs nothing more.
    const int best = bestPoint();
    if (best == 0 || !beatsOriginal(best))
        return std::nullopt;
    if (std::find(m_confirmed.begin(), m_confirmed.end(), best) != m_confirmed.end())
        return std::nullopt;
    return m_points[std::size_t(best)].gains;
}

std::optional<Gains> Search::propose(int trialsLeft) {
    m_pending.reset();
    if (m_finished || trialsLeft <= 0) {
        m_finished = true;
        return std::nullopt;
    }
    if (m_trials.empty()) {
        m_pending = addPoint(m_original);
        return m_original;
    }
    if (!m_confirming && trialsLeft > kConfirmationReserve) {
        if (const auto g = std::exchange(m_modelProposal, std::nullopt); g && pointOf(*g) < 0) {
            m_pending = addPoint(*g);
            return g;
        }
        if (const auto g = nextExploration()) {
            m_pending = addPoint(*g);
            return g;
        }
    }
    m_confirming = true;
    if (const auto g = nextConfirmation()) {
        m_pending = pointOf(*g);
        return g;
    }
    m_finished = true;
    return std::nullopt;
}

void Search::report(const Outcome& outcome, const Response& response) {
    if (!m_pending)
        return;
    const int point = *std::exchange(m_pending, std::nullopt);
    Point& p = m_points[std::size_t(point)];
    const bool repeat = !p.trials.empty();
    m_trials.push_back({p.gains, outcome, repeat});
    const Score score = judge(outcome, m_settings.maxOvershoot);
    p.score = repeat ? worse(p.score, score) : score;
    p.trials.push_back(int(m_trials.size()) - 1);
    if (repeat) {
        m_confirmed.push_back(point);
        return;
    }
    if (!m_model && !outcome.cut && int(m_trials.size()) <= kModelAttempts && !m_confirming) {
        // A model from the first answer that a linear loop can explain (an answer that hits the valve's
        // limits cannot be); its best gains are the next trial.
        if (const auto model = fitLoop(p.gains, response)) {
            m_model = model;
            m_modelProposal = bestOnModel(*model, p.gains, m_bounds, m_settings, response);
        }
    }
    if (point == 0 || m_confirming)
        return;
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
    // Six significant digits: a gain read back from the device's single precision prints as it was meant.
    return formatShortest(QString::number(v, 'g', 6).toDouble());
}

QString gainsText(const Gains& g) {
    return QStringLiteral("P=%1 I=%2 D=%3").arg(gainText(g[kP]), gainText(g[kI]), gainText(g[kD]));
}

}  // namespace autotune
