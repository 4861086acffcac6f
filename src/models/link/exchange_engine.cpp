#include "models/link/exchange_engine.h"

#include <algorithm>

namespace {

// Events wait for the link's thread with the results; a link that does not collect for long keeps at
// most this many (its own ring keeps no more either).
constexpr std::size_t kMaxWaitingEvents = 10000;

bool isRead(std::uint8_t functionCode) {
    return functionCode == fc::kReadConfig || functionCode == fc::kReadStatus;
}

}  // namespace

ExchangeEngine::ExchangeEngine(Timing timing, std::shared_ptr<std::atomic<std::uint64_t>> ids,
                               std::function<void()> notify)
    : m_timing(timing), m_ids(std::move(ids)), m_notify(std::move(notify)) {}

// ---------------------------------------------------------------------------------------------------
// The host's side

bool ExchangeEngine::onBytes(std::span<const std::uint8_t> bytes, Stamp stamp) {
    std::unique_lock lock(m_mutex);
    m_lastReceivedAt = std::max(m_lastReceivedAt, stamp);
    m_output.lastReceivedAt = m_lastReceivedAt;
    event(LinkEventKind::ChunkReceived, 0, bytes, std::uint32_t(bytes.size()), stamp);
    switch (m_state) {
        case State::Idle:
            event(LinkEventKind::StrayBytesDiscarded, 0, {}, std::uint32_t(bytes.size()), stamp);
            break;
        case State::Pausing:
            // No request on the wire: these bytes cannot answer the next one, and the line is not quiet
            // yet (a repeated reply, the tail of a late answer). A line that chatters without end must
            // not hold the queue for ever; the retry rule takes over then.
            event(LinkEventKind::LateRepeatDiscarded, 0, {}, std::uint32_t(bytes.size()), stamp);
            noteCopyInSilence(bytes);
            if (m_quietRestarts < m_timing.maxQuietRestarts) {
                ++m_quietRestarts;
                m_sendAt = std::max(m_sendAt, stamp + m_timing.pause);
            }
            break;
        case State::Waiting:
            m_scanner.append(bytes);
            scan(stamp);
            break;
        case State::Owed:
            m_scanner.append(bytes);
            scanOwed(stamp);
            break;
    }
    tell(lock);
    return true;
}

ExchangeEngine::Stamp ExchangeEngine::deadline() const {
    const std::lock_guard lock(m_mutex);
    switch (m_state) {
        case State::Pausing:
            return m_sendAt;
        case State::Waiting: {
            Stamp at = Stamp::max();
            if (m_resendDue)
                at = m_sendAt;
            if (!m_held.empty())
                at = std::min(at, m_holdUntil);
            return at;
        }
        case State::Owed:
            return m_owedUntil;
        case State::Idle:
            break;
    }
    return Stamp::max();
}

void ExchangeEngine::onDeadline(Stamp now) {
    std::unique_lock lock(m_mutex);
    if (m_state == State::Pausing && now >= m_sendAt) {
        if (pickNext())
            send(now);
        else
            m_state = State::Idle;
    } else if (m_state == State::Waiting && !m_held.empty() && now >= m_holdUntil) {
        const AnswerTiming device = answerTimesOf(m_current->target.deviceAddress);
        if (device.repeats() || device.slowest() > m_timing.responseTimeout) {
            // No other answer came from a device that repeats itself or answers late: the held reply
            // cannot be told apart (the request's own answer with the previous register's value, or the
            // previous reply again while the request's answer is late). It is not filed; the request is
            // asked again, and what answers that decides.
            m_unplaced = std::exchange(m_held, {});
            send(now);
        } else {
            // A device that never repeated nor answered late: the held reply was the answer, its value
            // the same as the previous register's.
            const Bytes frame = std::exchange(m_held, {});
            accept(frame, m_heldAt, now);
        }
    } else if (m_state == State::Waiting && m_resendDue && now >= m_sendAt) {
        send(now);
    } else if (m_state == State::Owed && now >= m_owedUntil) {
        // What is still owed can no longer come: a device that answers later than it ever did before
        // would have shown it. None came at all: the sendings before the last were lost, and the answer
        // was the last one's.
        if (m_fromLastSending && m_owed > 0)
            m_answerTimes[m_owedTarget.deviceAddress].reviseNewest(*m_fromLastSending);
        m_fromLastSending.reset();
        m_owed = 0;
        discardBuffered(LinkEventKind::LateRepeatDiscarded, now);
        startNext(now);
    }
    tell(lock);
}

