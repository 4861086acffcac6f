/*
 * Turns link events into wakes on a fixed time grid. start() sets the grid's origin and joins the
 * link's observers, onLinkEvent() picks the events that matter, and wakeAtNextPoint() arms the
 * single-shot timer whose timeout runs the callback. A timeout does not rearm the timer, so a new
 * event or request must ask for the next wake.
 */
#include "models/link_wakeup.h"

#include "models/device.h"

LinkWakeup::LinkWakeup(SerialModel& link, std::chrono::milliseconds period, std::function<void()> onWake,
                       QObject* parent)
    : QObject(parent), m_link(&link), m_period(period), m_onWake(std::move(onWake)) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(period);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_running && m_onWake)
            m_onWake();
    });
}

LinkWakeup::~LinkWakeup() {
    stop();
}

void LinkWakeup::start() {
    if (m_running)
        return;
    m_running = true;
    m_origin = std::chrono::steady_clock::now();
    if (m_link)
        m_link->addObserver(this);
    m_timer.start(m_period);
}

void LinkWakeup::stop() {
    m_running = false;
    m_timer.stop();
    if (m_link)
        m_link->removeObserver(this);
}

void LinkWakeup::wakeAtNextPoint() {
    if (!m_running || m_timer.isActive())
        return;
    const auto sinceOrigin = std::chrono::steady_clock::now() - m_origin;
    const auto intoPeriod = sinceOrigin % m_period;
    // With a 10 ms period and 23.4 ms since the origin, 3.4 ms of the period have gone; the
    // remaining 6.6 ms round up to 7, so the interval does not end short of the point.
    m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(m_period - intoPeriod));
}

void LinkWakeup::onLinkEvent(const LinkEvent& event) {
    switch (event.kind) {
        case LinkEventKind::Answered:
        case LinkEventKind::ExceptionReply:
        case LinkEventKind::Dropped:
            // Told while the ended request still heads the queue.
            if (!m_onlyWhenQueueEnds || !m_link || m_link->queueLength() <= 1)
                wakeAtNextPoint();
            break;
        case LinkEventKind::Discarded:
        case LinkEventKind::PortOpened:
            wakeAtNextPoint();
            break;
        default:
            break;
    }
}
