/*
 * Searches a serial port for devices by sending one register read to each address at each baud
 * rate and noting who replies. start() queues beginRate(), which opens the port; sendProbe()
 * issues a read, onLinkEvent() follows it through the link's events, and probeEnded() records the
 * outcome and moves on to the next address or rate. Steps that answer a link event are posted to
 * the event loop, so the link is not driven from inside its own notification. Cancelling and
 * losing the port only set state that the next step reads before finish() closes the port.
 */
#include "diagnostics/bus_scan.h"

#include "models/link/open_failure.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace {

// The KD71 leaves the factory at 9600; installers mostly choose 19200 or the fastest rate.
constexpr int kRatePreference[] = {9600, 19200, 115200, 38400, 57600, 14400};

constexpr int kProbeRequestBytes = 8;  // address, function, register (2), quantity (2), CRC (2)
constexpr int kProbeReplyBytes = 7;    // address, function, count, value (2), CRC (2)
constexpr double kBitsPerCharacter = 10.0;

// Rounds up so that a wait is never shorter than the wire time: 7 characters at 9600 take 7.29 ms
// and give 8. The lower bound of 1 keeps a rate of 0 from dividing by zero.
std::chrono::milliseconds wireMillis(double characters, int baudRate) {
    const double millis = characters * kBitsPerCharacter * 1000.0 / std::max(baudRate, 1);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(millis)));
}

}  // namespace

std::vector<int> scanRateOrder(std::span<const int> offered) {
    std::vector<int> order(offered.begin(), offered.end());
    // A rate missing from the table gets the table's length as its rank and so sorts behind all
    // known ones. The stable sort keeps such rates as offered: 115200, 4800, 9600, 2400 becomes
    // 9600, 115200, 4800, 2400.
    const auto rank = [](int rate) {
        const auto* found = std::find(std::begin(kRatePreference), std::end(kRatePreference), rate);
        return int(found - std::begin(kRatePreference));
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) < rank(b); });
    // Sorting has brought repeats of a known rate side by side, which is what unique needs to drop
    // them.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    return order;
}

// At 9600 baud, 8 + 3.5 + 7 = 18.5 characters take 19.3 ms, rounded up to 20; with the default
// margin of 25 the probe waits 45 ms.
std::chrono::milliseconds probeDeadline(int baudRate, std::chrono::milliseconds margin) {
    // The device knows the request is complete only after 3.5 characters of silence.
    return wireMillis(kProbeRequestBytes + 3.5 + kProbeReplyBytes, baudRate) + margin;
}

std::chrono::milliseconds estimatedScanTime(const ScanPlan& plan) {
    // A range whose last address lies below its first counts as empty, not as a negative time.
    const int addresses = std::max(0, plan.lastAddress - plan.firstAddress + 1);
    std::chrono::milliseconds total{0};
    for (int rate : plan.baudRates)
        total += addresses * (SerialModel::quietWindow(rate) + probeDeadline(rate, plan.latencyMargin));
    return total;
}

RegisterPtr makeScanProbeRegister() {
    return makeRegister(QStringLiteral("地址"), RegisterType::Config, 3, DataType::Int);
}

BusScanner::BusScanner(SerialModel& link, QObject* parent) : QObject(parent), m_link(link) {
    m_deadline = m_link.clock().makeTimer(LinkClock::Role::Probe, false, [this] {
        // Abandoning tells the observers (this one too) that the probe ended.
        if (m_probe && m_probe->outcome == RequestOutcome::Pending)
            m_link.abandonHead();
    });
}

BusScanner::~BusScanner() {
    // The scanner observes the link only between start() and finish().
    if (m_running)
        m_link.removeObserver(this);
}

int BusScanner::probesTotal() const {
    const int addresses = std::max(0, m_plan.lastAddress - m_plan.firstAddress + 1);
    return addresses * int(m_plan.baudRates.size());
}

int BusScanner::currentBaudRate() const {
    // Past the last rate, as after a completed scan, there is no current rate and the answer is 0.
    return m_rateIndex < m_plan.baudRates.size() ? m_plan.baudRates[m_rateIndex] : 0;
}

void BusScanner::start(const ScanPlan& plan) {
    if (m_running)
        return;
    m_plan = plan;
    m_running = true;
    m_cancelled = false;
    m_rateIndex = 0;
    m_address = plan.firstAddress;
    m_crcErrors = 0;
    m_done = 0;
    m_findings.clear();
    m_skippedRates.clear();
    m_failure.clear();
    m_probe.reset();
    // Closed before the scanner starts observing, so events from closing the earlier connection do
    // not reach it.
    m_link.close();
    m_link.addObserver(this);
    post(&BusScanner::beginRate);
}

void BusScanner::cancel() {
    if (!m_running || m_cancelled)
        return;
    m_cancelled = true;
    // Abandoning a pending probe brings the event that leads to probeEnded(), which sees the flag.
    // A probe that has its outcome but is not yet handled has that step queued already, so nothing
    // more is needed.
    if (m_probe && m_probe->outcome == RequestOutcome::Pending)
        m_link.abandonHead();
    else if (!m_probe)
        post(&BusScanner::beginRate);  // between two rates: the posted step sees the cancel
}

void BusScanner::post(void (BusScanner::*step)()) {
    // From the event loop: the link is in the middle of a step when it tells its observers, and a
    // destroyed scanner drops what it posted.
    QMetaObject::invokeMethod(
        this, [this, step] { (this->*step)(); }, Qt::QueuedConnection);
}

