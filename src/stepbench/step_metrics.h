#pragma once

// How a loop answered one set-point step, as plain functions of the sampled response. A figure the
// response never reaches (it never left the start value, never entered the band for good, too few
// samples) is absent with the reason, so a chart or a table never shows a made-up number.

#include <QString>

#include <optional>
#include <span>

namespace step {

// One sample of the controlled value, `t` in seconds since the step's write was answered.
struct Sample {
    double t = 0.0;
    double value = 0.0;
};

struct Metric {
    std::optional<double> value;
    QString reason;  // why the value is absent; empty when present

    static Metric of(double v) { return {v, {}}; }
    static Metric absent(QString why) { return {std::nullopt, std::move(why)}; }
};

struct StepMetrics {
    Metric deadTime;          // s, until the value moved 2 % of the step
    Metric riseTime;          // s, from 10 % to 90 % of the step
    Metric overshoot;         // % of the step beyond the target (0 when it reached the band but never
                              // went beyond; absent when it never reached the band)
    Metric settlingTime;      // s, the last exit from the ±2 % band around the target
    Metric steadyStateError;  // value units, mean of the last 20 % of the hold minus the target
    Metric noiseSigma;        // value units, standard deviation over the last 20 % of the hold
    Metric iae;               // value units × s, integral of |target − value| over the hold
};

// The band and thresholds, as shares of the step.
inline constexpr double kDeadTimeShare = 0.02;
inline constexpr double kSettlingBand = 0.02;
inline constexpr double kSteadyWindowShare = 0.2;
// Fewer samples than this cannot show a rise, a peak and a settled tail.
inline constexpr int kMinSamples = 5;

// Metrics of a step from `from` to `to` (either direction). Samples in time order, from the step on.
StepMetrics computeStepMetrics(std::span<const Sample> samples, double from, double to);

// Where a loop held at its start value rests: the mean of the hold's last half second, whether it had
// settled there (every sample of that half second within ±2 % of the step of the mean), and whether it
// is at rest (the half second before had the same mean within kRestDrift of the step: a loop still
// creeping in the band is not). A sensor's zero offset shows as a mean away from the start value that
// stays while the loop rests.
struct Rest {
    double offset = 0.0;  // the mean minus the start value, value units
    bool settled = false;
    bool steady = false;
};
inline constexpr double kRestWindow = 0.5;  // s
inline constexpr double kRestDrift = 0.002;
// Offsets within this share of the step are the noise of the mean, not a sensor's zero.
inline constexpr double kLeastRestOffsetShare = 0.005;
// The largest offset taken for a sensor's zero, as a share of the step: beyond it the loop is not at
// rest where its set-point says, and the response is judged against the set-point.
inline constexpr double kMostRestOffsetShare = 0.2;
// None when the hold has no samples over the window.
std::optional<Rest> restOf(std::span<const Sample> hold, double from, double to);
// The zero offset a step shows: where the loop rested before it (the start hold) and where it came to
// rest after it (the step's own samples), when both had settled and agree within kRestAgreement of the
// step, and within kMostRestOffsetShare of it; else none. The two ends are approached from opposite
// sides, so a loop still creeping in the band puts the true offset between them: their mean is off by
// at most half the agreement, while a loop that stopped short of its target disagrees and says nothing.
inline constexpr double kRestAgreement = 0.01;
std::optional<double> zeroOffset(std::span<const Sample> startHold, std::span<const Sample> samples,
                                 double from, double to);

}  // namespace step
