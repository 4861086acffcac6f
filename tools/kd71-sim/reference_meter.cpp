/*
 * Draws a fixed relative error for each channel from the seed at construction; each measure call
 * then writes the scaled, rounded flows into the input registers, where shown reads them back.
 */
#include "reference_meter.h"

#include "register_map.h"

#include <cmath>
#include <new>
#include <random>

namespace kd71 {

ReferenceMeter::ReferenceMeter(int address, std::uint32_t seed) : m_address(address) {
    // Its own seed stream: adding the meter does not change the device's noise.
    std::mt19937 rng(seed ^ 0x4d455452u);
    std::uniform_real_distribution<double> error(-kAccuracy, kAccuracy);
    for (double& e : m_error) e = error(rng);
    // Covers registers 1 to 6, two per float. Index 0 of tab_input_registers is register 1, so
    // channel c starts at index 2 * c.
    m_mapping = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, kFirstRegister, 2 * kChannels);
    if (!m_mapping)
        throw std::bad_alloc();
}

ReferenceMeter::~ReferenceMeter() {
    modbus_mapping_free(m_mapping);
}

double ReferenceMeter::reading(int channel, double trueFlow) const {
    return std::round(trueFlow * (1 + m_error[channel]) / kResolution) * kResolution;
}

void ReferenceMeter::measure(const GasModel& gas) {
    for (int c = 0; c < kChannels; ++c) {
        const double value = reading(c, gas.physicalFlow(static_cast<Branch>(c)));
        putFloat(m_mapping->tab_input_registers + 2 * c, static_cast<float>(value));
    }
}

double ReferenceMeter::shown(int channel) const {
    return getFloat(m_mapping->tab_input_registers + 2 * channel);
}

}  // namespace kd71
