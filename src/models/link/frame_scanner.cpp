#include "models/link/frame_scanner.h"

#include "widgets/crc16.h"

#include <algorithm>
#include <cstring>

namespace {

// Once the consumed prefix is this long and at least half of the buffer, it is cut off.
constexpr std::size_t kCompactThreshold = 4096;

}  // namespace

bool FrameScanner::checkBytesGood(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3)
        return false;
    const auto crc = crc16Modbus(frame.first(frame.size() - 2));
    return crc[0] == frame[frame.size() - 2] && crc[1] == frame[frame.size() - 1];
}

bool FrameScanner::isExceptionReply(std::span<const std::uint8_t> frame, const ScanTarget& target) {
    if (frame.size() < kExceptionReplyLength || frame[0] != target.deviceAddress ||
        frame[1] != (target.functionCode | 0x80))
        return false;
    return checkBytesGood(frame.first(kExceptionReplyLength));
}

bool FrameScanner::fitsTarget(std::span<const std::uint8_t> frame, const ScanTarget& target) {
    // As far as the protocol allows, the reply must fit the request: noise that happens to pass the CRC,
    // or an answer meant for another request, is not taken.
    if (frame.size() != target.replyLength || frame.size() < kExceptionReplyLength ||
        frame[0] != target.deviceAddress || frame[1] != target.functionCode)
        return false;
    switch (target.functionCode) {
        case fc::kReadConfig:
        case fc::kReadStatus:
            return frame[2] == frame.size() - 5;
        case fc::kWriteSingle:
        case fc::kWriteMultiple: {
            const auto address = int2uint8(target.registerAddress);
            return frame.size() >= 6 && target.firstWord && frame[2] == address[0] &&
                   frame[3] == address[1] && frame[4] == (*target.firstWord)[0] &&
                   frame[5] == (*target.firstWord)[1];
        }
        default:
            return false;
    }
}

void FrameScanner::append(std::span<const std::uint8_t> bytes) {
    if (m_start == m_bytes.size()) {
        m_bytes.clear();
        m_start = 0;
        m_suspectEnd.reset();  // it ended inside the consumed bytes and was told then
    } else if (m_start >= kCompactThreshold && m_start * 2 >= m_bytes.size()) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_start));
        if (m_suspectEnd)
            *m_suspectEnd -= m_start;
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

FrameScanner::Result FrameScanner::scan(const ScanTarget& target) {
    const std::uint8_t address = target.deviceAddress;
    const std::size_t need = target.replyLength;
    for (;;) {
        const std::size_t end = m_bytes.size();
        // The shortest frame that can end the request is an exception reply.
        if (need < kExceptionReplyLength || end - m_start < kExceptionReplyLength)
            return {};
        const std::uint8_t* base = m_bytes.data();
        const std::size_t lastStart = end - kExceptionReplyLength;
        const void* found = std::memchr(base + m_start, address, lastStart - m_start + 1);
        if (!found) {
            skip(lastStart + 1 - m_start);
            return {};
        }
        skip(std::size_t(static_cast<const std::uint8_t*>(found) - base) - m_start);
        const std::span<const std::uint8_t> here(m_bytes.data() + m_start, end - m_start);
        if (isExceptionReply(here, target)) {
            tellPassedOver();
            return {Verdict::Exception, here.first(kExceptionReplyLength)};
        }
        if (here[1] != target.functionCode) {
            skip(1);
            continue;
        }
        if (here.size() < need)
            return {};  // the rest of the frame is still on its way
        const std::span<const std::uint8_t> frame = here.first(need);
        if (!checkBytesGood(frame)) {
            if (!m_suspectEnd) {
                m_suspectEnd = m_start + need;
                m_suspectFrame.assign(frame.begin(), frame.end());
            }
            skip(1);
            continue;
        }
        if (!fitsTarget(frame, target)) {
            m_passed.push_back({PassedOver::Kind::Mismatch, 0, Bytes(frame.begin(), frame.end())});
            skip(1);
            continue;
        }
        tellPassedOver();
        return {Verdict::Reply, frame};
    }
}

void FrameScanner::consume(std::size_t count) {
    m_start = std::min(m_bytes.size(), m_start + count);
}

std::size_t FrameScanner::discard() {
    if (m_suspectEnd)
        flushSuspect(false);
    flushStray();
    const std::size_t unconsumed = buffered();
    m_bytes.clear();
    m_start = 0;
    return unconsumed;
}

void FrameScanner::skip(std::size_t count) {
    m_start += count;
    m_strayCount += count;
    if (m_suspectEnd && m_start >= *m_suspectEnd)
        flushSuspect(false);
}

void FrameScanner::flushStray() {
    if (m_strayCount == 0)
        return;
    m_passed.push_back({PassedOver::Kind::Stray, std::uint32_t(m_strayCount), {}});
    m_strayCount = 0;
}

void FrameScanner::flushSuspect(bool wasNoise) {
    if (!wasNoise) {
        // Told as one CRC error, not also as stray bytes.
        const std::size_t start = *m_suspectEnd - m_suspectFrame.size();
        const std::size_t skipped = std::min(m_start, *m_suspectEnd) - std::min(m_start, start);
        m_strayCount -= std::min(m_strayCount, skipped);
        m_passed.push_back(
            {PassedOver::Kind::CrcError, std::uint32_t(m_suspectFrame.size()), m_suspectFrame});
    }
    m_suspectEnd.reset();
}

void FrameScanner::tellPassedOver() {
    // A suspect frame that overlaps the good frame at the scan position was noise that looked like a
    // frame's start.
    if (m_suspectEnd)
        flushSuspect(*m_suspectEnd > m_start);
    flushStray();
}