void ExchangeEngine::onDeadlineWithInput(Stamp now) {
    {
        const std::lock_guard lock(m_mutex);
        // Bytes on their way when a new request would go: delivered after its sending, they would be
        // taken for its answer. Their time is unknown: wait a whole silence. A resend is not held back
        // (what is on its way may be its answer).
        if (m_state == State::Pausing && now >= m_sendAt && m_quietRestarts < m_timing.maxQuietRestarts) {
            ++m_quietRestarts;
            m_sendAt = now + m_timing.pause;
            return;
        }
    }
    onDeadline(now);
}

std::optional<ExchangeDriver::Outgoing> ExchangeEngine::takeOutgoing() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_outgoing, std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// The link's side

void ExchangeEngine::submit(Request request, TimePoint now) {
    const std::lock_guard lock(m_mutex);
    const std::uint64_t id = request.id;
    m_queue.push_back(std::move(request));
    event(LinkEventKind::Queued, id, {}, std::uint32_t(m_queue.size() + (m_current && !m_current->fromPlan)),
          now);
    if (m_state == State::Idle) {
        m_state = State::Pausing;
        m_quietRestarts = 0;
        m_sendAt = quietAt(now);
    } else if (m_state == State::Pausing) {
        // A plan waiting for its next round lets a queued request go first, now.
        m_sendAt = std::min(m_sendAt, quietAt(now));
    } else if (m_state == State::Owed && !(nextAddress() == m_owedTarget.deviceAddress)) {
        startNext(now);
    }
}

void ExchangeEngine::setDeviceAddress(std::uint8_t address) {
    const std::lock_guard lock(m_mutex);
    m_deviceAddress = address;
    // Answers another device still owes cannot be taken for this one's: they carry its address.
    if (m_state == State::Owed && nextAddress() && *nextAddress() != m_owedTarget.deviceAddress)
        startNext(m_lastReceivedAt);
}

void ExchangeEngine::setTiming(Timing timing) {
    const std::lock_guard lock(m_mutex);
    m_timing = timing;
}

void ExchangeEngine::noteLastReceived(TimePoint at) {
    const std::lock_guard lock(m_mutex);
    m_lastReceivedAt = std::max(m_lastReceivedAt, at);
}

void ExchangeEngine::tick(TimePoint now) {
    const std::lock_guard lock(m_mutex);
    // A reply since the previous tick shows the link is alive: neither resend nor count this time. Only
    // a request on the wire is judged; one in its pause, or behind answers still owed, has not had its
    // chance yet. A held answer is an answer under judgement.
    if (!m_replyReceived && m_state == State::Waiting && m_current && m_held.empty() && !m_resendDue) {
        if (m_current->request.id != m_pendingId) {
            // First seen now: a whole period before the first resend. Comparing by number also keeps a
            // time-out that belonged to an earlier request from counting against this one.
            m_pendingId = m_current->request.id;
            m_retryCount = 0;
        } else if (m_retryCount < m_timing.maxResends) {
            ++m_retryCount;
            m_resendDue = true;
            m_sendAt = now + m_timing.pause;
        } else {
            m_retryCount = 0;
            giveUp(now);
        }
    }
    m_replyReceived = false;
}

void ExchangeEngine::abandonHead(TimePoint now) {
    const std::lock_guard lock(m_mutex);
    if (m_current && !m_current->fromPlan) {
        discardBuffered(LinkEventKind::StrayBytesDiscarded, now);
        event(LinkEventKind::Dropped, m_current->request.id, {}, 0, now);
        finishQueued(Fate::Dropped, {}, now, 0);
        dropHeld(now);
        owe(m_current->sendCount, now);
        m_current.reset();
        m_resendDue = false;
        if (m_state != State::Owed)
            startNext(now);
        else if (nextAddress() && *nextAddress() != m_owedTarget.deviceAddress)
            startNext(now);
    } else if (!m_current && !m_queue.empty()) {
        // Not on the wire yet: nothing is owed.
        Exchange ended;
        ended.request = std::move(m_queue.front());
        m_queue.pop_front();
        event(LinkEventKind::Dropped, ended.request.id, {}, 0, now);
        m_output.finished.push_back({ended.request.id, Fate::Dropped, {}, {}, 0, {}, {}, now, 0});
        if (m_state == State::Pausing && !hasNext())
            m_state = State::Idle;
    }
}

