#pragma once

// The KD71's register map as the simulated device knows it. This is the device's own description and is
// kept apart from Flowdeck's catalogue on purpose: the simulator is an independent peer, so a wrong
// address on either side shows up as a failed exchange instead of being agreed on silently.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kd71 {

enum class Space { Holding, Input };  // configuration registers (functions 3, 6, 16) and status (function 4)
enum class Kind { Int, Float };

struct RegisterDef {
    Space space;
    std::uint16_t address;
    Kind kind;
    double defaultValue;
    std::string_view name;
};

// Configuration registers with a meaning of their own.
namespace reg {
inline constexpr std::uint16_t kErrorCode = 0;
inline constexpr std::uint16_t kGasType = 2;
inline constexpr std::uint16_t kAddress = 3;
inline constexpr std::uint16_t kBaud = 4;
inline constexpr std::uint16_t kCommand = 6;
inline constexpr std::uint16_t kCarrierSetPoint = 11;
inline constexpr std::uint16_t kValveMode = 13;
inline constexpr std::uint16_t kCapillarySetPoint = 461;
inline constexpr std::uint16_t kPurgeSetPoint = 473;
inline constexpr std::uint16_t kCapillarySwitch = 567;
inline constexpr std::uint16_t kPurgeSwitch = 568;
inline constexpr std::uint16_t kSplitMode = 569;
// PID groups: P, I, integral limit, D, derivative filter, one float each from the base address. The
// capillary branch runs the splitless group in split mode 1 and the split group otherwise.
inline constexpr std::uint16_t kCarrierPid = 22;
inline constexpr std::uint16_t kSplitPid = 463;
inline constexpr std::uint16_t kPurgePid = 475;
inline constexpr std::uint16_t kSplitlessPid = 570;
inline constexpr std::uint16_t kControlFilter = 38;  // carrier: on the measurement its loop sees
inline constexpr std::uint16_t kDisplayFilter = 40;  // carrier: on the reported flow
inline constexpr std::uint16_t kCapillaryFilter = 485;
inline constexpr std::uint16_t kPurgeFilter = 487;
// Calibration tables: the point count, then five pressures (kPa) from base + 1 and five flows (mL/min)
// from base + 11, floats.
inline constexpr std::uint16_t kCapillaryCalibration = 525;
inline constexpr std::uint16_t kPurgeCalibration = 546;
}  // namespace reg

// Status registers (all floats).
namespace status {
inline constexpr std::uint16_t kCarrierFlow = 1;
inline constexpr std::uint16_t kAccumulatedFlow = 3;
inline constexpr std::uint16_t kTemperature = 7;
inline constexpr std::uint16_t kColumnPressure = 13;
inline constexpr std::uint16_t kPurgePressure = 15;
inline constexpr std::uint16_t kColumnFlow = 17;
inline constexpr std::uint16_t kPurgeFlow = 19;
inline constexpr std::uint16_t kSplitFlow = 21;
}  // namespace status

// Commands written to the command register.
namespace command {
inline constexpr int kFlowZero = 1;
inline constexpr int kAccumulatedZero = 2;
inline constexpr int kBurn = 4;
inline constexpr int kColumnPressureZero = 11;
inline constexpr int kPurgePressureZero = 12;
}  // namespace command

// Error codes the simulated device raises in its error-code register.
namespace error {
inline constexpr int kUnknownCommand = 1;
inline constexpr int kBurnFailed = 2;
inline constexpr int kFlashCorrupt = 3;  // the configuration memory could not be read at start
// A calibration table became unusable (fewer than 2 or more than 5 points, or not rising): the branch
// runs on its built-in conductance until the table is usable again.
inline constexpr int kCapillaryCalibration = 4;
inline constexpr int kPurgeCalibration = 5;
}  // namespace error

// Every register of the device, each once, with its start value.
const std::vector<RegisterDef>& registerMap();

// The register (int) or register pair (float) that covers the given address, if any.
std::optional<RegisterDef> findRegister(Space space, std::uint16_t address);

// Whether every 16-bit register in [address, address + count) belongs to the map. A request that
// touches any other register is answered with an "illegal data address" exception, as the device does.
bool covers(Space space, int address, int count);

// One past the highest 16-bit register address of each space (the sizes of the register tables).
int tableSize(Space space);

// Floats travel low-order register first: the register at the address holds bits 15..0 of the single,
// the next register bits 31..16.
void putFloat(std::uint16_t* words, float value);
float getFloat(const std::uint16_t* words);

}  // namespace kd71
