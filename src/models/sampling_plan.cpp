/*
 * Runs a list of requests round and round as a state machine: a pause, a sending, a wait for the
 * answer, then the next request, until it yields or ends. onDeadline and onBytes drive it and
 * gather answers and events in m_output, which the notified side empties with take. The public
 * methods lock m_mutex, and the private helpers rely on that lock being held already. The notify
 * callback is called after the lock is released, so it may call back in.
 */
#include "models/sampling_plan.h"

#include "models/device.h"

#include <algorithm>

namespace {

// Events wait for the window's thread with the answers; a window that does not collect for long keeps
// at most this many (the link's own ring keeps no more either).
constexpr std::size_t kMaxWaitingEvents = 10000;
// Without answers, events alone wake the window's thread once this many are waiting.
constexpr std::size_t kEventsWorthAWake = 64;

}  // namespace

PlanExchange::PlanExchange(Config config, std::function<void()> notify)
    : m_config(std::move(config)), m_notify(std::move(notify)) {}

// Bind before the first deadline is served: sendCurrent passes over an empty writer but still
// starts the wait for an answer.
void PlanExchange::bind(Writer writer) {
    const std::lock_guard lock(m_mutex);
    m_writer = std::move(writer);
}

PlanExchange::Stamp PlanExchange::deadline() const {
    const std::lock_guard lock(m_mutex);
    switch (m_phase) {
        case Phase::Pausing:
            return m_sendAt;
        case Phase::Waiting:
            // With a reply held, whichever comes first counts: sent at 0 ms, timeout 100, hold
            // until 35 gives 35.
            return m_held.empty() ? m_lastSentAt + m_config.responseTimeout
                                  : std::min(m_holdUntil, m_lastSentAt + m_config.responseTimeout);
        default:
            // Yielded or ended: no timer is needed.
            return Stamp::max();
    }
}

void PlanExchange::onDeadline(Stamp now) {
    bool tell = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_phase == Phase::Pausing && now >= m_sendAt) {
            if (m_stopWanted) {
                finish(PlanEnd::Stopped);
            } else if (m_yieldWanted) {
                m_phase = Phase::Yielded;
                m_output.yielded = true;
            } else {
                sendCurrent(now, false);
            }
        } else if (m_phase == Phase::Waiting && !m_held.empty() && now >= m_holdUntil) {
            // No other answer came: the held one was the answer, its value the same as before.
            const Bytes frame = std::exchange(m_held, {});
            // The answer is stamped with its arrival, while the pause after it runs from now, when
            // the hold ended.
            acceptAnswer(frame, m_heldAt, now);
        } else if (m_phase == Phase::Waiting && now >= m_lastSentAt + m_config.responseTimeout) {
            // A reply is still held here only when its hold reaches past the timeout; it then
            // counts as a repeat and the request goes out again or is given up.
            dropHeld(now);
            // The first sending is counted too: maxResends 2 allows three sendings, and the third
            // timeout drops the request and ends the plan.
            if (m_sendCount <= m_config.maxResends) {
                sendCurrent(now, true);
            } else {
                const std::size_t left = m_scanner.discard();
                notePassedOver(now);
                if (left > 0)
                    event(LinkEventKind::StrayBytesDiscarded, 0, {}, std::uint32_t(left), now);
                event(LinkEventKind::Dropped, m_requestId, {}, 0, now);
                finish(PlanEnd::Dropped);
            }
        }
        // m_notified stays set until take, so one wake covers whatever gathers meanwhile. Events
        // alone are not urgent and wait for an answer, a yield, an end or a sufficient number.
        tell =
            !m_notified && (!m_output.answers.empty() || m_output.yielded ||
                            m_output.end != PlanEnd::Running || m_output.events.size() >= kEventsWorthAWake);
        m_notified = m_notified || tell;
    }
    if (tell && m_notify)
        m_notify();
}