void ExchangeEngine::discardAll(TimePoint now, PlanEnd why) {
    const std::lock_guard lock(m_mutex);
    dropHeld(now);
    endPlan(why, true);
    if (m_current && !m_current->fromPlan) {
        event(LinkEventKind::Discarded, m_current->request.id, {}, 0, now);
        finishQueued(Fate::Discarded, {}, now, 0);
        owe(m_current->sendCount, now);
        m_current.reset();
    }
    for (Request& request : m_queue) {
        event(LinkEventKind::Discarded, request.id, {}, 0, now);
        m_output.finished.push_back({request.id, Fate::Discarded, {}, {}, 0, {}, {}, now, 0});
    }
    m_queue.clear();
    m_resendDue = false;
    discardBuffered(LinkEventKind::StrayBytesDiscarded, now);
    if (m_state != State::Owed)
        m_state = State::Idle;
}

void ExchangeEngine::cancelPlan(TimePoint now, PlanEnd why) {
    const std::lock_guard lock(m_mutex);
    if (m_current && m_current->fromPlan)
        dropHeld(now);
    endPlan(why, true);
    if (m_state == State::Pausing && !hasNext())
        m_state = State::Idle;
}

bool ExchangeEngine::startPlan(PlanConfig plan, TimePoint now) {
    const std::lock_guard lock(m_mutex);
    if (m_plan || plan.requests.empty())
        return false;
    m_plan = std::move(plan);
    m_planIndex = 0;
    m_planStopWanted = false;
    m_roundStarted = false;
    m_nextRoundAt = TimePoint::min();
    if (m_state == State::Idle) {
        m_state = State::Pausing;
        m_quietRestarts = 0;
        m_sendAt = quietAt(now);
    }
    return true;
}

void ExchangeEngine::stopPlan(TimePoint now) {
    const std::lock_guard lock(m_mutex);
    if (!m_plan)
        return;
    if (m_current && m_current->fromPlan) {
        m_planStopWanted = true;  // after the exchange on the wire
        return;
    }
    endPlan(PlanEnd::Stopped);
    if (m_state == State::Pausing && !hasNext())
        m_state = State::Idle;
    static_cast<void>(now);
}

ExchangeEngine::Output ExchangeEngine::take() {
    const std::lock_guard lock(m_mutex);
    m_told = false;
    return std::exchange(m_output, {});
}

ExchangeEngine::State ExchangeEngine::state() const {
    const std::lock_guard lock(m_mutex);
    return m_state;
}

bool ExchangeEngine::planRunning() const {
    const std::lock_guard lock(m_mutex);
    return m_plan.has_value();
}

int ExchangeEngine::retryCount() const {
    const std::lock_guard lock(m_mutex);
    return m_retryCount;
}

int ExchangeEngine::quietRestarts() const {
    const std::lock_guard lock(m_mutex);
    return m_quietRestarts;
}

std::size_t ExchangeEngine::bufferedBytes() const {
    const std::lock_guard lock(m_mutex);
    return m_scanner.buffered();
}

std::size_t ExchangeEngine::queued() const {
    const std::lock_guard lock(m_mutex);
    return m_queue.size() + (m_current && !m_current->fromPlan ? 1 : 0);
}

AnswerTiming ExchangeEngine::timingOf(std::uint8_t address) const {
    const std::lock_guard lock(m_mutex);
    return answerTimesOf(address);
}

void ExchangeEngine::adoptTimings(const std::map<std::uint8_t, AnswerTiming>& timings) {
    const std::lock_guard lock(m_mutex);
    m_answerTimes = timings;
}

