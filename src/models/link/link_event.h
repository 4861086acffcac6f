#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// What happened on the device link, one event at a time: the fate of every request and of every byte
// received. The traffic view, the step bench and the command-line tool listen; the link keeps the last
// events in a ring whatever listens.
enum class LinkEventKind : std::uint8_t {
    Queued,               // a request joined the queue (bytes: nothing; count: queue length after)
    Sent,                 // its first sending (bytes: the frame)
    Resent,               // a later sending (bytes: the frame; count: the sending's number, 2..)
    ChunkReceived,        // bytes handed over by the reader (bytes: the chunk; at: the reader's stamp)
    Answered,             // the head's reply was applied (bytes: the reply; count: its length)
    ExceptionReply,       // the device refused the head: function | 0x80 (bytes: the reply; count: code)
    CrcError,             // a frame for the head whose check bytes do not match (bytes: the frame)
    MismatchedReply,      // a good frame that does not fit the head: byte count or echo (bytes: it;
                          // count: its length)
    StrayBytesDiscarded,  // bytes that belong to no frame (count: how many)
    LateRepeatDiscarded,  // bytes arriving while no request was on the wire: the quiet window before a
                          // sending or the settle period after a resent one (count: how many)
    Dropped,              // a request left unanswered after its last resend
    Discarded,            // a request taken off the queue by a close or by the link's end
    PortOpened,
    PortClosed,  // closed by the user
    PortLost,    // the reader stopped: adapter unplugged, peer gone
};

struct LinkEvent {
    // Frames of this device are at most 13 bytes, but a read of several registers is answered with up
    // to 255: longer frames and chunks keep their first bytes here (count says how many there were).
    static constexpr std::size_t kMaxBytes = 32;

    LinkEventKind kind = LinkEventKind::Queued;
    std::uint8_t byteCount = 0;   // bytes held in `bytes`
    std::uint64_t requestId = 0;  // 0: no request concerned
    std::chrono::steady_clock::time_point at{};
    std::uint32_t count = 0;
    std::array<std::uint8_t, kMaxBytes> bytes{};

    std::span<const std::uint8_t> frame() const { return {bytes.data(), byteCount}; }
    void setBytes(std::span<const std::uint8_t> data) {
        byteCount = std::uint8_t(std::min(data.size(), kMaxBytes));
        std::copy_n(data.begin(), byteCount, bytes.begin());
    }
};

// Told of every link event as it happens, on the link's thread. A listener must not queue requests or
// close the port from inside onLinkEvent (the link is in the middle of a step); post such work instead.
class LinkObserver {
  public:
    virtual ~LinkObserver() = default;
    virtual void onLinkEvent(const LinkEvent& event) = 0;
};

// The last `capacity` events, oldest first. The storage is taken once: adding an event never allocates.
class LinkEventRing {
  public:
    explicit LinkEventRing(std::size_t capacity = 10000) : m_capacity(std::max<std::size_t>(capacity, 1)) {}

    // The slot stays where it is for as long as the ring lives (an observer may note more events while
    // it reads one). Slots are made a block at a time as the ring first fills, so a link that is made and
    // dropped often (tests, a bus scan) does not pay for ten thousand events it never notes.
    LinkEvent& push() {
        LinkEvent& slot = at(m_next);
        m_next = (m_next + 1) % m_capacity;
        ++m_total;
        return slot;
    }
    std::size_t size() const { return std::min<std::uint64_t>(m_total, m_capacity); }
    std::size_t capacity() const { return m_capacity; }
    // Events ever added, including those the ring has forgotten.
    std::uint64_t total() const { return m_total; }
    // i = 0 is the oldest event kept.
    const LinkEvent& operator[](std::size_t i) const {
        const std::size_t oldest = m_total > m_capacity ? m_next : 0;
        const std::size_t index = (oldest + i) % m_capacity;
        return (*m_blocks[index / kBlock])[index % kBlock];
    }
    void clear() {
        m_next = 0;
        m_total = 0;
    }

  private:
    static constexpr std::size_t kBlock = 256;
    using Block = std::array<LinkEvent, kBlock>;

    LinkEvent& at(std::size_t index) {
        while (m_blocks.size() <= index / kBlock) m_blocks.push_back(std::make_unique<Block>());
        return (*m_blocks[index / kBlock])[index % kBlock];
    }

    std::size_t m_capacity;
    std::vector<std::unique_ptr<Block>> m_blocks;
    std::size_t m_next = 0;
    std::uint64_t m_total = 0;
};

const char* linkEventKindName(LinkEventKind kind);
