/*
 * Checks the device's register tables as plain data, with no page and no device. One helper
 * flattens the tables into a single list, over which the first two tests check addresses and
 * starting values; the others index into the tables directly and compare addresses, sizes, names
 * and record identity. The tables hand out the same live records on later calls, so a value left
 * behind by one test is seen by the tests that run after it in the same process.
 */
#include "pages/kd71_registers.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// Collects pointers, not copies, so the checks read the live catalogue. The record of
// precolumnModeRegister() and the settings sit outside the five branch tables and are appended
// separately; a new table has to be added here as well, or the overlap and row rule tests pass it
// by.
std::vector<RegisterPtr> everyCatalogueRow() {
    std::vector<RegisterPtr> rows(tunningStatusRegisters().begin(), tunningStatusRegisters().end());
    for (const BranchTables* tables : {&controlSwitchRegisters(), &targetRegisters(), &pidTunningRegisters(),
                                       &filterRegisters(), &calibrationRegisters()}) {
        for (const auto& list : *tables) rows.insert(rows.end(), list.begin(), list.end());
    }
    rows.push_back(precolumnModeRegister());
    for (const auto& reg : settingRegisters()) rows.push_back(reg);
    return rows;
}

TEST(Catalogue, NoTwoRowsOverlapWithinOneAddressSpace) {
    std::map<std::pair<RegisterType, int>, QString> owner;
    for (const auto& reg : everyCatalogueRow()) {
        for (int word = 0; word < registerCount(reg->dataType); ++word) {
            // emplace keeps the first owner of a word and reports a later claimant through
            // `fresh`, so the message can name both rows. A two-word row at 526 claims 526 and
            // 527, which also catches a row starting at 527. The register type is part of the key
            // because two types may use the same number.
            auto [it, fresh] =
                owner.emplace(std::make_pair(reg->registerType, reg->address + word), reg->name);
            EXPECT_TRUE(fresh) << reg->name.toStdString() << " overlaps " << it->second.toStdString()
                               << " at " << reg->address + word;
        }
    }
}

TEST(Catalogue, RowsFollowTheRowRule) {
    for (const auto& reg : everyCatalogueRow()) {
        SCOPED_TRACE(reg->name.toStdString());
        EXPECT_EQ(reg->chartIndexBuff, 0.0);
        EXPECT_FALSE(reg->error || reg->updated);
        EXPECT_FALSE(reg->dataBuff || reg->displayChart || reg->description || reg->iconStates ||
                     reg->chartTimeBuff);
        // This tests presence, not the number: a stored 0.0 would fail. The exempted record is the
        // one that starts with a value, checked after the loop.
        if (reg != precolumnModeRegister()) {
            EXPECT_FALSE(reg->data);
        }
        EXPECT_NE(reg->dataType, DataType::String);
    }
    EXPECT_EQ(precolumnModeRegister()->data, 0.0);
    for (const auto& reg : tunningStatusRegisters()) EXPECT_EQ(reg->registerType, RegisterType::Status);
}

TEST(Catalogue, BranchBlockFrom525To579IsBackToBack) {
    std::vector<RegisterPtr> block(calibrationRegisters()[1].begin(), calibrationRegisters()[1].end());
    block.insert(block.end(), calibrationRegisters()[2].begin(), calibrationRegisters()[2].end());
    block.push_back(controlSwitchRegisters()[1][0]);
    block.push_back(controlSwitchRegisters()[2][0]);
    block.push_back(precolumnModeRegister());
    // Sorted as a copy, since the table keeps its rows in display order (570, 572, 576, 574, 578)
    // while the walk below needs rising addresses.
    std::vector<RegisterPtr> splitless = pidTunningRegisters()[kSplitlessPid];
    std::sort(splitless.begin(), splitless.end(), [](auto& a, auto& b) { return a->address < b->address; });
    block.insert(block.end(), splitless.begin(), splitless.end());

    // `next` is the first word after the previous row, so a gap and an overlap both fail. The two
    // calibration tables take 21 words each, the three single records one each and the PID group
    // 10: 525 + 55 = 580.
    int next = 525;
    for (const auto& reg : block) {
        EXPECT_EQ(reg->address, next) << reg->name.toStdString();
        next = reg->address + registerCount(reg->dataType);
    }
    EXPECT_EQ(next, 580);
}

