#pragma once

// A small loop for the auto-tune's tests, of its own making: a first-order lag with a dead time behind
// a valve (0..100 % opening), driven by a PI(D) controller on the raw error, its measurement sampled
// with Gaussian noise. Its gain scale is whatever `gain` says, so a search that assumed a device's
// scaling would fail on some of the models.

#include "stepbench/autotune_search.h"
#include "stepbench/step_metrics.h"

#include <algorithm>
#include <cmath>
#include <deque>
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
