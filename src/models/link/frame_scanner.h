#pragma once

#include "models/frame_codec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// What the scanner looks for: the answer to the request at the head of the queue.
struct ScanTarget {
    std::uint8_t deviceAddress = 1;
    std::uint8_t functionCode = 0;
    std::uint16_t registerAddress = 0;
    // A write's answer echoes the register address and the first value word.
    std::optional<std::array<std::uint8_t, 2>> firstWord;
    std::size_t replyLength = 0;
};

// Cuts the answer to one request out of the bytes a line delivered: noise before it, the tail of an
// unwanted frame, a garbled copy, a frame for another request. A pure class: bytes and the request in,
// a verdict and an account of what was passed over out; no clock, no port, no queue. The link feeds it
// on the window's thread, a sampling plan on the link's own thread, the fuzz target directly.
//
// Bytes are dropped one position at a time so that an answer is found after noise or after the tail of
// an unwanted frame; only positions that cannot start an answer are jumped over. The frames found do
// not depend on how the bytes were cut into chunks.
class FrameScanner {
  public:
    enum class Verdict {
        NeedMore,   // no answer among the bytes yet (the rest may still be on its way)
        Reply,      // an answer that fits the request, check bytes good
        Exception,  // the device refused the request (function | 0x80), check bytes good
    };
    struct Result {
        Verdict verdict = Verdict::NeedMore;
        std::span<const std::uint8_t> frame;  // valid until the next append, consume or discard
    };
    // What the scanner passed over, in the order it decided.
    struct PassedOver {
        enum class Kind { Stray, CrcError, Mismatch };
        Kind kind = Kind::Stray;
        std::uint32_t count = 0;  // Stray: how many bytes
        Bytes frame;              // CrcError, Mismatch: the candidate frame
    };
    static constexpr std::size_t kExceptionReplyLength = 5;

    void append(std::span<const std::uint8_t> bytes);
    // Looks for the target's answer from the scan position on. After Reply or Exception the caller takes
    // the frame off with consume() (or leaves it to discard()).
    Result scan(const ScanTarget& target);
    void consume(std::size_t count);
    // Throws away every unconsumed byte; returns how many there were (after the account of what was
    // passed over before them).
    std::size_t discard();
    // Bytes received and not consumed yet.
    std::size_t buffered() const { return m_bytes.size() - m_start; }
    // The account since the last call (empty when nothing was passed over).
    std::vector<PassedOver> takePassedOver() { return std::exchange(m_passed, {}); }
    bool hasPassedOver() const { return !m_passed.empty(); }

    // Whether a complete frame is the target's answer or refusal, by the rules scan() uses.
    static bool isExceptionReply(std::span<const std::uint8_t> frame, const ScanTarget& target);
    static bool fitsTarget(std::span<const std::uint8_t> frame, const ScanTarget& target);
    static bool checkBytesGood(std::span<const std::uint8_t> frame);

  private:
    void skip(std::size_t count);
    void flushStray();
    void flushSuspect(bool wasNoise);
    // Tells what was passed over before the good frame at the scan position.
    void tellPassedOver();

    // Unconsumed bytes start at m_start; the consumed prefix is cut off now and then, so scanning a long
    // stream stays linear.
    Bytes m_bytes;
    std::size_t m_start = 0;
    // Stray bytes not told yet, and a candidate frame whose check bytes failed, told as a CRC error once
    // no good frame is found inside it (noise that happens to start with the address and function would
    // otherwise be told as a CRC error).
    std::size_t m_strayCount = 0;
    std::optional<std::size_t> m_suspectEnd;  // just past the suspect frame
    Bytes m_suspectFrame;
    std::vector<PassedOver> m_passed;
};
