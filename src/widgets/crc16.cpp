#include "widgets/crc16.h"

namespace {

constexpr std::uint16_t kPolynomial = 0xA001;

constexpr std::uint16_t shiftByte(std::uint16_t value) {
    for (int bit = 0; bit < 8; ++bit) {
        value = (value & 1) ? static_cast<std::uint16_t>((value >> 1) ^ kPolynomial)
                            : static_cast<std::uint16_t>(value >> 1);
    }
    return value;
}

// The two tables of the serial-line standard's table-driven CRC: for each index i the CRC register after
// shifting i through the polynomial, split into the byte that lands in `hi` and the byte that lands in
// `lo`. Built once, at compile time.
struct CrcTables {
    std::array<std::uint8_t, 256> aucCRCHi{};
    std::array<std::uint8_t, 256> aucCRCLo{};
    constexpr CrcTables() {
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t t = shiftByte(static_cast<std::uint16_t>(i));
            aucCRCHi[i] = static_cast<std::uint8_t>(t & 0xFF);
            aucCRCLo[i] = static_cast<std::uint8_t>(t >> 8);
        }
    }
};

constexpr CrcTables kTables;

}  // namespace

std::array<std::uint8_t, 2> crc16Modbus(std::span<const std::uint8_t> bytes) {
    std::uint8_t hi = 0xFF;
    std::uint8_t lo = 0xFF;
    for (std::uint8_t c : bytes) {
        const std::uint8_t i = hi ^ c;
        hi = lo ^ kTables.aucCRCHi[i];
        lo = kTables.aucCRCLo[i];
    }
    return {hi, lo};
}

std::uint16_t crc16ModbusBitwise(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ kPolynomial)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}
