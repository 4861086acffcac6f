// The auto-tune's search against loops of its own making (plant_model.h): several time constants, dead
// times and gain scales, with noise. What it finds is compared with the best of a dense grid over the same
// bounds on the same loop without noise, which the test computes itself.
#include "stepbench/autotune_search.h"
#include "plant_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using autotune::Gains;
using autotune::Outcome;
using autotune::Score;
using autotune::Search;
using autotune::Settings;

struct Case {
    const char* name;
    PlantModel plant;
    double from, to;
    Gains original;
};

// What a trial measured: the judge's figures and the samples they came from (none for made-up answers).
struct Measured {
    Outcome outcome;
    std::vector<step::Sample> samples;
};

Measured onPlant(const PlantModel& plant, const Gains& g, double from, double to, int trial) {
    Measured m;
    m.samples = plant.respond(g, from, to, unsigned(trial + 1));
    m.outcome = autotune::outcomeOf(step::computeStepMetrics(m.samples, from, to), false);
    return m;
}

// Runs a whole search; `measure` answers each proposal. Checks every proposal against the bounds.
Search runSearch(const Gains& original, const Settings& settings,
                 const std::function<Measured(const Gains&, int trial)>& measure, double from = 0.0,
                 double to = 1.0) {
    Search search(original, settings);
    int left = settings.maxTrials;
    while (const auto g = search.propose(left)) {
        EXPECT_TRUE(search.bounds().contains(*g)) << autotune::gainsText(*g).toStdString();
        for (double gain : *g) {
            EXPECT_GE(gain, 0.0);
            EXPECT_LE(gain, autotune::kGainCeiling);
        }
        const Measured m = measure(*g, int(search.trials().size()));
        search.report(m.outcome, {m.samples, from, to});
        --left;
    }
    EXPECT_TRUE(search.finished());
    EXPECT_LE(int(search.trials().size()), settings.maxTrials);
    return search;
}

// The shortest settling time within the overshoot limit on a 40 × 40 grid of P and I (log-spaced over
// the bounds), without noise; infinity when no grid point settles within the limit.
double gridBest(const Case& c, const Settings& settings) {
    PlantModel quiet = c.plant;
    quiet.noise = 0;
    const autotune::Bounds b = autotune::boundsAround(c.original, settings);
    constexpr int n = 40;
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const Gains g{b.low[0] * std::pow(b.high[0] / b.low[0], i / (n - 1.0)),
                          b.low[1] * std::pow(b.high[1] / b.low[1], j / (n - 1.0)), 0.0};
            const Score s = autotune::judge(quiet.outcome(g, c.from, c.to), settings.maxOvershoot);
            if (s.grade == Score::Good)
                best = std::min(best, s.primary);
        }
    }
    return best;
}

TEST(AutotuneSearch, ComesCloseToTheBestOfADenseGridOnLoopsOfEveryScale) {
    // Gains in effect that overshoot or ring (some so hard that the valve hits its limits and no linear
    // model explains the answer), as a loop left at a factory tuning does. The first loop is
    // shaped like a KD71 carrier branch; the others change the time constant, the dead time and the scale
    // of the gains by orders of magnitude (a search that assumed one scale would leave the bounds or
    // crawl).
    const Case cases[] = {
        {"carrier-like", {5.0, 0.3, 0.1, 0.1, 0.03, 3.0}, 50, 100, {0.6, 0.6, 0}},
        {"fast, small gains", {2.5, 0.3, 0.1, 0.2, 0.03, 3.0}, 50, 100, {0.3, 6.0, 0}},
        {"same loop, gains ×100", {0.025, 0.3, 0.1, 0.002, 0.03, 3.0}, 0.5, 1.0, {30, 600, 0}},
        {"dead time longer than the lag", {2.5, 0.2, 0.3, 0.2, 0.03, 5.0}, 50, 100, {0.0667, 2.0, 0}},
        {"slow lag", {2.0, 1.5, 0.2, 0.1, 0.03, 8.0}, 50, 100, {0.94, 3.75, 0}},
    };
    const Settings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double grid = gridBest(c, settings);
        ASSERT_TRUE(std::isfinite(grid));
        const Search search = runSearch(
            c.original, settings,
            [&](const Gains& g, int trial) { return onPlant(c.plant, g, c.from, c.to, trial); }, c.from,
            c.to);
        ASSERT_TRUE(search.improved());
        const Gains found = search.trials()[std::size_t(search.bestTrial())].gains;
        PlantModel quiet = c.plant;
        quiet.noise = 0;
        const Outcome truth = quiet.outcome(found, c.from, c.to);
        const Outcome before = quiet.outcome(c.original, c.from, c.to);
        ASSERT_TRUE(truth.settlingTime);
        // Settling within the limit, in at most 1.75 times the grid's best time (the grid's best points
        // sit on a knife's edge: they enter the ±2 % band at their first peak, and a little noise moves
        // them out), and more than twice as fast as the original.
        EXPECT_LE(truth.overshoot, settings.maxOvershoot);
        EXPECT_LE(*truth.settlingTime, 1.75 * grid) << "grid best " << grid;
        if (before.settlingTime) {
            EXPECT_LT(*truth.settlingTime, 0.5 * *before.settlingTime);
        }
    }
}

