/*
 * Builds the register records and hands them out by reference from function-local statics. Small
 * helpers fix the kind and data type of a row, so each table states just names and addresses. In
 * the per-branch tables the position of an inner list is its meaning: it must match the Branch or
 * PidGroup value used as index. The tables are const but the records behind their pointers are
 * not, so pages store values straight into them. The function command is the exception, with a new
 * record per call.
 */
#include "pages/kd71_registers.h"

#include <algorithm>

namespace {

RegisterPtr row(const char* name, RegisterType kind, int address, DataType type) {
    return makeRegister(QString::fromUtf8(name), kind, address, type);
}

// Status and configuration registers are numbered separately: address 3 is a status value here and
// a setting in settingRegisters(), so an address means nothing without its kind.
RegisterPtr status(const char* name, int address) {
    return row(name, RegisterType::Status, address, DataType::Float);
}
RegisterPtr configFloat(const char* name, int address) {
    return row(name, RegisterType::Config, address, DataType::Float);
}
RegisterPtr configInt(const char* name, int address) {
    return row(name, RegisterType::Config, address, DataType::Int);
}

// One PID group in the order the page shows it: P, I, D, integral limit, derivative filter. In the
// device the integral limit sits between I and D.
RegisterList pidGroup(const char* p, const char* i, const char* d, int base) {
    // With base 22 this gives P 22, I 24, D 28, limit 26 and filter 30. The last two names recur
    // in each group, so a name alone does not identify a row.
    return {configFloat(p, base), configFloat(i, base + 2), configFloat(d, base + 6),
            configFloat("积分限幅", base + 4), configFloat("微分滤波", base + 8)};
}

// The calibration table of one branch: point count, then five pressures and five flows.
RegisterList calibrationTable(const char* countName, int base) {
    RegisterList rows{configInt(countName, base)};
    for (int i = 0; i < 5; ++i) {
        // For base 525 the pressures sit at 526, 528 to 534 and the flows at 536 to 544. The
        // temporary UTF-8 buffer lives until the full expression ends, long enough for the name to
        // be copied into a QString.
        rows.push_back(configFloat(QStringLiteral("压力%1").arg(i).toUtf8().constData(), base + 1 + 2 * i));
    }
    for (int i = 0; i < 5; ++i) {
        rows.push_back(configFloat(QStringLiteral("流量%1").arg(i).toUtf8().constData(), base + 11 + 2 * i));
    }
    return rows;
}

}  // namespace

// The watch list pairs its row n with entry n, so this order is the display order; it does not
// follow the addresses.
const RegisterList& tunningStatusRegisters() {
    static const RegisterList table{
        status("载气流量", 1),  status("柱前压", 13),   status("吹扫压力", 15), status("柱流速", 17),
        status("吹扫流量", 19), status("分流流量", 21), status("累计流量", 3),  status("温度", 7),
    };
    return table;
}

// The empty first list keeps the capillary and purge rows at indexes 1 and 2.
const BranchTables& controlSwitchRegisters() {
    static const BranchTables table{
        {},
        {configInt("毛细控制量", 567)},
        {configInt("吹扫控制量", 568)},
    };
    return table;
}

const BranchTables& targetRegisters() {
    static const BranchTables table{
        {configFloat("载气设定值", 11)},
        {configFloat("毛细设定值", 461)},
        {configFloat("吹扫设定值", 473)},
    };
    return table;
}

SetPointRange setPointRange(int branch, std::optional<double> controlSwitch) {
    constexpr double kCarrierFlow = 500;  // mL/min
    constexpr double kPressure = 400;     // kPa, both pressure branches
    constexpr double kColumnFlow = 8;     // mL/min
    constexpr double kPurgeFlow = 40;     // mL/min
    if (branch == kCarrierBranch)
        return {0, kCarrierFlow};
    // Any branch other than carrier and capillary is treated as purge.
    const double flow = branch == kCapillaryBranch ? kColumnFlow : kPurgeFlow;
    if (!controlSwitch)
        return {0, std::max(kPressure, flow)};
    // Capillary with switch 1 gives 0 to 8; any other known switch value gives 0 to 400.
    return {0, *controlSwitch == 1.0 ? flow : kPressure};
}

const BranchTables& pidTunningRegisters() {
    static const BranchTables table{
        pidGroup("载气 P", "载气 I", "载气 D", 22),
        pidGroup("分流 P", "分流 I", "分流 D", 463),
        pidGroup("吹扫 P", "吹扫 I", "吹扫 D", 475),
        pidGroup("不分流 P", "不分流 I", "不分流 D", 570),
    };
    return table;
}

const BranchTables& filterRegisters() {
    static const BranchTables table{
        {configFloat("控制滤波", 38), configFloat("显示滤波", 40)},
        {configFloat("毛细滤波器", 485)},
        {configFloat("吹扫滤波器", 487)},
    };
    return table;
}

const BranchTables& calibrationRegisters() {
    static const BranchTables table{
        {},
        calibrationTable("毛细标定数量", 525),
        calibrationTable("吹扫标定数量", 546),
    };
    return table;
}

const RegisterPtr& precolumnModeRegister() {
    static const RegisterPtr reg = makeRegister(QStringLiteral("分流模式"), RegisterType::Config, 569,
                                                DataType::Int, false, std::nullopt, 0.0);
    return reg;
}

// A linear search where the first match wins, since add() accepts duplicate names.
RegisterPtr SettingRegisterMap::find(const QString& name) const {
    for (const auto& reg : m_entries) {
        if (reg->name == name)
            return reg;
    }
    return nullptr;
}

const SettingRegisterMap& settingRegisters() {
    static const SettingRegisterMap table = [] {
        SettingRegisterMap map;
        map.add(configInt("地址", 3));
        map.add(configInt("波特率", 4));
        map.add(configInt("阀全开/阀全关/闭环", 13));
        map.add(configFloat("标况温度", 17));
        map.add(configInt("记忆功能", 14));
        map.add(configInt("质量/体积流量", 15));
        map.add(configInt("气体种类", 2));
        return map;
    }();
    return table;
}

// The map is mutable, and indexing it with an unknown key would insert a closed panel.
std::map<QString, bool>& expanderStatus() {
    static std::map<QString, bool> status{
        {QStringLiteral("status"), true},  {QStringLiteral("pid"), false},
        {QStringLiteral("filter"), false}, {QStringLiteral("calibration"), false},
        {QStringLiteral("func"), true},
    };
    return status;
}

RegisterPtr makeFunctionCommandRegister(FunctionCommand command) {
    return makeRegister(QStringLiteral("功能"), RegisterType::Config, kFunctionCommandAddress, DataType::Int,
                        false, std::nullopt, static_cast<double>(command));
}
