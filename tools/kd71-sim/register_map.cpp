/*
 * Builds the simulated device's register table and answers from it which 16-bit addresses exist.
 * The table is made on the first call to registerMap() and stays constant; findRegister and
 * tableSize scan it, and covers asks findRegister about one address after another, so an entry
 * added in buildMap changes all of them at once. putFloat and getFloat stand apart from the table
 * and convert between a float and its two register words.
 */
#include "register_map.h"

#include "gas_model.h"

#include <algorithm>
#include <bit>

namespace kd71 {

namespace {

// Entries may be added in any order because the result is sorted at the end. They must not
// overlap: a Float also occupies the address after its own, and a lookup stops at the first entry
// that covers an address.
std::vector<RegisterDef> buildMap() {
    using enum Space;
    using enum Kind;
    std::vector<RegisterDef> map = {
        // Status values; start values are overwritten by the gas model before the first reply.
        {Input, status::kCarrierFlow, Float, 0.0, "carrier flow"},
        {Input, status::kAccumulatedFlow, Float, 0.0, "accumulated flow"},
        {Input, status::kTemperature, Float, 25.0, "temperature"},
        {Input, status::kColumnPressure, Float, 0.0, "column-head pressure"},
        {Input, status::kPurgePressure, Float, 0.0, "purge pressure"},
        {Input, status::kColumnFlow, Float, 0.0, "column flow"},
        {Input, status::kPurgeFlow, Float, 0.0, "purge flow"},
        {Input, status::kSplitFlow, Float, 0.0, "split flow"},

        // Device settings.
        {Holding, reg::kErrorCode, Int, 0, "error code"},
        {Holding, reg::kGasType, Int, 0, "gas type"},
        {Holding, reg::kAddress, Int, 1, "address"},
        {Holding, reg::kBaud, Int, 96, "baud / 100"},
        {Holding, reg::kCommand, Int, 0, "command"},
        {Holding, reg::kCarrierSetPoint, Float, factory::kCarrierSetPoint, "carrier set-point"},
        {Holding, reg::kValveMode, Int, 2, "valve mode (0 shut, 1 fully open, 2 closed loop)"},
        {Holding, 14, Int, 1, "memory function"},
        {Holding, 15, Int, 0, "mass/volume flow"},
        {Holding, 17, Float, 20.0, "standard temperature"},
    };
    // Five floats, two registers apart: base 22 gives 22, 24, 26, 28 and 30, and occupies 22 to
    // 31. The entries keep only a view of the name, so pass string literals.
    auto pidGroup = [&map](std::uint16_t base, const PidGains& gains, const char* name) {
        map.push_back({Holding, base, Float, gains.p, name});
        map.push_back({Holding, static_cast<std::uint16_t>(base + 2), Float, gains.i, name});
        map.push_back({Holding, static_cast<std::uint16_t>(base + 4), Float, gains.integralLimit, name});
        map.push_back({Holding, static_cast<std::uint16_t>(base + 6), Float, gains.d, name});
        map.push_back({Holding, static_cast<std::uint16_t>(base + 8), Float, gains.derivativeFilter, name});
    };
    pidGroup(reg::kCarrierPid, factory::kCarrierGains, "carrier PID (P, I, integral limit, D, D filter)");
    pidGroup(reg::kSplitPid, factory::kSplitGains, "split PID");
    pidGroup(reg::kPurgePid, factory::kPurgeGains, "purge PID");
    pidGroup(reg::kSplitlessPid, factory::kSplitlessGains, "splitless PID");
    map.insert(
        map.end(),
        {
            {Holding, reg::kControlFilter, Float, factory::kCarrierControlFilter, "control filter"},
            {Holding, reg::kDisplayFilter, Float, factory::kCarrierDisplayFilter, "display filter"},
            {Holding, reg::kCapillarySetPoint, Float, factory::kCapillarySetPoint, "capillary set-point"},
            {Holding, reg::kPurgeSetPoint, Float, factory::kPurgeSetPoint, "purge set-point"},
            {Holding, reg::kCapillaryFilter, Float, factory::kCapillaryFilter, "capillary filter"},
            {Holding, reg::kPurgeFilter, Float, factory::kPurgeFilter, "purge filter"},
            {Holding, reg::kCapillarySwitch, Int, 0, "capillary control (0 pressure, 1 flow)"},
            {Holding, reg::kPurgeSwitch, Int, 1, "purge control (0 pressure, 1 flow)"},
            {Holding, reg::kSplitMode, Int, 0, "split mode (0 split, 1 splitless, 2 split ratio)"},
        });
    // Every slot gets an entry, including those past points.count. With five points, base 525 puts
    // the count at 525, pressures at 526 to 534 and flows at 536 to 544; the last flow ends at
    // 545, just below the next table at 546.
    auto table = [&map](std::uint16_t base, const Calibration& points, const char* name) {
        map.push_back({Holding, base, Int, static_cast<double>(points.count), name});
        for (std::size_t i = 0; i < points.pressure.size(); ++i) {
            const auto step = static_cast<std::uint16_t>(2 * i);
            map.push_back(
                {Holding, static_cast<std::uint16_t>(base + 1 + step), Float, points.pressure[i], name});
            map.push_back(
                {Holding, static_cast<std::uint16_t>(base + 11 + step), Float, points.flow[i], name});
        }
    };
    table(reg::kCapillaryCalibration, factory::kCapillaryCalibration,
          "capillary calibration (count, pressures, flows)");
    table(reg::kPurgeCalibration, factory::kPurgeCalibration, "purge calibration (count, pressures, flows)");
    // Needed because the groups are appended out of address order, for example the splitless PID
    // at 570 before the control filter at 38.
    std::sort(map.begin(), map.end(), [](const RegisterDef& a, const RegisterDef& b) {
        return a.space != b.space ? a.space < b.space : a.address < b.address;
    });
    return map;
}

// Size in 16-bit registers.
int width(Kind kind) {
    return kind == Kind::Float ? 2 : 1;
}

}  // namespace

const std::vector<RegisterDef>& registerMap() {
    // Initialised once, on first use; the returned reference stays valid until the program exits.
    static const std::vector<RegisterDef> map = buildMap();
    return map;
}

std::optional<RegisterDef> findRegister(Space space, std::uint16_t address) {
    for (const RegisterDef& def : registerMap()) {
        // Either half of a float matches: 11 and 12 both give the carrier set-point, whose own
        // address stays 11. The sum is computed as int, so it cannot wrap at 0xFFFF.
        if (def.space == space && address >= def.address && address < def.address + width(def.kind))
            return def;
    }
    return std::nullopt;
}

bool covers(Space space, int address, int count) {
    if (address < 0 || count < 1)
        return false;
    // One gap fails the whole range: holding 11 with count 5 passes, count 6 fails at 16. A range
    // may begin or end inside a float. The limit check comes before the cast, which would turn
    // 65536 into 0.
    for (int a = address; a < address + count; ++a) {
        if (a > 0xFFFF || !findRegister(space, static_cast<std::uint16_t>(a)))
            return false;
    }
    return true;
}

// Gaps count too, since the size follows from the highest address: the split flow at 21 is a
// float, so Input gives 23.
int tableSize(Space space) {
    int size = 0;
    for (const RegisterDef& def : registerMap()) {
        if (def.space == space)
            size = std::max(size, def.address + width(def.kind));
    }
    return size;
}

// Done by hand rather than with libmodbus's modbus_set_float_cdab/modbus_get_float_cdab: in libmodbus
// 3.1.6 those two swap bytes differently from each other on little-endian hosts.
void putFloat(std::uint16_t* words, float value) {
    // 1.0f is 0x3F800000, so words[0] becomes 0x0000 and words[1] 0x3F80. The caller provides room
    // for two words.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    words[0] = static_cast<std::uint16_t>(bits & 0xFFFF);
    words[1] = static_cast<std::uint16_t>(bits >> 16);
}

// Inverse of putFloat; both words must come from the same value, or the result is an unrelated
// number.
float getFloat(const std::uint16_t* words) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(words[0]) |
                                (static_cast<std::uint32_t>(words[1]) << 16));
}

}  // namespace kd71
