/*
 * Each test hands a table of doubles to one formatter and compares the complete text, so the
 * switch to an exponent, its sign and the trailing ".0" are pinned exactly.
 */
#include "models/number_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(NumberFormat, ShortestRoundTrip) {
    const std::pair<double, const char*> cases[] = {
        {300.0, "300.0"},
        {12.5, "12.5"},
        {12.75, "12.75"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-7, "1e-7"},
        {1.5e21, "1.5e+21"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000.0"},
        {0.000001, "0.000001"},
        {-2.5, "-2.5"},
        {3 * 0.1, "0.30000000000000004"},
        {double(0.1f), "0.10000000149011612"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatShortest(value), text) << text;
    EXPECT_EQ(formatShortest(std::nan("")), "NaN");
}

TEST(NumberFormat, ShortestSingleIsTheFloatsOwnShortestText) {
    // A value that began as a float must not show the digits that widening to double adds:
    // double(0.05f) gives "0.05" here, while the test above expects 0.10000000149011612 for
    // double(0.1f). 1e300 is beyond a float's range and must still print as a number.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {double(1.08485f), "1.08485"}, {double(0.05f), "0.05"}, {300.0, "300.0"},
        {double(1e-7f), "1e-7"},       {-2.5, "-2.5"},          {1e300, "1e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatShortestSingle(c.value).toStdString(), c.text) << c.value;
}

TEST(NumberFormat, EightSignificantDigits) {
    // Zeros before the first significant digit do not count towards the eight, as 0.00012345000
    // shows. 99999999.5 rounds up to a ninth whole digit, so it moves to the exponent form.
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.500000"},   {1234.5, "1234.5000"},         {12.0, "12.000000"},
        {0.0, "0.0000000"},    {123456789.0, "1.2345679e+8"}, {0.00012345, "0.00012345000"},
        {-3.25, "-3.2500000"}, {99999999.5, "1.0000000e+8"},  {1e-7, "1.0000000e-7"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatPrecision8(value), text) << text;
}

TEST(NumberFormat, WholeNumberTruncatesTowardZero) {
    // -0.4 must also lose its sign: "0", not "-0".
    const std::pair<double, const char*> cases[] = {
        {17.9, "17"}, {0.0, "0"}, {-2.5, "-2"}, {-0.4, "0"}, {65535.0, "65535"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatWhole(value), text) << text;
}

}  // namespace