TEST(Catalogue, ShapesAndNamesThatPagesRelyOn) {
    EXPECT_EQ(tunningStatusRegisters().size(), 8u);
    for (const BranchTables* t :
         {&controlSwitchRegisters(), &targetRegisters(), &filterRegisters(), &calibrationRegisters()}) {
        EXPECT_EQ(t->size(), 3u);
    }
    EXPECT_TRUE(controlSwitchRegisters()[kCarrierBranch].empty());
    EXPECT_TRUE(calibrationRegisters()[kCarrierBranch].empty());
    ASSERT_EQ(pidTunningRegisters().size(), 4u);
    for (const auto& group : pidTunningRegisters()) {
        ASSERT_EQ(group.size(), 5u);
        // P, I, D, integral limit, derivative filter: offsets +0, +2, +6, +4, +8 in the device.
        const int p = group[0]->address;
        EXPECT_EQ(group[1]->address, p + 2);
        EXPECT_EQ(group[2]->address, p + 6);
        EXPECT_EQ(group[3]->address, p + 4);
        EXPECT_EQ(group[4]->address, p + 8);
        EXPECT_EQ(group[3]->name, "积分限幅");
        EXPECT_EQ(group[4]->name, "微分滤波");
    }
    EXPECT_EQ(pidTunningRegisters()[kCarrierPid][0]->name, QStringLiteral("载气\u0020P"));
}

TEST(Catalogue, SettingRegistersKeepInsertionOrderAndExactNames) {
    QStringList names;
    for (const auto& reg : settingRegisters()) names << reg->name;
    EXPECT_EQ(names, QStringList({"地址", "波特率", "阀全开/阀全关/闭环", "标况温度", "记忆功能",
                                  "质量/体积流量", "气体种类"}));
    EXPECT_EQ(settingRegisters()["标况温度"]->dataType, DataType::Float);
    EXPECT_EQ(settingRegisters().find("阀全开阀全关闭环"), nullptr);
    EXPECT_EQ(settingRegisters().find("地址 "), nullptr);
}

TEST(Catalogue, TablesAreCreatedOnceAndKeepTheirRecords) {
    auto* first = &targetRegisters();
    targetRegisters()[kPurgeBranch][0]->data = 42.0;
    EXPECT_EQ(first, &targetRegisters());
    EXPECT_EQ(targetRegisters()[kPurgeBranch][0]->data, 42.0);
    // The record is shared, so the value is removed again; the row rule test expects it absent
    // whichever test runs first.
    targetRegisters()[kPurgeBranch][0]->data.reset();
    EXPECT_EQ(&settingRegisters(), &settingRegisters());
    EXPECT_EQ(precolumnModeRegister(), precolumnModeRegister());
    EXPECT_TRUE(expanderStatus()[QStringLiteral("status")]);
    EXPECT_FALSE(expanderStatus()[QStringLiteral("pid")]);
}

TEST(Catalogue, FunctionCommandRecord) {
    for (auto command :
         {FunctionCommand::FlowZeroing, FunctionCommand::AccumulatedFlowZeroing, FunctionCommand::Burn,
          FunctionCommand::ColumnPressureZeroing, FunctionCommand::PurgePressureZeroing}) {
        auto reg = makeFunctionCommandRegister(command);
        EXPECT_EQ(reg->name, "功能");
        EXPECT_EQ(reg->registerType, RegisterType::Config);
        EXPECT_EQ(reg->address, 6);
        EXPECT_EQ(reg->dataType, DataType::Int);
        EXPECT_EQ(reg->data, static_cast<double>(command));
        EXPECT_NE(reg, makeFunctionCommandRegister(command));  // a fresh record per command
    }
}

}  // namespace
