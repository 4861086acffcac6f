#pragma once

#include "models/define.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace fc {
inline constexpr int kReadConfig = 3;
inline constexpr int kReadStatus = 4;
inline constexpr int kWriteSingle = 6;
inline constexpr int kWriteMultiple = 16;
}  // namespace fc

// Bits 15..8 then bits 7..0 of the value; only the low 16 bits count.
std::array<std::uint8_t, 2> int2uint8(long long value);

// What a queued request carries apart from its target: the function, the register address, the bytes that
// follow the address in the frame, and the length of the reply that answers it.
struct RequestLayout {
    int functionCode = 0;
    int registerAddress = 0;
    int replyLength = 0;
    Bytes payload;
};

// A read of the register: function 4 for status, 3 for configuration; quantity 1 for int, 2 otherwise.
RequestLayout readRequestLayout(const RegisterInformation& reg);
// The most registers one read may ask for (the reply's byte count must fit one byte).
inline constexpr int kMaxReadWords = 125;
// One read of `words` registers from `firstAddress` on: the table's function, quantity `words`.
RequestLayout blockReadLayout(RegisterType type, int firstAddress, int words);
// A write of the register's data, or nothing when data is absent: function 6 for int, 16 otherwise.
std::optional<RequestLayout> writeRequestLayout(const RegisterInformation& reg);

// The two payload bytes of an int write: the value truncated toward zero, low 16 bits, two's complement.
std::array<std::uint8_t, 2> intValueBytes(double value);
// The four value bytes of a float write as they travel: B2 B3 B0 B1 of the big-endian single
// (low-order register first, each register high byte first).
std::array<std::uint8_t, 4> floatValueBytes(double value);

// A whole request frame: address, function, register address (big-endian), payload, CRC low, CRC high.
Bytes buildFrame(std::uint8_t deviceAddress, int functionCode, int registerAddress,
                 std::span<const std::uint8_t> payload);

// Value of a read reply: int from offsets 3-4 (unsigned), float from offsets 3-6 in wire word order.
double decodeIntValue(std::span<const std::uint8_t> reply);
double decodeFloatValue(std::span<const std::uint8_t> reply);
double decodeValue(DataType type, std::span<const std::uint8_t> reply);
// The value of the register `wordOffset` registers after the first one a block read asked for.
double decodeValueAt(DataType type, std::span<const std::uint8_t> reply, int wordOffset);
