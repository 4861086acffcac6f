#include "models/device.h"

#include "models/log_notifier.h"
#include "models/number_format.h"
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
const QString kRecordWriteWarning = QStringLiteral("\n[警告]记录：数据文件写入失败\n");

// The port object that exists before the first open. It stands for "COM4", the usual first USB adapter
// on Windows, but is never opened: it only makes sends before any open fail quietly like sends on a
// closed port.
const QString kPlaceholderPortName = QStringLiteral("COM4");

// Once the consumed prefix of the receive buffer is this long and at least half of it, it is cut off.
constexpr std::size_t kCompactThreshold = 4096;

QByteArray hex(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex(' ');
}

}  // namespace

SerialModel::SerialModel(QObject* parent) : SerialModel(makeSystemSerialPort, parent) {}

SerialModel::SerialModel(SerialPortFactory portFactory, QObject* parent)
    : QObject(parent), m_portFactory(std::move(portFactory)) {
    m_portList = enumerateSerialPorts();
    m_port = m_portFactory();
    attachPort();
    qCDebug(lcLink) << "placeholder port" << kPlaceholderPortName;

    m_pollTimer.setInterval(kRetryPeriod);
    connect(&m_pollTimer, &QTimer::timeout, this, &SerialModel::pollTick);
    m_pollTimer.start();

    m_sendTimer.setSingleShot(true);
    m_sendTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_sendTimer, &QTimer::timeout, this, &SerialModel::transmitHead);

    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(kRetryPeriod);
    connect(&m_settleTimer, &QTimer::timeout, this, &SerialModel::endSettling);
}

SerialModel::~SerialModel() {
    dispose();
    m_port.reset();  // stops and joins the reader before the port goes
}

// ---------------------------------------------------------------------------------------------------
// Ports

void SerialModel::refreshPort() {
    m_portList = enumerateSerialPorts();
}

void SerialModel::attachPort() {
    if (!m_port)
        return;
    m_port->setChunkHandler([this](std::span<const std::uint8_t> chunk) { onChunk(chunk); });
    m_port->setErrorHandler([this](const QString& message) { onReceiveError(message); });
}

void SerialModel::open() {
    // One port at a time: the previous port object is closed (its reader joined) and freed first, so
    // reopening never leaks a port nor leaves two readers feeding the same buffer.
    if (m_port) {
        m_port->close();
        m_port.reset();
    }
    m_port = m_portFactory();
    attachPort();
    m_lineBaud = m_baudRate;
    if (!m_port->open(m_portName, m_baudRate)) {
        qDebug().noquote() << "COM: Failed to initilize serial port.";
        qCWarning(lcLink).noquote() << "open" << m_portName << "at" << m_baudRate
                                    << "failed:" << m_port->lastError();
    }
    m_isOpen = m_port->isOpen();
    emit portStateChanged();
}

void SerialModel::close() {
    if (m_port)
        m_port->close();
    m_isOpen = m_port && m_port->isOpen();
    emit portStateChanged();
}

void SerialModel::onReceiveError(const QString& message) {
    qCWarning(lcLink).noquote() << "receive error:" << message;
    if (!m_isOpen)
        return;
    // A reader that stopped leaves a port that looks open but will never deliver again: close it so the
    // badge turns red and the user knows to reconnect.
    close();
    warn(kLinkLostWarning);
}

// ---------------------------------------------------------------------------------------------------
// Requests

DeviceComBuffPtr SerialModel::enqueue(const RegisterPtr& reg, RequestLayout layout) {
    auto request = std::make_shared<DeviceComBuff>(DeviceComBuff{
        layout.functionCode, layout.registerAddress, layout.replyLength, std::move(layout.payload), reg});
    m_requestQueue.push_back(request);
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
    co_return co_await waitFor(std::move(reg), std::move(request));
}

Task<bool> SerialModel::asyncWriteRegister(RegisterPtr reg) {
    reg->updated = false;
    auto layout = writeRequestLayout(*reg);
    if (!layout)
        co_return false;  // nothing to write, nothing to wait for
    auto request = enqueue(reg, std::move(*layout));
    co_return co_await waitFor(std::move(reg), std::move(request));
}

SerialModel::WaitAwaiter SerialModel::waitFor(RegisterPtr reg, DeviceComBuffPtr request) {
    auto waiter = std::make_shared<Waiter>();
    waiter->reg = std::move(reg);
    waiter->request = std::move(request);
    // Without the tick nothing would ever end the wait.
    if (m_disposed) {
        waiter->result = waiter->reg->updated;
    } else {
        m_waiters.push_back(waiter);
    }
    return WaitAwaiter{std::move(waiter)};
}

