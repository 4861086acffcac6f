/*
 * Turns typed text into register values in two layers. The lower parsers decide whether a text is
 * a number at all and return an empty optional if not. The entry functions above them add the
 * range of the register or field and answer with a value, a refusal, or neither for empty text.
 * storeEntry then carries that answer into the register, where a refusal sets the error fields and
 * leaves the old value in place.
 */
#include "models/value_parse.h"

#include <QStringView>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

std::optional<double> parseChars(const std::string& text) {
    double result = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, result, std::chars_format::general);
    // The whole text must be used up: "1.5x" stops at the x and fails, and so does "1,5", since
    // from_chars knows only the point whatever the locale. A number too large for a double, such
    // as 1e999, comes back as an error code.
    if (ec != std::errc() || end != last || !std::isfinite(result))
        return std::nullopt;
    return result;
}

// Drops one leading '+', which std::from_chars does not take.
std::string withoutPlus(const QString& text) {
    std::string s = text.trimmed().toStdString();
    // The plus in "+-5" is kept on purpose, so that the text fails later instead of being read as
    // -5. A lone "+" becomes empty, which both callers refuse.
    if (!s.empty() && s.front() == '+' && (s.size() == 1 || s[1] != '-'))
        s.erase(0, 1);
    return s;
}

}  // namespace

std::optional<double> parseWholeValue(const QString& text) {
    const std::string s = withoutPlus(text);
    // Index of the first digit. A text no longer than that is empty or a lone "-".
    const std::size_t digits = !s.empty() && s.front() == '-' ? 1 : 0;
    if (s.size() == digits)
        return std::nullopt;
    // Needed because from_chars would also take a point or an exponent: "1e2" must not pass as a
    // whole number.
    for (std::size_t i = digits; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
    }
    return parseChars(s);
}

