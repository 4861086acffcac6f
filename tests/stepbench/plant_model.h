#pragma once

// A small loop for the auto-tune's tests, of its own making: a first-order lag with a dead time behind
// a valve (0..100 % opening), driven by a PI(D) controller on the raw error, its measurement sampled
// with Gaussian noise. Its gain scale is whatever `gain` says, so a search that assumed a device's
// scaling would fail on some of the models.

#include "stepbench/autotune_run.h"
#include "stepbench/autotune_search.h"
#include "stepbench/step_metrics.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <random>
#include <vector>

struct PlantModel {
    double gain = 5.0;          // value units per % opening
    double timeConstant = 0.3;  // s
    double deadTime = 0.1;      // s
    double noise = 0.0;         // standard deviation of each sample, value units
    double samplePeriod = 0.03;
    double hold = 3.0;

    // The answer to a step from `from` to `to` with these gains, starting at rest at `from`.
    std::vector<step::Sample> respond(const autotune::Gains& g, double from, double to,
                                      unsigned seed = 1) const {
        constexpr double dt = 0.002;
        std::mt19937 random(seed);
        std::normal_distribution<double> gauss(0.0, 1.0);
        double integral = from / gain;
        double y = from;
        double lastY = y;
        std::deque<double> delay(std::size_t(std::max(1.0, std::round(deadTime / dt))), integral);
        std::vector<step::Sample> samples;
        double nextSample = 0.0;
        for (int i = 0; i * dt <= hold + 1e-9; ++i) {
            const double t = i * dt;
            if (t >= nextSample - 1e-12) {
                samples.push_back({t, y + (noise > 0 ? noise * gauss(random) : 0.0)});
                nextSample += samplePeriod;
            }
            const double e = to - y;
            integral = std::clamp(integral + g[autotune::kI] * e * dt, 0.0, 100.0);
            const double u =
                std::clamp(g[autotune::kP] * e + integral - g[autotune::kD] * (y - lastY) / dt, 0.0, 100.0);
            lastY = y;
            delay.push_back(u);
            const double applied = delay.front();
            delay.pop_front();
            y += dt / timeConstant * (gain * applied - y);
        }
        return samples;
    }

    autotune::Outcome outcome(const autotune::Gains& g, double from, double to, unsigned seed = 1) const {
        return autotune::outcomeOf(step::computeStepMetrics(respond(g, from, to, seed), from, to), false);
    }
};

// A KD71 branch as the auto-tune meets it, of the test's own making: the PID works on percent of the
// controlled value's full scale every 10 ms and drives a valve (0..100 %, at most 200 % a second) in
// front of a lag with a dead time; the measurement passes a control filter, the reported value a
// display filter and carries a zero offset. A trial is what the run does: the start value held (its
// samples kept, so the search sees where the loop rests), then the step held, cut short when the answer
// leaves the safe envelope.
struct DeviceLoop {
    double fullScale = 500.0;    // value units at 100 %
    double plantGain = 1.0;      // share of full scale a fully open valve reaches
    double timeConstant = 0.3;   // s
    double deadTime = 0.1;       // s
    double noise = 0.0;          // standard deviation of the sensed value per period, value units
    double offset = 0.0;         // zero offset of the reported value, value units
    bool dead = false;           // the value never follows the valve (a shut line, a stuck valve)
    double hold = 3.0;           // s, the start hold and the step's hold alike
    double samplePeriod = 0.03;  // s between reported samples (one read at 9600 baud)
    double overhead = 0.6;       // s per trial for the gains' writes, read-backs and set-point writes

    struct Trial {
        std::vector<step::Sample> startHold;  // t from the start value's write
        std::vector<step::Sample> samples;    // t from the step's write
        bool cut = false;
        double seconds = 0.0;  // the trial's time on the line
    };

