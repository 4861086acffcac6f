#pragma once

#include "gas_model.h"

#include <modbus.h>

#include <array>
#include <cstdint>

namespace kd71 {

// A plain reference flow meter on the outlets of the three branches, answering at an address of its own
// on the device's line: what a service engineer puts beside a controller to check its flow readings.
// Input registers 1, 3 and 5 hold the carrier, column and purge flows (mL/min) as floats in the KD71's
// word order. It measures what really passes, so a miscalibrated device shows against it; its own
// error is a fixed share of the reading within the meter's accuracy, one per channel, and it shows
// whole thousandths.
class ReferenceMeter {
  public:
    static constexpr double kAccuracy = 0.002;    // of reading
    static constexpr double kResolution = 0.001;  // mL/min
    static constexpr std::uint16_t kFirstRegister = 1;
    static constexpr int kChannels = 3;

    ReferenceMeter(int address, std::uint32_t seed);
    ~ReferenceMeter();
    ReferenceMeter(const ReferenceMeter&) = delete;
    ReferenceMeter& operator=(const ReferenceMeter&) = delete;

    int address() const { return m_address; }
    modbus_mapping_t* mapping() { return m_mapping; }

    // Takes a reading of the flows that pass now into the input registers.
    void measure(const GasModel& gas);
    // What the meter shows for a true flow on a channel (0 carrier, 1 column, 2 purge).
    double reading(int channel, double trueFlow) const;
    double shown(int channel) const;  // the last reading in the registers

  private:
    int m_address;
    std::array<double, kChannels> m_error{};  // share of the reading, within +-kAccuracy
    modbus_mapping_t* m_mapping = nullptr;
};

}  // namespace kd71
