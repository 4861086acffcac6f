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
    // The newest answer time was the longer of two possible ones; it proved to be the shorter.
    void reviseNewest(Duration latency) {
        if (m_count > 0)
            m_latencies[(m_count - 1) % m_latencies.size()] = std::clamp(latency, Duration::zero(), kLongest);
    }
    bool known() const { return m_count > 0; }
    // The device was seen sending an answer again (a copy after the original). A reply equal to the
    // previous one can then be a repeat even where nothing else follows it.
    void noteRepeat() { m_repeats = true; }
    bool repeats() const { return m_repeats; }
    Duration slowest() const {
        const auto end = m_latencies.begin() + std::ptrdiff_t(std::min(m_count, m_latencies.size()));
        return m_count == 0 ? Duration::zero() : *std::max_element(m_latencies.begin(), end);
    }
    // How long after its last sending a request sent several times may still be answered. A device
    // answers within the response time-out (that is what the user set it to), and a slow one within the
    // slowest time it showed, half as long again (its pace varies with what it is doing): the longer of
    // the two, plus the line's silence. Waiting this long costs only where a request needed a resend.
    Duration owedBound(Duration responseTimeout, Duration silence) const {
        const Duration slow = slowest();
        return std::min(kLongest, std::max(responseTimeout, slow + slow / 2) + silence);
    }
    // How long after its sending a request's own answer may still come while a reply equal to the
    // previous one is held for it: twice the slowest answer time the device showed, plus the silence
    // (the response time-out before it showed any). A hold ends as soon as another answer comes, so it
    // costs only where two registers in a row answer alike and the device repeats nothing.
    Duration holdBound(Duration responseTimeout, Duration silence) const {
        if (!known())
            return responseTimeout + silence;
        return std::min(kLongest, 2 * slowest() + silence);
    }

  private:
    std::array<Duration, 16> m_latencies{};
    std::size_t m_count = 0;
    bool m_repeats = false;
};
