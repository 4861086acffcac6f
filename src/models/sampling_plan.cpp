/*
 * Passes a stop to the link while the plan runs.
 */
#include "models/sampling_plan.h"

#include "models/device.h"

#include <algorithm>

void SamplingRun::stop() {
    if (m_link && isRunning())
        m_link->stopPlan(*this);
}
