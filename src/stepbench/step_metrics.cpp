/*
 * Turns a sampled step response into its figures and judges where a loop rests before and after a
 * step. computeStepMetrics first rejects input it cannot judge, then reads times and overshoot
 * from a normalised copy, and error, noise and the integral from the raw values. Settling is
 * worked out before the steady state, which depends on it. restOf and zeroOffset work on raw
 * values alone. Nothing is kept between calls, and samples must come in time order.
 */
#include "stepbench/step_metrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace step {

namespace {

// The response as a share of the step: 0 at the start value, 1 at the target, whatever the direction.
std::vector<double> normalised(std::span<const Sample> samples, double from, double to) {
    std::vector<double> y;
    y.reserve(samples.size());
    // The signed divisor turns a falling step into a rising one: from 10 to 4, a value of 7 gives
    // -3 / -6 = 0.5. The caller must have ruled out a zero step.
    for (const Sample& s : samples) y.push_back((s.value - from) / (to - from));
    return y;
}

// The time the response first reaches `level` (linear between samples), or none.
std::optional<double> firstCrossing(std::span<const Sample> samples, const std::vector<double>& y,
                                    double level) {
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (y[i] < level)
            continue;
        // With no earlier sample to interpolate from, the first sample's own time is the answer.
        if (i == 0)
            return samples[0].t;
        // The previous sample was below the level and this one is not, so the divisor is positive.
        // For level 0.1, 0.04 at 1.0 s and 0.16 at 1.2 s give a share of 0.5, hence 1.1 s.
        const double share = (level - y[i - 1]) / (y[i] - y[i - 1]);
        return samples[i - 1].t + share * (samples[i].t - samples[i - 1].t);
    }
    return std::nullopt;
}

// When the response last left the band: between the last sample outside and the next one, where it
// crossed the band's edge. None when the last sample is still outside.
Metric settlingTime(std::span<const Sample> samples, const std::vector<double>& y) {
    auto outside = [&](std::size_t i) { return std::abs(y[i] - 1.0) > kSettlingBand; };
    // The size stands for "no sample outside", since no index can equal it.
    std::size_t last = y.size();
    for (std::size_t i = y.size(); i-- > 0;) {
        if (outside(i)) {
            last = i;
            break;
        }
    }
    if (last == y.size())
        return Metric::of(samples.front().t);
    if (last + 1 == y.size())
        return Metric::absent(QStringLiteral("未进入 ±2 % 带"));
    // The edge is on the side the response came from. With 1.06 at 2.0 s and 1.01 at 2.1 s, the
    // edge is 1.02 and the share 0.8, hence 2.08 s.
    const double edge = y[last] > 1.0 ? 1.0 + kSettlingBand : 1.0 - kSettlingBand;
    const double share = (edge - y[last]) / (y[last + 1] - y[last]);
    return Metric::of(samples[last].t + share * (samples[last + 1].t - samples[last].t));
}

double integralAbsoluteError(std::span<const Sample> samples, double to) {
    double sum = 0.0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double a = std::abs(to - samples[i - 1].value);
        const double b = std::abs(to - samples[i].value);
        // Trapezoids weight each pair by its own time gap, so uneven sampling does not skew the
        // sum.
        sum += 0.5 * (a + b) * (samples[i].t - samples[i - 1].t);
    }
    return sum;
}

}  // namespace

