#include "models/real_time_sampler.h"

#include "models/device.h"

RealTimeSampler::RealTimeSampler(SerialModel& link, double& sampleIndex, Counting counting)
    : m_link(link), m_sampleIndex(sampleIndex), m_counting(counting) {}

bool RealTimeSampler::isReady() const {
    // A closed port (the user's close, or a lost adapter the link is reopening) answers nothing: reads
    // queued now would only end unanswered. Real time stays on and goes on once the port is open.
    return m_link.isOpen() && m_link.queueLength() == 0;
}

bool RealTimeSampler::tick(const std::vector<RegisterPtr>& registers) {
    // Ticks count only while something can be sampled: across a lost or closed port the index stands
    // still, so the chart does not stretch an outage over numbers that no sample ever had.
    if (m_counting == Counting::PerTick && m_link.isOpen())
        m_sampleIndex += 1;
    if (!isReady())
        return false;
    // A copy: a read request may lead to a redraw that changes the selection.
    for (const RegisterPtr& reg : std::vector<RegisterPtr>(registers)) {
        reg->chartIndexBuff = m_sampleIndex;
        m_link.readRegister(reg);
    }
    if (m_counting == Counting::PerBatch)
        m_sampleIndex += 1;
    return true;
}

bool statusValueStale(bool hasValue, bool linkOpen, bool realTimeOn, bool sampled) {
    return hasValue && (!linkOpen || (realTimeOn && !sampled));
}
