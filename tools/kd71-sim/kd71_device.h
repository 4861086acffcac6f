#pragma once

#include "gas_model.h"
#include "register_map.h"

#include <modbus.h>

#include <array>
#include <cstdint>
#include <string>

namespace kd71 {

// The device behind the line: the register tables that libmodbus serves, the gas model that moves the
// status registers, and the commands of the command register. It does no I/O of its own apart from the
// flash file; time comes in as seconds on any steady clock, so tests can drive it.
class Device {
  public:
    struct Settings {
        int address = 1;
        int baud = 9600;
        std::uint32_t seed = 71;
        bool quietSensors = false;
        std::string flashFile;  // empty: the configuration lives for the run only
        std::array<PlantSettings, kBranchCount> plants = factory::kPlants;
        ZeroSettings zeros;
    };

    explicit Device(const Settings& settings, double now = 0);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    modbus_mapping_t* mapping() { return m_mapping; }

    // Lets the gas model run up to `now` and puts fresh sensor samples into the status registers.
    void refresh(double now);

    // Whether the request (as libmodbus received it, `header` bytes before the function code) only
    // touches registers of the map. Requests for other functions are left to libmodbus to judge.
    bool inMap(const std::uint8_t* request, int header) const;

    // Carries out a command that a write left in the command register, then clears the register.
    // Returns the command number, or 0 when there was none.
    int runPendingCommand();

    // The loops' true state for the trace: "t=S carrier=V carrier.valve=O capillary=... purge=...", with
    // t the device's time (the clock given to refresh, at the last period run), V the true controlled
    // value of the branch and O its valve opening in %.
    std::string loopTrace() const;

    // Diagnostics of the last flash operation (empty when it went well).
    const std::string& flashMessage() const { return m_flashMessage; }

    int holdingInt(std::uint16_t address) const;
    double holdingFloat(std::uint16_t address) const;
    void setHoldingInt(std::uint16_t address, int value);
    void setHoldingFloat(std::uint16_t address, double value);
    double inputFloat(std::uint16_t address) const;

    GasModel& gas() { return m_gas; }
    const GasModel& gas() const { return m_gas; }

    // What the loops are asked to do, as the registers say now (the PID group of the capillary branch
    // chosen by the split mode).
    GasInputs inputs() const;

  private:
    PidGains holdingGains(std::uint16_t base) const;
    Calibration holdingCalibration(std::uint16_t base) const;
    // Raises the branch's error code when its calibration table has just become unusable.
    void checkCalibrations(const GasInputs& in);
    bool saveFlash();
    void loadFlash();

    modbus_mapping_t* m_mapping = nullptr;
    GasModel m_gas;
    std::string m_flashFile;
    std::string m_flashMessage;
    double m_start = 0;  // the clock at the start, when the gas model's time was 0
    double m_lastRefresh = 0;
    bool m_capillaryTableUsable = true;
    bool m_purgeTableUsable = true;
};

}  // namespace kd71
