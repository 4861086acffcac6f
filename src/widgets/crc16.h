#pragma once

#include <array>
#include <cstdint>
#include <span>

// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR) of the given bytes.
// Returns the two bytes in the order they follow a frame: low byte first, then high byte.
std::array<std::uint8_t, 2> crc16Modbus(std::span<const std::uint8_t> bytes);

// The same value computed bit by bit, without tables: the reference the table-driven form is checked
// and benchmarked against.
std::uint16_t crc16ModbusBitwise(std::span<const std::uint8_t> bytes);
