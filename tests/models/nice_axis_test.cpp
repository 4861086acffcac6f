/*
 * Checks how an axis range is split into round ticks and how these are labelled. Each case passes
 * the values and step from niceTicks through niceTickLabel and compares the texts, then holds the
 * ticks to the limit and the range.
 */
#include "models/nice_axis.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(NiceAxis, StepsOfOneTwoFiveAndLabelsWithTheDecimalsTheStepNeeds) {
    struct Case {
        double lo, hi;
        int maxTicks;
        double step;
        QStringList labels;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The finest step that stays within the tick limit is expected: 0 to 20.3 in steps of 2 would
    // need 11 ticks, so 5 is used. A range of zero width still yields one tick, and a NaN bound
    // yields none, with a step of 1.
    const std::vector<Case> cases = {
        {0, 7, 10, 1, {"0", "1", "2", "3", "4", "5", "6", "7"}},
        {0, 20.3, 10, 5, {"0", "5", "10", "15", "20"}},
        {0.3, 1.1, 10, 0.1, {"0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1.0", "1.1"}},
        {4999.2, 5000.9, 6, 0.5, {"4999.5", "5000.0", "5000.5"}},
        {-1.5, 1.5, 10, 0.5, {"-1.5", "-1.0", "-0.5", "0.0", "0.5", "1.0", "1.5"}},
        {12, 312, 10, 50, {"50", "100", "150", "200", "250", "300"}},
        {0,
         0.0007,
         10,
         0.0001,
         {"0.0000", "0.0001", "0.0002", "0.0003", "0.0004", "0.0005", "0.0006", "0.0007"}},
        {3, 3, 10, 1, {"3"}},
        {nan, 1, 10, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << " .. " << c.hi);
        const NiceTicks ticks = niceTicks(c.lo, c.hi, c.maxTicks);
        EXPECT_DOUBLE_EQ(ticks.step, c.step);
        QStringList labels;
        for (double v : ticks.values) labels << niceTickLabel(v, ticks.step);
        EXPECT_EQ(labels, c.labels);
        EXPECT_LE(ticks.values.size(), std::size_t(c.maxTicks));
        for (double v : ticks.values) {
            // The slack absorbs rounding in multiples of a step such as 0.1, which has no exact
            // binary form.
            EXPECT_GE(v, c.lo - 1e-9);
            EXPECT_LE(v, c.hi + 1e-9);
        }
    }
}

}  // namespace
