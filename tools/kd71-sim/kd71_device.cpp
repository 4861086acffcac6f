#include "kd71_device.h"

#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>

namespace kd71 {

namespace {
constexpr const char* kFlashHeader = "kd71-flash 2";
// Memories of the first version hold PID and filter values on other scales than today's loops use.
constexpr const char* kOldFlashHeader = "kd71-flash 1";

// The registers that live in the configuration memory: everything but the error code and the command
// register, which describe the moment and not the configuration.
bool persistent(const RegisterDef& def) {
    return def.space == Space::Holding && def.address != reg::kErrorCode && def.address != reg::kCommand;
}
}  // namespace

Device::Device(const Settings& settings, double now)
    : m_gas(settings.seed, !settings.quietSensors, settings.plants, settings.zeros),
      m_flashFile(settings.flashFile),
      m_start(now),
      m_lastRefresh(now) {
    m_mapping = modbus_mapping_new_start_address(0, 0, 0, 0, 0, tableSize(Space::Holding), 0,
                                                 tableSize(Space::Input));
    if (!m_mapping)
        throw std::bad_alloc();
    for (const RegisterDef& def : registerMap()) {
        std::uint16_t* table =
            def.space == Space::Holding ? m_mapping->tab_registers : m_mapping->tab_input_registers;
        if (def.kind == Kind::Float) {
            putFloat(table + def.address, static_cast<float>(def.defaultValue));
        } else {
            table[def.address] = static_cast<std::uint16_t>(def.defaultValue);
        }
    }
    setHoldingInt(reg::kAddress, settings.address);
    setHoldingInt(reg::kBaud, settings.baud / 100);
    loadFlash();
    const GasInputs start = inputs();
    checkCalibrations(start);
    m_gas.settle(start);
    refresh(now);
}

Device::~Device() {
    modbus_mapping_free(m_mapping);
}

int Device::holdingInt(std::uint16_t address) const {
    return m_mapping->tab_registers[address];
}
double Device::holdingFloat(std::uint16_t address) const {
    return getFloat(m_mapping->tab_registers + address);
}
void Device::setHoldingInt(std::uint16_t address, int value) {
    m_mapping->tab_registers[address] = static_cast<std::uint16_t>(value);
}
void Device::setHoldingFloat(std::uint16_t address, double value) {
    putFloat(m_mapping->tab_registers + address, static_cast<float>(value));
}
double Device::inputFloat(std::uint16_t address) const {
    return getFloat(m_mapping->tab_input_registers + address);
}

PidGains Device::holdingGains(std::uint16_t base) const {
    return {holdingFloat(base), holdingFloat(base + 2), holdingFloat(base + 6), holdingFloat(base + 4),
            holdingFloat(base + 8)};
}

Calibration Device::holdingCalibration(std::uint16_t base) const {
    Calibration table;
    table.count = holdingInt(base);
    for (std::size_t i = 0; i < table.pressure.size(); ++i) {
        table.pressure[i] = holdingFloat(static_cast<std::uint16_t>(base + 1 + 2 * i));
        table.flow[i] = holdingFloat(static_cast<std::uint16_t>(base + 11 + 2 * i));
    }
    return table;
}

GasInputs Device::inputs() const {
    GasInputs in;
    in.valveMode = holdingInt(reg::kValveMode);
    in.splitMode = holdingInt(reg::kSplitMode);

    in.carrier.setPoint = holdingFloat(reg::kCarrierSetPoint);
    in.carrier.controlsFlow = false;  // the carrier's measured quantity is its flow
    in.carrier.gains = holdingGains(reg::kCarrierPid);
    in.carrier.controlFilter = holdingFloat(reg::kControlFilter);
    in.carrier.displayFilter = holdingFloat(reg::kDisplayFilter);

    // The capillary and purge filters act on their branch's sensor, so on what the loop sees and on what
    // the status registers report alike.
    in.capillary.setPoint = holdingFloat(reg::kCapillarySetPoint);
    in.capillary.controlsFlow = holdingInt(reg::kCapillarySwitch) == 1;
    in.capillary.gains = holdingGains(in.splitMode == 1 ? reg::kSplitlessPid : reg::kSplitPid);
    in.capillary.controlFilter = in.capillary.displayFilter = holdingFloat(reg::kCapillaryFilter);
    in.capillary.calibration = holdingCalibration(reg::kCapillaryCalibration);

    in.purge.setPoint = holdingFloat(reg::kPurgeSetPoint);
    in.purge.controlsFlow = holdingInt(reg::kPurgeSwitch) == 1;
    in.purge.gains = holdingGains(reg::kPurgePid);
    in.purge.controlFilter = in.purge.displayFilter = holdingFloat(reg::kPurgeFilter);
    in.purge.calibration = holdingCalibration(reg::kPurgeCalibration);
    return in;
}

void Device::checkCalibrations(const GasInputs& in) {
    // Raised once when a table turns unusable, so that a host clearing the error code sees it stay clear
    // until the next such change.
    auto check = [this](const Calibration& table, bool& wasUsable, int code) {
        const bool usable = table.usable();
        if (wasUsable && !usable)
            setHoldingInt(reg::kErrorCode, code);
        wasUsable = usable;
    };
    check(in.capillary.calibration, m_capillaryTableUsable, error::kCapillaryCalibration);
    check(in.purge.calibration, m_purgeTableUsable, error::kPurgeCalibration);
}

void Device::refresh(double now) {
    // The inputs in the registers now are the ones that held since the last request: writes only happen
    // while a request is served, right after this refresh.
    const GasInputs in = inputs();
    checkCalibrations(in);
    m_gas.advance(in, now - m_lastRefresh);
    if (now > m_lastRefresh)
        m_lastRefresh = now;
    const GasReadings r = m_gas.sample();
    std::uint16_t* status = m_mapping->tab_input_registers;
    putFloat(status + status::kCarrierFlow, static_cast<float>(r.carrierFlow));
    putFloat(status + status::kAccumulatedFlow, static_cast<float>(r.accumulatedFlow));
    putFloat(status + status::kTemperature, static_cast<float>(r.temperature));
    putFloat(status + status::kColumnPressure, static_cast<float>(r.columnPressure));
    putFloat(status + status::kPurgePressure, static_cast<float>(r.purgePressure));
    putFloat(status + status::kColumnFlow, static_cast<float>(r.columnFlow));
    putFloat(status + status::kPurgeFlow, static_cast<float>(r.purgeFlow));
    putFloat(status + status::kSplitFlow, static_cast<float>(r.splitFlow));
}

std::string Device::loopTrace() const {
    const GasInputs in = inputs();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "t=%.6f", m_start + m_gas.deviceTime());
    std::string text = buffer;
    for (int b = 0; b < kBranchCount; ++b) {
        const Branch branch = static_cast<Branch>(b);
        const BranchLoop& loop = m_gas.loop(branch);
        std::snprintf(buffer, sizeof buffer, " %s=%.4f %s.valve=%.3f", branchName(branch),
                      loop.trueControlled(in.branch(branch)), branchName(branch), loop.valveOpening());
        text += buffer;
    }
    return text;
}

