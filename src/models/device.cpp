#include "models/device.h"

#include "models/background.h"
#include "models/link/open_failure.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "widgets/crc16.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QMetaObject>
#include <QThread>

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
    m_collector->link = this;
    const std::shared_ptr<Collector> collector = m_collector;
    m_engine = std::make_shared<ExchangeEngine>(engineTiming(), m_requestIds, [collector] {
        // The thread that fed the engine: the port's reader, or this one (a test's port, no port).
        const std::lock_guard lock(collector->mutex);
        SerialModel* link = collector->link;
        if (!link)
            return;
        if (QThread::currentThread() == link->thread()) {
            link->collect();
            return;
        }
        // One collection waits at a time; a busy window collects everything at once.
        if (collector->posted.exchange(true))
            return;
        QMetaObject::invokeMethod(
            link,
            [link] {
                link->m_collector->posted = false;
                link->collect();
            },
            Qt::QueuedConnection);
    });
    m_port = m_portFactory();
    attachPort();
    qCDebug(lcLink) << "placeholder port" << kPlaceholderPortName;
    // The system's listing can take long (on Windows it walks every device): never on this thread.
    refreshPortInBackground();

    using Role = LinkClock::Role;
    m_pollTimer = m_clock->makeTimer(Role::Retry, true, [this] { pollTick(); });
    m_pollTimer->start(m_retryPeriod);
    m_sendTimer = m_clock->makeTimer(Role::Send, false, [this] { runEngineHere(); });
    m_reconnectTimer = m_clock->makeTimer(Role::Reconnect, false, [this] { tryReconnect(); });
}

SerialModel::~SerialModel() {
    dispose();
    {
        // The engine's host posts nothing to a link that is going.
        const std::lock_guard lock(m_collector->mutex);
        m_collector->link = nullptr;
    }
    m_port.reset();  // stops and joins the reader before the port goes
}

ExchangeEngine::Timing SerialModel::engineTiming() const {
    ExchangeEngine::Timing timing;
    // The engine waits to the microsecond: the exact silence, not a timer's whole milliseconds.
    timing.pause = m_pauseOverride ? LinkClock::Duration(*m_pauseOverride)
                                   : LinkClock::Duration(silentInterval(m_lineBaud));
    timing.wireTimed = m_port && m_port->isOpen() && m_port->hasWireTiming();
    timing.responseTimeout = m_retryPeriod;
    timing.maxResends = kMaxResends;
    timing.maxQuietRestarts = kMaxQuietRestarts;
    return timing;
}

void SerialModel::overridePause(std::optional<std::chrono::milliseconds> pause) {
    m_pauseOverride = pause;
    m_engine->setTiming(engineTiming());
}

void SerialModel::setDeviceAddress(int address) {
    if (address != m_deviceAddress)
        startNewChartSegment();  // another device's samples start a segment of their own
    m_deviceAddress = address;
    m_engine->setDeviceAddress(std::uint8_t(address & 0xFF));
    wakeEngine();
}

SerialModel::LinkState SerialModel::state() const {
    switch (m_engine->state()) {
        case ExchangeEngine::State::Idle:
            return LinkState::Idle;
        case ExchangeEngine::State::Pausing:
            return LinkState::Pausing;
        case ExchangeEngine::State::Waiting:
            return LinkState::WaitingForReply;
        case ExchangeEngine::State::Owed:
            return LinkState::Settling;
    }
    return LinkState::Idle;
}

void SerialModel::setResponseTimeout(std::chrono::milliseconds timeout) {
    m_retryPeriod = std::clamp(timeout, kMinResponseTimeout, kMaxResponseTimeout);
    m_engine->setTiming(engineTiming());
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
    traceFrame(event);
    if (m_observers.empty())
        return;
    // An observer may remove itself (or another) while it is told.
    const std::vector<LinkObserver*> observers = m_observers;
    for (LinkObserver* observer : observers) {
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            observer->onLinkEvent(event);
    }
}

