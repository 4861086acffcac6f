#include "models/device.h"

#include "models/background.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "models/open_failure.h"
#include "widgets/crc16.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstring>

Q_LOGGING_CATEGORY(lcLink, "flowdeck.link", QtInfoMsg)

namespace {

const QString kTimeoutWarning = QStringLiteral("\n[警告]通信：串口通信超时\n");
const QString kLinkLostWarning = QStringLiteral("\n[警告]通信：串口连接中断\n");
const QString kRecordWriteWarning = QStringLiteral("\n[警告]记录：数据文件写入失败, 记录已停止: %1\n");
const QString kLinkBackMessage = QStringLiteral("\n[提示]通信：串口连接已恢复\n");

// The port object that exists before the first open. It stands for "COM4", the usual first USB adapter
// on Windows, but is never opened: it only makes sends before any open fail quietly like sends on a
// closed port.
const QString kPlaceholderPortName = QStringLiteral("COM4");

QByteArray hex(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex(' ');
}

}  // namespace

SerialModel::SerialModel(QObject* parent) : SerialModel(makeSystemSerialPort, parent) {}

SerialModel::SerialModel(SerialPortFactory portFactory, QObject* parent)
    : SerialModel(std::move(portFactory), std::make_shared<SystemLinkClock>(), parent) {}

SerialModel::SerialModel(SerialPortFactory portFactory, std::shared_ptr<LinkClock> clock, QObject* parent)
    : QObject(parent),
      m_portFactory(std::move(portFactory)),
      m_clock(clock ? std::move(clock) : std::make_shared<SystemLinkClock>()) {
    m_portList = enumerateSerialPorts();
    m_port = m_portFactory();
    attachPort();
    qCDebug(lcLink) << "placeholder port" << kPlaceholderPortName;

    using Role = LinkClock::Role;
    m_pollTimer = m_clock->makeTimer(Role::Retry, true, [this] { pollTick(); });
    m_pollTimer->start(m_retryPeriod);
    m_sendTimer = m_clock->makeTimer(Role::Send, false, [this] { transmitHead(); });
    m_settleTimer = m_clock->makeTimer(Role::Settle, false, [this] { endSettling(); });
    m_reconnectTimer = m_clock->makeTimer(Role::Reconnect, true, [this] { tryReconnect(); });
    m_holdTimer = m_clock->makeTimer(Role::Hold, false, [this] { takeHeldAnswer(); });
    m_planNotifier->link = this;
}

SerialModel::~SerialModel() {
    dispose();
    {
        // A plan's thread posts nothing to a link that is going.
        const std::lock_guard lock(m_planNotifier->mutex);
        m_planNotifier->link = nullptr;
    }
    m_port.reset();  // stops and joins the reader before the port goes
}

void SerialModel::setResponseTimeout(std::chrono::milliseconds timeout) {
    m_retryPeriod = std::clamp(timeout, kMinResponseTimeout, kMaxResponseTimeout);
    if (m_pollTimer->isActive())
        m_pollTimer->start(m_retryPeriod);
}

