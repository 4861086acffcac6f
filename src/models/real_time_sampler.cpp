#include "models/real_time_sampler.h"

#include "models/address_in_use.h"
#include "models/device.h"
#include "models/link_wakeup.h"
#include "models/sampling_plan.h"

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
      m_sampleIndex(sampleIndex),
      m_page(std::move(page)),
      m_sampler(link, sampleIndex, RealTimeSampler::Counting::PerBatch) {
    m_wakeup = new LinkWakeup(
        link, kPeriod, [this] { wake(); }, this);
    // Queued rounds go out once the queue is empty, and the page shows a whole round.
    m_wakeup->setOnlyWhenQueueEnds(true);
    // Whatever answers after the port opened, closed or was lost and found again may be another device
    // (or the same one after an outage): its samples are not joined to the ones before.
    connect(&link, &SerialModel::portStateChanged, this, [] { startNewChartSegment(); });
}

RealTimeLoop::~RealTimeLoop() {
    endPlan();
}

void RealTimeLoop::start() {
    m_running = true;
    m_wakeup->start();
}

void RealTimeLoop::stop() {
    m_running = false;
    m_wakeup->stop();
    endPlan();
}

bool RealTimeLoop::isPlanRunning() const {
    return m_plan && m_plan->isRunning();
}

void RealTimeLoop::endPlan() {
    if (!m_plan)
        return;
    // The link may still apply an answer on the wire after this: it is no longer stamped by this loop.
    m_plan->onRoundStart = nullptr;
    m_plan->stop();
    m_plan.reset();
    m_planRows.clear();
}

bool RealTimeLoop::keepPlan(const std::vector<RegisterPtr>& rows) {
    if (!isPlanRunning())
        return false;
    if (rows == m_planRows && m_link.deviceAddress() == m_planAddress && !addressRefusal(m_link))
        return true;
    endPlan();
    return false;
}

bool RealTimeLoop::startPlan(const std::vector<RegisterPtr>& rows) {
    SamplingPlan plan;
    plan.registers = rows;
    m_plan = m_link.startPlan(plan);
    if (!m_plan)
        return false;
    m_planRows = rows;
    m_planAddress = m_link.deviceAddress();
    // Every record of a round carries the round's index, as a queued round's do.
    m_plan->onRoundStart = [this] {
        for (const RegisterPtr& reg : m_planRows) reg->chartIndexBuff = m_sampleIndex;
        m_sampleIndex += 1;
    };
    return true;
}

bool RealTimeLoop::sample() {
    if (m_page.mayQueue && !m_page.mayQueue()) {
        endPlan();
        return false;
    }
    const std::vector<RegisterPtr> rows = m_page.rows ? m_page.rows() : std::vector<RegisterPtr>();
    if (keepPlan(rows))
        return false;
    if (m_plan) {
        // Ended (a request dropped, the device refused one, the port went): a fresh one when it may.
        m_plan.reset();
        m_planRows.clear();
    }
    // The line is another's plan (a step run): nothing is queued that would make it yield.
    if (m_link.isPlanRunning())
        return false;
    // Another address is another device: its samples start a new segment of the chart.
    if (m_sampledAddress && *m_sampledAddress != m_link.deviceAddress())
        startNewChartSegment();
    m_sampledAddress = m_link.deviceAddress();
    // A round asked for by hand (real time off) is one round of queued reads.
    if (m_running && !rows.empty() && m_sampler.isReady() && startPlan(rows))
        return true;
    return m_sampler.tick(rows);
}

void RealTimeLoop::wake() {
    // Answers of a plan were applied as they were collected; show them once per wake.
    if (m_plan)
        m_plan->takeSamples();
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
