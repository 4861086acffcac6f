// The step metrics against synthetic responses whose answers are known in closed form.
#include "stepbench/step_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace {

using step::Sample;

// A step from `from` to `to`: `shape` maps seconds since the step to the share of the step reached.
struct Step {
    double from, to;
    std::function<double(double)> shape;
    double hold = 10.0;  // seconds sampled
    double noise = 0.0;  // standard deviation of the noise added to each sample
};

// The step sampled every `dt` for its hold time.
std::vector<Sample> response(const Step& step, double dt = 0.01) {
    // The fixed seed repeats the same noise in each call, so a tolerance that holds once keeps
    // holding.
    std::mt19937 random(7);
    // The distribution needs a positive deviation. For a noiseless step 1.0 merely satisfies that,
    // as no number is drawn from it below.
    std::normal_distribution<double> gauss(0.0, step.noise > 0 ? step.noise : 1.0);
    std::vector<Sample> samples;
    // Time is computed from the index, so rounding does not add up. The 1e-9 keeps the last sample
    // when i * dt lands just above the hold: 10 s at 0.01 s gives 1001 samples, and 0.03 s gives
    // 4.
    for (int i = 0; i * dt <= step.hold + 1e-9; ++i) {
        const double t = i * dt;
        samples.push_back(
            {t, step.from + (step.to - step.from) * step.shape(t) + (step.noise > 0 ? gauss(random) : 0.0)});
    }
    return samples;
}

// The closed forms follow from this curve: 10 % to 90 % takes ln 9 = 2.197 s, and coming within 2
// % takes ln 50 = 3.912 s.
double firstOrder(double t) {
    return 1.0 - std::exp(-t);
}  // τ = 1 s

double secondOrderHalfDamped(double t) {  // ζ = 0.5, ωn = 4 rad/s
    // The overshoot of this response is exp(-πζ / √(1 - ζ²)), which is 16.3 % for ζ = 0.5.
    const double zeta = 0.5, wn = 4.0, wd = wn * std::sqrt(1 - zeta * zeta);
    return 1.0 - std::exp(-zeta * wn * t) *
                     (std::cos(wd * t) + zeta / std::sqrt(1 - zeta * zeta) * std::sin(wd * t));
}

// A default-made Expect means the metric must be absent, so an empty {} in the table below is a
// demand and not a gap.
struct Expect {
    std::optional<double> value;  // nullopt: absent
    double tolerance = 0.0;
};

struct Expected {
    Expect dead, rise, overshoot, settling, error, sigma;
};

struct Case {
    const char* name;
    Step step;
    Expected expected;
};

// An absent metric must also carry a reason. A present one is asserted before it is dereferenced,
// and the trace names the metric that failed.
void check(const char* what, const step::Metric& metric, const Expect& expect) {
    SCOPED_TRACE(what);
    if (!expect.value) {
        EXPECT_FALSE(metric.value.has_value()) << *metric.value;
        EXPECT_FALSE(metric.reason.isEmpty());
        return;
    }
    ASSERT_TRUE(metric.value.has_value()) << metric.reason.toStdString();
    EXPECT_NEAR(*metric.value, *expect.value, expect.tolerance);
}

