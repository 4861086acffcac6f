// The safe envelope of an auto-tune trial, fed the answers of the test's own loop (plant_model.h): a
// ringing answer that dies down, even with noise around the band's edges, stays in; an answer that
// overshoots by more than the step or swings without dying down leaves it.
#include "stepbench/autotune_run.h"
#include "plant_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(AutotuneEnvelope, LeavesOnlyForRunawayOrUndampedAnswers) {
    const PlantModel carrier{5.0, 0.3, 0.1, 0.6, 0.03, 6.0};  // noise: 1.2 % of the step
    const struct {
        const char* name;
        std::function<double(double t)> answer;  // the value at t, a step from 50 to 100
        bool leaves;
    } rows[] = {
        {"settles cleanly", [](double t) { return 100 - 50 * std::exp(-t / 0.2); }, false},
        {"rings 30 % and dies down", [](double t) { return 100 - 50 * std::exp(-t / 0.5) * std::cos(8 * t); },
         false},
        {"an undershoot as deep as the overshoot, then dying down",
         [](double t) {
             const double swing = t < 0.6 ? 0.26 : 0.26 * std::exp(-(t - 0.6) / 0.3);
             return t < 0.2 ? 50 + 250 * t : 100 + 50 * swing * std::sin(10.5 * (t - 0.2));
         },
         false},
        {"noise around the band's edge", [](double t) { return 101 + 2.0 * std::sin(40 * t); }, false},
        {"beyond the target by more than the step", [](double t) { return 50 + 120 * std::min(1.0, t); },
         true},
        {"a steady 20 % swing", [](double t) { return 100 + 10 * std::sin(8 * t); }, true},
        {"a growing swing", [](double t) { return 100 - 50 * std::exp(t / 2) * std::cos(8 * t) / 10; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        autotune::Envelope envelope(50, 100);
        bool left = false;
        for (int i = 0; i < 200 && !left; ++i) left = envelope.add(row.answer(i * 0.03));
        EXPECT_EQ(left, row.leaves);
    }
    // The loop's own answers: factory-like gains ring and settle; gains ten times too strong run away.
    for (const auto& [gains, leaves] :
         {std::pair{autotune::Gains{0.6, 0.6, 0}, false}, std::pair{autotune::Gains{6.0, 6.0, 0}, true}}) {
        autotune::Envelope envelope(50, 100);
        bool left = false;
        for (const step::Sample& s : carrier.respond(gains, 50, 100)) left = left || envelope.add(s.value);
        EXPECT_EQ(left, leaves) << autotune::gainsText(gains).toStdString();
    }
}

}  // namespace

namespace {

// The best gains are checked with a small step near 20 % and 80 % of the branch's full scale, stepping
// the way the tuned step went and never larger than it; slower there means more than 1.5 × the tuned
// point's settling, or not settling at all.
TEST(AutotuneOperatingPoints, SmallStepsNearBothEndsOfTheRangeAndWhatCountsAsSlower) {
    using Steps = std::vector<std::pair<double, double>>;
    EXPECT_EQ(autotune::checkSteps(500, 50, 100), (Steps{{87.5, 112.5}, {387.5, 412.5}}));
    EXPECT_EQ(autotune::checkSteps(400, 150, 100), (Steps{{90, 70}, {330, 310}}));
    EXPECT_EQ(autotune::checkSteps(40, 3, 6), (Steps{{7, 9}, {31, 33}}));  // 5 % of 40 is less than 3

    autotune::Outcome tuned;
    tuned.settlingTime = 0.6;
    const auto at = [](std::optional<double> settling, bool cut = false) {
        autotune::Outcome o;
        o.settlingTime = settling;
        o.cut = cut;
        return o;
    };
    EXPECT_FALSE(autotune::slowerThanTuned(at(0.85), tuned));
    EXPECT_TRUE(autotune::slowerThanTuned(at(0.95), tuned));
    EXPECT_TRUE(autotune::slowerThanTuned(at(std::nullopt), tuned));
    EXPECT_TRUE(autotune::slowerThanTuned(at(0.3, true), tuned));
}

}  // namespace
