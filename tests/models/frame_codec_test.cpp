/*
 * Pins the byte layout of requests and replies on the serial link. A register record becomes a
 * request layout, the layout becomes a frame with its checksum, and the result is compared with
 * fixed bytes; in the other direction, reply bytes are decoded to doubles. Where a test needs a
 * reply carrying a given value, it joins a three-byte header to the encoder's output, so encoder
 * and decoder have to agree on byte order.
 */
#include "models/frame_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Builds the frame for device 1 by way of the layout. The write layout is an optional that is
// dereferenced unchecked, so a caller passing true must supply a register that holds data.
Bytes requestFrame(const RegisterInformation& reg, bool write) {
    auto layout = write ? *writeRequestLayout(reg) : readRequestLayout(reg);
    return buildFrame(1, layout.functionCode, layout.registerAddress, layout.payload);
}

TEST(FrameCodec, WorkedRequestFramesReproduceByteForByte) {
    struct Case {
        const char* what;
        RegisterType kind;
        int address;
        DataType type;
        std::optional<double> data;
        bool write;
        Bytes expected;
        int replyLength;
    };
    const Case cases[] = {
        {"read config int 4",
         RegisterType::Config,
         4,
         DataType::Int,
         {},
         false,
         hex({0x01, 0x03, 0x00, 0x04, 0x00, 0x01, 0xC5, 0xCB}),
         7},
        {"read status float 100",
         RegisterType::Status,
         100,
         DataType::Float,
         {},
         false,
         hex({0x01, 0x04, 0x00, 0x64, 0x00, 0x02, 0x30, 0x14}),
         9},
        {"write 1 to int 4", RegisterType::Config, 4, DataType::Int, 1.0, true,
         hex({0x01, 0x06, 0x00, 0x04, 0x00, 0x01, 0x09, 0xCB}), 8},
        {"write -1 to int 4", RegisterType::Config, 4, DataType::Int, -1.0, true,
         hex({0x01, 0x06, 0x00, 0x04, 0xFF, 0xFF, 0xC9, 0xBB}), 8},
        {"write 1.5 to float 38", RegisterType::Config, 38, DataType::Float, 1.5, true,
         hex({0x01, 0x10, 0x00, 0x26, 0x00, 0x02, 0x04, 0x00, 0x00, 0x3F, 0xC0, 0x60, 0x3D}), 8},
        {"string travels as float", RegisterType::Config, 38, DataType::String, 1.5, true,
         hex({0x01, 0x10, 0x00, 0x26, 0x00, 0x02, 0x04, 0x00, 0x00, 0x3F, 0xC0, 0x60, 0x3D}), 8},
    };
    // Floats go low word first: 1.5 is 0x3FC00000 as a single and travels as 00 00 3F C0. The
    // reply length includes the checksum: 3 header bytes, 2 value bytes and 2 checksum bytes make
    // 7 for an integer read, 4 value bytes make it 9, and a write is acknowledged in 8.
    for (const auto& c : cases) {
        RegisterInformation reg("r", c.kind, c.address, c.type, false, std::nullopt, c.data);
        EXPECT_EQ(requestFrame(reg, c.write), c.expected) << c.what;
        auto layout = c.write ? *writeRequestLayout(reg) : readRequestLayout(reg);
        EXPECT_EQ(layout.replyLength, c.replyLength) << c.what;
    }
}

TEST(FrameCodec, WriteWithoutDataBuildsNothing) {
    RegisterInformation reg("r", RegisterType::Config, 4, DataType::Int);
    EXPECT_FALSE(writeRequestLayout(reg).has_value());
}

TEST(FrameCodec, IntegerPayloadTruncatesTowardZeroAndKeepsLow16Bits) {
    struct Case {
        double value;
        std::uint8_t high, low;
    };
    // 70000 is 0x11170, so 0x1170 is left; -2.9 becomes -2, which is 0xFFFE. A double as large as
    // 1e300 is a multiple of 65536, so its low 16 bits are zero, and NaN is sent as zero too.
    const Case cases[] = {
        {70000, 0x11, 0x70}, {2.9, 0x00, 0x02},   {-2.9, 0xFF, 0xFE},  {-1, 0xFF, 0xFF},
        {65535, 0xFF, 0xFF}, {65536, 0x00, 0x00}, {1e300, 0x00, 0x00}, {std::nan(""), 0x00, 0x00},
    };
    for (const auto& c : cases) {
        auto bytes = intValueBytes(c.value);
        EXPECT_EQ(bytes[0], c.high) << c.value;
        EXPECT_EQ(bytes[1], c.low) << c.value;
    }
}

TEST(FrameCodec, FloatTooLargeForSingleGoesAsInfinityOfSameSign) {
    for (double value : {1e300, -1e300}) {
        Bytes reply = hex({0x01, 0x04, 0x04});
        auto v = floatValueBytes(value);
        reply.insert(reply.end(), v.begin(), v.end());
        double decoded = decodeFloatValue(reply);
        EXPECT_TRUE(std::isinf(decoded));
        EXPECT_EQ(std::signbit(decoded), value < 0);
    }
    // The largest single itself, and a value that rounds down to it, stay finite.
    EXPECT_EQ(floatValueBytes(std::numeric_limits<float>::max()), floatValueBytes(3.4028235e38));
}

// The value starts at the fourth byte: 0x012C is 300. 0xFFFF decodes as 65535, so a -1 written to
// an integer register does not read back as -1. The last reply has no checksum bytes and still
// decodes.
TEST(FrameCodec, DecodesWorkedReplies) {
    EXPECT_EQ(decodeIntValue(hex({0x01, 0x03, 0x02, 0x01, 0x2C, 0xB8, 0x09})), 300.0);
    EXPECT_EQ(decodeIntValue(hex({0x01, 0x03, 0x02, 0xFF, 0xFF, 0x00, 0x00})), 65535.0);
    EXPECT_EQ(decodeFloatValue(hex({0x01, 0x04, 0x04, 0x00, 0x00, 0x3F, 0xC0, 0xEA, 0x24})), 1.5);
    EXPECT_EQ(decodeValue(DataType::String, hex({0x01, 0x04, 0x04, 0x00, 0x00, 0x3F, 0xC0})), 1.5);
}

TEST(FrameCodec, FloatRoundTripWidensTheSingle) {
    Bytes reply = hex({0x01, 0x03, 0x04});
    auto v = floatValueBytes(0.1);
    reply.insert(reply.end(), v.begin(), v.end());
    // 0.1 is not exact in a single, so what returns is 0.10000000149011612 and not the double 0.1.
    EXPECT_EQ(decodeFloatValue(reply), static_cast<double>(0.1f));
}

TEST(FrameCodec, Int2Uint8KeepsLow16Bits) {
    EXPECT_EQ(int2uint8(0x1234), (std::array<std::uint8_t, 2>{0x12, 0x34}));
    EXPECT_EQ(int2uint8(70000), (std::array<std::uint8_t, 2>{0x11, 0x70}));
    EXPECT_EQ(int2uint8(-1), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
}

}  // namespace
