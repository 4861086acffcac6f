#pragma once

#include "models/define.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <optional>
#include <vector>

class LinkWakeup;
class SamplingRun;
class SerialModel;

// Whether a status row shows a value that is not being kept current: it has a value, and either the port
// is not open (closed, lost, or not opened since start, when the values came from the stored lists) or
// real time samples other rows and not this one. Such a row takes the stale look (greyed, "未刷新").
bool statusValueStale(bool hasValue, bool linkOpen, bool realTimeOn, bool sampled);

// Real-time sampling: one batch of status reads at a time. A tick queues a read of every plotted
// register, each stamped with the same sample index, only when the link's queue is empty; so the batch
// rate follows the device's answers and an action's requests never wait behind a pile of samples.
class RealTimeSampler {
  public:
    // When the sample index moves: after each queued batch (the index counts batches), or at every tick
    // while the port is open (the index measures time in ticks even while the device is slow to answer,
    // but stands still while nothing can be sampled).
    enum class Counting { PerBatch, PerTick };

    // `sampleIndex` is the caller's counter (a page's program-wide one); it must outlive the sampler.
    RealTimeSampler(SerialModel& link, double& sampleIndex, Counting counting);

    // True when a batch may be queued now (the port is open, the queue is empty and the window's device
    // address is valid).
    bool isReady() const;
    // One timer tick; true when it queued a batch (also for an empty list: nothing is then sent).
    bool tick(const std::vector<RegisterPtr>& registers);

  private:
    SerialModel& m_link;
    double& m_sampleIndex;
    Counting m_counting;
};

// Why "实时" does not start: the window's device address is not valid ("设备地址无效：…"); none when it may.
std::optional<QString> realTimeRefusal(const SerialModel& link);
// What "实时" tells when it starts with nothing to sample (no status row ticked); empty otherwise.
QString realTimeNotice(const std::vector<RegisterPtr>& selected);

// A page's real time, the same on every page: rounds of status reads woken by the link (a LinkWakeup on a
// 10 ms grid). The rounds run as a sampling plan: the link's own thread reads the ticked rows round
// after round at the line's pace, whatever the window's thread is doing, and each answer reaches its
// record, chart buffer and recording as a queued read's would; each round is stamped with the page's
// sample index. At each wake the page shows what arrived. A round after the port opened, closed or was
// lost, or from another address, starts a new segment of the chart (startNewChartSegment). A plan is
// restarted when the ticked rows or the device address change, ended while another owns the line, and waits
// while the port is closed or the address is invalid. A port that cannot run plans is sampled the earlier
// way: a round of queued reads (a RealTimeSampler counting rounds) each time the link's queue is empty.
class RealTimeLoop : public QObject {
  public:
    static constexpr std::chrono::milliseconds kPeriod{10};

    struct Page {
        std::function<std::vector<RegisterPtr>()> rows;  // what to sample (the ticked status rows)
        std::function<void()> show;                      // shows what arrived
        std::function<bool()> mayQueue;                  // false while another owns the line; unset: yes
    };
    RealTimeLoop(SerialModel& link, double& sampleIndex, Page page, QObject* parent = nullptr);
    ~RealTimeLoop() override;

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // One wake: show, then queue a round when the line is free (tests call it, or its two halves).
    void wake();
    // Starts the rows' plan (or, on a port without plans, queues a round of reads) if the line is free
    // and the page may; true when it did.
    bool sample();
    LinkWakeup* wakeup() const { return m_wakeup; }
    bool isPlanRunning() const;

  private:
    // Whether the running plan still reads what the page wants; ends it when not.
    bool keepPlan(const std::vector<RegisterPtr>& rows);
    bool startPlan(const std::vector<RegisterPtr>& rows);
    void endPlan();

    SerialModel& m_link;
    double& m_sampleIndex;
    Page m_page;
    RealTimeSampler m_sampler;
    LinkWakeup* m_wakeup = nullptr;
    bool m_running = false;
    std::shared_ptr<SamplingRun> m_plan;
    std::vector<RegisterPtr> m_planRows;
    int m_planAddress = 0;
    std::optional<int> m_sampledAddress;  // the address the last round was sampled from
};