void SerialModel::addObserver(LinkObserver* observer) {
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void SerialModel::removeObserver(LinkObserver* observer) {
    std::erase(m_observers, observer);
}

void SerialModel::note(LinkEventKind kind, const DeviceComBuff* request, std::span<const std::uint8_t> bytes,
                       std::uint32_t count, TimePoint at) {
    LinkEvent event;
    event.kind = kind;
    event.requestId = request ? request->id : 0;
    event.at = at == TimePoint{} ? m_clock->now() : at;
    event.count = count;
    event.setBytes(bytes);
    noteEvent(event);
}

void SerialModel::noteEvent(const LinkEvent& event) {
    m_events.push() = event;
    if (m_observers.empty())
        return;
    // An observer may remove itself (or another) while it is told.
    const std::vector<LinkObserver*> observers = m_observers;
    for (LinkObserver* observer : observers) {
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            observer->onLinkEvent(event);
    }
}

// ---------------------------------------------------------------------------------------------------
// Ports

void SerialModel::refreshPort() {
    m_portList = enumerateSerialPorts();
}

void SerialModel::refreshPortInBackground() {
    if (m_portListing && m_portListing->isRunning())
        return;
    if (!m_portListing) {
        m_portListing = new QFutureWatcher<QStringList>(this);
        connect(m_portListing, &QFutureWatcherBase::finished, this, [this] {
            QStringList list = m_portListing->result();
            if (list == m_portList)
                return;
            m_portList = std::move(list);
            emit portListChanged();
        });
    }
    m_portListing->setFuture(enumerateSerialPortsInBackground());
}

void SerialModel::attachPort() {
    if (!m_port)
        return;
    m_port->setChunkHandler(
        [this](std::span<const std::uint8_t> chunk, TimePoint stamp) { onChunk(chunk, stamp); });
    m_port->setErrorHandler([this](const QString& message) { onReceiveError(message); });
}

bool SerialModel::openPort() {
    // One port at a time: the previous port object is closed (its reader joined) and freed first, so
    // reopening never leaks a port nor leaves two readers feeding the same buffer.
    endPlan(PlanEnd::PortClosed);
    if (m_port) {
        m_port->close();
        m_port.reset();
    }
    m_port = m_portFactory();
    attachPort();
    m_lineBaud = m_baudRate;
    const bool opened = m_port->open(m_portName, m_baudRate);
    m_isOpen = m_port->isOpen();
    if (m_isOpen)
        note(LinkEventKind::PortOpened, nullptr);
    return opened;
}

void SerialModel::open() {
    // The user chose a port (the same or another): whatever was lost is theirs to judge now.
    m_reconnectTimer->stop();
    if (!openPort()) {
        qDebug().noquote() << "COM: Failed to initilize serial port.";
        qCWarning(lcLink).noquote() << "open" << m_portName << "at" << m_baudRate
                                    << "failed:" << m_port->lastError();
        warn(QStringLiteral("\n[警告]通信：") + openFailureMessage(*this) + QLatin1Char('\n'));
    }
    emit portStateChanged();
}

void SerialModel::close() {
    m_reconnectTimer->stop();
    closePort(LinkEventKind::PortClosed);
    emit portStateChanged();
}

void SerialModel::closePort(LinkEventKind why) {
    endPlan(PlanEnd::PortClosed);
    const bool wasOpen = m_isOpen;
    if (m_port)
        m_port->close();
    m_isOpen = m_port && m_port->isOpen();
    if (wasOpen && !m_isOpen)
        note(why, nullptr);
}

QString SerialModel::lastOpenError() const {
    return m_port ? m_port->lastError() : QString();
}

PortError SerialModel::lastOpenErrorKind() const {
    return m_port ? m_port->lastErrorKind() : PortError::None;
}

void SerialModel::onReceiveError(const QString& message) {
    qCWarning(lcLink).noquote() << "receive error:" << message;
    if (!m_isOpen)
        return;
    // A reader that stopped leaves a port that looks open but will never deliver again: close it so the
    // badge turns red, and try the same name again every second: an adapter plugged back in usually
    // comes back under it.
    closePort(LinkEventKind::PortLost);
    emit portStateChanged();
    warn(kLinkLostWarning);
    if (!m_disposed)
        m_reconnectTimer->start(kReconnectPeriod);
}

void SerialModel::tryReconnect() {
    if (m_disposed || m_isOpen) {
        m_reconnectTimer->stop();
        return;
    }
    // Opening a port by name walks every device on Windows: once a second on this thread it would
    // stall the window. A cheap question on another thread comes first, where the port can answer it.
    std::function<bool()> probe = m_port ? m_port->presenceProbe(m_portName) : std::function<bool()>();
    if (!probe) {
        reopenLostPort();
        return;
    }
    if (m_presenceCheck && m_presenceCheck->isRunning())
        return;  // the last question is still out
    if (!m_presenceCheck) {
        m_presenceCheck = new QFutureWatcher<bool>(this);
        connect(m_presenceCheck, &QFutureWatcherBase::finished, this, [this] {
            // The user may have closed or opened a port meanwhile: then nothing is reopened.
            if (m_presenceCheck->result() && m_reconnectTimer->isActive() && !m_disposed && !m_isOpen)
                reopenLostPort();
        });
    }
    m_presenceCheck->setFuture(runInBackground(std::move(probe)));
}

void SerialModel::reopenLostPort() {
    if (!openPort())
        return;  // still gone; the next attempt follows
    m_reconnectTimer->stop();
    warn(kLinkBackMessage);
    emit portStateChanged();
    emit reconnected();
}

// ---------------------------------------------------------------------------------------------------
// Requests

DeviceComBuffPtr SerialModel::enqueue(const RegisterPtr& reg, RequestLayout layout) {
    auto request = std::make_shared<DeviceComBuff>();
    request->functionCode = layout.functionCode;
    request->registerAddress = layout.registerAddress;
    request->replyLength = layout.replyLength;
    request->payload = std::move(layout.payload);
    request->target = reg;
    request->id = m_requestIds->fetch_add(1);
    request->queuedAt = m_clock->now();
    if (m_disposed) {
        // Nothing is sent after the link's end; the request ends at once with its fate told.
        request->outcome = RequestOutcome::Discarded;
        note(LinkEventKind::Discarded, request.get());
        return request;
    }
    m_requestQueue.push_back(request);
    note(LinkEventKind::Queued, request.get(), {}, std::uint32_t(m_requestQueue.size()), request->queuedAt);
    if (m_requestQueue.size() == 1)
        sendCommand();
    return request;
}

DeviceComBuffPtr SerialModel::readRegister(const RegisterPtr& reg) {
    return enqueue(reg, readRequestLayout(*reg));
}

void SerialModel::writeRegister(const RegisterPtr& reg) {
    if (auto layout = writeRequestLayout(*reg))
        enqueue(reg, std::move(*layout));
}

Task<bool> SerialModel::asyncReadRegister(RegisterPtr reg) {
    reg->updated = false;
    auto request = readRegister(reg);
    co_return co_await waitFor(std::move(reg), std::move(request), false);
}

Task<bool> SerialModel::asyncWriteRegister(RegisterPtr reg) {
    reg->updated = false;
    auto layout = writeRequestLayout(*reg);
    if (!layout)
        co_return false;  // nothing to write, nothing to wait for
    auto request = enqueue(reg, std::move(*layout));
    co_return co_await waitFor(std::move(reg), std::move(request), false);
}

Task<DeviceComBuffPtr> SerialModel::asyncReadRequest(RegisterPtr reg) {
    reg->updated = false;
    auto request = readRegister(reg);
    co_await waitFor(std::move(reg), request, true);
    co_return request;
}

Task<DeviceComBuffPtr> SerialModel::asyncWriteRequest(RegisterPtr reg) {
    reg->updated = false;
    auto layout = writeRequestLayout(*reg);
    if (!layout)
        co_return nullptr;
    auto request = enqueue(reg, std::move(*layout));
    co_await waitFor(std::move(reg), request, true);
    co_return request;
}

SerialModel::WaitAwaiter SerialModel::waitFor(RegisterPtr reg, DeviceComBuffPtr request, bool untilOutcome) {
    auto waiter = std::make_shared<Waiter>();
    waiter->reg = std::move(reg);
    waiter->request = std::move(request);
    waiter->untilOutcome = untilOutcome;
    // Without the tick nothing would ever end the wait.
    if (m_disposed) {
        waiter->result = untilOutcome ? false : waiter->reg->updated;
    } else {
        m_waiters.push_back(waiter);
    }
    return WaitAwaiter{std::move(waiter)};
}

void SerialModel::settleWaiters() {
    const auto waiters = m_waiters;
    for (const auto& waiter : waiters) {
        const RequestOutcome outcome = waiter->request->outcome;
        if (waiter->untilOutcome) {
            if (outcome != RequestOutcome::Pending)
                finishWaiter(waiter, outcome == RequestOutcome::Answered);
        } else if (waiter->reg->updated) {
            finishWaiter(waiter, true);
        } else if (outcome != RequestOutcome::Pending && outcome != RequestOutcome::Answered) {
            finishWaiter(waiter, false);
        }
    }
}

void SerialModel::finishWaiter(const std::shared_ptr<Waiter>& waiter, bool result) {
    waiter->result = result;
    std::erase(m_waiters, waiter);
    if (!waiter->handle)
        return;
    // Resumed from the event loop: the waiting page code must not run inside resolveFrame or the tick,
    // where it could queue requests or close the port under the scanner's feet.
    scheduleResume(waiter->handle);
}

void SerialModel::scheduleResume(std::coroutine_handle<> handle) {
    m_resumes.push_back(handle);
    if (m_resumes.size() == 1)
        QMetaObject::invokeMethod(
            this, [this] { resumeFinished(); }, Qt::QueuedConnection);
}

void SerialModel::resumeFinished() {
    // A resumed coroutine may end more waits (their resumes join the list and run in this same pass).
    while (!m_resumes.empty()) {
        const std::coroutine_handle<> handle = m_resumes.front();
        m_resumes.pop_front();
        handle.resume();
    }
}

std::chrono::microseconds SerialModel::silentInterval(int baudRate) {
    // 3.5 characters of 10 bits (start, 8 data, stop) at the baud rate; above 19200 the fixed 1750 us
    // that Modbus-RTU prescribes.
    const double micros = (baudRate > 0 && baudRate <= 19200) ? 35.0e6 / baudRate : 1750.0;
    return std::chrono::microseconds(static_cast<long long>(std::ceil(micros)));
}

std::chrono::milliseconds SerialModel::interFramePause(int baudRate) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::ceil<std::chrono::milliseconds>(silentInterval(baudRate)));
}