    // A trial with these gains: the loop starts at rest at `to` (where the last trial left it) and is
    // sent to `from` for the start hold, then to `to`. The step's hold is cut at the envelope's exit.
    Trial trial(const autotune::Gains& g, double from, double to, unsigned seed = 1,
                bool envelope = true) const {
        State s = restAt(dead ? from : to);  // a dead loop stays where it was
        std::mt19937 random(seed);
        Trial out;
        // The start hold goes on until the loop rests (or twice the hold at most), as a run's does.
        const double most = 2 * hold;
        for (double held = 0; held < most - 1e-9;) {
            std::vector<step::Sample> more;
            const double chunk = held == 0 ? kLeastStartHold : samplePeriod;
            run(s, g, from, chunk, random, more, nullptr, held == 0 ? 0.0 : samplePeriod);
            for (const step::Sample& m : more) out.startHold.push_back({held + m.t, m.value});
            held += chunk;
            const auto rest = step::restOf(out.startHold, from, to);
            if (rest && rest->steady)
                break;
        }
        const double startHeld = out.startHold.empty() ? 0.0 : out.startHold.back().t;
        std::optional<autotune::Envelope> safe;
        if (envelope)
            safe.emplace(from, to);
        out.cut = run(s, g, to, hold, random, out.samples, safe ? &*safe : nullptr);
        out.seconds = startHeld + (out.samples.empty() ? 0.0 : out.samples.back().t) + overhead;
        return out;
    }

    // The true answer (no noise, no offset, no envelope) to a step from rest at `from`.
    std::vector<step::Sample> truth(const autotune::Gains& g, double from, double to) const {
        DeviceLoop quiet = *this;
        quiet.noise = 0;
        quiet.offset = 0;
        State s = quiet.restAt(from);
        std::mt19937 random(1);
        std::vector<step::Sample> samples;
        quiet.run(s, g, to, hold, random, samples, nullptr);
        return samples;
    }
    autotune::Outcome trueOutcome(const autotune::Gains& g, double from, double to) const {
        return autotune::outcomeOf(step::computeStepMetrics(truth(g, from, to), from, to), false);
    }

  private:
    static constexpr double kPeriod = 0.01;
    static constexpr double kLeastStartHold = 1.0;  // s: two rest windows
    struct State {
        double output = 0, valve = 0, integral = 0, control = 0, display = 0;
        std::deque<double> delay;
    };
    double percent(double value) const { return value / fullScale * 100.0; }
    State restAt(double value) const {
        const double opening = dead ? 50.0 : std::clamp(percent(value) / plantGain, 0.0, 100.0);
        State s;
        s.output = dead ? percent(value) : plantGain * opening;
        s.valve = s.integral = opening;
        s.control = s.display = s.output;
        s.delay.assign(std::size_t(std::max(1.0, std::round(deadTime / kPeriod))), opening);
        return s;
    }
    // Runs the loop at `setPoint` for `seconds`, sampling into `samples`; true when the envelope cut it.
    // `firstSample`: when the first sample is taken (a continued hold samples one sample period on).
    bool run(State& s, const autotune::Gains& g, double setPoint, double seconds, std::mt19937& random,
             std::vector<step::Sample>& samples, autotune::Envelope* safe, double firstSample = 0.0) const {
        std::normal_distribution<double> gauss(0.0, 1.0);
        const double sp = percent(setPoint);
        double nextSample = firstSample;
        const int periods = int(std::round(seconds / kPeriod));
        for (int i = 0; i <= periods; ++i) {
            const double t = i * kPeriod;
            if (t >= nextSample - 1e-9) {
                const double value = s.display / 100.0 * fullScale + offset;
                samples.push_back({t, value});
                nextSample += samplePeriod;
                if (safe && safe->add(value))
                    return true;
            }
            if (i == periods)
                break;
            const double sensed = s.output + (noise > 0 ? percent(noise) * gauss(random) : 0.0);
            s.control += (sensed - s.control) * (1 - std::exp(-kPeriod / 0.01));
            s.display += (sensed - s.display) * (1 - std::exp(-kPeriod / 0.02));
            const double e = sp - s.control;
            s.integral = std::clamp(s.integral + g[autotune::kI] * e * kPeriod, -100.0, 100.0);
            const double demand = std::clamp(g[autotune::kP] * e + s.integral, 0.0, 100.0);
            s.valve += std::clamp(demand - s.valve, -200.0 * kPeriod, 200.0 * kPeriod);
            s.delay.push_back(s.valve);
            const double applied = s.delay.front();
            s.delay.pop_front();
            if (!dead)
                s.output += (plantGain * applied - s.output) * (1 - std::exp(-kPeriod / timeConstant));
        }
        return false;
    }
};
