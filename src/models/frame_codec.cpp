/*
 * Translates register descriptions into Modbus RTU request frames and turns read replies back into
 * numbers. The layout functions choose the function code, payload and expected reply length;
 * buildFrame then puts the device address in front and the CRC behind. The decoders work on a
 * whole reply, header included. Nothing here keeps state between calls.
 */
#include "models/frame_codec.h"

#include "widgets/crc16.h"

#include <bit>
#include <cmath>
#include <limits>

std::array<std::uint8_t, 2> int2uint8(long long value) {
    return {static_cast<std::uint8_t>((value >> 8) & 0xFF), static_cast<std::uint8_t>(value & 0xFF)};
}

RequestLayout readRequestLayout(const RegisterInformation& reg) {
    const int quantity = registerCount(reg.dataType);
    auto q = int2uint8(quantity);
    // Reply length counts address, function, byte count, data and two CRC bytes: 3 + 2 + 2 = 7 for
    // one register, 9 for two.
    return RequestLayout{
        readFunctionCode(reg.registerType), reg.address, quantity == 1 ? 7 : 9, {q[0], q[1]}};
}

RequestLayout blockReadLayout(RegisterType type, int firstAddress, int words) {
    auto q = int2uint8(words);
    return RequestLayout{readFunctionCode(type), firstAddress, 5 + 2 * words, {q[0], q[1]}};
}

std::optional<RequestLayout> writeRequestLayout(const RegisterInformation& reg) {
    if (!reg.data)
        return std::nullopt;
    if (reg.dataType == DataType::Int) {
        auto v = intValueBytes(*reg.data);
        return RequestLayout{fc::kWriteSingle, reg.address, 8, {v[0], v[1]}};
    }
    auto v = floatValueBytes(*reg.data);
    // The payload opens with the register count (2) and the data byte count (4). The reply repeats
    // only address, function, start register and count, so it is 8 bytes, as for a single write.
    return RequestLayout{fc::kWriteMultiple, reg.address, 8, {0x00, 0x02, 0x04, v[0], v[1], v[2], v[3]}};
}

std::array<std::uint8_t, 2> intValueBytes(double value) {
    // fmod keeps this defined for values far outside any integer type; NaN goes as 0.
    double whole = std::trunc(value);
    double low = std::isfinite(whole) ? std::fmod(whole, 65536.0) : 0.0;
    // fmod keeps the sign of its dividend, so negatives are shifted into 0..65535: -1 becomes
    // 65535 and is sent as FF FF.
    if (low < 0)
        low += 65536.0;
    return int2uint8(static_cast<long long>(low));
}

namespace {

float toSingle(double value) {
    // Round to nearest, ties to even; beyond the largest single's rounding boundary the result is the
    // infinity of the same sign (spelled out because the plain conversion is undefined there).
    constexpr double kOverflowBoundary =
        static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;  // max + half an ulp
    if (value >= kOverflowBoundary)
        return std::numeric_limits<float>::infinity();
    if (value <= -kOverflowBoundary)
        return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons above and is converted here, staying NaN.
    return static_cast<float>(value);
}

}  // namespace

std::array<std::uint8_t, 4> floatValueBytes(double value) {
    const auto bits = std::bit_cast<std::uint32_t>(toSingle(value));
    const auto b0 = static_cast<std::uint8_t>(bits >> 24);
    const auto b1 = static_cast<std::uint8_t>(bits >> 16);
    const auto b2 = static_cast<std::uint8_t>(bits >> 8);
    const auto b3 = static_cast<std::uint8_t>(bits);
    // For example, 1.0 is 0x3F800000 and travels as 00 00 3F 80.
    return {b2, b3, b0, b1};
}

Bytes buildFrame(std::uint8_t deviceAddress, int functionCode, int registerAddress,
                 std::span<const std::uint8_t> payload) {
    Bytes frame;
    frame.reserve(6 + payload.size());
    auto reg = int2uint8(registerAddress);
    frame.push_back(deviceAddress);
    frame.push_back(static_cast<std::uint8_t>(functionCode));
    frame.push_back(reg[0]);
    frame.push_back(reg[1]);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC covers everything pushed so far, so it must be computed before its own bytes are
    // appended.
    auto crc = crc16Modbus(frame);
    frame.push_back(crc[0]);
    frame.push_back(crc[1]);
    return frame;
}

double decodeIntValue(std::span<const std::uint8_t> reply) {
    return reply[3] * 256.0 + reply[4];
}

double decodeFloatValue(std::span<const std::uint8_t> reply) {
    // Undoes the word swap of floatValueBytes; the reply must hold at least seven bytes.
    const std::uint32_t bits = (std::uint32_t(reply[5]) << 24) | (std::uint32_t(reply[6]) << 16) |
                               (std::uint32_t(reply[3]) << 8) | std::uint32_t(reply[4]);
    return static_cast<double>(std::bit_cast<float>(bits));
}

double decodeValue(DataType type, std::span<const std::uint8_t> reply) {
    return type == DataType::Int ? decodeIntValue(reply) : decodeFloatValue(reply);
}

// With wordOffset 3 an int is read from offsets 9 and 10. The offset must not be negative, and the
// reply must reach the value's last byte.
double decodeValueAt(DataType type, std::span<const std::uint8_t> reply, int wordOffset) {
    // The value's bytes sit where a one-register reply's would, 2 * wordOffset bytes later.
    return decodeValue(type, reply.subspan(std::size_t(2 * wordOffset)));
}
