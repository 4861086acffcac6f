#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

// How late one device answers: the newest answer times it showed, from the request's sending to its
// answer's last byte. Where an answer followed several sendings of the request, the engine notes it
// against the first sending: the longer of the possible times, so that a slow device is never taken for
// a quick one.
class AnswerTiming {
  public:
    using Duration = std::chrono::steady_clock::duration;
    // Bounds of any guess: a device that ever answered after this long is broken, not slow.
    static constexpr Duration kLongest = std::chrono::seconds(5);

    void note(Duration latency) {
        m_latencies[m_count++ % m_latencies.size()] = std::clamp(latency, Duration::zero(), kLongest);
    }
    bool known() const { return m_count > 0; }
    Duration slowest() const {
        const auto end = m_latencies.begin() + std::ptrdiff_t(std::min(m_count, m_latencies.size()));
        return m_count == 0 ? Duration::zero() : *std::max_element(m_latencies.begin(), end);
    }
    // How long after its sending a request may still be answered: half as long again as the slowest of
    // the newest answers (a device's pace varies with what it is doing), plus the line's silence.
    // Before any answer, the response time-out stands for the device: it is what the user said it needs.
    Duration bound(Duration responseTimeout, Duration silence) const {
        if (!known())
            return responseTimeout + silence;
        const Duration slow = slowest();
        return std::min(kLongest, slow + slow / 2 + silence);
    }

  private:
    std::array<Duration, 16> m_latencies{};
    std::size_t m_count = 0;
};
