#pragma once

// The checks that turn what a user typed into a number. Pure functions on text, so that the fields and
// the register edit dialog agree on what a number is, and so that they can be driven with any input
// (fuzzing) without building a widget.

#include "models/define.h"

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

// ---------------------------------------------------------------------------------------------------
// Typed text -> register value. Every place a user types a value for a register (the tuning page's
// fields, the basic page, the custom lists, the register edit dialog) goes through one of these, so a
// value the register cannot hold is refused the same way everywhere and never goes out wrapped or as
// infinity.

// Why a text was not taken. `Empty` is no mistake: it means "no value" (the register loses its value).
enum class ValueRefusal {
    Empty,
    NotANumber,
    NotFiniteInSingle,  // a float register would carry +-Infinity
    OutOfRange,         // the register (or the entry's own rule) cannot take that number
};

// The value, or why there is none.
struct ParsedValue {
    std::optional<double> value;
    ValueRefusal refusal = ValueRefusal::Empty;
    // What the entry takes, for the message that names a refused value ("-50..100"); set with OutOfRange.
    QString accepts = {};

    bool isEmpty() const { return !value && refusal == ValueRefusal::Empty; }
    bool isRefused() const { return !value && refusal != ValueRefusal::Empty; }
    static ParsedValue accepted(double v) { return {v, ValueRefusal::Empty, {}}; }
    static ParsedValue refused(ValueRefusal why, QString accepts = {}) {
        return {std::nullopt, why, std::move(accepts)};
    }
};

// The message that names a refused entry: "标况温度：150 超出范围 -50..100", "载气 P：1,5 不是数字".
QString refusalText(const QString& name, const QString& text, const ParsedValue& entry);

// What an int register holds: a 16-bit word, written as the value truncated toward zero. Signed and
// unsigned readings both occur, so -32768..65535 is taken (-1 goes out as 65535); anything wider would
// lose its high bits on the wire.
inline constexpr double kIntRegisterMin = -32768;
inline constexpr double kIntRegisterMax = 65535;
// Custom registers live in the 16-bit Modbus address space.
inline constexpr qint64 kRegisterAddressMax = 0xFFFF;
// The Modbus slave addresses a device may take: 0 is broadcast (every device stores a write and none
// answers) and 248..255 are reserved. One range for the address field, the basic page's "地址", profiles,
// the bus scan and the command line.
inline constexpr int kLowestDeviceAddress = 1;
inline constexpr int kHighestDeviceAddress = 247;

// Whether a register of `type` can carry `value` unchanged in meaning (int: range after truncation;
// float: finite as a single).
std::optional<ValueRefusal> refusalFor(DataType type, double value);

// An int register's value as typed in a list: decimal, or hexadecimal after "0x" (parseWholeNumber).
ParsedValue parseIntRegisterValue(const QString& text);
// A float register's value: a decimal number (parseDecimalValue) that is finite in single precision.
ParsedValue parseFloatRegisterValue(const QString& text);
// By the register's own type (the custom lists' rows).
ParsedValue parseRegisterValue(DataType type, const QString& text);
// A decimal number checked against what a register of `type` holds (the tuning page edits every row as a
// decimal; an int row takes the truncated value).
ParsedValue parseDecimalForRegister(DataType type, const QString& text);

// A custom register's address as typed in the edit dialog: a whole number (decimal or "0x" hexadecimal)
// from 0 to 0xFFFF.
struct ParsedAddress {
    std::optional<int> address;
    ValueRefusal refusal = ValueRefusal::Empty;
};
ParsedAddress parseRegisterAddress(const QString& text);

// The basic page's entries, each with the range the device can take.
// "地址": a whole number kLowestDeviceAddress..kHighestDeviceAddress.
ParsedValue deviceAddressEntry(const QString& text);
// "波特率": a whole number of baud, stored in hundreds.
ParsedValue baudRateEntry(const QString& text);
// "标况温度": a decimal number from -50 to 100 °C.
ParsedValue temperatureEntry(const QString& text);

// Stores a parsed entry in the register: empty clears its value, a value replaces it and clears the
// register's error, a refusal marks the register as in error (`error`, with `errorText` naming `text`
// and what the register takes) and keeps its value. A register in error is never written: the batches
// refuse it before anything is sent, so a "写入" never sends a value the field does not show. Returns
// false on a refusal, for the field's error mark.
bool storeEntry(RegisterInformation& reg, const ParsedValue& entry, const QString& text = {});
// The register's error state as its field shows it: in error with the message naming `text`, or not.
void markEntryError(RegisterInformation& reg, bool inError, const QString& text);
