/*
 * Turns doubles into text in three ways: the shortest digits that read back the same, eight
 * significant digits, or the whole part alone. NaN and the infinities take one shared path, so
 * they read alike in each form. Size decides between plain and exponent notation, and exponents
 * from the library are rewritten to one style. Nothing is kept between calls.
 */
#include "models/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

QString nonFinite(double value) {
    // NaN goes first: it compares false with 0 and would come out below as "Infinity".
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
}

// "1e-07" -> "1e-7", "1.5e21" -> "1.5e+21": a signed power without leading zeros.
std::string tidyExponent(const std::string& text) {
    auto e = text.find('e');
    if (e == std::string::npos)
        return text;
    std::string mantissa = text.substr(0, e);
    std::string power = text.substr(e + 1);
    char sign = '+';
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) {
        sign = power[0];
        power.erase(0, 1);
    }
    // "08" becomes "8"; a power made only of zeros keeps a single "0".
    auto firstDigit = power.find_first_not_of('0');
    power = firstDigit == std::string::npos ? "0" : power.substr(firstDigit);
    return mantissa + 'e' + sign + power;
}

}  // namespace

namespace {

// The shortest text that reads back as `value` in its own type (float or double).
template <typename Number>
QString shortestText(Number value) {
    if (!std::isfinite(value))
        return nonFinite(double(value));
    char buffer[64];
    const double magnitude = std::fabs(double(value));
    // Zero is also below 1e-6, so it is excluded here to print as "0.0".
    const bool exponent = magnitude != 0.0 && (magnitude < 1e-6 || magnitude >= 1e21);
    // Without a precision, to_chars gives the fewest digits that identify the value in its own
    // type, so a float gets fewer than its double.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (exponent)
        return QString::fromStdString(tidyExponent(text));
    if (text.find('.') == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

}  // namespace

QString formatShortest(double value) {
    return shortestText(value);
}

QString formatShortestSingle(double value) {
    const auto single = static_cast<float>(value);
    // A value a float cannot hold (out of its range) is not one that came from a float register.
    if (std::isfinite(value) && !std::isfinite(single))
        return shortestText(value);
    return shortestText(single);
}

QString formatPrecision8(double value) {
    if (!std::isfinite(value))
        return nonFinite(value);
    constexpr int kDigits = 8;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", kDigits - 1, value);
    std::string scientific(buffer);
    // The power is read after rounding: 99999999.9 becomes 1.0000000e+08, so it counts as 8 and
    // takes the exponent form instead of nine plain digits.
    const int power = std::stoi(scientific.substr(scientific.find('e') + 1));
    if (value == 0.0 || (power >= -6 && power < kDigits)) {
        // Digits before the point use up decimals: 12.5 has power 1, so 7 - 1 = 6 decimals give
        // "12.500000".
        std::snprintf(buffer, sizeof buffer, "%.*f", std::max(0, kDigits - 1 - power), value);
        return QString::fromLatin1(buffer);
    }
    return QString::fromStdString(tidyExponent(scientific));
}

QString formatWhole(double value) {
    if (!std::isfinite(value))
        return nonFinite(value);
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, std::trunc(value), std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // Truncating -0.5 gives negative zero, which prints as "-0".
    if (text == "-0")
        text = "0";
    return QString::fromStdString(text);
}
