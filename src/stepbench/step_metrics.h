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

}  // namespace step