TEST(StepMetrics, SyntheticResponses) {
    const double deadStart = -std::log(0.98);  // first order reaches 2 % after this many τ
    // A step down takes as long as the same step up.
    const Expected firstOrderStep{{deadStart, 0.01}, {2.197, 0.01}, {0.0, 1e-9},
                                  {3.912, 0.01},     {0.0, 0.01},   {0.0, 0.01}};
    // The expectations are in the order of Expected. A dead time of 0.5 s moves the dead and
    // settling times by 0.5 s (3.912 becomes 4.412) but leaves the rise time alone. The endless
    // ringing peaks at twice the step, an overshoot of 100 %. The curve that stops at 60 % still
    // passes the 2 % mark, at -ln(1 - 0.02 / 0.6) = 0.034 s, so only its dead time is known.
    const Case cases[] = {
        {"first order", {50, 100, firstOrder}, firstOrderStep},
        {"negative step", {100, 50, firstOrder}, firstOrderStep},
        {"second order, damping 0.5",
         {0, 10, secondOrderHalfDamped},
         {{0.05, 0.01}, {0.41, 0.02}, {16.3, 0.1}, {2.0, 0.2}, {0.0, 0.01}, {0.0, 0.01}}},
        {"dead time 0.5 s",
         {50, 100, [](double t) { return t < 0.5 ? 0.0 : firstOrder(t - 0.5); }},
         {{0.5 + deadStart, 0.01}, {2.197, 0.01}, {0.0, 1e-9}, {4.412, 0.01}, {0.0, 0.02}, {0.0, 0.02}}},
        {"noise of 0.1 on a step of 50",
         {50, 100, firstOrder, 10.0, 0.1},
         {{deadStart, 0.05}, {2.197, 0.1}, {0.0, 1.0}, {3.912, 0.3}, {0.0, 0.03}, {0.1, 0.015}}},
        {"rings for good: never settles",
         {0, 10, [](double t) { return 1.0 - std::cos(3 * t); }},
         {{std::acos(0.98) / 3, 0.01},
          {(std::acos(0.1) - std::acos(0.9)) / 3, 0.01},
          {100.0, 0.1},
          {},
          {},
          {}}},
        {"never leaves the start", {0, 10, [](double) { return 0.0; }}, {{}, {}, {}, {}, {}, {}}},
        {"stops at 60 % of the step: no overshoot to tell",
         {0, 10, [](double t) { return 0.6 * firstOrder(t); }},
         {{-std::log(1.0 - 0.02 / 0.6), 0.01}, {}, {}, {}, {}, {}}},
        {"too few samples", {0, 10, firstOrder, 0.03}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const step::StepMetrics m = step::computeStepMetrics(response(c.step), c.step.from, c.step.to);
        check("dead time", m.deadTime, c.expected.dead);
        check("rise time", m.riseTime, c.expected.rise);
        check("overshoot", m.overshoot, c.expected.overshoot);
        check("settling time", m.settlingTime, c.expected.settling);
        check("steady-state error", m.steadyStateError, c.expected.error);
        check("noise", m.noiseSigma, c.expected.sigma);
    }
}

TEST(StepMetrics, IntegralAbsoluteErrorOfAFirstOrderStepIsStepTimesTau) {
    // The error is 50·exp(-t), whose area is 50 · 1 s = 50. Holding for 20 s leaves next to
    // nothing outside the sum. The tolerance is tight enough to tell methods apart: a plain
    // left-hand sum at 0.01 s would give about 50.25.
    const auto m = step::computeStepMetrics(response({100, 50, firstOrder, 20.0}), 100, 50);
    ASSERT_TRUE(m.iae.value);
    EXPECT_NEAR(*m.iae.value, 50.0, 0.05);
}

TEST(StepMetrics, WhereALoopRestsAndTheZeroOffsetItShows) {
    // A step 3 → 6: the start hold and the step's own samples, each sampled every 30 ms.
    const auto sampled = [](double seconds, const std::function<double(double)>& value) {
        std::vector<Sample> s;
        for (int i = 0; i * 0.03 <= seconds + 1e-9; ++i) s.push_back({i * 0.03, value(i * 0.03)});
        return s;
    };
    const auto flat = [](double v) { return [v](double) { return v; }; };
    // Starts at 3.0 whatever the hold before it did, and approaches `end` with the lag tau.
    const auto rising = [](double end, double tau) {
        return [=](double t) { return 3.0 + (end - 3.0) * (1 - std::exp(-t / tau)); };
    };
    // A hold resting 0.15 high still counts as settled, so a loop is judged around its own resting
    // place and not around the set-point. An offset needs both ends to agree: 0.15 at the start
    // against 0.03 at the end gives none, the 0.12 between them being 4 % of the step of 3. The
    // creeping row shows that an offset asks for a settled hold but not for a steady one.
    const struct {
        const char* name;
        std::vector<Sample> hold, step;
        bool settled, steady;
        std::optional<double> offset;
    } rows[] = {
        {"rests 0.15 high on both sides", sampled(2, flat(3.15)), sampled(3, rising(6.15, 0.3)), true, true,
         0.15},
        {"no offset", sampled(2, flat(3.0)), sampled(3, rising(6.0, 0.3)), true, true, 0.0},
        {"stops 4 % short of the rest after it", sampled(2, flat(3.15)), sampled(3, rising(6.03, 0.3)), true,
         true, std::nullopt},
        {"still coming down in the hold", sampled(2, [](double t) { return 3.0 + 2.0 * std::exp(-t / 0.8); }),
         sampled(3, rising(6.0, 0.3)), false, false, std::nullopt},
        {"creeps within the band: settled, not steady",
         sampled(2, [](double t) { return 3.0 + 0.1 * std::exp(-t / 1.0); }), sampled(3, rising(6.0, 0.3)),
         true, false, 0.0},
        {"rings in the hold", sampled(2, [](double t) { return 3.0 + 0.2 * std::sin(10 * t); }),
         sampled(3, rising(6.0, 0.3)), false, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rest = step::restOf(row.hold, 3, 6);
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->settled, row.settled);
        EXPECT_EQ(rest->steady, row.steady);
        const auto offset = step::zeroOffset(row.hold, row.step, 3, 6);
        // Asserted, not just expected, because the comparison below dereferences both values once
        // one is known to exist.
        ASSERT_EQ(offset.has_value(), row.offset.has_value());
        if (offset)
            EXPECT_NEAR(*offset, *row.offset, 0.02);
    }
    // Too short a hold to tell.
    EXPECT_FALSE(step::restOf(sampled(0.3, flat(3.0)), 3, 6));
}

}  // namespace