bool PlanExchange::onBytes(std::span<const std::uint8_t> bytes, Stamp stamp) {
    bool tell = false;
    {
        const std::lock_guard lock(m_mutex);
        // False tells the caller that the plan did not take these bytes.
        if (m_phase == Phase::Yielded || m_phase == Phase::Ended)
            return false;
        m_output.lastReceivedAt = stamp;
        event(LinkEventKind::ChunkReceived, 0, bytes, std::uint32_t(bytes.size()), stamp);
        if (m_phase == Phase::Pausing) {
            // No request on the wire: these bytes cannot answer the next one, and the line is not quiet
            // yet (a repeated reply, the tail of a late answer).
            event(LinkEventKind::LateRepeatDiscarded, 0, {}, std::uint32_t(bytes.size()), stamp);
            // The limit keeps a line that never falls quiet from putting off the next request
            // forever; the count starts anew after each exchange and on resume.
            if (m_quietRestarts < m_config.maxQuietRestarts) {
                ++m_quietRestarts;
                startPause(stamp);
            }
            return true;
        }
        m_scanner.append(bytes);
        // One chunk may carry several frames, such as a repeat that gets held and right behind it
        // the real answer, so scanning goes on until an answer is taken, an exception ends the
        // plan or more bytes are needed.
        for (;;) {
            const FrameScanner::Result found = m_scanner.scan(m_config.requests[m_index].target);
            notePassedOver(stamp);
            if (found.verdict == FrameScanner::Verdict::NeedMore)
                return true;
            // Copied before consume, so the frame does not depend on what the scanner does with
            // its buffer.
            const Bytes frame(found.frame.begin(), found.frame.end());
            m_scanner.consume(frame.size());
            if (found.verdict == FrameScanner::Verdict::Exception) {
                dropHeld(stamp);
                event(LinkEventKind::ExceptionReply, m_requestId, frame, frame[2], stamp);
                // An exception is not retried: it ends the whole plan, and refusedIndex tells
                // which request the device would not take.
                m_output.exceptionCode = frame[2];
                m_output.refusedIndex = m_index;
                const std::size_t left = m_scanner.discard();
                notePassedOver(stamp);
                if (left > 0)
                    event(LinkEventKind::StrayBytesDiscarded, 0, {}, std::uint32_t(left), stamp);
                finish(PlanEnd::Refused);
                break;
            }
            if (takeAnswer(frame, stamp))
                break;
        }
        // Reached only after an accepted answer or an exception, so there is something to collect.
        tell = !m_notified;
        m_notified = true;
    }
    if (tell && m_notify)
        m_notify();
    return true;
}

bool PlanExchange::takeAnswer(const Bytes& frame, TimePoint stamp) {
    const ScanTarget& target = m_config.requests[m_index].target;
    // Only one reply is held at a time. While one is held, the next matching reply is taken
    // without asking mustHold, even if it has the same bytes.
    if (m_held.empty() && m_config.repeatGuard.mustHold(frame, target.functionCode, target.registerAddress)) {
        m_held = frame;
        m_heldAt = stamp;
        m_holdUntil = stamp + m_config.repeatGuard.holdPeriod(m_lastSentAt, stamp, m_config.pause,
                                                              m_config.responseTimeout);
        return false;  // the request's own answer may follow
    }
    // Another answer after a held one: the held one was the repeat.
    dropHeld(stamp);
    acceptAnswer(frame, stamp, stamp);
    return true;
}

void PlanExchange::acceptAnswer(const Bytes& frame, TimePoint answeredAt, TimePoint now) {
    const ScanTarget& target = m_config.requests[m_index].target;
    // The answer time is measured from the last sending, and the guard ignores it after a resend;
    // the answer itself carries the first sending.
    m_config.repeatGuard.noteAnswer(m_lastSentAt, answeredAt, m_sendCount);
    m_config.repeatGuard.noteReadReply(frame, target.functionCode, target.registerAddress);
    event(LinkEventKind::Answered, m_requestId, frame, 0, answeredAt);
    m_output.answers.push_back({m_index, frame, m_firstSentAt, answeredAt, m_requestId});
    // Must come last: it advances m_index, which the lines above use to say whose answer this is.
    afterExchange(now);
}