std::map<std::uint8_t, AnswerTiming> ExchangeEngine::timings() const {
    const std::lock_guard lock(m_mutex);
    return m_answerTimes;
}

// ---------------------------------------------------------------------------------------------------
// Sending

ExchangeEngine::TimePoint ExchangeEngine::quietAt(TimePoint now) const {
    // On a line with wire timing the silence counts from the newest byte received: the time since was
    // silent too. A pseudo-terminal's peer is a program whose writes follow its scheduling, not the
    // wire: there the silence runs in full from now.
    return m_timing.wireTimed ? std::max(now, m_lastReceivedAt + m_timing.pause) : now + m_timing.pause;
}

bool ExchangeEngine::hasNext() const {
    return !m_queue.empty() || (m_plan && !m_planStopWanted);
}

std::optional<std::uint8_t> ExchangeEngine::nextAddress() const {
    if (!m_queue.empty())
        return m_queue.front().deviceAddress.value_or(m_deviceAddress);
    if (m_plan && !m_planStopWanted)
        return m_plan->deviceAddress;
    return std::nullopt;
}

bool ExchangeEngine::pickNext() {
    Exchange next;
    if (!m_queue.empty()) {
        next.request = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_plan && !m_planStopWanted) {
        next.fromPlan = true;
        next.planIndex = m_planIndex;
        next.request = m_plan->requests[m_planIndex];
        next.request.id = m_ids ? m_ids->fetch_add(1) : 0;
    } else {
        return false;
    }
    m_current = std::move(next);
    return true;
}

ScanTarget ExchangeEngine::targetOf(const Request& request, std::uint8_t address) const {
    ScanTarget target;
    target.deviceAddress = address;
    target.functionCode = request.functionCode;
    target.registerAddress = request.registerAddress;
    if (request.payload.size() >= 2)
        target.firstWord = std::array<std::uint8_t, 2>{request.payload[0], request.payload[1]};
    target.replyLength = request.replyLength;
    return target;
}

void ExchangeEngine::send(TimePoint now) {
    Exchange& ex = *m_current;
    const Request& request = ex.request;
    if (ex.sendCount == 0) {
        if (ex.fromPlan) {
            event(LinkEventKind::Queued, request.id, {}, 1, now);
            if (ex.planIndex == 0 && !m_roundStarted) {
                m_roundStart = now;
                m_roundStarted = true;
            }
        }
        // The request has not been received yet: whatever is still buffered cannot answer it.
        discardBuffered(LinkEventKind::LateRepeatDiscarded, now);
        ex.firstSentAt = now;
        m_quietRestarts = 0;
    }
    // A queued request goes to the device the link names at each sending; a plan stays with its own.
    const std::uint8_t address =
        ex.fromPlan ? m_plan->deviceAddress : request.deviceAddress.value_or(m_deviceAddress);
    ex.target = targetOf(request, address);
    ex.frame = buildFrame(address, request.functionCode, request.registerAddress, request.payload);
    m_outgoing = Outgoing{ex.frame, request.replyLength};
    ++ex.sendCount;
    ex.lastSentAt = now;
    m_state = State::Waiting;
    m_resendDue = false;
    event(ex.sendCount == 1 ? LinkEventKind::Sent : LinkEventKind::Resent, request.id, ex.frame,
          std::uint32_t(ex.sendCount), now);
}

void ExchangeEngine::startNext(TimePoint from) {
    // Whatever is still buffered belongs to an earlier exchange (a part of an answer still owed).
    discardBuffered(LinkEventKind::LateRepeatDiscarded, from);
    m_unplaced.clear();
    m_current.reset();
    m_resendDue = false;
    m_quietRestarts = 0;
    if (!hasNext()) {
        m_state = State::Idle;
        return;
    }
    m_state = State::Pausing;
    m_sendAt = std::max(from, m_lastReceivedAt) + m_timing.pause;
    if (m_queue.empty() && m_planIndex == 0 && m_roundStarted)
        m_sendAt = std::max(m_sendAt, m_nextRoundAt);
}

// ---------------------------------------------------------------------------------------------------
// Receiving

