// The checks' arithmetic: the decay fit and its uncertainty, the leak verdict, when a pressure counts as
// settled.
#include "checks/check_link.h"
#include "checks/leak_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

std::vector<checks::Point> line(double from, double slope, double seconds, double noise, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    std::vector<checks::Point> points;
    for (double t = 0; t <= seconds; t += 0.05)
        points.push_back({t, from + slope * t + (noise > 0 ? gauss(rng) : 0)});
    return points;
}

}  // namespace

TEST(CheckFit, TheSlopeAndItsStandardErrorFollowTheNoise) {
    const auto exact = checks::fitLine(line(100, -0.5, 10, 0));
    ASSERT_TRUE(exact);
    EXPECT_NEAR(exact->slope, -0.5, 1e-12);
    EXPECT_NEAR(exact->intercept, 100, 1e-9);
    EXPECT_NEAR(exact->slopeError, 0, 1e-9);
    // Over many noisy curves the true slope is within two standard errors about 95 % of the time.
    int within = 0;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        const auto fit = checks::fitLine(line(100, -0.02, 10, 0.1, seed));
        within += std::fabs(fit->slope + 0.02) <= 2 * fit->slopeError;
    }
    EXPECT_GT(within, 180);
    EXPECT_LT(within, 200);
}

// Noise that follows itself (a filtered sensor sampled fast) is no more information than fewer samples:
// the standard error still covers the true slope.
TEST(CheckFit, TheStandardErrorWidensForCorrelatedNoise) {
    int within = 0;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> gauss(0.0, 0.1);
        std::vector<checks::Point> points;
        double filtered = 0;
        for (double t = 0; t <= 10; t += 0.005) {
            filtered += (gauss(rng) - filtered) * 0.1;  // a first-order filter of ten samples
            points.push_back({t, 100 - 0.02 * t + filtered});
        }
        const auto fit = checks::fitLine(points);
        within += std::fabs(fit->slope + 0.02) <= 2 * fit->slopeError;
    }
    EXPECT_GT(within, 180);
}

TEST(CheckFit, TooFewOrSimultaneousPointsHaveNoLine) {
    EXPECT_FALSE(checks::fitLine({{0, 1}, {1, 2}}));
    EXPECT_FALSE(checks::fitLine({{1, 1}, {1, 2}, {1, 3}}));
}

// A falling pressure is a positive rate in kPa/min; the valve's first half second is left out, so a
// shut that takes a moment does not count as leak.
TEST(LeakVerdict, TheRateIsThePressureLostAMinuteAfterTheValvesShut) {
    struct Case {
        const char* what;
        double slope;  // kPa/s
        double limit;
        bool pass;
    };
    const Case cases[] = {
        {"2 kPa/min against 1", -2.0 / 60, 1.0, false},
        {"tight", 0.0, 1.0, true},
        {"just within", -0.9 / 60, 1.0, true},
        {"rising is no leak", 0.5 / 60, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto curve = line(100, c.slope, 10, 0.02);
        // The valve closing: a dip in the first moments that the fit must not see.
        for (auto& p : curve)
            if (p.t < 0.3)
                p.value -= 5;
        const checks::LeakAttempt a = checks::judgeLeak(curve, c.limit);
        ASSERT_TRUE(a.rate);
        EXPECT_NEAR(*a.rate, -c.slope * 60, 4 * a.uncertainty + 1e-9);
        EXPECT_EQ(a.pass, c.pass);
    }
    EXPECT_FALSE(checks::judgeLeak({{0.1, 100}, {0.2, 99}}, 1).rate);
}

TEST(Settling, ASteadyPressureHasSettledWhereverTheLoopLeftIt) {
    EXPECT_TRUE(checks::settledAt(line(100.8, 0, 2, 0.05), 100)) << "a zero offset is no unrest";
    EXPECT_TRUE(checks::settledAt(line(215, 0, 2, 0.05), 150)) << "a capped branch the loop overshot";
    EXPECT_FALSE(checks::settledAt(line(100, 2, 2, 0), 100)) << "still rising";
    EXPECT_FALSE(checks::settledAt(line(100, 0, 0.5, 0), 100)) << "less than a second of samples";
}