void BusScanner::beginRate() {
    // A cancel between two rates can queue this step a second time; the first one finishes the
    // scan and the second stops here.
    if (!m_running)
        return;
    if (m_cancelled)
        return finish(m_failure.isEmpty() ? ScanEnd::Cancelled : ScanEnd::Failed);
    if (m_rateIndex >= m_plan.baudRates.size())
        return finish(ScanEnd::Completed);
    m_link.setPortName(m_plan.port);
    m_link.setBaudRate(currentBaudRate());
    m_link.open();
    if (!m_link.isOpen()) {
        // Only a rate the port does not support is skipped; any other failure to open ends the
        // scan.
        if (m_link.lastOpenErrorKind() != PortError::RateNotSupported) {
            m_failure = openFailureMessage(m_link);
            return finish(ScanEnd::Failed);
        }
        m_skippedRates.push_back(currentBaudRate());
        // The skipped addresses count as done, 247 for the range 1 to 247, so that progress still
        // reaches probesTotal().
        m_done += std::max(0, m_plan.lastAddress - m_plan.firstAddress + 1);
        emit progressed();
        ++m_rateIndex;
        return post(&BusScanner::beginRate);
    }
    m_address = m_plan.firstAddress;
    m_retried = false;
    sendProbe();
}

void BusScanner::sendProbe() {
    m_link.setDeviceAddress(m_address);
    // A fresh register for each probe, so a value read from one device cannot be reported for the
    // next.
    m_probeRegister = makeScanProbeRegister();
    // These belong to one probe and start over on a retry. m_retried belongs to the address and is
    // therefore left alone here.
    m_probeCrcErrors = 0;
    m_deadlineExtended = false;
    m_probeEnding = false;
    m_probe = m_link.readRegister(m_probeRegister);
}

void BusScanner::onLinkEvent(const LinkEvent& event) {
    if (!m_probe)
        return;
    using K = LinkEventKind;
    const bool ours = event.requestId == m_probe->id;
    switch (event.kind) {
        case K::Sent:
        // A resend starts the deadline anew, since its reply can only come after it.
        case K::Resent:
            if (ours)
                m_deadline->start(probeDeadline(currentBaudRate(), m_plan.latencyMargin));
            break;
        case K::ChunkReceived:
            // An answer has begun: give it the time to arrive whole, once.
            if (m_probe->sendCount > 0 && !m_deadlineExtended && m_deadline->isActive()) {
                m_deadlineExtended = true;
                // Replaces what was left of the deadline: 8 ms for the reply at 9600 baud plus the
                // margin. The flag allows this once, so a noisy line cannot hold a probe open by
                // sending bytes.
                m_deadline->start(wireMillis(kProbeReplyBytes, currentBaudRate()) + m_plan.latencyMargin);
            }
            break;
        case K::CrcError:
            ++m_crcErrors;
            ++m_probeCrcErrors;
            break;
        case K::PortLost:
            // The probe on the wire can no longer be answered; end it from the event loop.
            m_failure = QStringLiteral("串口连接中断");
            QMetaObject::invokeMethod(
                this, [this] { cancel(); }, Qt::QueuedConnection);
            break;
        case K::Answered:
        case K::ExceptionReply:
        case K::Dropped:
        case K::Discarded:
            // Only the first closing event of a probe queues probeEnded(); a second would end the
            // following probe too early.
            if (ours && !m_probeEnding) {
                m_probeEnding = true;
                m_deadline->stop();
                post(&BusScanner::probeEnded);
            }
            break;
        default:
            break;
    }
}

void BusScanner::probeEnded() {
    if (!m_running || !m_probe)
        return;
    // Copied out and released first, because a retry or the next address puts a new request into
    // m_probe.
    const DeviceComBuff probe = *m_probe;
    m_probe.reset();
    if (probe.outcome == RequestOutcome::Answered || probe.outcome == RequestOutcome::Refused) {
        ScanFinding finding{m_plan.port, currentBaudRate(), m_address, std::nullopt, std::nullopt};
        if (probe.outcome == RequestOutcome::Answered)
            finding.reportedAddress = m_probeRegister->data;
        else
            finding.exceptionCode = probe.exceptionCode;
        m_findings.push_back(finding);
        emit found(finding);
    } else if (m_probeCrcErrors > 0 && !m_retried && !m_cancelled) {
        m_retried = true;
        // Returns before the count goes up, so an address probed twice is still one step of
        // progress.
        return sendProbe();
    }
    ++m_done;
    emit progressed();
    // Tested before the cancel flag: a lost port also goes through cancel(), and must be reported
    // as a failure.
    if (!m_failure.isEmpty())
        return finish(ScanEnd::Failed);
    if (m_cancelled)
        return finish(ScanEnd::Cancelled);
    if (m_plan.stopAtFirst && !m_findings.empty())
        return finish(ScanEnd::StoppedAtFirst);
    nextAddress();
}

void BusScanner::nextAddress() {
    m_retried = false;
    if (++m_address <= m_plan.lastAddress)
        return sendProbe();
    ++m_rateIndex;
    // Called directly, since this already runs from the event loop and the port may be reopened at
    // once.
    beginRate();
}

void BusScanner::finish(ScanEnd end) {
    m_running = false;
    m_deadline->stop();
    m_probe.reset();
    // Detached before closing, so the scan's own close is not taken for an event. The signal comes
    // last, when a slot may already call start() again.
    m_link.removeObserver(this);
    m_link.close();
    emit finished(end);
}