void SerialModel::settleWaiters(const std::vector<DeviceComBuffPtr>* dropped) {
    const auto waiters = m_waiters;
    for (const auto& waiter : waiters) {
        if (waiter->reg->updated) {
            finishWaiter(waiter, true);
        } else if (dropped &&
                   std::find(dropped->begin(), dropped->end(), waiter->request) != dropped->end()) {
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
    QMetaObject::invokeMethod(
        this, [handle = waiter->handle] { handle.resume(); }, Qt::QueuedConnection);
}

std::chrono::milliseconds SerialModel::interFramePause(int baudRate) {
    // 3.5 characters of 10 bits (start, 8 data, stop) at the baud rate; above 19200 the fixed 1750 us
    // that Modbus-RTU prescribes.
    const double micros = (baudRate > 0 && baudRate <= 19200) ? 35.0e6 / baudRate : 1750.0;
    const auto millis = static_cast<long long>(std::ceil(micros / 1000.0));
    return std::chrono::milliseconds(std::max(1LL, millis));
}

std::chrono::milliseconds SerialModel::quietWindow(int baudRate) {
    const double pause = (baudRate > 0 && baudRate <= 19200) ? 35.0e6 / baudRate : 1750.0;
    const double character = baudRate > 0 ? 10.0e6 / baudRate : 0.0;
    const auto millis = static_cast<long long>(std::ceil((pause + 1.5 * character) / 1000.0));
    return std::chrono::milliseconds(std::max(1LL, millis));
}

void SerialModel::sendCommand() {
    if (m_requestQueue.empty())
        return;
    // A head that is not on the wire yet gets its first sending after a quiet line; otherwise this is a
    // resend and the head stays answerable during the pause (a late answer to the previous sending still
    // counts).
    if (m_state != LinkState::WaitingForReply) {
        m_state = LinkState::Pausing;
        m_quietRestarts = 0;
        m_sendTimer.start(m_pauseOverride.value_or(quietWindow(m_lineBaud)));
        return;
    }
    m_sendTimer.start(m_pauseOverride.value_or(interFramePause(m_lineBaud)));
}

void SerialModel::transmitHead() {
    if (m_requestQueue.empty()) {
        m_state = LinkState::Idle;
        return;
    }
    // Bytes that reached the machine during the quiet window but not this thread yet (the reader or
    // the event loop fell behind) make the line as unquiet as bytes already handled: delivered after
    // the sending, they would be taken for its answer.
    if (m_state == LinkState::Pausing && m_quietRestarts < kMaxQuietRestarts && m_port &&
        m_port->hasUnreadInput()) {
        ++m_quietRestarts;
        m_sendTimer.start(m_pauseOverride.value_or(quietWindow(m_lineBaud)));
        return;
    }
    // The device cannot have answered a request it has not received yet: whatever is still buffered
    // belongs to an earlier exchange and would otherwise be taken for this head's reply.
    if (m_state != LinkState::WaitingForReply)
        discardReceived();
    const DeviceComBuff& head = *m_requestQueue.front();
    const Bytes frame = buildFrame(std::uint8_t(m_deviceAddress & 0xFF), head.functionCode,
                                   head.registerAddress, head.payload);
    const bool written = m_port && m_port->write(frame);
    qCDebug(lcLink).noquote() << (m_headSendings > 0 ? "resend" : "send") << hex(frame)
                              << (written ? "" : "(write failed)");
    // A late answer to the first sending is as good as one to a resend, so the earliest possible answer
    // is reckoned from the first sending.
    if (m_headSendings == 0) {
        m_headFirstSent = m_now();
        m_headFrameLength = frame.size();
    }
    m_state = LinkState::WaitingForReply;
    ++m_headSendings;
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
            warn(kTimeoutWarning);
        }
    }
    m_replyReceived = false;
}

void SerialModel::dropQueue() {
    std::vector<DeviceComBuffPtr> dropped(m_requestQueue.begin(), m_requestQueue.end());
    m_requestQueue.clear();
    m_pendingRequest.reset();
    m_headSendings = 0;
    m_state = LinkState::Idle;
    m_sendTimer.stop();
    m_settleTimer.stop();
    discardReceived();
    qCDebug(lcLink) << "time-out: dropped" << dropped.size() << "request(s)";
    settleWaiters(&dropped);
}