TEST(AutotuneSearch, ReturnsTheOriginalWhenNothingBeatsItAndNeverCrownsALuckyTrial) {
    const Gains original{2.0, 1.0, 0.0};
    const Settings settings;
    // The original is the best there is: every other gain settles later.
    const auto bowl = [&](const Gains& g, int) {
        const double distance = std::abs(std::log(g[0] / 2.0)) + std::abs(std::log(g[1] / 1.0));
        return Measured{Outcome{0.5 + distance, 1.0, 1.0 + distance, false}, {}};
    };
    const Search best = runSearch(original, settings, bowl);
    EXPECT_FALSE(best.improved());
    EXPECT_EQ(best.bestTrial(), 0);

    // One trial reads much faster than it is (noise put it in the band early); its repeat shows the truth
    // and the result stays with what really beat the original, or the original.
    bool lucky = true;
    const Gains luckyGains{4.0, 1.0, 0.0};
    const auto noisy = [&](const Gains& g, int trial) {
        if (g == luckyGains && std::exchange(lucky, false))
            return Measured{Outcome{0.1, 1.0, 0.2, false}, {}};
        return bowl(g, trial);
    };
    const Search confirmed = runSearch(original, settings, noisy);
    EXPECT_FALSE(confirmed.improved());
    int repeats = 0;
    for (const autotune::Trial& t : confirmed.trials()) repeats += t.repeat;
    EXPECT_EQ(repeats, 1);
}