std::chrono::milliseconds SerialModel::quietWindow(int baudRate) {
    return interFramePause(baudRate);
}

void SerialModel::sendCommand() {
    if (m_requestQueue.empty())
        return;
    // A head that is not on the wire yet gets its first sending after a quiet line; otherwise this is a
    // resend and the head stays answerable during the pause (a late answer to the previous sending still
    // counts).
    if (m_state != LinkState::WaitingForReply) {
        if (m_plan && m_planHasLine) {
            // The plan leaves the line after its exchange on the wire; the head goes then.
            m_state = LinkState::WaitingForPlan;
            m_plan->requestYield();
            return;
        }
        m_state = LinkState::Pausing;
        m_quietRestarts = 0;
        startQuietWindow();
        return;
    }
    m_sendTimer->start(m_pauseOverride.value_or(interFramePause(m_lineBaud)));
}

void SerialModel::startQuietWindow() {
    // On a line with wire timing the silence counts from the newest byte the reader received, not from
    // now: the time the event loop took to hand that byte over was silent too, and waiting it out again
    // only slows the line. A pseudo-terminal's peer is a program: when it writes a repeated reply depends
    // on its scheduling, not on the wire, so there the window runs in full from now.
    const LinkClock::Duration window = m_pauseOverride.value_or(quietWindow(m_lineBaud));
    const bool wireTimed = m_port && m_port->hasWireTiming();
    const LinkClock::Duration silent =
        wireTimed ? m_clock->now() - m_lastReceivedAt : LinkClock::Duration::zero();
    m_sendTimer->start(std::max(LinkClock::Duration::zero(), window - silent));
}