void PlanExchange::dropHeld(TimePoint at) {
    if (m_held.empty())
        return;
    event(LinkEventKind::LateRepeatDiscarded, 0, m_held, std::uint32_t(m_held.size()), at);
    m_held.clear();
}

void PlanExchange::sendCurrent(TimePoint now, bool resend) {
    const Request& request = m_config.requests[m_index];
    // A resend keeps the id, the time of the first sending and the scanner's bytes, so an answer
    // already arriving in pieces can still be completed.
    if (!resend) {
        m_requestId = m_config.ids ? m_config.ids->fetch_add(1) : 0;
        event(LinkEventKind::Queued, m_requestId, {}, 1, now);
        m_sendCount = 0;
        m_firstSentAt = now;
        // Without a period each round starts when its first request is really sent. With one, only
        // the first round is set here and afterExchange moves the later ones.
        if (m_index == 0 && (!m_roundStarted || m_config.period == Duration::zero())) {
            m_roundStart = now;
            m_roundStarted = true;
        }
        // The request has not been received yet: whatever is still buffered cannot answer it.
        const std::size_t left = m_scanner.discard();
        notePassedOver(now);
        if (left > 0)
            event(LinkEventKind::LateRepeatDiscarded, 0, {}, std::uint32_t(left), now);
    }
    // Runs with m_mutex held, so the writer should not call back into this object.
    if (m_writer)
        m_writer(request.frame, request.target.replyLength);
    ++m_sendCount;
    m_lastSentAt = now;
    m_phase = Phase::Waiting;
    event(m_sendCount == 1 ? LinkEventKind::Sent : LinkEventKind::Resent, m_requestId, request.frame,
          std::uint32_t(m_sendCount), now);
}

void PlanExchange::afterExchange(TimePoint at) {
    // Bytes after the answer belong to no request of ours.
    const std::size_t left = m_scanner.discard();
    notePassedOver(at);
    if (left > 0)
        event(LinkEventKind::StrayBytesDiscarded, 0, {}, std::uint32_t(left), at);
    // Advanced before the checks below, so a plan that yields goes on with the next request when
    // resumed. The list must not be empty, or the modulo divides by zero.
    m_index = (m_index + 1) % m_config.requests.size();
    if (m_stopWanted) {
        finish(PlanEnd::Stopped);
        return;
    }
    // The end time is looked at only after an exchange, so a request already on the wire is still
    // finished.
    if (m_config.until && at >= *m_config.until) {
        finish(PlanEnd::Completed);
        return;
    }
    if (m_yieldWanted) {
        m_phase = Phase::Yielded;
        m_output.yielded = true;
        return;
    }
    m_quietRestarts = 0;
    startPause(at);
    if (m_index == 0 && m_config.period > Duration::zero()) {
        // Rounds keep their grid; one that fell a whole period behind starts a new grid now.
        m_roundStart += m_config.period;
        // Period 100 ms, round begun at 0: an answer at 130 keeps the start at 100 and the next
        // round follows after the pause; an answer at 250 finds 200 already past and restarts the
        // grid at 250.
        if (m_roundStart + m_config.period < at)
            m_roundStart = at;
        m_sendAt = std::max(m_sendAt, m_roundStart);
    }
}

void PlanExchange::startPause(TimePoint from) {
    m_phase = Phase::Pausing;
    m_sendAt = from + m_config.pause;
}

// Only marks the end; waking the listener is left to the public method that called.
void PlanExchange::finish(PlanEnd why) {
    m_phase = Phase::Ended;
    m_output.end = why;
}

void PlanExchange::event(LinkEventKind kind, std::uint64_t id, std::span<const std::uint8_t> bytes,
                         std::uint32_t count, TimePoint at) {
    // The oldest half goes at once, so a full list is trimmed once per 5000 events rather than on
    // each new one.
    if (m_output.events.size() >= kMaxWaitingEvents)
        m_output.events.erase(m_output.events.begin(), m_output.events.begin() + kMaxWaitingEvents / 2);
    LinkEvent& e = m_output.events.emplace_back();
    e.kind = kind;
    e.requestId = id;
    e.at = at;
    e.count = count;
    e.setBytes(bytes);
}

