/*
 * Checks crc16Modbus against fixed vectors, then against the bitwise calculation on random bytes,
 * and last by running a frame with its CRC appended through the bitwise version. The two functions
 * return different forms: crc16Modbus gives two bytes, low first, while crc16ModbusBitwise gives
 * one 16-bit number, so comparisons split that number.
 */
#include "widgets/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Crc16Modbus, CheckValues) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::uint8_t first, second;
    };
    // Empty input yields FF FF, the start value with nothing mixed in.
    const Case cases[] = {
        {bytesOf("123456789"), 0x37, 0x4B},  // the standard check value 0x4B37, low byte first
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A},
        {{}, 0xFF, 0xFF},
    };
    for (const auto& c : cases) {
        auto crc = crc16Modbus(c.input);
        EXPECT_EQ(crc[0], c.first);
        EXPECT_EQ(crc[1], c.second);
    }
}

TEST(Crc16Modbus, TablesAgreeWithBitwiseReferenceOnRandomInput) {
    // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(42);
    for (int length : {1, 2, 7, 64, 255, 1000}) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const auto table = crc16Modbus(data);
        const auto reference = crc16ModbusBitwise(data);
        EXPECT_EQ(table[0], reference & 0xFF) << "length " << length;
        EXPECT_EQ(table[1], reference >> 8) << "length " << length;
    }
}

TEST(Crc16Modbus, FrameWithItsCrcAppendedChecksToZero) {
    // The property a receiver relies on: running the CRC over a whole good frame yields 0.
    std::vector<std::uint8_t> frame{0x01, 0x04, 0x00, 0x64, 0x00, 0x02};
    auto crc = crc16Modbus(frame);
    // The low byte must go first; swapping the two would not leave a remainder of zero in general.
    frame.push_back(crc[0]);
    frame.push_back(crc[1]);
    EXPECT_EQ(crc16ModbusBitwise(frame), 0);
}

}  // namespace
