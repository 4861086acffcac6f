#include "register_map.h"

#include <algorithm>
#include <bit>

namespace kd71 {

namespace {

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
        {Holding, reg::kCarrierSetPoint, Float, 50.0, "carrier set-point"},
        {Holding, reg::kValveMode, Int, 2, "valve mode (0 open, 1 closed, 2 closed loop)"},
        {Holding, 14, Int, 1, "memory function"},
        {Holding, 15, Int, 0, "mass/volume flow"},
        {Holding, 17, Float, 20.0, "standard temperature"},

        // Carrier PID (P, I, integral limit, D, derivative filter in address order) and filters.
        {Holding, 22, Float, 1.2, "carrier P"},
        {Holding, 24, Float, 0.35, "carrier I"},
        {Holding, 26, Float, 100.0, "carrier integral limit"},
        {Holding, 28, Float, 0.05, "carrier D"},
        {Holding, 30, Float, 0.1, "carrier derivative filter"},
        {Holding, 38, Float, 0.2, "control filter"},
        {Holding, 40, Float, 0.5, "display filter"},

        // Capillary and purge branches.
        {Holding, reg::kCapillarySetPoint, Float, 100.0, "capillary set-point"},
        {Holding, 463, Float, 0.8, "split P"},
        {Holding, 465, Float, 0.25, "split I"},
        {Holding, 467, Float, 80.0, "split integral limit"},
        {Holding, 469, Float, 0.02, "split D"},
        {Holding, 471, Float, 0.1, "split derivative filter"},
        {Holding, reg::kPurgeSetPoint, Float, 3.0, "purge set-point"},
        {Holding, 475, Float, 0.6, "purge P"},
        {Holding, 477, Float, 0.2, "purge I"},
        {Holding, 479, Float, 50.0, "purge integral limit"},
        {Holding, 481, Float, 0.01, "purge D"},
        {Holding, 483, Float, 0.1, "purge derivative filter"},
        {Holding, 485, Float, 0.2, "capillary filter"},
        {Holding, 487, Float, 0.2, "purge filter"},

        // Calibration tables: point count, five pressures (kPa), five flows (mL/min).
        {Holding, 525, Int, 5, "capillary calibration count"},
        {Holding, 546, Int, 5, "purge calibration count"},

        {Holding, reg::kCapillarySwitch, Int, 0, "capillary control (0 pressure, 1 flow)"},
        {Holding, reg::kPurgeSwitch, Int, 1, "purge control (0 pressure, 1 flow)"},
        {Holding, reg::kSplitMode, Int, 0, "split mode (0 split, 1 splitless, 2 split ratio)"},
        {Holding, 570, Float, 0.9, "splitless P"},
        {Holding, 572, Float, 0.3, "splitless I"},
        {Holding, 574, Float, 80.0, "splitless integral limit"},
        {Holding, 576, Float, 0.02, "splitless D"},
        {Holding, 578, Float, 0.1, "splitless derivative filter"},
    };
    for (int i = 0; i < 5; ++i) {
        const auto step = static_cast<std::uint16_t>(2 * i);
        map.push_back(
            {Holding, static_cast<std::uint16_t>(526 + step), Float, 50.0 * i, "capillary pressure"});
        map.push_back({Holding, static_cast<std::uint16_t>(536 + step), Float, 1.0 * i, "capillary flow"});
        map.push_back({Holding, static_cast<std::uint16_t>(547 + step), Float, 25.0 * i, "purge pressure"});
        map.push_back({Holding, static_cast<std::uint16_t>(557 + step), Float, 1.5 * i, "purge flow"});
    }
    std::sort(map.begin(), map.end(), [](const RegisterDef& a, const RegisterDef& b) {
        return a.space != b.space ? a.space < b.space : a.address < b.address;
    });
    return map;
}

int width(Kind kind) {
    return kind == Kind::Float ? 2 : 1;
}

}  // namespace

const std::vector<RegisterDef>& registerMap() {
    static const std::vector<RegisterDef> map = buildMap();
    return map;
}

std::optional<RegisterDef> findRegister(Space space, std::uint16_t address) {
    for (const RegisterDef& def : registerMap()) {
        if (def.space == space && address >= def.address && address < def.address + width(def.kind))
            return def;
    }
    return std::nullopt;
}

bool covers(Space space, int address, int count) {
    if (address < 0 || count < 1)
        return false;
    for (int a = address; a < address + count; ++a) {
        if (a > 0xFFFF || !findRegister(space, static_cast<std::uint16_t>(a)))
            return false;
    }
    return true;
}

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
    const auto bits = std::bit_cast<std::uint32_t>(value);
    words[0] = static_cast<std::uint16_t>(bits & 0xFFFF);
    words[1] = static_cast<std::uint16_t>(bits >> 16);
}

float getFloat(const std::uint16_t* words) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(words[0]) |
                                (static_cast<std::uint32_t>(words[1]) << 16));
}

}  // namespace kd71