void SerialModel::traceFrame(const LinkEvent& event) {
    if (!lcLink().isDebugEnabled())
        return;
    switch (event.kind) {
        case LinkEventKind::Sent:
            qCDebug(lcLink).noquote() << "send" << hex(event.frame());
            break;
        case LinkEventKind::Resent:
            qCDebug(lcLink).noquote() << "resend" << hex(event.frame());
            break;
        case LinkEventKind::ChunkReceived:
            qCDebug(lcLink).noquote() << "recv" << hex(event.frame());
            break;
        case LinkEventKind::Answered:
            qCDebug(lcLink).noquote() << "reply" << hex(event.frame());
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Ports

void SerialModel::refreshPort() {
    m_portList = enumerateSerialPorts();
}

void SerialModel::refreshPortInBackground() {
    if (m_portListing && m_portListing->isRunning()) {
        // What was asked now may differ from what the running listing saw (a port named meanwhile).
        m_listAgain = true;
        return;
    }
    if (!m_portListing) {
        m_portListing = new QFutureWatcher<QStringList>(this);
        connect(m_portListing, &QFutureWatcherBase::finished, this, [this] {
            if (std::exchange(m_listAgain, false)) {
                refreshPortInBackground();
                return;
            }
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
    // Every byte goes to the exchange engine: on the reader's thread where the port runs it, else here.
    m_port->setChunkHandler([this](std::span<const std::uint8_t> chunk, TimePoint stamp) {
        qCDebug(lcLink).noquote() << "recv" << hex(chunk);
        m_engine->onBytes(chunk, stamp);
        collect();
        wakeEngine();
    });
    m_port->setErrorHandler([this](const QString& message) { onReceiveError(message); });
}

void SerialModel::hostEngine() {
    m_engine->setTiming(engineTiming());
    m_engineOnPort = m_isOpen && m_port && m_port->attachDriver(m_engine);
    if (m_engineOnPort)
        m_sendTimer->stop();
    wakeEngine();
}

void SerialModel::wakeEngine() {
    if (m_engineOnPort && m_port) {
        m_port->wakeDriver();
        return;
    }
    const LinkClock::TimePoint at = m_engine->deadline();
    if (at == LinkClock::TimePoint::max()) {
        m_sendTimer->stop();
        return;
    }
    m_sendTimer->start(std::max(LinkClock::Duration::zero(), at - m_clock->now()));
}

void SerialModel::runEngineHere() {
    if (m_engineOnPort)
        return;
    m_engine->onDeadline(m_clock->now());
    if (auto outgoing = m_engine->takeOutgoing()) {
        // A closed port fails the write, as on a dead line; the retry rule then ends the request.
        if (m_port) {
            m_port->expectReply(outgoing->replyLength);
            m_port->write(outgoing->frame);
        }
    }
    collect();
    wakeEngine();
}

bool SerialModel::openPort() {
    // One port at a time: the previous port object is closed (its reader joined) and freed first, so
    // reopening never leaks a port nor leaves two readers feeding the engine.
    const TimePoint now = m_clock->now();
    m_engine->cancelPlan(now, PlanEnd::PortClosed);
    if (m_port) {
        m_port->close();
        m_port.reset();
    }
    m_engineOnPort = false;
    m_answerTimings[m_openedPortName] = m_engine->timings();
    m_port = m_portFactory();
    attachPort();
    m_lineBaud = m_baudRate;
    const bool opened = m_port->open(m_portName, m_baudRate);
    m_isOpen = m_port->isOpen();
    if (m_isOpen) {
        // What was learned of the devices on this port holds again; another port's devices are others.
        m_openedPortName = m_portName;
        m_engine->adoptTimings(m_answerTimings[m_portName]);
        note(LinkEventKind::PortOpened, nullptr);
        ++m_session;
        // Samples of this session are not joined to those of the one before (another device, perhaps).
        startNewChartSegment();
    }
    hostEngine();
    collect();
    return opened;
}

void SerialModel::open() {
    // The user chose a port (the same or another): whatever was lost is theirs to judge now.
    m_reconnectTimer->stop();
    forgetLoss();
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
    forgetLoss();
    // What is queued would only meet a closed port: it ends now, discarded, and its waits with it.
    m_engine->discardAll(m_clock->now(), PlanEnd::PortClosed);
    closePort(LinkEventKind::PortClosed);
    emit portStateChanged();
}

void SerialModel::closePort(LinkEventKind why) {
    m_engine->cancelPlan(m_clock->now(), PlanEnd::PortClosed);
    const bool wasOpen = m_isOpen;
    if (m_port)
        m_port->close();  // the reader is joined: it runs the engine no more
    m_engineOnPort = false;
    m_isOpen = m_port && m_port->isOpen();
    if (wasOpen && !m_isOpen)
        note(why, nullptr);
    hostEngine();
    collect();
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
    // badge turns red, and try the same name again: an adapter plugged back in usually comes back under
    // it. The loss is told once, however often the port comes and goes before it stays.
    closePort(LinkEventKind::PortLost);
    emit portStateChanged();
    if (!m_linkDown)
        warn(kLinkLostWarning);
    m_linkDown = true;
    if (!m_disposed)
        m_reconnectTimer->start(reconnectDelay());
}

void SerialModel::forgetLoss() {
    m_linkDown = false;
    m_backTold = false;
    m_reconnectAttempts = 0;
    m_reconnectPending = false;
}

std::chrono::milliseconds SerialModel::reconnectDelay() const {
    const int doublings = std::min(m_reconnectAttempts, 3);
    return std::min(kMaxReconnectPeriod, kReconnectPeriod * (1 << doublings));
}

void SerialModel::tryReconnect() {
    if (m_disposed || m_isOpen)
        return;
    ++m_reconnectAttempts;
    // Opening a port by name walks every device on Windows: on this thread it would stall the window. A
    // cheap question on another thread comes first, where the port can answer it.
    std::function<bool()> probe = m_port ? m_port->presenceProbe(m_portName) : std::function<bool()>();
    if (!probe) {
        reopenLostPort();
        return;
    }
    if (!m_presenceCheck) {
        m_presenceCheck = new QFutureWatcher<bool>(this);
        connect(m_presenceCheck, &QFutureWatcherBase::finished, this, [this] {
            // The user may have closed or opened a port meanwhile: then nothing is reopened.
            if (!m_reconnectPending || m_disposed || m_isOpen)
                return;
            m_reconnectPending = false;
            if (m_presenceCheck->result())
                reopenLostPort();
            else
                m_reconnectTimer->start(reconnectDelay());
        });
    }
    if (m_presenceCheck->isRunning())
        return;  // the last question is still out
    m_reconnectPending = true;
    m_presenceCheck->setFuture(runInBackground(std::move(probe)));
}

void SerialModel::reopenLostPort() {
    // The port the link lost, and no other: the name it was opened under, whatever the dialog says now.
    const QString chosen = m_portName;
    m_portName = m_openedPortName;
    const bool opened = openPort();
    m_portName = chosen;
    if (!opened) {
        m_reconnectTimer->start(reconnectDelay());  // still gone; the next attempt follows
        return;
    }
    m_reconnectPending = false;
    // Told once: a port that comes back only to go again is not back until the device answers on it.
    if (!m_backTold)
        warn(kLinkBackMessage);
    m_backTold = true;
    emit portStateChanged();
    emit reconnected();
}

// ---------------------------------------------------------------------------------------------------
// Requests

SerialModel::DeviceRef SerialModel::currentDevice() const {
    return {m_isOpen ? m_openedPortName : normalizedPortName(m_portName), m_deviceAddress};
}

DeviceComBuffPtr SerialModel::enqueue(const RegisterPtr& reg, RequestLayout layout,
                                      std::optional<DeviceRef> device, std::vector<RegisterPtr> members) {
    auto request = std::make_shared<DeviceComBuff>();
    request->members = std::move(members);
    request->functionCode = layout.functionCode;
    request->registerAddress = layout.registerAddress;
    request->replyLength = layout.replyLength;
    request->payload = std::move(layout.payload);
    request->target = reg;
    request->id = m_requestIds->fetch_add(1);
    request->queuedAt = m_clock->now();
    // Nothing is sent after the link's end, nor to a device whose port is not the open one; the request
    // ends at once with its fate told.
    if (m_disposed || (device && !reaches(*device))) {
        request->outcome = RequestOutcome::Discarded;
        note(LinkEventKind::Discarded, request.get());
        return request;
    }
    m_requestQueue.push_back(request);
    ExchangeEngine::Request wire;
    wire.id = request->id;
    wire.functionCode = std::uint8_t(request->functionCode);
    wire.registerAddress = std::uint16_t(request->registerAddress);
    wire.payload = request->payload;
    wire.replyLength = std::size_t(std::max(request->replyLength, 0));
    if (device)
        wire.deviceAddress = std::uint8_t(device->address & 0xFF);
    m_engine->submit(std::move(wire), request->queuedAt);
    collect();
    wakeEngine();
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

Task<DeviceComBuffPtr> SerialModel::asyncReadRequestTo(RegisterPtr reg, DeviceRef device) {
    reg->updated = false;
    auto request = enqueue(reg, readRequestLayout(*reg), device);
    co_await waitFor(std::move(reg), request, true);
    co_return request;
}

Task<DeviceComBuffPtr> SerialModel::asyncWriteRequestTo(RegisterPtr reg, DeviceRef device) {
    reg->updated = false;
    auto layout = writeRequestLayout(*reg);
    if (!layout)
        co_return nullptr;
    auto request = enqueue(reg, std::move(*layout), device);
    co_await waitFor(std::move(reg), request, true);
    co_return request;
}

Task<DeviceComBuffPtr> SerialModel::asyncReadBlock(std::vector<RegisterPtr> members,
                                                   std::optional<DeviceRef> device) {
    const RegisterPtr first = members.front();
    const RegisterPtr& last = members.back();
    const int words = last->address + registerCount(last->dataType) - first->address;
    for (const RegisterPtr& reg : members) reg->updated = false;
    auto request = enqueue(first, blockReadLayout(first->registerType, first->address, words), device,
                           std::move(members));
    co_await waitFor(first, request, true);
    co_return request;
}

bool SerialModel::readsSingly(const DeviceRef& device, RegisterType table, int address) const {
    const auto port = m_singleReads.find(device.port);
    if (port == m_singleReads.end())
        return false;
    const auto found = port->second.find(device.address);
    return found != port->second.end() && found->second.count({int(table), address}) != 0;
}

void SerialModel::noteReadsSingly(const DeviceRef& device, RegisterType table, int address) {
    m_singleReads[device.port][device.address].insert({int(table), address});
}

SerialModel::WaitAwaiter SerialModel::waitFor(RegisterPtr reg, DeviceComBuffPtr request, bool untilOutcome) {
    auto waiter = std::make_shared<Waiter>();
    waiter->reg = std::move(reg);
    waiter->request = std::move(request);
    waiter->untilOutcome = untilOutcome;
    // Without the tick nothing would ever end the wait; a request that ended before it was queued
    // (discarded) ends it at once.
    if (untilOutcome && waiter->request->outcome != RequestOutcome::Pending) {
        waiter->result = waiter->request->outcome == RequestOutcome::Answered;
    } else if (m_disposed) {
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
    wakeEngine();
}

void SerialModel::abandonHead() {
    m_engine->abandonHead(m_clock->now());
    collect();
    wakeEngine();
}

void SerialModel::pollTick() {
    m_engine->tick(m_clock->now());
    collect();
    wakeEngine();
}

void SerialModel::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    m_pollTimer->stop();
    m_reconnectTimer->stop();
    disconnect(this, &SerialModel::portStateChanged, nullptr, nullptr);
    disconnect(this, &SerialModel::reconnected, nullptr, nullptr);
    m_engine->discardAll(m_clock->now(), PlanEnd::PortClosed);
    collect();
    const auto waiters = m_waiters;
    for (const auto& waiter : waiters)
        finishWaiter(waiter, waiter->untilOutcome ? false : waiter->reg->updated);
    // At the application's end the event loop does not run again: a resume posted now (or before, and
    // not run yet) would be dropped with the link, and the coroutine frames waiting on it would never
    // end. They end here, each seeing its request unanswered.
    resumeFinished();
}

// ---------------------------------------------------------------------------------------------------
// The engine's results

void SerialModel::collect() {
    ExchangeEngine::Output output = m_engine->take();
    if (output.empty())
        return;
    for (const LinkEvent& event : output.events) {
        noteSending(event);
        noteEvent(event);
    }
    if (output.lastReceivedAt)
        m_lastReceivedAt = std::max(m_lastReceivedAt, *output.lastReceivedAt);
    for (const ExchangeEngine::Finished& finished : output.finished) finishRequest(finished);
    // A closed port has its own message (the lost connection, or the user's own close): a time-out line
    // for every request that met it would only bury that.
    if (output.timedOut && m_isOpen)
        warn(kTimeoutWarning);
    applyPlanAnswers(output.planAnswers);
    if (!output.planAnswers.empty() && m_recorder.isRecording())
        stopRecordOnFailure(m_recorder.endRound());
    endPlanRun(output);
    settleWaiters();
    const std::shared_ptr<SamplingRun> run = m_planRun;
    if (run && run->m_waiting && (run->hasSamples() || !run->isRunning()))
        scheduleResume(std::exchange(run->m_waiting, {}));
}

void SerialModel::noteSending(const LinkEvent& event) {
    // A queued request's record shows its sendings while it waits, not only once it ended.
    if (event.kind != LinkEventKind::Sent && event.kind != LinkEventKind::Resent)
        return;
    const auto found = std::find_if(m_requestQueue.begin(), m_requestQueue.end(),
                                    [&](const DeviceComBuffPtr& r) { return r->id == event.requestId; });
    if (found == m_requestQueue.end())
        return;
    DeviceComBuff& request = **found;
    request.sendCount = int(event.count);
    request.frame.assign(event.frame().begin(), event.frame().end());
    if (event.kind == LinkEventKind::Sent)
        request.firstSentAt = event.at;
    request.lastSentAt = event.at;
}

void SerialModel::finishRequest(const ExchangeEngine::Finished& finished) {
    const auto found = std::find_if(m_requestQueue.begin(), m_requestQueue.end(),
                                    [&](const DeviceComBuffPtr& r) { return r->id == finished.id; });
    if (found == m_requestQueue.end())
        return;
    const DeviceComBuffPtr request = *found;
    m_requestQueue.erase(found);
    request->sendCount = finished.sendCount;
    if (!finished.sent.empty())
        request->frame = finished.sent;
    request->firstSentAt = finished.firstSentAt;
    request->lastSentAt = finished.lastSentAt;
    RegisterInformation& reg = *request->target;
    switch (finished.fate) {
        case ExchangeEngine::Fate::Answered:
            qCDebug(lcLink).noquote() << "reply" << hex(finished.frame) << "for" << reg.name;
            request->outcome = RequestOutcome::Answered;
            request->answeredAt = finished.answeredAt;
            noteDeviceAnswered();
            applyAnswer(*request, finished.frame, finished.answeredAt);
            // The last answer of a sampling round: the round goes to the file now.
            if (m_recorder.isRecording() && m_requestQueue.empty())
                stopRecordOnFailure(m_recorder.endRound());
            break;
        case ExchangeEngine::Fate::Refused:
            request->outcome = RequestOutcome::Refused;
            request->exceptionCode = finished.exceptionCode;
            request->answeredAt = finished.answeredAt;
            noteDeviceAnswered();
            // The user needs to know which register the device does not accept, not that it went silent.
            // A refused block is read register by register next, and those reads tell.
            if (request->members.empty())
                warnRefused(reg.name, request->registerAddress, finished.exceptionCode);
            break;
        case ExchangeEngine::Fate::Dropped:
            request->outcome = RequestOutcome::Dropped;
            break;
        case ExchangeEngine::Fate::Discarded:
            request->outcome = RequestOutcome::Discarded;
            break;
    }
}

void SerialModel::noteDeviceAnswered() {
    // The line works again: a later loss is a new one, told again, and reconnects start quick.
    if (m_linkDown && m_isOpen)
        forgetLoss();
}

void SerialModel::warnRefused(const QString& name, int address, int code) {
    warn(QStringLiteral("\n[警告]通信：设备拒绝请求 %1（地址 %2）：%3\n")
             .arg(name)
             .arg(address)
             .arg(modbusExceptionText(code)));
}

void SerialModel::applyAnswer(const DeviceComBuff& request, std::span<const std::uint8_t> frame,
                              TimePoint answeredAt) {
    if (request.members.empty()) {
        applyReply(*request.target, request.functionCode, frame, answeredAt);
        return;
    }
    for (const RegisterPtr& reg : request.members)
        applyReply(*reg, request.functionCode, frame, answeredAt, reg->address - request.registerAddress);
}

std::optional<double> SerialModel::applyReply(RegisterInformation& reg, int functionCode,
                                              std::span<const std::uint8_t> frame, TimePoint answeredAt,
                                              int wordOffset) {
    reg.updated = true;
    if (functionCode != fc::kReadConfig && functionCode != fc::kReadStatus)
        return std::nullopt;
    const double value = decodeValueAt(reg.dataType, frame, wordOffset);
    reg.data = value;
    reg.dataBuff = value;
    if (reg.displayChart.value_or(false))
        reg.appendChartSample(reg.chartIndexBuff, value);
    if (m_recorder.isRecording())
        recordReply(functionCode, reg, value, answeredAt);
    return value;
}

// ---------------------------------------------------------------------------------------------------
// Sampling plans

std::shared_ptr<SamplingRun> SerialModel::startPlan(const SamplingPlan& plan) {
    // A plan's pace needs the port's own reader thread; a port without one is read with the queue.
    if (m_disposed || !m_isOpen || !m_engineOnPort || m_planRun || plan.registers.empty())
        return nullptr;
    ExchangeEngine::PlanConfig config;
    std::vector<int> functions;
    for (const RegisterPtr& reg : plan.registers) {
        if (!reg)
            return nullptr;
        const RequestLayout layout = readRequestLayout(*reg);
        ExchangeEngine::Request request;
        request.functionCode = std::uint8_t(layout.functionCode);
        request.registerAddress = std::uint16_t(layout.registerAddress);
        request.payload = layout.payload;
        request.replyLength = std::size_t(std::max(layout.replyLength, 0));
        config.requests.push_back(std::move(request));
        functions.push_back(layout.functionCode);
    }
    if (plan.device && !reaches(*plan.device))
        return nullptr;
    config.deviceAddress = std::uint8_t((plan.device ? plan.device->address : m_deviceAddress) & 0xFF);
    config.period = plan.period;
    config.until = plan.until;
    if (!m_engine->startPlan(std::move(config), m_clock->now()))
        return nullptr;
    m_planRun = std::make_shared<SamplingRun>();
    m_planRun->m_link = this;
    m_planRegisters = plan.registers;
    m_planFunctions = std::move(functions);
    wakeEngine();
    return m_planRun;
}

void SerialModel::stopPlan(SamplingRun& run) {
    if (m_planRun.get() != &run)
        return;
    m_engine->stopPlan(m_clock->now());
    collect();
    wakeEngine();
}

void SerialModel::collectPlan() {
    collect();
}

void SerialModel::applyPlanAnswers(const std::vector<ExchangeEngine::PlanAnswer>& answers) {
    const std::shared_ptr<SamplingRun> run = m_planRun;
    if (!run)
        return;
    for (const ExchangeEngine::PlanAnswer& answer : answers) {
        if (answer.index >= m_planRegisters.size())
            continue;
        const RegisterPtr& reg = m_planRegisters[answer.index];
        if (answer.index == 0 && run->onRoundStart)
            run->onRoundStart();
        noteDeviceAnswered();
        const std::optional<double> value =
            applyReply(*reg, m_planFunctions[answer.index], answer.frame, answer.answeredAt);
        if (value)
            run->m_samples.push_back(
                {answer.index, reg, *value, answer.sentAt, answer.answeredAt, answer.requestId});
    }
}

void SerialModel::endPlanRun(const ExchangeEngine::Output& output) {
    const std::shared_ptr<SamplingRun> run = m_planRun;
    if (output.planEnd == PlanEnd::Running || !run)
        return;
    if (output.planEnd == PlanEnd::Dropped && m_isOpen)
        warn(kTimeoutWarning);
    if (output.planEnd == PlanEnd::Refused && output.refusedIndex < m_planRegisters.size()) {
        const RegisterPtr& reg = m_planRegisters[output.refusedIndex];
        warnRefused(reg->name, reg->address, output.exceptionCode);
    }
    run->m_end = output.planEnd;
    m_planRun.reset();
    m_planRegisters.clear();
    m_planFunctions.clear();
    if (run->m_waiting)
        scheduleResume(std::exchange(run->m_waiting, {}));
}

QString openFailureMessage(const SerialModel& link) {
    return openFailureMessage(link.lastOpenErrorKind(), link.portName(), link.baudRate(),
                              link.lastOpenError());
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

void SamplingRun::stop() {
    if (m_link && isRunning())
        m_link->stopPlan(*this);
}
