// The number checks behind the fields and the register edit dialog over arbitrary text. Besides not
// crashing, they must agree with one another: a whole number is also a decimal of the same value, an
// address the dialog reads fits what it shows, and no accepted value is infinite or NaN (a value that
// cannot be sent to the device).
#include "models/value_parse.h"
#include "fuzz_check.h"

#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {


// "0x" and the address in lower-case hexadecimal, as the edit dialog shows a register's address.
QString hexText(qint64 value) {
    const bool negative = value < 0;
    const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    return (negative ? QStringLiteral("-0x") : QStringLiteral("0x")) + QString::number(magnitude, 16);
}

void check(const QString& text) {
    const std::optional<double> whole = parseWholeValue(text);
    const std::optional<double> decimal = parseDecimalValue(text);
    const std::optional<qint64> number = parseWholeNumber(text);

    if (whole) {
        FUZZ_CHECK(std::isfinite(*whole));
        FUZZ_CHECK(std::trunc(*whole) == *whole);
        FUZZ_CHECK(decimal && *decimal == *whole);
        // Within the range a double holds exactly, the dialog's reading gives the same number.
        if (std::fabs(*whole) <= 9007199254740992.0) {
            FUZZ_CHECK(number && double(*number) == *whole);
        }
    }
    if (decimal)
        FUZZ_CHECK(std::isfinite(*decimal));
    if (number) {
        FUZZ_CHECK(parseWholeNumber(hexText(*number)) == number);
        FUZZ_CHECK(parseWholeNumber(QString::number(*number)) == number);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    check(QString::fromUtf8(bytes, qsizetype(size)));
    check(QString::fromLatin1(bytes, qsizetype(size)));
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    check(QString::fromStdU16String(units));
    return 0;
}
