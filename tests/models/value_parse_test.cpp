// Typed text -> number and -> register value: what each kind of entry takes and why it refuses the rest.
#include "models/value_parse.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

// Blanks are dropped only at the ends and the sign must come before the prefix, so "-0x10" gives
// -16 while "1 2" and "0x-5" are refused. The lowest 64-bit value has to be accepted although its
// magnitude, 9223372036854775808, is refused as a positive number; parsing the digits as a signed
// number and negating afterwards would lose it.
TEST(WholeNumberParse, AcceptsDecimalOrPrefixedHexWithSignAndBlanks) {
    struct Case {
        const char* text;
        // Empty means refused, which keeps a refusal apart from the valid result 0.
        std::optional<qint64> expected;
    };
    const Case cases[] = {
        {"0x1A", 26},
        {"26", 26},
        {"0x1a", 26},
        {"0X1f", 31},
        {"  26\t", 26},
        {"-5", -5},
        {"+7", 7},
        {"-0x10", -16},
        {"0", 0},
        {"1a", std::nullopt},  // hexadecimal digits need the prefix
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0x", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"--5", std::nullopt},
        {"0x-5", std::nullopt},
        {"0x1g", std::nullopt},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", std::nullopt},  // past 64 bits: refused, not wrapped
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"\uFF12\uFF16", std::nullopt},  // full-width digits are not ASCII digits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWholeNumber(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

// One row per entry: the text, what the register gets, or why it is refused.
struct ValueCase {
    const char* text;
    std::optional<double> value;
    // The default lets accepted rows leave the reason out. A refused row has to name its reason
    // unless it expects Empty.
    ValueRefusal refusal = ValueRefusal::Empty;
};

// Takes the parser as a function pointer so the int and float tables go through the same checks.
void expectCases(ParsedValue (*parse)(const QString&), std::initializer_list<ValueCase> cases) {
    for (const ValueCase& c : cases) {
        const ParsedValue parsed = parse(QString::fromUtf8(c.text));
        // Compared exactly, without a tolerance: the parsed number must be the double the text
        // denotes, not one already rounded to single precision. The 3.4028234e38 row would fail
        // after such rounding.
        EXPECT_EQ(parsed.value, c.value) << c.text;
        // The reason has meaning only without a value, so it is left unchecked for accepted rows.
        if (!c.value) {
            EXPECT_EQ(parsed.refusal, c.refusal) << c.text;
        }
    }
}

// The accepted range joins the signed and unsigned 16-bit ranges, -32768 to 65535. The parsed
// value keeps its sign: "-1" stays -1.0 here, although it shares its wire pattern with 65535. One
// step past either end is refused, since -32769 would wrap to 32767 and 65536 to 0.
TEST(RegisterValue, IntRegistersTakeSixteenBitsSignedOrUnsigned) {
    expectCases(&parseIntRegisterValue, {
                                            {"12", 12.0},
                                            {"0x1a", 26.0},
                                            {"-1", -1.0},  // goes out as 65535
                                            {"-32768", -32768.0},
                                            {"65535", 65535.0},
                                            {"0xFFFF", 65535.0},
                                            {"", std::nullopt, ValueRefusal::Empty},
                                            {"  ", std::nullopt, ValueRefusal::Empty},
                                            {"1.5", std::nullopt, ValueRefusal::NotANumber},
                                            {"x", std::nullopt, ValueRefusal::NotANumber},
                                            {"70000", std::nullopt, ValueRefusal::OutOfRange},
                                            {"65536", std::nullopt, ValueRefusal::OutOfRange},
                                            {"-32769", std::nullopt, ValueRefusal::OutOfRange},
                                        });
}

// Two limits apply in turn: the text must first be a finite double, then fit a single. That is why
// 1e400 and 1e40 are refused for different reasons. Hexadecimal, which int registers take, is
// refused here.
TEST(RegisterValue, FloatRegistersTakeWhatASingleHoldsFinitely) {
    expectCases(&parseFloatRegisterValue,
                {
                    {"1.5", 1.5},
                    {"-1.5e3", -1500.0},
                    {"3.4028234e38", 3.4028234e38},
                    {"", std::nullopt, ValueRefusal::Empty},
                    {"inf", std::nullopt, ValueRefusal::NotANumber},
                    {"0x1a", std::nullopt, ValueRefusal::NotANumber},
                    {"1e40", std::nullopt, ValueRefusal::NotFiniteInSingle},  // would be stored as +Infinity
                    {"-1e39", std::nullopt, ValueRefusal::NotFiniteInSingle},
                    {"1e400", std::nullopt, ValueRefusal::NotANumber},  // not even a finite double
                });
}

// Unlike parseIntRegisterValue, which refuses "1.5", this entry takes a fraction for an int
// register and returns it untruncated. So 65535.9 passes although it is above 65535.
TEST(RegisterValue, DecimalEntriesAreCheckedByTheRegistersOwnType) {
    struct Case {
        DataType type;
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {DataType::Int, "5.0", 5.0},
        {DataType::Int, "65535.9", 65535.9},  // truncated on the wire
        {DataType::Int, "70000", std::nullopt},
        {DataType::Float, "1e40", std::nullopt},
        {DataType::Float, "2.5", 2.5},
        {DataType::Float, " ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDecimalForRegister(c.type, QString::fromUtf8(c.text)).value, c.value) << c.text;
}

// Addresses are unsigned, so "-5" is out of range here although an int register accepts it as a
// value.
TEST(RegisterAddress, SixteenBitAddressesOnly) {
    struct Case {
        const char* text;
        std::optional<int> address;
        ValueRefusal refusal;
    };
    const Case cases[] = {
        {"0", 0, ValueRefusal::Empty},
        {"0xFFFF", 0xFFFF, ValueRefusal::Empty},
        {"26", 26, ValueRefusal::Empty},
        {"", std::nullopt, ValueRefusal::Empty},
        {"1a", std::nullopt, ValueRefusal::NotANumber},
        {"70000", std::nullopt, ValueRefusal::OutOfRange},  // would send its requests to 4464
        {"-5", std::nullopt, ValueRefusal::OutOfRange},
    };
    for (const Case& c : cases) {
        const ParsedAddress parsed = parseRegisterAddress(QString::fromUtf8(c.text));
        EXPECT_EQ(parsed.address, c.address) << c.text;
        // Checked for accepted rows too, so a valid address must leave the reason at Empty.
        EXPECT_EQ(parsed.refusal, c.refusal) << c.text;
    }
}

// The three steps share one register and build on each other: the refusal needs the 7.0 set
// beforehand to show that the old value is kept, and the clearing needs the accepted 3.0. The
// result tells whether the entry was taken, not whether a value is present, because clearing also
// returns true.
TEST(StoreEntry, EmptyClearsAValueReplacesARefusalMarksAndKeeps) {
    auto reg = makeRegister(QStringLiteral("r"), RegisterType::Config, 1, DataType::Int);
    reg->data = 7.0;
    EXPECT_FALSE(storeEntry(*reg, ParsedValue::refused(ValueRefusal::OutOfRange)));
    EXPECT_EQ(reg->data, 7.0);
    EXPECT_TRUE(reg->error);
    EXPECT_TRUE(storeEntry(*reg, ParsedValue::accepted(3.0)));
    EXPECT_EQ(reg->data, 3.0);
    EXPECT_TRUE(storeEntry(*reg, ParsedValue{}));
    EXPECT_EQ(reg->data, std::nullopt);
}

}  // namespace
