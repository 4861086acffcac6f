#pragma once

// The checks that turn what a user typed into a number. Pure functions on text, so that the fields and
// the register edit dialog agree on what a number is, and so that they can be driven with any input
// (fuzzing) without building a widget.

#include <QString>
#include <QtGlobal>

#include <optional>

// Whole number of an integer field: an optional sign and decimal digits, blanks around allowed
// ("12", "+7", " -3 "). Empty text, other characters and values that are not finite fail.
std::optional<double> parseWholeValue(const QString& text);

// Decimal number of a float field: a finite number such as 12, 0.5 or -1.5e3. "inf", "nan", hexadecimal
// and empty text fail.
std::optional<double> parseDecimalValue(const QString& text);

// Reads a whole number the way users type register addresses and integer values: decimal digits, or
// hexadecimal digits after "0x", with an optional sign and blanks around it ("0x1A", "26", " -5 ").
// Bare hexadecimal digits ("1a"), the prefix alone and empty text are not numbers. Values outside the
// 64-bit range are refused rather than wrapped.
std::optional<qint64> parseWholeNumber(const QString& text);
