#pragma once

#include "models/define.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

// The KD71's built-in register catalogue. Every table is created on its first use and lives for the
// run: the records are the live state of those registers, so a value read or typed stays when the user
// leaves a page. Accessors always return the same object.

using RegisterList = std::vector<RegisterPtr>;
using BranchTables = std::vector<RegisterList>;  // indexed by branch or PID group

// Branches of the tuning page's "支路选择".
enum Branch { kCarrierBranch = 0, kCapillaryBranch = 1, kPurgeBranch = 2 };
// PID groups: the capillary branch uses split or splitless by the split mode.
enum PidGroup { kCarrierPid = 0, kSplitPid = 1, kPurgePid = 2, kSplitlessPid = 3 };

const RegisterList& tunningStatusRegisters();
const BranchTables& controlSwitchRegisters();
const BranchTables& targetRegisters();

// What a branch's set-point can be: 0 up to the full scale of the value the branch controls (carrier flow
// 500 mL/min; capillary column-head pressure 400 kPa or column flow 8 mL/min; purge pressure 400 kPa or
// purge flow 40 mL/min, by the control switch). With the switch unknown, the wider of the two.
struct SetPointRange {
    double minimum = 0;
    double maximum = 0;
};
SetPointRange setPointRange(int branch, std::optional<double> controlSwitch);
const BranchTables& pidTunningRegisters();
const BranchTables& filterRegisters();
const BranchTables& calibrationRegisters();
// The split mode (0 split, 1 splitless, 2 split ratio). Starts at 0.0 so the tuning page always has one.
const RegisterPtr& precolumnModeRegister();

// The basic page's registers by exact name, yielded in their fixed insertion order.
class SettingRegisterMap {
  public:
    void add(RegisterPtr reg) { m_entries.push_back(std::move(reg)); }
    // The record named exactly so, or null.
    RegisterPtr find(const QString& name) const;
    RegisterPtr operator[](const QString& name) const { return find(name); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    std::size_t size() const { return m_entries.size(); }

  private:
    RegisterList m_entries;
};
const SettingRegisterMap& settingRegisters();

// Which collapsible panels of the tuning page are open, by key ("status", "pid", "filter",
// "calibration", "func"); written when the user opens or closes one, so the state survives the page.
std::map<QString, bool>& expanderStatus();

// One-shot functions of the device, carried out when the number is written to configuration register 6.
enum class FunctionCommand : int {
    FlowZeroing = 1,
    AccumulatedFlowZeroing = 2,
    Burn = 4,
    ColumnPressureZeroing = 11,
    PurgePressureZeroing = 12,
};
inline constexpr int kFunctionCommandAddress = 6;

// A fresh record for one command ("功能", config 6, int, data = the command number).
RegisterPtr makeFunctionCommandRegister(FunctionCommand command);