void SerialModel::endSettling() {
    if (m_state != LinkState::Settling)
        return;
    if (m_requestQueue.empty()) {
        m_state = LinkState::Idle;
        return;
    }
    m_state = LinkState::Pausing;
    sendCommand();
}

void SerialModel::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    m_pollTimer.stop();
    disconnect(this, &SerialModel::portStateChanged, nullptr, nullptr);
    const auto waiters = m_waiters;
    for (const auto& waiter : waiters) finishWaiter(waiter, waiter->reg->updated);
}

// ---------------------------------------------------------------------------------------------------
// Receiving

void SerialModel::discardReceived() {
    m_rxBuffer.clear();
    m_rxStart = 0;
}

void SerialModel::onChunk(std::span<const std::uint8_t> chunk) {
    qCDebug(lcLink).noquote() << "recv" << hex(chunk);
    if (m_rxStart == m_rxBuffer.size()) {
        discardReceived();
    } else if (m_rxStart >= kCompactThreshold && m_rxStart * 2 >= m_rxBuffer.size()) {
        m_rxBuffer.erase(m_rxBuffer.begin(), m_rxBuffer.begin() + std::ptrdiff_t(m_rxStart));
        m_rxStart = 0;
    }
    m_rxBuffer.insert(m_rxBuffer.end(), chunk.begin(), chunk.end());
    resolveFrame();
}

bool SerialModel::replyMatchesHead(std::span<const std::uint8_t> frame, const DeviceComBuff& head) const {
    const std::size_t need = frame.size();
    if (frame[0] != std::uint8_t(m_deviceAddress & 0xFF) || frame[1] != head.functionCode)
        return false;
    const auto crc = crc16Modbus(frame.first(need - 2));
    if (crc[0] != frame[need - 2] || crc[1] != frame[need - 1])
        return false;
    // As far as the protocol allows, the reply must fit the request: noise that happens to pass the CRC,
    // or an answer meant for another request, is not taken.
    const auto address = int2uint8(head.registerAddress);
    switch (head.functionCode) {
        case fc::kReadConfig:
        case fc::kReadStatus:
            return frame[2] == need - 5;
        case fc::kWriteSingle:
        case fc::kWriteMultiple:
            return frame[2] == address[0] && frame[3] == address[1] && head.payload.size() >= 2 &&
                   frame[4] == head.payload[0] && frame[5] == head.payload[1];
        default:
            return false;
    }
}

void SerialModel::resolveFrame() {
    // Only a head on the wire can be answered; bytes arriving with no request waiting, or before the new
    // head went out, cannot be its reply.
    if (m_requestQueue.empty() || m_state != LinkState::WaitingForReply) {
        discardReceived();
        // The line is not quiet yet: a device that repeats a reply, or the tail of a late answer, is
        // still sending. Sending now would have those bytes taken for the new request's answer.
        if (m_state == LinkState::Pausing && m_quietRestarts < kMaxQuietRestarts) {
            ++m_quietRestarts;
            m_sendTimer.start(m_pauseOverride.value_or(quietWindow(m_lineBaud)));
        }
        return;
    }
    const std::uint8_t address = std::uint8_t(m_deviceAddress & 0xFF);
    for (;;) {
        const DeviceComBuff& head = *m_requestQueue.front();
        const std::size_t need = std::size_t(head.replyLength);
        const std::size_t available = m_rxBuffer.size() - m_rxStart;
        if (need < 5 || available < need)
            break;
        // Bytes are dropped one position at a time so a reply is found after noise or after the tail of
        // an unwanted frame; jumping straight to the next address byte skips only positions that cannot
        // start a reply.
        const std::uint8_t* base = m_rxBuffer.data();
        const std::size_t lastStart = m_rxBuffer.size() - need;
        const void* found = std::memchr(base + m_rxStart, address, lastStart - m_rxStart + 1);
        if (!found) {
            m_rxStart = lastStart + 1;
            break;
        }
        m_rxStart = std::size_t(static_cast<const std::uint8_t*>(found) - base);
        if (!replyMatchesHead(std::span(base + m_rxStart, need), head) || tooEarlyForTheHead(need)) {
            ++m_rxStart;
            continue;
        }
        m_replyReceived = true;
        resolveCommand();
        if (m_requestQueue.empty() || m_state != LinkState::WaitingForReply) {
            discardReceived();
            break;
        }
    }
}

std::chrono::microseconds SerialModel::minimumAnswerTime(std::size_t requestLength, std::size_t replyLength,
                                                         int baudRate) {
    if (baudRate <= 0)
        return std::chrono::microseconds(0);
    const double micros = 0.9 * double(requestLength + replyLength) * 10.0e6 / baudRate;
    return std::chrono::microseconds(static_cast<long long>(micros));
}