bool ExchangeEngine::mustHold(std::span<const std::uint8_t> frame) const {
    // A read of the register read just before is not held: a repeat could only bring that register's own
    // value, and sampling one value back to back would pay the hold every time it does not change.
    const ScanTarget& target = m_current->target;
    const bool sameRegister = target.functionCode == m_lastReadFunction &&
                              target.registerAddress == m_lastReadRegister &&
                              target.deviceAddress == m_lastReadDevice;
    return isRead(target.functionCode) && !sameRegister && std::ranges::equal(frame, m_lastReadReply);
}

void ExchangeEngine::scan(TimePoint stamp) {
    for (;;) {
        const FrameScanner::Result found = m_scanner.scan(m_current->target);
        notePassedOver(stamp);
        if (found.verdict == FrameScanner::Verdict::NeedMore)
            return;
        const Bytes frame(found.frame.begin(), found.frame.end());
        m_scanner.consume(frame.size());
        m_replyReceived = true;
        if (found.verdict == FrameScanner::Verdict::Exception) {
            dropHeld(stamp);
            refuse(frame, stamp);
            return;
        }
        if (m_held.empty() && m_unplaced.empty() && mustHold(frame)) {
            holdRepeat(frame, stamp);
            continue;  // the request's own answer may follow
        }
        // Another answer after a held one: the held one was the repeat.
        if (!m_held.empty())
            m_answerTimes[m_current->target.deviceAddress].noteRepeat();
        dropHeld(stamp);
        accept(frame, stamp, stamp);
        return;
    }
}

void ExchangeEngine::scanOwed(TimePoint stamp) {
    for (;;) {
        const FrameScanner::Result found = m_scanner.scan(m_owedTarget);
        notePassedOver(stamp);
        if (found.verdict == FrameScanner::Verdict::NeedMore)
            return;
        const Bytes frame(found.frame.begin(), found.frame.end());
        m_scanner.consume(frame.size());
        m_fromLastSending.reset();  // the device answered again: the longer time was its own
        // An answer the last request still owed (to a resend): it says nothing new. A copy of the answer
        // already taken is the device repeating itself, not the answer to a later sending: that one is
        // still to come.
        event(LinkEventKind::LateRepeatDiscarded, 0, frame, std::uint32_t(frame.size()), stamp);
        if (frame == m_lastAnswer) {
            m_answerTimes[m_owedTarget.deviceAddress].noteRepeat();
            continue;
        }
        // The device may repeat this one too: a copy of it is known for what it is, as of any answer.
        noteAnswerBytes(frame, m_owedTarget);
        if (--m_owed <= 0) {
            m_owed = 0;
            discardBuffered(LinkEventKind::StrayBytesDiscarded, stamp);
            startNext(stamp);
            return;
        }
    }
}

void ExchangeEngine::holdRepeat(const Bytes& frame, TimePoint stamp) {
    m_held = frame;
    m_heldAt = stamp;
    // Until the request on the wire can no longer be answered otherwise. A device serves in order: if
    // the held reply is its repeat, it answers the request on the wire only after sending it, so the
    // device's answer time counts from the later of the sending and the held reply.
    m_holdUntil =
        std::max(m_current->lastSentAt, stamp) +
        answerTimesOf(m_current->target.deviceAddress).holdBound(m_timing.responseTimeout, m_timing.pause);
}

void ExchangeEngine::dropHeld(TimePoint at) {
    if (m_held.empty())
        return;
    event(LinkEventKind::LateRepeatDiscarded, 0, m_held, std::uint32_t(m_held.size()), at);
    m_held.clear();
}

void ExchangeEngine::accept(const Bytes& frame, TimePoint answeredAt, TimePoint now) {
    Exchange& ex = *m_current;
    // After several sendings the answer may be to the first: the longer time stands for the device
    // until the answers the later sendings owe fail to come (see the end of Owed).
    const TimePoint since = ex.sendCount == 1 ? ex.lastSentAt : ex.firstSentAt;
    m_fromLastSending.reset();
    if (answeredAt >= since) {
        m_answerTimes[ex.target.deviceAddress].note(answeredAt - since);
        if (ex.sendCount > 1 && answeredAt >= ex.lastSentAt)
            m_fromLastSending = answeredAt - ex.lastSentAt;
    }
    noteAnswerBytes(frame, ex.target);
    event(LinkEventKind::Answered, ex.request.id, frame, std::uint32_t(frame.size()), answeredAt);
    if (ex.fromPlan)
        m_output.planAnswers.push_back({ex.planIndex, frame, ex.firstSentAt, answeredAt, ex.request.id});
    else
        finishQueued(Fate::Answered, frame, answeredAt, 0);
    endExchange(now);
}