void SerialModel::transmitHead() {
    if (m_requestQueue.empty()) {
        m_state = LinkState::Idle;
        resumePlanIfIdle();
        return;
    }
    // Bytes that reached the machine during the quiet window but not this thread yet (the reader or
    // the event loop fell behind) make the line as unquiet as bytes already handled: delivered after
    // the sending, they would be taken for its answer. Their time is unknown: wait a whole window.
    if (m_state == LinkState::Pausing && m_quietRestarts < kMaxQuietRestarts && m_port &&
        m_port->hasUnreadInput()) {
        ++m_quietRestarts;
        m_sendTimer->start(m_pauseOverride.value_or(quietWindow(m_lineBaud)));
        return;
    }
    // The device cannot have answered a request it has not received yet: whatever is still buffered
    // belongs to an earlier exchange and would otherwise be taken for this head's reply.
    if (m_state != LinkState::WaitingForReply)
        discardReceived(LinkEventKind::LateRepeatDiscarded);
    DeviceComBuff& head = *m_requestQueue.front();
    head.frame = buildFrame(std::uint8_t(m_deviceAddress & 0xFF), head.functionCode, head.registerAddress,
                            head.payload);
    if (m_port)
        m_port->expectReply(std::size_t(std::max(head.replyLength, 0)));
    const bool written = m_port && m_port->write(head.frame);
    qCDebug(lcLink).noquote() << (head.sendCount > 0 ? "resend" : "send") << hex(head.frame)
                              << (written ? "" : "(write failed)");
    const TimePoint now = m_clock->now();
    if (head.sendCount == 0)
        head.firstSentAt = now;
    head.lastSentAt = now;
    ++head.sendCount;
    m_state = LinkState::WaitingForReply;
    note(head.sendCount == 1 ? LinkEventKind::Sent : LinkEventKind::Resent, &head, head.frame,
         std::uint32_t(head.sendCount), now);
}

void SerialModel::abandonHead() {
    if (m_requestQueue.empty())
        return;
    // What arrived for it is told first (a garbled answer as a CRC error), then its end.
    discardReceived();
    const DeviceComBuffPtr head = m_requestQueue.front();
    head->outcome = RequestOutcome::Dropped;
    note(LinkEventKind::Dropped, head.get());
    m_sendTimer->stop();
    m_pendingRequest.reset();
    m_retryCount = 0;
    advanceQueue(false);
}

void SerialModel::pollTick() {
    // A reply since the previous tick shows the link is alive: neither resend nor count this time.
    // The head is only judged while it is on the wire; a head still in its pause or behind a settling
    // period has not had its chance yet.
    if (!m_replyReceived && !m_requestQueue.empty() && m_state == LinkState::WaitingForReply) {
        const DeviceComBuffPtr& head = m_requestQueue.front();
        if (head != m_pendingRequest) {
            // A head first seen now: give it a whole period before the first resend. Comparing by
            // identity also keeps a time-out that belonged to an earlier head from counting against it.
            m_pendingRequest = head;
            m_retryCount = 0;
        } else if (m_retryCount < kMaxResends) {
            ++m_retryCount;
            sendCommand();
        } else {
            m_retryCount = 0;
            dropQueue();
            // A closed port has its own message (the lost connection, or the user's own close): a
            // time-out line for every request that met it would only bury that.
            if (m_isOpen)
                warn(kTimeoutWarning);
        }
    }
    m_replyReceived = false;
}

