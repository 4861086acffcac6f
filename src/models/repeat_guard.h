#pragma once

// A read reply names no register. A reply that repeats the previous one byte for byte may be that reply
// sent again (a device repeating itself, or a peer, pipe or USB adapter releasing it late) rather than
// the answer to the request on the wire: taken at once it would shift a value into the wrong register,
// and every value after it, one request late. Such a reply is held, and taken only when no other answer
// follows within the hold; one that truly repeats the previous value costs the hold and nothing else.
// The link's queue and its sampling plans keep this rule alike, each with a guard of its own.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

class RepeatGuard {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // A request's answer: the time from its sending counts when it was sent once (after a resend it says
    // nothing of the peer's pace).
    void noteAnswer(TimePoint sentAt, TimePoint answeredAt, int sendCount);
    // The newest slowest of those; zero before the first.
    Duration slowestLatency() const;
    // A read reply taken as the answer for the register at `address` read with `functionCode`.
    void noteReadReply(std::span<const std::uint8_t> frame, int functionCode, int address);
    // The newest read reply `other` took (its pace stays this guard's own).
    void takeReplyOf(const RepeatGuard& other);

    // Whether `frame`, answering a read of `address` with `functionCode`, must be held. A read of the
    // register read just before is not held: a repeat could only bring that register's own value, and
    // sampling one value back to back (a device that refreshes it slower than it is read) would pay the
    // hold every time.
    bool mustHold(std::span<const std::uint8_t> frame, int functionCode, int address) const;

    // How long a reply held at `now` waits for another answer to the request sent at `sentAt`: that
    // answer, if the held reply was a repeat, comes about one answer time after the sending, and twice
    // the slowest of the newest sets the measure (a busy peer answers late now and then). Never shorter
    // than the line's quiet window, never as long as a resend's wait.
    Duration holdPeriod(TimePoint sentAt, TimePoint now, Duration window, Duration responseTimeout) const;

  private:
    std::array<Duration, 16> m_latencies{};
    std::size_t m_latencyCount = 0;
    std::vector<std::uint8_t> m_lastReply;
    int m_lastFunction = 0;
    int m_lastAddress = -1;
};