void ExchangeEngine::noteCopyInSilence(std::span<const std::uint8_t> bytes) {
    // The last answer again, whole, in the silence after it: the device repeats itself.
    if (m_lastAnswer.empty() || bytes.size() < m_lastAnswer.size())
        return;
    if (std::search(bytes.begin(), bytes.end(), m_lastAnswer.begin(), m_lastAnswer.end()) != bytes.end())
        m_answerTimes[m_lastAnswerDevice].noteRepeat();
}

void ExchangeEngine::noteAnswerBytes(const Bytes& frame, const ScanTarget& target) {
    m_lastAnswer = frame;
    m_lastAnswerDevice = target.deviceAddress;
    if (!isRead(target.functionCode))
        return;
    m_lastReadReply = frame;
    m_lastReadFunction = target.functionCode;
    m_lastReadRegister = target.registerAddress;
    m_lastReadDevice = target.deviceAddress;
}

void ExchangeEngine::refuse(const Bytes& frame, TimePoint stamp) {
    Exchange& ex = *m_current;
    event(LinkEventKind::ExceptionReply, ex.request.id, frame, frame[2], stamp);
    if (ex.fromPlan) {
        m_output.exceptionCode = frame[2];
        m_output.refusedIndex = ex.planIndex;
        endPlan(PlanEnd::Refused);
    } else {
        // A refusal is an answer: resending would only be refused again.
        finishQueued(Fate::Refused, frame, stamp, frame[2]);
    }
    endExchange(stamp);
}

void ExchangeEngine::endExchange(TimePoint at) {
    Exchange& ex = *m_current;
    if (ex.fromPlan && m_plan) {
        m_planIndex = (ex.planIndex + 1) % m_plan->requests.size();
        if (m_planIndex == 0 && m_plan->period > Duration::zero()) {
            // Rounds keep their grid; one that fell a whole period behind starts a new grid now.
            m_roundStart += m_plan->period;
            if (m_roundStart + m_plan->period < at)
                m_roundStart = at;
            m_nextRoundAt = m_roundStart;
        } else if (m_planIndex == 0) {
            m_roundStarted = false;
        }
        if (m_planStopWanted)
            endPlan(PlanEnd::Stopped);
        else if (m_plan->until && at >= *m_plan->until)
            endPlan(PlanEnd::Completed);
    }
    // A reply that could not be placed and equals this answer answered one of the sendings: it is not
    // owed any more. (Were it the previous reply repeated, the answer it stood for would be a copy of
    // this one, which is known for a repeat whenever it comes.)
    const bool unplacedWasAnswer = !m_unplaced.empty() && m_unplaced == m_lastAnswer;
    if (unplacedWasAnswer)
        m_fromLastSending.reset();
    if (!m_unplaced.empty() && !unplacedWasAnswer)
        event(LinkEventKind::LateRepeatDiscarded, 0, m_unplaced, std::uint32_t(m_unplaced.size()), at);
    m_unplaced.clear();
    owe(ex.sendCount - 1 - (unplacedWasAnswer ? 1 : 0), at);
    if (m_state == State::Owed) {
        m_current.reset();
        m_resendDue = false;
        scanOwed(at);
        return;
    }
    // Bytes after the answer belong to no request of ours.
    discardBuffered(LinkEventKind::StrayBytesDiscarded, at);
    startNext(at);
}

void ExchangeEngine::owe(int answers, TimePoint at) {
    if (answers <= 0 || !m_current)
        return;
    // A request sent k times may be answered k times; the answers still to come may arrive until the
    // device's own answer time after the last sending has passed.
    m_owed = answers;
    m_owedTarget = m_current->target;
    // A device serves its requests in order: the answer to a later sending starts only once the earlier
    // one was answered, so the wait counts from the later of the last sending and that answer.
    m_owedUntil =
        std::max(m_current->lastSentAt, at) +
        answerTimesOf(m_owedTarget.deviceAddress).owedBound(m_timing.responseTimeout, m_timing.pause);
    m_state = State::Owed;
}

