#pragma once

#include "models/define.h"

#include <vector>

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

    // True when a batch may be queued now (the port is open and the queue is empty).
    bool isReady() const;
    // One timer tick; true when it queued a batch (also for an empty list: nothing is then sent).
    bool tick(const std::vector<RegisterPtr>& registers);

  private:
    SerialModel& m_link;
    double& m_sampleIndex;
    Counting m_counting;
};