StepMetrics computeStepMetrics(std::span<const Sample> samples, double from, double to) {
    StepMetrics m;
    auto allAbsent = [&m](const QString& why) {
        for (Metric* metric : {&m.deadTime, &m.riseTime, &m.overshoot, &m.settlingTime, &m.steadyStateError,
                               &m.noiseSigma, &m.iae})
            *metric = Metric::absent(why);
        return m;
    };
    // This check comes first because the code below takes the first, last and largest sample
    // without testing for an empty span.
    if (static_cast<int>(samples.size()) < kMinSamples)
        return allAbsent(QStringLiteral("样本太少（%1 个）").arg(samples.size()));
    // Written as a negated comparison so that a NaN difference is refused too, before anything
    // divides by it.
    if (!(std::abs(to - from) > 0.0) || !std::isfinite(to - from))
        return allAbsent(QStringLiteral("起始值与目标值相同"));

    const std::vector<double> y = normalised(samples, from, to);
    const auto dead = firstCrossing(samples, y, kDeadTimeShare);
    m.deadTime = dead ? Metric::of(*dead) : Metric::absent(QStringLiteral("未离开起始值"));
    const auto t10 = firstCrossing(samples, y, 0.1);
    const auto t90 = firstCrossing(samples, y, 0.9);
    if (t10 && t90)
        m.riseTime = Metric::of(*t90 - *t10);
    else
        m.riseTime =
            Metric::absent(t10 ? QStringLiteral("未达到阶跃的 90 %") : QStringLiteral("未达到阶跃的 10 %"));
    // Overshoot is measured beyond the target: a response that never came into the band around it has
    // none to show, and 0 would read as "reached it cleanly".
    const double peak = *std::max_element(y.begin(), y.end());
    // A peak of 0.95 is absent and reported as 95.0 %, 0.99 gives 0, and 1.07 gives 7 %.
    if (peak < 1.0 - kSettlingBand)
        m.overshoot = Metric::absent(
            QStringLiteral("未达到目标值（最高到阶跃的 %1 %）").arg(std::max(0.0, peak * 100.0), 0, 'f', 1));
    else
        m.overshoot = Metric::of(std::max(0.0, peak - 1.0) * 100.0);
    m.settlingTime = settlingTime(samples, y);
    m.iae = Metric::of(integralAbsoluteError(samples, to));

    // The steady state: the last 20 % of the hold, only when the response settled before it began.
    const double end = samples.back().t;
    // Measured on the samples' own span: from 0 s to 10 s the window starts at 8 s.
    const double windowStart = end - kSteadyWindowShare * (end - samples.front().t);
    std::vector<double> tail;
    for (const Sample& s : samples) {
        if (s.t >= windowStart)
            tail.push_back(s.value);
    }
    if (!m.settlingTime.value || *m.settlingTime.value > windowStart) {
        m.steadyStateError = m.noiseSigma = Metric::absent(QStringLiteral("最后 20 % 内仍未稳定"));
    } else if (tail.size() < 2) {
        // The sample deviation below divides by the count minus one, so a single value would
        // divide by zero.
        m.steadyStateError = m.noiseSigma = Metric::absent(QStringLiteral("最后 20 % 内样本太少"));
    } else {
        double mean = 0.0;
        for (double v : tail) mean += v;
        mean /= static_cast<double>(tail.size());
        double squares = 0.0;
        for (double v : tail) squares += (v - mean) * (v - mean);
        // The sign is that of the raw value, positive above the target even for a falling step.
        m.steadyStateError = Metric::of(mean - to);
        m.noiseSigma = Metric::of(std::sqrt(squares / static_cast<double>(tail.size() - 1)));
    }
    return m;
}

namespace {
// The mean of the samples within [from, to) seconds, or none when there are fewer than two.
std::optional<double> meanBetween(std::span<const Sample> samples, double from, double to) {
    double sum = 0.0;
    int n = 0;
    for (const Sample& s : samples) {
        // The tolerance lets a sample exactly at `to` count, which restOf needs for the hold's
        // last sample.
        if (s.t >= from - 1e-9 && s.t < to + 1e-9)
            sum += s.value, ++n;
    }
    return n >= 2 ? std::optional<double>(sum / n) : std::nullopt;
}
}  // namespace

std::optional<Rest> restOf(std::span<const Sample> hold, double from, double to) {
    if (hold.empty())
        return std::nullopt;
    const double end = hold.back().t;
    const double windowStart = end - kRestWindow;
    const std::optional<double> mean = meanBetween(hold, windowStart, end);
    // A hold that begins inside the window is too short to judge, however many samples it has.
    if (!mean || hold.front().t > windowStart)
        return std::nullopt;
    const double step = std::abs(to - from);
    // Compared with the hold's own mean, not the start value, so a constant offset does not count
    // as unsettled.
    const bool settled = std::all_of(hold.begin(), hold.end(), [&](const Sample& s) {
        return s.t < windowStart - 1e-9 || std::abs(s.value - *mean) <= kSettlingBand * step;
    });
    // Ending 1e-6 s early outweighs the 1e-9 tolerance, so the sample on the boundary is not
    // counted in both windows. A hold without two samples here can be settled but not steady.
    const std::optional<double> before = meanBetween(hold, windowStart - kRestWindow, windowStart - 1e-6);
    const bool steady = settled && before && std::abs(*before - *mean) <= kRestDrift * step;
    return Rest{*mean - from, settled, steady};
}

std::optional<double> zeroOffset(std::span<const Sample> startHold, std::span<const Sample> samples,
                                 double from, double to) {
    const std::optional<Rest> before = restOf(startHold, from, to);
    // The ends are swapped so that this offset is taken from the target, where the loop should now
    // rest.
    const std::optional<Rest> after = restOf(samples, to, from);
    const double step = std::abs(to - from);
    // Only settled is required, not steady. For a step from 100 to 200, offsets of 1.2 and 0.6
    // differ by 0.6, within the allowed 1.0, and give 0.9.
    if (!before || !after || !before->settled || !after->settled ||
        !(std::abs(before->offset - after->offset) <= kRestAgreement * step))
        return std::nullopt;
    const double offset = 0.5 * (before->offset + after->offset);
    if (!(std::abs(offset) <= kMostRestOffsetShare * step))
        return std::nullopt;
    return offset;
}

}  // namespace step
