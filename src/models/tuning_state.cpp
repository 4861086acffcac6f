/*
 * Holds which branch and PID group the tuning page works on, and turns that selection into batches
 * of register reads and writes. The choose functions store a choice and then recompute the PID
 * group, and the row accessors index the register tables with the two results. Reading, writing,
 * counting and listing pending rows walk the accessor lists kReadGroups and kWriteGroups, so a new
 * group of rows belongs in those lists and not in the single functions.
 */
#include "models/tuning_state.h"

#include "models/device.h"
#include "models/plot_selection.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tunning {

int branchIndex = kCarrierBranch;
int pidGroupIndex = kCarrierPid;
double sampleIndex = 0.0;
bool splitModeChosen = false;

RegisterList& selectedStatusWidgets() {
    static RegisterList list;
    return list;
}

int pidGroupFor(std::optional<double> splitMode, int branch) {
    // A missing mode counts as not splitless. Mode 1 with the capillary branch gives
    // kSplitlessPid; mode 1 with the purge branch still gives the purge branch's own index.
    if (splitMode && *splitMode == 1.0 && branch == kCapillaryBranch) {
        return kSplitlessPid;
    }
    return branch;
}

void recomputePidGroup() {
    pidGroupIndex = pidGroupFor(precolumnModeRegister()->data, branchIndex);
}

bool isSplitless() {
    return precolumnModeRegister()->data == 1.0;
}

void chooseSplitMode(std::optional<double> value) {
    const double mode = value.value_or(0.0);
    precolumnModeRegister()->data = mode;
    splitModeChosen = true;
    // The branch has to move before the PID group is recomputed: mode 1 chosen on the carrier
    // branch ends at the capillary branch with kSplitlessPid. The other way round, capillary rows
    // would be paired with the carrier PID group.
    if (mode == 1.0 && branchIndex == kCarrierBranch) {
        branchIndex = kCapillaryBranch;
    }
    recomputePidGroup();
}

void chooseBranch(std::optional<double> value) {
    const int branch = static_cast<int>(std::trunc(value.value_or(0.0)));
    // The result indexes the per-branch tables, so a number beyond either end lands on the nearest
    // branch instead of outside the table.
    branchIndex = std::clamp(branch, static_cast<int>(kCarrierBranch), static_cast<int>(kPurgeBranch));
    recomputePidGroup();
}

void setStatusSelected(const RegisterPtr& reg, bool selected) {
    setPlotted(selectedStatusWidgets(), reg, selected, SeriesOnRemoval::Clear);
}

const RegisterList& controlSwitchRows() {
    return controlSwitchRegisters()[branchIndex];
}
const RegisterList& targetRows() {
    return targetRegisters()[branchIndex];
}
const RegisterList& pidRows() {
    return pidTunningRegisters()[pidGroupIndex];
}
const RegisterList& filterRows() {
    return filterRegisters()[branchIndex];
}
const RegisterList& calibrationRows() {
    return calibrationRegisters()[branchIndex];
}

namespace {
using RowsOfBranch = const RegisterList& (*)();

// The groups of the branch in the order the batches take them.
constexpr std::array<RowsOfBranch, 6> kReadGroups{&controlSwitchRows, &targetRows, &tunningStatusRegisters,
                                                  &pidRows,           &filterRows, &calibrationRows};
constexpr std::array<RowsOfBranch, 5> kWriteGroups{&controlSwitchRows, &targetRows, &pidRows, &filterRows,
                                                   &calibrationRows};
}  // namespace

Task<BatchResult> readTuningBranch(SerialModel& link, BatchControlPtr control) {
    BatchResult result = co_await readRows(link, RegisterList(1, precolumnModeRegister()), control);
    // Must come after the mode was read and before the loop, because pidRows() goes by
    // pidGroupIndex.
    recomputePidGroup();
    // Each group is looked up when it is reached: the user may choose another branch meanwhile.
    for (RowsOfBranch rows : kReadGroups) {
        if (result.ended())
            break;
        result.append(co_await readRows(link, rows(), control));
    }
    co_return result;
}

std::size_t tuningReadCount() {
    std::size_t count = 1;
    for (RowsOfBranch rows : kReadGroups) count += rows().size();
    return count;
}

bool splitModeKnown() {
    return precolumnModeRegister()->dataBuff.has_value() || splitModeChosen;
}

namespace {
RegisterList branchWriteRows() {
    // Collects the rows into a list of its own, so a branch chosen while the write is running does
    // not change which rows are sent.
    RegisterList all;
    for (RowsOfBranch rows : kWriteGroups) all.insert(all.end(), rows().begin(), rows().end());
    return all;
}
}  // namespace

Task<BatchResult> writeTuningBranch(SerialModel& link, BatchControlPtr control) {
    // The rows as they stand when "写入" is pressed, checked as a whole before anything is sent.
    WritePlan plan = planWrite(branchWriteRows());
    if (plan.verdict.isRefused())
        co_return std::move(plan.verdict);
    std::vector<BatchRequest> requests;
    // The split mode decides which branch and PID group the rows belong to, so it goes first; but only a
    // mode the device reported or the user chose: the page's starting choice would switch a device in
    // another mode.
    if (splitModeKnown())
        requests.push_back({precolumnModeRegister(), RequestKind::Write, false});
    for (const RegisterPtr& reg : plan.toWrite) requests.push_back({reg, RequestKind::Write});
    // Reached with no changed row and an unknown split mode: the plan's verdict is the answer and
    // no batch is run.
    if (requests.empty())
        co_return std::move(plan.verdict);
    Task<BatchResult> batch = runBatch(link, std::move(requests), BatchPolicy(), std::move(control));
    BatchResult result = co_await batch;
    // Goes by the planned rows alone, so a batch that sends just the split mode reports false.
    result.wrote = !plan.toWrite.empty();
    result.leftEmpty = std::move(plan.verdict.leftEmpty);
    co_return result;
}

std::size_t tuningWriteCount() {
    // With a known mode and three changed rows this gives 1 + 2 * 3 = 7. The plan is made anew on
    // each call, so the count follows the edits.
    return (splitModeKnown() ? 1 : 0) + 2 * planWrite(branchWriteRows()).toWrite.size();
}

RegisterList pendingTuningRows() {
    RegisterList pending;
    const RegisterPtr& mode = precolumnModeRegister();
    // With a value in dataBuff, isChanged() decides. Without one, the user's choice alone makes
    // the mode pending, even if it equals the starting value.
    if ((mode->dataBuff && mode->isChanged()) || (!mode->dataBuff && splitModeChosen))
        pending.push_back(mode);
    for (RowsOfBranch rows : kWriteGroups) {
        const RegisterList changed = pendingRows(rows());
        pending.insert(pending.end(), changed.begin(), changed.end());
    }
    return pending;
}

}  // namespace tunning