bool Device::inMap(const std::uint8_t* request, int header) const {
    const std::uint8_t* p = request + header;
    const int function = p[0];
    const int address = (p[1] << 8) | p[2];
    const int count = (p[3] << 8) | p[4];
    switch (function) {
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return covers(Space::Holding, address, count);
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return covers(Space::Holding, address, 1);
        case MODBUS_FC_READ_INPUT_REGISTERS:
            return covers(Space::Input, address, count);
        case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
            const int writeAddress = (p[5] << 8) | p[6];
            const int writeCount = (p[7] << 8) | p[8];
            return covers(Space::Holding, address, count) && covers(Space::Holding, writeAddress, writeCount);
        }
        default:
            return true;  // coils, discrete inputs, unknown functions: libmodbus answers with its exceptions
    }
}

int Device::runPendingCommand() {
    const int command = holdingInt(reg::kCommand);
    if (command == 0)
        return 0;
    setHoldingInt(reg::kCommand, 0);
    switch (command) {
        case command::kFlowZero:
            m_gas.zeroFlows();
            break;
        case command::kAccumulatedZero:
            m_gas.zeroAccumulated();
            break;
        case command::kBurn:
            if (!saveFlash())
                setHoldingInt(reg::kErrorCode, error::kBurnFailed);
            break;
        case command::kColumnPressureZero:
            m_gas.zeroColumnPressure();
            break;
        case command::kPurgePressureZero:
            m_gas.zeroPurgePressure();
            break;
        default:
            setHoldingInt(reg::kErrorCode, error::kUnknownCommand);
            break;
    }
    // Zeroing acts on the sensors at once: the next read shows it.
    refresh(m_lastRefresh);
    return command;
}

bool Device::saveFlash() {
    m_flashMessage.clear();
    if (m_flashFile.empty())
        return true;  // no file given: the memory lasts for the run
    // Write a new file and rename it over the old one, so that a failed burn never leaves half a
    // configuration behind.
    const std::string temporary = m_flashFile + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << kFlashHeader << '\n';
        for (const RegisterDef& def : registerMap()) {
            if (!persistent(def))
                continue;
            for (int i = 0; i < (def.kind == Kind::Float ? 2 : 1); ++i) {
                const int address = def.address + i;
                out << address << ' ' << m_mapping->tab_registers[address] << '\n';
            }
        }
        out.flush();
        if (!out) {
            m_flashMessage = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), m_flashFile.c_str()) != 0) {
        m_flashMessage = "cannot replace " + m_flashFile;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void Device::loadFlash() {
    m_flashMessage.clear();
    if (m_flashFile.empty())
        return;
    std::ifstream in(m_flashFile);
    if (!in)
        return;  // nothing burnt yet: factory defaults
    std::string header;
    std::getline(in, header);
    if (header == kOldFlashHeader) {
        // Not damaged, only from before the loops ran on today's scales: factory values, no error.
        m_flashMessage = m_flashFile + " was burnt by an earlier kd71-sim whose gains meant otherwise; " +
                         "starting from factory values";
        return;
    }
    std::vector<std::pair<int, int>> words;
    bool good = header == kFlashHeader;
    std::string line;
    while (good && std::getline(in, line)) {
        if (line.empty())
            continue;
        std::istringstream fields(line);
        int address = -1, value = -1;
        std::string rest;
        if (!(fields >> address >> value) || (fields >> rest) || value < 0 || value > 0xFFFF || address < 0 ||
            address > 0xFFFF) {
            good = false;
            break;
        }
        const auto def = findRegister(Space::Holding, static_cast<std::uint16_t>(address));
        if (def && persistent(*def))
            words.emplace_back(address, value);
    }
    if (!good) {
        // Like a device whose memory check fails: factory defaults and an error code the host can read.
        m_flashMessage = m_flashFile + " is not a KD71 configuration memory; starting from defaults";
        setHoldingInt(reg::kErrorCode, error::kFlashCorrupt);
        return;
    }
    for (auto [address, value] : words) m_mapping->tab_registers[address] = static_cast<std::uint16_t>(value);
}

}  // namespace kd71