void SerialModel::endRequests(RequestOutcome outcome) {
    const std::deque<DeviceComBuffPtr> ended = std::move(m_requestQueue);
    m_requestQueue.clear();
    for (const DeviceComBuffPtr& request : ended) {
        request->outcome = outcome;
        note(outcome == RequestOutcome::Dropped ? LinkEventKind::Dropped : LinkEventKind::Discarded,
             request.get());
    }
    qCDebug(lcLink) << "ended" << ended.size() << "request(s) unanswered";
}

void SerialModel::dropQueue() {
    forgetHeldAnswer();
    endRequests(RequestOutcome::Dropped);
    m_pendingRequest.reset();
    m_state = LinkState::Idle;
    m_sendTimer->stop();
    m_settleTimer->stop();
    discardReceived();
    settleWaiters();
    resumePlanIfIdle();
}

void SerialModel::endSettling() {
    if (m_state != LinkState::Settling)
        return;
    if (m_requestQueue.empty()) {
        m_state = LinkState::Idle;
        resumePlanIfIdle();
        return;
    }
    m_state = LinkState::Pausing;
    sendCommand();
}

void SerialModel::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    m_pollTimer->stop();
    m_reconnectTimer->stop();
    disconnect(this, &SerialModel::portStateChanged, nullptr, nullptr);
    disconnect(this, &SerialModel::reconnected, nullptr, nullptr);
    endPlan(PlanEnd::PortClosed);
    endRequests(RequestOutcome::Discarded);
    const auto waiters = m_waiters;
    for (const auto& waiter : waiters)
        finishWaiter(waiter, waiter->untilOutcome ? false : waiter->reg->updated);
    // At the application's end the event loop does not run again: a resume posted now (or before, and
    // not run yet) would be dropped with the link, and the coroutine frames waiting on it would never
    // end. They end here, each seeing its request unanswered.
    resumeFinished();
}

// ---------------------------------------------------------------------------------------------------
// Receiving

void SerialModel::discardReceived(LinkEventKind why) {
    const std::size_t unconsumed = m_scanner.discard();
    notePassedOver();
    if (unconsumed > 0)
        note(why, nullptr, {}, std::uint32_t(unconsumed), m_chunkStamp);
}

void SerialModel::notePassedOver() {
    if (!m_scanner.hasPassedOver())
        return;
    const DeviceComBuff* head = m_requestQueue.empty() ? nullptr : m_requestQueue.front().get();
    for (const FrameScanner::PassedOver& passed : m_scanner.takePassedOver()) {
        switch (passed.kind) {
            case FrameScanner::PassedOver::Kind::Stray:
                note(LinkEventKind::StrayBytesDiscarded, nullptr, {}, passed.count, m_chunkStamp);
                break;
            case FrameScanner::PassedOver::Kind::CrcError:
                note(LinkEventKind::CrcError, head, passed.frame, passed.count, m_chunkStamp);
                break;
            case FrameScanner::PassedOver::Kind::Mismatch:
                note(LinkEventKind::MismatchedReply, head, passed.frame, 0, m_chunkStamp);
                break;
        }
    }
}

ScanTarget SerialModel::scanTarget(const DeviceComBuff& request) const {
    ScanTarget target;
    target.deviceAddress = std::uint8_t(m_deviceAddress & 0xFF);
    target.functionCode = std::uint8_t(request.functionCode);
    target.registerAddress = std::uint16_t(request.registerAddress);
    if (request.payload.size() >= 2)
        target.firstWord = std::array<std::uint8_t, 2>{request.payload[0], request.payload[1]};
    target.replyLength = std::size_t(std::max(request.replyLength, 0));
    return target;
}

void SerialModel::onChunk(std::span<const std::uint8_t> chunk, TimePoint stamp) {
    qCDebug(lcLink).noquote() << "recv" << hex(chunk);
    m_lastReceivedAt = stamp;
    m_chunkStamp = stamp;
    note(LinkEventKind::ChunkReceived, nullptr, chunk, std::uint32_t(chunk.size()), stamp);
    m_scanner.append(chunk);
    resolveFrame();
}