TEST(AutotuneSearch, BoundsAndJudge) {
    Settings settings;
    // Bounds: 0.2..5 times the gains in effect, within 0..ceiling; a gain that is 0 stays 0; D is held
    // unless it is searched.
    const autotune::Bounds b = autotune::boundsAround({3.0, 0.0, 0.5}, settings);
    EXPECT_DOUBLE_EQ(b.low[0], 0.6);
    EXPECT_DOUBLE_EQ(b.high[0], 15.0);
    EXPECT_EQ(b.low[1], 0.0);
    EXPECT_EQ(b.high[1], 0.0);
    EXPECT_EQ(b.low[2], 0.5);
    EXPECT_EQ(b.high[2], 0.5);
    settings.searchD = true;
    EXPECT_DOUBLE_EQ(autotune::boundsAround({3.0, 0.0, 0.5}, settings).high[2], 2.5);
    EXPECT_EQ(autotune::boundsAround({400.0, 1.0, 0.0}, settings).high[0], autotune::kGainCeiling);

    // The judge: settled within the limit beats everything, then the shorter settling time (within 3 %
    // the smaller IAE), then least overshoot, then least IAE; a cut trial is last.
    const auto score = [](std::optional<double> ts, double os, double iae, bool cut = false) {
        return autotune::judge({ts, os, iae, cut}, 5.0);
    };
    const struct {
        Score a, b;
        bool aBetter;
    } rows[] = {
        {score(2.0, 4.9, 10), score(0.5, 5.1, 1), true},
        {score(0.9, 1, 10), score(1.0, 1, 1), true},
        {score(0.99, 1, 10), score(1.0, 1, 1), false},  // a tie on settling: IAE decides
        {score(1.0, 1, 1), score(0.99, 1, 10), true},
        {score(3.0, 8, 10), score(1.0, 20, 1), true},
        {score(std::nullopt, 0, 10), score(3.0, 80, 100), false},
        {score(std::nullopt, 0, 10), score(0.5, 1, 0.1, true), true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(autotune::better(row.a, row.b), row.aBetter);
        EXPECT_FALSE(autotune::better(row.a, row.b) && autotune::better(row.b, row.a));
    }
}

TEST(AutotuneSearch, TheModelFitRecoversTheLoopWhateverItsGainScale) {
    // The same lag and dead time behind controllers whose gains differ by a factor of 10,000 (what the
    // lag's gain absorbs); noisy answers that stay off the valve's limits.
    const struct {
        PlantModel plant;
        double from, to;
        Gains gains;
    } rows[] = {
        {{5.0, 0.3, 0.1, 0.1, 0.03, 3.0}, 50, 100, {0.6, 0.6, 0}},
        {{0.0005, 0.3, 0.1, 0.00001, 0.03, 3.0}, 0.005, 0.01, {6000, 6000, 0}},
        {{2.0, 1.5, 0.2, 0.1, 0.03, 8.0}, 50, 100, {1.0, 0.5, 0}},
    };
    for (const auto& row : rows) {
        const Measured m = onPlant(row.plant, row.gains, row.from, row.to, 0);
        const auto model = autotune::fitLoop(row.gains, {m.samples, row.from, row.to});
        ASSERT_TRUE(model);
        EXPECT_NEAR(model->gain / row.plant.gain, 1.0, 0.1);
        EXPECT_NEAR(model->timeConstant / row.plant.timeConstant, 1.0, 0.15);
        EXPECT_NEAR(model->deadTime, row.plant.deadTime, 0.03);
    }
    // An answer no such loop gives (a ramp that never stops) is not fitted.
    std::vector<step::Sample> ramp;
    for (int i = 0; i < 100; ++i) ramp.push_back({i * 0.03, 50.0 + 60.0 * i / 99.0 + (i % 2 ? 9 : -9)});
    EXPECT_FALSE(autotune::fitLoop({0.6, 0.6, 0}, {ramp, 50, 100}));
}

TEST(AutotuneSearch, TheSameMeasurementsGiveTheSameProposalsAndTheTrialLimitHolds) {
    const PlantModel plant{5.0, 0.3, 0.1, 0.1, 0.03, 3.0};
    Settings settings;
    settings.maxTrials = 7;
    std::vector<Gains> first, second;
    for (auto* into : {&first, &second}) {
        const Search s = runSearch(
            {0.6, 0.6, 0}, settings,
            [&](const Gains& g, int trial) { return onPlant(plant, g, 50, 100, trial); }, 50, 100);
        for (const autotune::Trial& t : s.trials()) into->push_back(t.gains);
    }
    EXPECT_EQ(first, second);
    EXPECT_LE(first.size(), 7u);
    EXPECT_EQ(first.front(), (Gains{0.6, 0.6, 0}));
}

// A whole search against a KD71-like branch (plant_model.h's DeviceLoop), each trial with its start hold;
// the figures a run is judged by, taken from the loop's true answers.
struct DeviceRun {
    Search search;
    double seconds = 0.0;         // on the line
    double worstOvershoot = 0.0;  // %, the largest true overshoot of any trial
};

DeviceRun runOnDevice(const DeviceLoop& loop, const Gains& original, double from, double to,
                      const Settings& settings) {
    DeviceRun run{Search(original, settings)};
    int left = settings.maxTrials;
    while (const auto g = run.search.propose(left)) {
        if (run.seconds >= settings.timeBudget)
            break;
        const DeviceLoop::Trial t = loop.trial(*g, from, to, unsigned(run.search.trials().size() + 1));
        run.seconds += t.seconds;
        run.worstOvershoot = std::max(run.worstOvershoot, loop.trueOutcome(*g, from, to).overshoot);
        const Outcome o = autotune::outcomeOf(step::computeStepMetrics(t.samples, from, to), t.cut);
        run.search.report(o, {t.samples, from, to, t.startHold});
        --left;
    }
    return run;
}

// The shortest true settling within the limit on a 40 × 40 grid of P and I over the bounds.
double deviceGridBest(const DeviceLoop& loop, const Gains& original, double from, double to,
                      const Settings& settings) {
    const autotune::Bounds b = autotune::boundsAround(original, settings);
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            const Gains g{b.low[0] * std::pow(b.high[0] / b.low[0], i / 39.0),
                          b.low[1] * std::pow(b.high[1] / b.low[1], j / 39.0), 0.0};
            const Score s = autotune::judge(loop.trueOutcome(g, from, to), settings.maxOvershoot);
            if (s.grade == Score::Good)
                best = std::min(best, s.primary);
        }
    }
    return best;
}

