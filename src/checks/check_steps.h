#pragma once

// The pneumatic checks as a station recipe's steps: the leak test ("leak"), the zero check ("zero")
// and the calibration verify ("calverify") on the step's device, with the step's `params` as the plan
// and its `limits` on the measurements. The station's step table holds these from the start, so the
// command line's `station run` and the station window run them alike; the station's stop stops the
// check (which still puts back what it changed).

#include "models/task.h"
#include "station/station_run.h"

namespace checks {

Task<station::StepOutcome> leakStep(station::StepContext& c);
Task<station::StepOutcome> zeroStep(station::StepContext& c);
Task<station::StepOutcome> calibrationVerifyStep(station::StepContext& c);

}  // namespace checks