void SerialModel::resolveFrame() {
    // Only a head on the wire can be answered; bytes arriving with no request waiting, or before the new
    // head went out, cannot be its reply.
    if (m_requestQueue.empty() || m_state != LinkState::WaitingForReply) {
        const bool quietPeriod = m_state == LinkState::Pausing || m_state == LinkState::Settling;
        discardReceived(quietPeriod ? LinkEventKind::LateRepeatDiscarded
                                    : LinkEventKind::StrayBytesDiscarded);
        // The line is not quiet yet: a device that repeats a reply, or the tail of a late answer, is
        // still sending. Sending now would have those bytes taken for the new request's answer.
        if (m_state == LinkState::Pausing && m_quietRestarts < kMaxQuietRestarts) {
            ++m_quietRestarts;
            startQuietWindow();
        }
        return;
    }
    for (;;) {
        const DeviceComBuff& head = *m_requestQueue.front();
        const FrameScanner::Result found = m_scanner.scan(scanTarget(head));
        notePassedOver();
        if (found.verdict == FrameScanner::Verdict::NeedMore)
            break;
        const Bytes frame(found.frame.begin(), found.frame.end());
        m_scanner.consume(frame.size());
        m_replyReceived = true;
        if (found.verdict == FrameScanner::Verdict::Exception) {
            refuseHead(frame);
        } else if (holdIfRepeat(frame, head)) {
            continue;  // the head's own answer may follow
        } else {
            // Another answer after a held one: the held one was the repeat.
            forgetHeldAnswer();
            completeHead(frame, m_chunkStamp);
        }
        if (m_requestQueue.empty() || m_state != LinkState::WaitingForReply) {
            discardReceived();
            break;
        }
    }
}

void SerialModel::completeHead(std::span<const std::uint8_t> frame, TimePoint answeredAt) {
    const DeviceComBuffPtr head = m_requestQueue.front();
    RegisterInformation& reg = *head->target;
    qCDebug(lcLink).noquote() << "reply" << hex(frame) << "for" << reg.name;
    head->outcome = RequestOutcome::Answered;
    head->answeredAt = answeredAt;
    note(LinkEventKind::Answered, head.get(), frame, 0, answeredAt);
    m_repeatGuard.noteAnswer(head->lastSentAt, answeredAt, head->sendCount);

    applyReply(reg, head->functionCode, frame, answeredAt);
    // The last answer of a sampling round: the round goes to the file now.
    if (m_recorder.isRecording() && m_requestQueue.size() == 1)
        stopRecordOnFailure(m_recorder.endRound());
    advanceQueue(head->sendCount > 1);
}

std::optional<double> SerialModel::applyReply(RegisterInformation& reg, int functionCode,
                                              std::span<const std::uint8_t> frame, TimePoint answeredAt) {
    reg.updated = true;
    if (functionCode != fc::kReadConfig && functionCode != fc::kReadStatus)
        return std::nullopt;
    const double value = decodeValue(reg.dataType, frame);
    reg.data = value;
    reg.dataBuff = value;
    if (reg.displayChart.value_or(false))
        reg.appendChartSample(reg.chartIndexBuff, value);
    if (m_recorder.isRecording())
        recordReply(functionCode, reg, value, answeredAt);
    m_repeatGuard.noteReadReply(frame, functionCode, reg.address);
    return value;
}

bool SerialModel::holdIfRepeat(std::span<const std::uint8_t> frame, const DeviceComBuff& head) {
    const bool isRead = head.functionCode == fc::kReadConfig || head.functionCode == fc::kReadStatus;
    if (!isRead || !m_heldAnswer.empty() ||
        !m_repeatGuard.mustHold(frame, head.functionCode, head.registerAddress))
        return false;
    m_heldAnswer.assign(frame.begin(), frame.end());
    m_heldFor = head.id;
    m_heldAt = m_chunkStamp;
    const LinkClock::Duration window = m_pauseOverride.value_or(quietWindow(m_lineBaud));
    m_holdTimer->start(m_repeatGuard.holdPeriod(head.lastSentAt, m_clock->now(), window, m_retryPeriod));
    qCDebug(lcLink).noquote() << "held (repeats the previous reply)" << hex(frame);
    return true;
}

void SerialModel::takeHeldAnswer() {
    if (m_heldAnswer.empty())
        return;
    const Bytes frame = std::exchange(m_heldAnswer, {});
    if (m_requestQueue.empty() || m_state != LinkState::WaitingForReply ||
        m_requestQueue.front()->id != m_heldFor)
        return;
    completeHead(frame, m_heldAt);
}

