#pragma once

// Axis numbers a reader takes in at a glance: steps of 1, 2 or 5 times a power of ten (0, 0.5, 1.0, 1.5
// rather than 0, 0.777777, 1.555556), labelled with just the decimals the step needs.

#include <QString>

#include <vector>

struct NiceTicks {
    double step = 1;
    std::vector<double> values;  // ascending, inside [lo, hi]
};

// The ticks inside [lo, hi] with the smallest 1-2-5 step that gives at most `maxTicks` of them. A span
// that is empty, reversed or not finite gives the single value lo (when finite) and step 1.
NiceTicks niceTicks(double lo, double hi, int maxTicks);

// A tick value written with the decimals its step needs ("2.5" for step 0.5, "10" for step 5); no "-0".
QString niceTickLabel(double value, double step);