// Turns what the scanner skipped into events. Frames with a bad CRC or a mismatch carry the
// current request's id; stray bytes belong to none and get 0.
void PlanExchange::notePassedOver(TimePoint at) {
    if (!m_scanner.hasPassedOver())
        return;
    for (const FrameScanner::PassedOver& passed : m_scanner.takePassedOver()) {
        switch (passed.kind) {
            case FrameScanner::PassedOver::Kind::Stray:
                event(LinkEventKind::StrayBytesDiscarded, 0, {}, passed.count, at);
                break;
            case FrameScanner::PassedOver::Kind::CrcError:
                event(LinkEventKind::CrcError, m_requestId, passed.frame, passed.count, at);
                break;
            case FrameScanner::PassedOver::Kind::Mismatch:
                event(LinkEventKind::MismatchedReply, m_requestId, passed.frame, 0, at);
                break;
        }
    }
}

void PlanExchange::resume(TimePoint lastReceivedAt, TimePoint now, const RepeatGuard& link) {
    const std::lock_guard lock(m_mutex);
    if (m_phase == Phase::Ended)
        return;
    // The link may have taken replies in between, so its newest one is now the one a late repeat
    // would copy.
    m_config.repeatGuard.takeReplyOf(link);
    m_yieldWanted = false;
    m_quietRestarts = 0;
    m_phase = Phase::Pausing;
    // Pause 5 ms, last byte at 100, now 103: a wire-timed plan sends at 105, another at 108, since
    // it counts the full pause from now.
    m_sendAt = m_config.wireTimed ? std::max(now, lastReceivedAt + m_config.pause) : now + m_config.pause;
    if (m_stopWanted)
        finish(PlanEnd::Stopped);
}

void PlanExchange::requestYield() {
    bool tell = false;
    {
        const std::lock_guard lock(m_mutex);
        // A request on the wire is finished first, and afterExchange then yields; in a pause the
        // line is given up at once.
        if (m_phase == Phase::Waiting) {
            m_yieldWanted = true;
        } else if (m_phase != Phase::Ended) {
            m_phase = Phase::Yielded;
            m_output.yielded = true;
            tell = !m_notified;
            m_notified = true;
        }
    }
    if (tell && m_notify)
        m_notify();
}

void PlanExchange::stop() {
    bool tell = false;
    {
        const std::lock_guard lock(m_mutex);
        // As with a yield, the exchange under way is finished first, so its answer does not arrive
        // after the plan is gone.
        if (m_phase == Phase::Waiting) {
            m_stopWanted = true;
        } else if (m_phase != Phase::Ended) {
            finish(PlanEnd::Stopped);
            tell = !m_notified;
            m_notified = true;
        }
    }
    if (tell && m_notify)
        m_notify();
}

void PlanExchange::end(PlanEnd why) {
    const std::lock_guard lock(m_mutex);
    // The first reason for ending stands; a later call does not replace it.
    if (m_phase == Phase::Ended)
        return;
    // Ends even in the middle of an exchange. No current time is passed in, so the discarded
    // request is stamped with its last sending. m_notify is not called here, so the caller has to
    // collect the output by itself.
    if (m_phase == Phase::Waiting)
        event(LinkEventKind::Discarded, m_requestId, {}, 0, m_lastSentAt);
    m_held.clear();
    finish(why);
}

bool PlanExchange::isYielded() const {
    const std::lock_guard lock(m_mutex);
    return m_phase == Phase::Yielded;
}

PlanExchange::Output PlanExchange::take() {
    const std::lock_guard lock(m_mutex);
    // Cleared under the same lock as the output is taken, so whatever comes next can cause a new
    // wake and none is lost in between.
    m_notified = false;
    return std::exchange(m_output, {});
}

void SamplingRun::stop() {
    // Goes through the link rather than to the exchange directly; without a link, or once the run
    // is over, it does nothing.
    if (m_link && isRunning())
        m_link->stopPlan(*this);
}