std::optional<double> parseDecimalValue(const QString& text) {
    const std::string s = withoutPlus(text);
    if (s.empty())
        return std::nullopt;
    // from_chars also reads "inf" and "nan"; neither is a value a user means to send to the device.
    for (char c : s) {
        // Checks just the characters, not their order: "1-2" gets through here and fails in
        // parseChars, which stops at the second sign.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    }
    return parseChars(s);
}

std::optional<qint64> parseWholeNumber(const QString& text) {
    QStringView rest = QStringView(text).trimmed();
    bool negative = false;
    // The sign comes off before the prefix is looked for, so "-0x1A" is read as magnitude 26 and
    // returned as -26.
    if (!rest.isEmpty() && (rest.front() == u'+' || rest.front() == u'-')) {
        negative = rest.front() == u'-';
        rest = rest.mid(1);
    }
    int base = 10;
    if (rest.size() >= 2 && rest[0] == u'0' && (rest[1] == u'x' || rest[1] == u'X')) {
        base = 16;
        rest = rest.mid(2);
    }
    if (rest.isEmpty())
        return std::nullopt;
    // Digits only: QString's own conversion would also take blanks and a second sign here.
    for (QChar c : rest) {
        // QChar::isDigit() is also true for digits of other scripts, hence the limit to ASCII.
        const bool digit = c.isDigit() && c.unicode() < 0x80;
        const bool hexLetter = (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit && !(base == 16 && hexLetter))
            return std::nullopt;
    }
    bool ok = false;
    const qulonglong magnitude = rest.toULongLong(&ok, base);
    if (!ok)
        return std::nullopt;
    constexpr auto kMax = static_cast<qulonglong>(std::numeric_limits<qint64>::max());
    // The negative side reaches one further than the positive: 9223372036854775808 is refused, but
    // with a minus it is the smallest qint64. That value is returned directly, as its magnitude
    // does not fit a qint64 that could then be negated.
    if (negative) {
        if (magnitude > kMax + 1)
            return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<qint64>::min() : -static_cast<qint64>(magnitude);
    }
    if (magnitude > kMax)
        return std::nullopt;
    return static_cast<qint64>(magnitude);
}

// ---------------------------------------------------------------------------------------------------
// Typed text -> register value

namespace {

bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

QString range(double low, double high) {
    return QStringLiteral("%1..%2").arg(low).arg(high);
}

const QString& intRange() {
    static const QString text = range(kIntRegisterMin, kIntRegisterMax);
    return text;
}

ParsedValue checked(DataType type, std::optional<double> number) {
    if (!number)
        return ParsedValue::refused(ValueRefusal::NotANumber);
    // The accepted range is named for int registers only; a float refusal carries no range text.
    if (auto refusal = refusalFor(type, *number))
        return ParsedValue::refused(*refusal, type == DataType::Int ? intRange() : QString());
    return ParsedValue::accepted(*number);
}

}  // namespace

std::optional<ValueRefusal> refusalFor(DataType type, double value) {
    if (!std::isfinite(value))
        return ValueRefusal::NotANumber;
    if (type == DataType::Int) {
        // The range applies to what is left after truncation: 65535.9 passes as 65535 and -32768.5
        // as -32768, while 65536 is refused.
        const double sent = std::trunc(value);
        if (sent < kIntRegisterMin || sent > kIntRegisterMax)
            return ValueRefusal::OutOfRange;
        return std::nullopt;
    }
    // Past the largest single (plus the half unit that still rounds down to it) the device gets infinity.
    constexpr double kSingleLimit = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
    // The limit itself is refused too: it lies halfway between the largest single and the next
    // step, and such a tie rounds to infinity.
    if (std::fabs(value) >= kSingleLimit)
        return ValueRefusal::NotFiniteInSingle;
    return std::nullopt;
}

ParsedValue parseIntRegisterValue(const QString& text) {
    if (isBlank(text))
        return {};
    // Takes "0x1A" but not "2.0"; parseDecimalForRegister does the reverse for the same register
    // type.
    const std::optional<qint64> whole = parseWholeNumber(text);
    if (!whole)
        return ParsedValue::refused(ValueRefusal::NotANumber);
    if (*whole < kIntRegisterMin || *whole > kIntRegisterMax)
        return ParsedValue::refused(ValueRefusal::OutOfRange, intRange());
    return ParsedValue::accepted(static_cast<double>(*whole));
}

ParsedValue parseFloatRegisterValue(const QString& text) {
    if (isBlank(text))
        return {};
    return checked(DataType::Float, parseDecimalValue(text));
}

ParsedValue parseRegisterValue(DataType type, const QString& text) {
    return type == DataType::Int ? parseIntRegisterValue(text) : parseFloatRegisterValue(text);
}

ParsedValue parseDecimalForRegister(DataType type, const QString& text) {
    if (text.isEmpty())
        return {};
    // The accepted number keeps its fraction: "2.7" for an int register yields 2.7, as truncation
    // happens only inside the range check. Blanks alone are refused here as not a number, whereas
    // parseRegisterValue counts them as empty.
    return checked(type, parseDecimalValue(text));
}

ParsedAddress parseRegisterAddress(const QString& text) {
    if (isBlank(text))
        return {};
    const std::optional<qint64> number = parseWholeNumber(text);
    if (!number)
        return {std::nullopt, ValueRefusal::NotANumber};
    if (*number < 0 || *number > kRegisterAddressMax)
        return {std::nullopt, ValueRefusal::OutOfRange};
    // Success carries the refusal Empty just as blank text does, so callers have to tell the two
    // apart by `address`.
    return {static_cast<int>(*number), ValueRefusal::Empty};
}

ParsedValue deviceAddressEntry(const QString& text) {
    if (text.isEmpty())
        return {};
    // Digits only, as the field shows an address: "2.0" or "1e2" would be another text for the same
    // number, and a fraction would go out truncated to another address than the one typed.
    const auto number = parseWholeValue(text);
    if (!number)
        return ParsedValue::refused(ValueRefusal::NotANumber);
    if (*number < kLowestDeviceAddress || *number > kHighestDeviceAddress)
        return ParsedValue::refused(ValueRefusal::OutOfRange,
                                    range(kLowestDeviceAddress, kHighestDeviceAddress));
    return ParsedValue::accepted(*number);
}

ParsedValue baudRateEntry(const QString& text) {
    if (text.isEmpty())
        return {};
    const auto number = parseWholeValue(text);
    if (!number)
        return ParsedValue::refused(ValueRefusal::NotANumber);
    // The device keeps the rate in hundreds in one 16-bit register. A rate that would go out as 0 or wrap
    // around would leave the device on a rate nobody can reach it at.
    const double hundreds = *number / 100;
    // Only the check uses the truncated rate: 99 baud gives 0 and is refused, 6553599 gives 65535
    // and passes.
    const double sent = std::trunc(hundreds);
    if (sent < 1 || sent > 65535)
        return ParsedValue::refused(ValueRefusal::OutOfRange, range(100, 6553500));
    // The value handed back is in hundreds, not in baud: "9600" yields 96.
    return ParsedValue::accepted(hundreds);
}

ParsedValue temperatureEntry(const QString& text) {
    if (text.isEmpty())
        return {};
    const auto number = parseDecimalValue(text);
    if (!number)
        return ParsedValue::refused(ValueRefusal::NotANumber);
    if (*number < -50 || *number > 100)
        return ParsedValue::refused(ValueRefusal::OutOfRange, range(-50, 100));
    return ParsedValue::accepted(*number);
}

QString refusalText(const QString& name, const QString& text, const ParsedValue& entry) {
    QString why;
    switch (entry.refusal) {
        case ValueRefusal::Empty:
            return {};
        case ValueRefusal::NotANumber:
            why = QStringLiteral("不是数字");
            break;
        case ValueRefusal::NotFiniteInSingle:
            why = QStringLiteral("超出单精度浮点数范围");
            break;
        case ValueRefusal::OutOfRange:
            why = entry.accepts.isEmpty() ? QStringLiteral("超出范围")
                                          : QStringLiteral("超出范围 %1").arg(entry.accepts);
            break;
    }
    // All three texts go in with one arg() call, so a "%1" typed by the user is shown as it stands
    // and not replaced by a later argument.
    return QStringLiteral("%1：%2 %3").arg(name, text.trimmed(), why);
}

bool storeEntry(RegisterInformation& reg, const ParsedValue& entry, const QString& text) {
    if (entry.isRefused()) {
        reg.error = true;
        reg.errorText = refusalText(reg.name, text, entry);
        // Remembers which text the message belongs to; markEntryError compares against it.
        reg.errorInput = text;
        return false;
    }
    // An empty entry has no value, so this assignment also clears the register's data.
    reg.data = entry.value;
    markEntryError(reg, false, text);
    return true;
}

// A text that storeEntry has just refused as out of range keeps that message when it is marked
// again here; a different text gets the "not a number" message.
void markEntryError(RegisterInformation& reg, bool inError, const QString& text) {
    if (!inError) {
        reg.error = false;
        reg.errorText.clear();
        reg.errorInput.clear();
        return;
    }
    // The owner's own check may have named the reason already; keep its words.
    if (!reg.error || reg.errorInput != text)
        reg.errorText = refusalText(reg.name, text, ParsedValue::refused(ValueRefusal::NotANumber));
    // Set only after the comparison above, which needs the text of the previous error.
    reg.errorInput = text;
    reg.error = true;
}
