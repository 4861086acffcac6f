/*
 * Picks tick positions for a range by trying growing 1-2-5 steps until few enough multiples fit,
 * then writes a tick with decimals derived from its step.
 */
#include "models/nice_axis.h"

#include <algorithm>
#include <array>
#include <cmath>

NiceTicks niceTicks(double lo, double hi, int maxTicks) {
    NiceTicks ticks;
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || maxTicks < 2) {
        if (std::isfinite(lo))
            ticks.values.push_back(lo);
        return ticks;
    }
    // Counted on whole multiples of the step, so 0.1 + 0.2 never shows as 0.30000000000000004; the small
    // slack keeps an end that is a multiple but for rounding.
    auto countFor = [&](double step) {
        return std::floor(hi / step + 1e-9) - std::ceil(lo / step - 1e-9) + 1;
    };
    // For 0 to 7 with at most 5 ticks, 7 / 5 = 1.4 gives magnitude 1; step 1 would give 8 ticks,
    // step 2 gives 0, 2, 4, 6 and is taken.
    double magnitude = std::pow(10.0, std::floor(std::log10((hi - lo) / double(maxTicks))));
    double step = magnitude;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const double factor = std::array<double, 3>{1.0, 2.0, 5.0}[std::size_t(attempt % 3)];
        step = factor * magnitude * std::pow(10.0, attempt / 3);
        if (countFor(step) <= double(maxTicks))
            break;
    }
    ticks.step = step;
    const double first = std::ceil(lo / step - 1e-9);
    const double last = std::floor(hi / step + 1e-9);
    for (double k = first; k <= last; ++k) ticks.values.push_back(k * step);
    return ticks;
}

QString niceTickLabel(double value, double step) {
    // Step 0.01 needs 2 decimals; the slack stops a logarithm a hair above 2 from giving 3.
    const int decimals = step >= 1 ? 0 : std::clamp(int(std::ceil(-std::log10(step) - 1e-9)), 0, 15);
    QString text = QString::number(value, 'f', decimals);
    // A small negative that rounds to "-0.0" parses as zero and loses its sign.
    if (text.startsWith(u'-') && text.toDouble() == 0)
        text.remove(0, 1);
    return text;
}