TEST(AutotuneSearch, OnKd71LikeBranchesFewSafeTrialsNearTheBestOfTheGrid) {
    // The branches at their factory gains (P, I), and carrier plants a factory tuning does not fit; the
    // purge and capillary sensors carry their zero offsets (5 % and 1.6 % of the step). The gains found
    // settle within 1.25 × the grid's best.
    DeviceLoop carrier;
    carrier.noise = 0.1;
    DeviceLoop slower = carrier;
    slower.timeConstant = 0.8, slower.deadTime = 0.25;
    DeviceLoop weaker = carrier;
    weaker.plantGain = 0.4;
    DeviceLoop purge;
    purge.fullScale = 40, purge.timeConstant = 0.4, purge.noise = 0.004, purge.offset = 0.15;
    DeviceLoop capillary;
    capillary.fullScale = 400, capillary.timeConstant = 0.5, capillary.noise = 0.1, capillary.offset = 0.8;
    const struct {
        const char* name;
        DeviceLoop loop;
        double from, to;
        Gains original;
    } rows[] = {
        {"carrier", carrier, 50, 100, {3, 3, 0}},
        {"carrier, slower lag and more dead time", slower, 50, 100, {3, 3, 0}},
        {"carrier, weaker valve", weaker, 50, 100, {3, 3, 0}},
        {"purge flow with a zero offset", purge, 3, 6, {1, 2, 0}},
        {"capillary pressure with a zero offset", capillary, 100, 150, {1, 2, 0}},
    };
    const Settings settings;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const double grid = deviceGridBest(row.loop, row.original, row.from, row.to, settings);
        ASSERT_TRUE(std::isfinite(grid));
        const DeviceRun run = runOnDevice(row.loop, row.original, row.from, row.to, settings);
        ASSERT_TRUE(run.search.improved());
        const Gains found = run.search.trials()[std::size_t(run.search.bestTrial())].gains;
        const Outcome truth = row.loop.trueOutcome(found, row.from, row.to);
        ASSERT_TRUE(truth.settlingTime);
        EXPECT_LE(truth.overshoot, settings.maxOvershoot);
        EXPECT_LE(*truth.settlingTime, 1.25 * grid) << "grid best " << grid;
        EXPECT_LE(run.search.trials().size(), 8u);
        EXPECT_LE(run.seconds, 90.0);
        // No trial beyond twice the limit, unless the original was, and then none beyond it.
        const double original = row.loop.trueOutcome(row.original, row.from, row.to).overshoot;
        EXPECT_LE(run.worstOvershoot, std::max(2 * settings.maxOvershoot, original) + 1e-9);
    }
}