void SerialModel::forgetHeldAnswer() {
    if (m_heldAnswer.empty())
        return;
    m_holdTimer->stop();
    note(LinkEventKind::LateRepeatDiscarded, nullptr, m_heldAnswer, std::uint32_t(m_heldAnswer.size()),
         m_heldAt);
    m_heldAnswer.clear();
}

void SerialModel::refuseHead(std::span<const std::uint8_t> frame) {
    const DeviceComBuffPtr head = m_requestQueue.front();
    head->outcome = RequestOutcome::Refused;
    head->exceptionCode = frame[2];
    head->answeredAt = m_chunkStamp;
    note(LinkEventKind::ExceptionReply, head.get(), frame, frame[2], m_chunkStamp);
    qCDebug(lcLink).noquote() << "exception reply" << hex(frame) << "for" << head->target->name;
    // A refusal is an answer: resending would only be refused again, and the user needs to know which
    // register the device does not accept, not that it went silent.
    warn(QStringLiteral("\n[警告]通信：设备拒绝请求 %1（地址 %2）：%3\n")
             .arg(head->target->name)
             .arg(head->registerAddress)
             .arg(modbusExceptionText(frame[2])));
    advanceQueue(head->sendCount > 1);
}

void SerialModel::advanceQueue(bool neededResend) {
    forgetHeldAnswer();
    m_requestQueue.pop_front();
    if (m_requestQueue.empty()) {
        m_state = LinkState::Idle;
        resumePlanIfIdle();
    } else if (neededResend) {
        // A slow device answers the resends too, and a read reply names no register: a late answer
        // would be taken for the next request's and shift every later value. Stay quiet one retry
        // period and let those answers drain.
        m_state = LinkState::Settling;
        m_sendTimer->stop();
        m_settleTimer->start(m_retryPeriod);
    } else {
        m_state = LinkState::Pausing;
        sendCommand();
    }
    settleWaiters();
}

// ---------------------------------------------------------------------------------------------------
// Sampling plans

std::shared_ptr<SamplingRun> SerialModel::startPlan(const SamplingPlan& plan) {
    if (m_disposed || !m_isOpen || !m_port || m_plan || plan.registers.empty())
        return nullptr;
    PlanExchange::Config config;
    std::vector<int> functions;
    for (const RegisterPtr& reg : plan.registers) {
        if (!reg)
            return nullptr;
        const RequestLayout layout = readRequestLayout(*reg);
        DeviceComBuff request;
        request.functionCode = layout.functionCode;
        request.registerAddress = layout.registerAddress;
        request.replyLength = layout.replyLength;
        const Bytes frame = buildFrame(std::uint8_t(m_deviceAddress & 0xFF), layout.functionCode,
                                       layout.registerAddress, layout.payload);
        config.requests.push_back({frame, scanTarget(request)});
        functions.push_back(layout.functionCode);
    }
    // The plan's thread waits to the microsecond: the exact silence, not the timers' whole milliseconds.
    config.pause = m_pauseOverride ? LinkClock::Duration(*m_pauseOverride)
                                   : LinkClock::Duration(silentInterval(m_lineBaud));
    config.wireTimed = m_port->hasWireTiming();
    config.responseTimeout = m_retryPeriod;
    config.maxResends = kMaxResends;
    config.maxQuietRestarts = kMaxQuietRestarts;
    config.period = plan.period;
    config.until = plan.until;
    config.ids = m_requestIds;
    config.repeatGuard = m_repeatGuard;
    const std::shared_ptr<PlanNotifier> notifier = m_planNotifier;
    auto exchange = std::make_shared<PlanExchange>(std::move(config), [notifier] {
        // Any thread. One collection waits at a time; a window that is busy collects everything at once.
        const std::lock_guard lock(notifier->mutex);
        if (!notifier->link || notifier->posted.exchange(true))
            return;
        SerialModel* link = notifier->link;
        QMetaObject::invokeMethod(
            link,
            [link] {
                link->m_planNotifier->posted = false;
                link->collectPlan();
            },
            Qt::QueuedConnection);
    });
    if (!m_port->attachDriver(exchange))
        return nullptr;
    m_plan = std::move(exchange);
    m_planRun = std::make_shared<SamplingRun>();
    m_planRun->m_link = this;
    m_planRegisters = plan.registers;
    m_planFunctions = std::move(functions);
    m_planHasLine = false;
    resumePlanIfIdle();
    return m_planRun;
}

void SerialModel::stopPlan(SamplingRun& run) {
    if (m_plan && m_planRun.get() == &run)
        m_plan->stop();
}

void SerialModel::resumePlanIfIdle() {
    if (!m_plan || m_planHasLine || !m_requestQueue.empty() || m_state != LinkState::Idle || !m_port)
        return;
    m_planHasLine = true;
    m_plan->resume(m_lastReceivedAt, m_clock->now(), m_repeatGuard);
    m_port->wakeDriver();
}

