#include "models/real_time_sampler.h"

#include "models/address_in_use.h"
#include "models/device.h"
#include "models/link_wakeup.h"

RealTimeSampler::RealTimeSampler(SerialModel& link, double& sampleIndex, Counting counting)
    : m_link(link), m_sampleIndex(sampleIndex), m_counting(counting) {}

bool RealTimeSampler::isReady() const {
    // A closed port (the user's close, or a lost adapter the link is reopening) answers nothing: reads
    // queued now would only end unanswered. Real time stays on and goes on once the port is open.
    // An address the field does not show as valid is never sent to: sampling pauses until it is mended.
    return m_link.isOpen() && m_link.queueLength() == 0 && !addressRefusal(m_link);
}

std::optional<QString> realTimeRefusal(const SerialModel& link) {
    return addressRefusal(link);
}

QString realTimeNotice(const std::vector<RegisterPtr>& selected) {
    if (selected.empty())
        return QStringLiteral("未勾选状态寄存器：勾选要实时显示的状态值后开始采样");
    return {};
}

bool RealTimeSampler::tick(const std::vector<RegisterPtr>& registers) {
    // Ticks count only while something can be sampled: across a lost or closed port the index stands
    // still, so the chart does not stretch an outage over numbers that no sample ever had.
    if (m_counting == Counting::PerTick && m_link.isOpen())
        m_sampleIndex += 1;
    if (!isReady())
        return false;
    // A copy: a read request may lead to a redraw that changes the selection.
    for (const RegisterPtr& reg : std::vector<RegisterPtr>(registers)) {
        reg->chartIndexBuff = m_sampleIndex;
        m_link.readRegister(reg);
    }
    if (m_counting == Counting::PerBatch)
        m_sampleIndex += 1;
    return true;
}

RealTimeLoop::RealTimeLoop(SerialModel& link, double& sampleIndex, Page page, QObject* parent)
    : QObject(parent),
      m_link(link),
      m_page(std::move(page)),
      m_sampler(link, sampleIndex, RealTimeSampler::Counting::PerBatch) {
    m_wakeup = new LinkWakeup(
        link, kPeriod, [this] { wake(); }, this);
    // The sampler queues its next round once the queue is empty, and the page shows a whole round.
    m_wakeup->setOnlyWhenQueueEnds(true);
}

RealTimeLoop::~RealTimeLoop() = default;

void RealTimeLoop::start() {
    m_running = true;
    m_wakeup->start();
}

void RealTimeLoop::stop() {
    m_running = false;
    m_wakeup->stop();
}

bool RealTimeLoop::sample() {
    if (m_page.mayQueue && !m_page.mayQueue())
        return false;
    return m_sampler.tick(m_page.rows ? m_page.rows() : std::vector<RegisterPtr>());
}

void RealTimeLoop::wake() {
    if (m_page.show)
        m_page.show();
    sample();
    // With a round on the line its answers wake the page; with nothing queued only the next grid point can.
    if (m_running && m_link.queueLength() == 0)
        m_wakeup->wakeAtNextPoint();
}

bool statusValueStale(bool hasValue, bool linkOpen, bool realTimeOn, bool sampled) {
    return hasValue && (!linkOpen || (realTimeOn && !sampled));
}