TEST(AutotuneSearch, AnOscillatingOriginalIsCalmedFirstAndADeadLoopIsRefused) {
    // Plant gain 3 and a dead time of 0.2 s: the factory gains swing against the valve's limits.
    DeviceLoop swinging;
    swinging.noise = 0.1, swinging.plantGain = 3, swinging.deadTime = 0.2;
    const Settings settings;
    const Gains factory{3, 3, 0};
    const DeviceRun run = runOnDevice(swinging, factory, 50, 100, settings);
    const auto& trials = run.search.trials();
    ASSERT_GE(trials.size(), 2u);
    ASSERT_TRUE(trials[0].outcome.cut);
    // Every trial until one stops swinging is gentler than the one before, in P and I alike.
    for (std::size_t k = 1; k < trials.size() && trials[k - 1].outcome.cut; ++k) {
        EXPECT_LE(trials[k].gains[0], trials[k - 1].gains[0]);
        EXPECT_LE(trials[k].gains[1], trials[k - 1].gains[1]);
        EXPECT_LT(trials[k].gains[0] * trials[k].gains[1], trials[k - 1].gains[0] * trials[k - 1].gains[1]);
    }
    // Gains measured as swinging are never the last good ones; with the calm ones measured, those are.
    const Gains lastGood = run.search.lastGood();
    for (const autotune::Trial& t : trials) {
        if (t.outcome.cut)
            EXPECT_NE(t.gains, lastGood);
    }
    EXPECT_LE(run.seconds, 90.0);
    // No trial swings harder than the original did, and the result no longer swings.
    EXPECT_LE(run.worstOvershoot, swinging.trueOutcome(factory, 50, 100).overshoot + 1e-9);
    ASSERT_TRUE(run.search.improved());
    EXPECT_FALSE(trials[std::size_t(run.search.bestTrial())].outcome.cut);
    EXPECT_TRUE(
        swinging.trueOutcome(trials[std::size_t(run.search.bestTrial())].gains, 50, 100).settlingTime);
    // Before anything is measured, a cut falls back to the gentlest bound.
    Search fresh(factory, settings);
    ASSERT_TRUE(fresh.propose(settings.maxTrials));
    EXPECT_EQ(fresh.lastGood(), fresh.bounds().low);

    // A loop that never follows: refused after the original's trial, with a reason, nothing adopted.
    DeviceLoop dead = swinging;
    dead.dead = true;
    const DeviceRun refused = runOnDevice(dead, factory, 50, 100, settings);
    EXPECT_EQ(refused.search.trials().size(), 1u);
    EXPECT_TRUE(refused.search.finished());
    EXPECT_FALSE(refused.search.improved());
    EXPECT_TRUE(refused.search.refusal().contains(QStringLiteral("回路不响应设定值")));
}

TEST(AutotuneSearch, AZeroOffsetMovesTheJudgeToWhereTheLoopRests) {
    // Purge 3 → 6 mL/min read 0.15 high (5 % of the step). The first answer truly settles in about
    // 1.2 s and rests at 6.15 as it rested at 3.15: judged against the target it would never settle.
    // The second truly stops 4 % short, creeping: read, it lies within the target's band, but not
    // within the rest's.
    const auto answer = [](double share) {
        std::vector<step::Sample> hold, samples;
        for (int i = 0; i <= 60; ++i) hold.push_back({i * 0.03, 3.15});
        for (int i = 0; i <= 100; ++i)
            samples.push_back({i * 0.03, 3.15 + 3.0 * share * (1 - std::exp(-i * 0.03 / 0.3))});
        return std::pair{hold, samples};
    };
    Search search({1, 2, 0}, Settings{});
    for (double share : {1.0, 0.96}) {
        ASSERT_TRUE(search.propose(12));
        const auto [hold, samples] = answer(share);
        search.report(autotune::outcomeOf(step::computeStepMetrics(samples, 3, 6), false),
                      {samples, 3, 6, hold});
    }
    EXPECT_NEAR(search.offset(), 0.15, 1e-3);
    ASSERT_EQ(search.trials().size(), 2u);
    EXPECT_TRUE(search.trials()[0].outcome.settlingTime.has_value());
    EXPECT_FALSE(search.trials()[1].outcome.settlingTime.has_value());
}

}  // namespace