void SerialModel::collectPlan() {
    if (m_plan)
        applyPlanOutput(m_plan->take());
}

void SerialModel::endPlan(PlanEnd why) {
    if (!m_plan)
        return;
    // After the detach the reader never calls the plan again: what it left is taken here.
    if (m_port)
        m_port->detachDriver();
    m_plan->end(why);
    collectPlan();
}

void SerialModel::applyPlanOutput(PlanExchange::Output output) {
    for (const LinkEvent& event : output.events) noteEvent(event);
    if (output.lastReceivedAt)
        m_lastReceivedAt = std::max(m_lastReceivedAt, *output.lastReceivedAt);
    const std::shared_ptr<SamplingRun> run = m_planRun;
    for (const PlanExchange::Answer& answer : output.answers) {
        const RegisterPtr& reg = m_planRegisters[answer.index];
        if (run && answer.index == 0 && run->onRoundStart)
            run->onRoundStart();
        const std::optional<double> value =
            applyReply(*reg, m_planFunctions[answer.index], answer.frame, answer.answeredAt);
        if (run && value)
            run->m_samples.push_back(
                {answer.index, reg, *value, answer.sentAt, answer.answeredAt, answer.requestId});
    }
    if (!output.answers.empty() && m_recorder.isRecording())
        stopRecordOnFailure(m_recorder.endRound());
    if (output.end != PlanEnd::Running) {
        if (m_port)
            m_port->detachDriver();
        if (output.end == PlanEnd::Dropped && m_isOpen)
            warn(kTimeoutWarning);
        if (output.end == PlanEnd::Refused) {
            const RegisterPtr& reg = m_planRegisters[output.refusedIndex];
            warn(QStringLiteral("\n[警告]通信：设备拒绝请求 %1（地址 %2）：%3\n")
                     .arg(reg->name)
                     .arg(reg->address)
                     .arg(modbusExceptionText(output.exceptionCode)));
        }
        if (run)
            run->m_end = output.end;
        m_plan.reset();
        m_planRun.reset();
        m_planRegisters.clear();
        m_planFunctions.clear();
        m_planHasLine = false;
        if (m_state == LinkState::WaitingForPlan)
            sendCommand();
    } else if (output.yielded) {
        m_planHasLine = false;
        if (m_state == LinkState::WaitingForPlan)
            sendCommand();
        else
            resumePlanIfIdle();
    }
    if (run && run->m_waiting && (run->hasSamples() || !run->isRunning()))
        scheduleResume(std::exchange(run->m_waiting, {}));
}

QString modbusExceptionText(int code) {
    switch (code) {
        case 1:
            return QStringLiteral("非法功能");
        case 2:
            return QStringLiteral("非法数据地址");
        case 3:
            return QStringLiteral("非法数据值");
        case 4:
            return QStringLiteral("从站设备故障");
        case 5:
            return QStringLiteral("确认");
        case 6:
            return QStringLiteral("从站设备忙");
        default:
            return QStringLiteral("异常码 %1").arg(code);
    }
}

// ---------------------------------------------------------------------------------------------------
// Recording

void SerialModel::startRecord(const QString& path) {
    m_recorder.start(path, m_clock->now());
}

void SerialModel::stopRecord() {
    stopRecordOnFailure(m_recorder.stop());
}

QString SerialModel::proposedRecordFileName(const QDateTime& now) {
    const QDate date = now.date();
    const QTime time = now.time();
    return QStringLiteral("data-%1%2%3-%4%5%6.tvdata")
        .arg(date.year())
        .arg(date.month())
        .arg(date.day())
        .arg(time.hour())
        .arg(time.minute())
        .arg(time.second());
}

void SerialModel::recordReply(int functionCode, const RegisterInformation& reg, double value,
                              TimePoint answeredAt) {
    stopRecordOnFailure(
        m_recorder.recordReply(functionCode, reg.name, reg.chartIndexBuff, value, answeredAt));
}

void SerialModel::stopRecordOnFailure(const std::optional<QString>& problem) {
    if (!problem)
        return;
    // The writer has stopped: a record with holes would read as if it were whole.
    qCWarning(lcLink).noquote() << "recording stopped:" << *problem;
    warn(kRecordWriteWarning.arg(*problem));
}

void SerialModel::setUiContext(LogNotifier* log) {
    m_uiContext = log;
}

void SerialModel::warn(const QString& text) {
    if (m_uiContext)
        m_uiContext->addMessage(logTimeStamp() + text);
}
