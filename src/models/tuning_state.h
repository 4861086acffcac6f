#pragma once

// Program-wide state and rules of the tuning page ("性能调试"), apart from its display. The state outlives
// the page: leaving the page and coming back shows the same branch, PID group, scope series and sample
// axis; the batches read and write the rows this state selects.

#include "models/register_batches.h"
#include "pages/kd71_registers.h"

#include <optional>

class SerialModel;

namespace tunning {

// The gas branch shown and acted on: kCarrierBranch, kCapillaryBranch or kPurgeBranch. Indexes the
// per-branch tables.
extern int branchIndex;
// The PID group the panel shows and the actions read and write; always pidGroupFor(split mode, branch).
extern int pidGroupIndex;
// The running sample number that real-time sampling stamps into each sampled register.
extern double sampleIndex;
// The user chose a split mode in "控制模式" (until then the mode shown is only the page's starting choice).
extern bool splitModeChosen;
// The split mode is one the device reported or the user chose: only then does "写入" send it.
bool splitModeKnown();

// The status registers shown on the scope, in the order they were ticked. Holds only records of
// tunningStatusRegisters().
RegisterList& selectedStatusWidgets();

// The PID group rule: the capillary branch uses the splitless group while the split mode is 1
// (splitless) and the split group otherwise; every other branch uses the group of its own index. Keeping
// panel and actions on this one rule means the five registers shown are the five registers written.
int pidGroupFor(std::optional<double> splitMode, int branch);
// pidGroupIndex = pidGroupFor(split mode register, branchIndex).
void recomputePidGroup();
// True while the split mode register holds 1 (splitless): the carrier gas branch is not offered then.
bool isSplitless();

// "控制模式" chosen (an empty choice counts as 0): stores the split mode; in splitless mode the carrier
// gas, which has no splitless control, gives way to the capillary branch.
void chooseSplitMode(std::optional<double> value);
// "支路选择" chosen (an empty choice counts as 0): the whole part, kept to the three branches.
void chooseBranch(std::optional<double> value);

// Puts a status register on the scope (appends it, sets displayChart) or takes it off (removes it, empties
// its chart buffers, clears displayChart) so that ticking it again starts a fresh series.
void setStatusSelected(const RegisterPtr& reg, bool selected);

// The rows of the current branch and PID group, group by group.
const RegisterList& controlSwitchRows();
const RegisterList& targetRows();
const RegisterList& pidRows();
const RegisterList& filterRows();
const RegisterList& calibrationRows();

// "读取": the split mode first (the PID group follows it), then the control switches, set-points, the
// eight status values, the PID group, filters and calibration of the branch. Each group is taken when it
// is reached.
Task<BatchResult> readTuningBranch(SerialModel& link, BatchControlPtr control = nullptr);
// How many requests "读取" sends for the branch as it stands (for its progress).
std::size_t tuningReadCount();
// "写入": the split mode, changed or not (the branch and PID group shown depend on it) when it is known
// (splitModeKnown), then each changed row of the branch's groups with its read-back. The rows are taken
// as they stand at the start and checked as a whole: a row in error refuses the batch before anything is
// sent; a row left empty is not written. `wrote` tells whether any row was written.
Task<BatchResult> writeTuningBranch(SerialModel& link, BatchControlPtr control = nullptr);
// How many requests "写入" sends for the branch as it stands: the split mode when known, then a write and
// its read-back per changed row that holds a value.
std::size_t tuningWriteCount();
// The changes "写入" has yet to send: the changed rows of the branch's groups, and the split mode when it
// differs from a mode read from the device. Until one was read the mode shown is only the page's
// starting choice, not a change, though "写入" sends it.
RegisterList pendingTuningRows();

}  // namespace tunning
