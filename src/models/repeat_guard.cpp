/*
 * Keeps the newest answer times and the last read reply, so that a reply repeating it for another
 * register can be held for a time fitted to the peer's pace.
 */
#include "models/repeat_guard.h"

#include <algorithm>

void RepeatGuard::noteAnswer(TimePoint sentAt, TimePoint answeredAt, int sendCount) {
    if (sendCount != 1 || answeredAt < sentAt)
        return;
    // A ring of 16: the 17th time overwrites the first.
    m_latencies[m_latencyCount++ % m_latencies.size()] = answeredAt - sentAt;
}

RepeatGuard::Duration RepeatGuard::slowestLatency() const {
    const auto noted = m_latencies.begin() + std::ptrdiff_t(std::min(m_latencyCount, m_latencies.size()));
    return m_latencyCount == 0 ? Duration::zero() : *std::max_element(m_latencies.begin(), noted);
}

void RepeatGuard::noteReadReply(std::span<const std::uint8_t> frame, int functionCode, int address) {
    m_lastReply.assign(frame.begin(), frame.end());
    m_lastFunction = functionCode;
    m_lastAddress = address;
}

void RepeatGuard::takeReplyOf(const RepeatGuard& other) {
    m_lastReply = other.m_lastReply;
    m_lastFunction = other.m_lastFunction;
    m_lastAddress = other.m_lastAddress;
}

bool RepeatGuard::mustHold(std::span<const std::uint8_t> frame, int functionCode, int address) const {
    const bool sameRegister = functionCode == m_lastFunction && address == m_lastAddress;
    return !sameRegister && std::ranges::equal(frame, m_lastReply);
}

RepeatGuard::Duration RepeatGuard::holdPeriod(TimePoint sentAt, TimePoint now, Duration window,
                                              Duration responseTimeout) const {
    // Sent at 0 ms, slowest 20, window 5, now 10: 40 + 5 - 10 leaves 35 ms. With a 100 ms timeout
    // the bounds are 5 and 50; the inner max keeps the upper bound from falling below the lower,
    // which clamp requires.
    const Duration left = sentAt + 2 * slowestLatency() + window - now;
    return std::clamp(left, window, std::max(window, Duration(responseTimeout / 2)));
}