AnswerTiming ExchangeEngine::answerTimesOf(std::uint8_t address) const {
    const auto found = m_answerTimes.find(address);
    return found == m_answerTimes.end() ? AnswerTiming{} : found->second;
}

void ExchangeEngine::giveUp(TimePoint now) {
    discardBuffered(LinkEventKind::StrayBytesDiscarded, now);
    event(LinkEventKind::Dropped, m_current->request.id, {}, 0, now);
    if (m_current->fromPlan) {
        endPlan(PlanEnd::Dropped);
    } else {
        // The retry rule drops the whole queue: what waits behind a silent device would meet it too.
        finishQueued(Fate::Dropped, {}, now, 0);
        for (Request& request : m_queue) {
            event(LinkEventKind::Dropped, request.id, {}, 0, now);
            m_output.finished.push_back({request.id, Fate::Dropped, {}, {}, 0, {}, {}, now, 0});
        }
        m_queue.clear();
        m_output.timedOut = true;
    }
    // A device slower than the time-out may still answer every sending.
    owe(m_current->sendCount, now);
    if (m_state != State::Owed)
        startNext(now);
    else
        m_current.reset();
}

void ExchangeEngine::finishQueued(Fate fate, const Bytes& frame, TimePoint answeredAt, std::uint8_t code) {
    const Exchange& ex = *m_current;
    m_output.finished.push_back({ex.request.id, fate, frame, ex.frame, ex.sendCount, ex.firstSentAt,
                                 ex.lastSentAt, answeredAt, code});
}

void ExchangeEngine::endPlan(PlanEnd why, bool abandon) {
    if (!m_plan)
        return;
    if (abandon && m_current && m_current->fromPlan && m_state == State::Waiting) {
        event(LinkEventKind::Discarded, m_current->request.id, {}, 0, m_current->lastSentAt);
        owe(m_current->sendCount, m_current->lastSentAt);
        m_current.reset();
        if (m_state != State::Owed)
            m_state = State::Idle;
    }
    m_output.planEnd = why;
    m_plan.reset();
    m_planStopWanted = false;
}

void ExchangeEngine::discardBuffered(LinkEventKind why, TimePoint at) {
    const std::size_t left = m_scanner.discard();
    notePassedOver(at);
    if (left > 0)
        event(why, 0, {}, std::uint32_t(left), at);
}

void ExchangeEngine::notePassedOver(TimePoint at) {
    if (!m_scanner.hasPassedOver())
        return;
    const std::uint64_t id = m_current ? m_current->request.id : 0;
    for (const FrameScanner::PassedOver& passed : m_scanner.takePassedOver()) {
        switch (passed.kind) {
            case FrameScanner::PassedOver::Kind::Stray:
                event(LinkEventKind::StrayBytesDiscarded, 0, {}, passed.count, at);
                break;
            case FrameScanner::PassedOver::Kind::CrcError:
                event(LinkEventKind::CrcError, id, passed.frame, passed.count, at);
                break;
            case FrameScanner::PassedOver::Kind::Mismatch:
                event(LinkEventKind::MismatchedReply, id, passed.frame, std::uint32_t(passed.frame.size()),
                      at);
                break;
        }
    }
}

void ExchangeEngine::event(LinkEventKind kind, std::uint64_t id, std::span<const std::uint8_t> bytes,
                           std::uint32_t count, TimePoint at) {
    if (m_output.events.size() >= kMaxWaitingEvents)
        m_output.events.erase(m_output.events.begin(), m_output.events.begin() + kMaxWaitingEvents / 2);
    LinkEvent& e = m_output.events.emplace_back();
    e.kind = kind;
    e.requestId = id;
    e.at = at;
    e.count = count;
    e.setBytes(bytes);
}

void ExchangeEngine::tell(std::unique_lock<std::mutex>& lock) {
    if (m_told || m_output.empty())
        return;
    m_told = true;
    lock.unlock();
    if (m_notify)
        m_notify();
}