bool SerialModel::wireTiming() const {
    return m_wireTimingOverride.value_or(m_port && m_port->hasWireTiming());
}

bool SerialModel::tooEarlyForTheHead(std::size_t replyLength) const {
    // A device that repeats a reply, or answers late, can have a complete frame arrive just after the
    // next request went out; a read reply names no register, so that frame would be taken for the new
    // request's answer and shift every later value. On a real line the true answer cannot be complete
    // before the request and the answer have both crossed the wire.
    if (!wireTiming())
        return false;
    const bool early =
        m_now() - m_headFirstSent < minimumAnswerTime(m_headFrameLength, replyLength, m_lineBaud);
    if (early)
        qCDebug(lcLink) << "frame too early to answer the head: skipped";
    return early;
}

void SerialModel::resolveCommand() {
    const DeviceComBuffPtr head = m_requestQueue.front();
    const std::size_t need = std::size_t(head->replyLength);
    const std::span<const std::uint8_t> frame(m_rxBuffer.data() + m_rxStart, need);
    RegisterInformation& reg = *head->target;
    qCDebug(lcLink).noquote() << "reply" << hex(frame) << "for" << reg.name;

    reg.updated = true;
    if (head->functionCode == fc::kReadConfig || head->functionCode == fc::kReadStatus) {
        const double value = decodeValue(reg.dataType, frame);
        reg.data = value;
        reg.dataBuff = value;
        if (reg.displayChart.value_or(false))
            reg.appendChartSample(reg.chartIndexBuff, value);
        if (m_isRecording && m_recordFile)
            recordReply(head->functionCode, reg, value);
    }
    m_rxStart += need;
    m_requestQueue.pop_front();

    const bool neededResend = m_headSendings > 1;
    m_headSendings = 0;
    if (m_requestQueue.empty()) {
        m_state = LinkState::Idle;
    } else if (neededResend) {
        // A slow device answers the resends too, and a read reply names no register: a late answer
        // would be taken for the next request's and shift every later value. Stay quiet one retry
        // period and let those answers drain.
        m_state = LinkState::Settling;
        m_sendTimer.stop();
        m_settleTimer.start();
    } else {
        m_state = LinkState::Pausing;
        sendCommand();
    }
    settleWaiters(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Recording

void SerialModel::startRecord(const QString& path) {
    m_recordFile = path;
    m_recordTime = 0.0;
    m_isRecording = true;
    m_recordFailing = false;
}

void SerialModel::stopRecord() {
    m_isRecording = false;
    m_recordFile.reset();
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

void SerialModel::recordReply(int functionCode, const RegisterInformation& reg, double value) {
    const double index = reg.chartIndexBuff;
    QString piece;
    if (functionCode == fc::kReadStatus) {
        // One line per sampling cycle: a new stamp starts a new line with its time header.
        if (index != m_recordTime) {  // also true when either is NaN
            m_recordTime = index;
            piece = QStringLiteral("\n时间(s) ") + formatShortest(index * 0.1) + QLatin1Char(' ');
        }
        piece += reg.name + QLatin1Char(' ') + formatShortest(value) + QLatin1Char(' ');
    } else {
        piece = reg.name + QStringLiteral(", ") + formatShortest(value) + QStringLiteral(", ");
        if (index != m_recordTime) {
            piece += QLatin1Char('\n');
            m_recordTime = index;
        }
    }
    appendRecordText(piece);
}

void SerialModel::appendRecordText(const QString& text) {
    // Open, append, close for every piece: the file is complete at any moment and survives a crash.
    QFile file(*m_recordFile);
    const QByteArray bytes = text.toUtf8();
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Append);
    ok = ok && file.write(bytes) == bytes.size();
    ok = ok && file.flush();
    file.close();
    if (ok) {
        m_recordFailing = false;
        return;
    }
    qCWarning(lcLink).noquote() << "record append to" << *m_recordFile << "failed:" << file.errorString();
    // Recording goes on and later pieces are tried again; the user hears of it once per run of failures,
    // not once per sample.
    if (!m_recordFailing)
        warn(kRecordWriteWarning);
    m_recordFailing = true;
}

void SerialModel::setUiContext(LogNotifier* log) {
    m_uiContext = log;
}

void SerialModel::warn(const QString& text) {
    if (m_uiContext)
        m_uiContext->addMessage(logTimeStamp() + text);
}
