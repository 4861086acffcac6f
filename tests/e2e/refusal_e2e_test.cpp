// What the window refuses reaches nothing: against kd71-sim with and without line timing, a write with a
// field in error, an invalid device address and a tuning write before any read, checked in the
// simulator's own trace of what it was asked.
#include "models/address_in_use.h"
#include "models/register_batches.h"
#include "models/tuning_state.h"
#include "models/value_parse.h"
#include "pages/kd71_registers.h"
#include "sim_link_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
    const char* name;
    std::vector<std::string> options;
    int baud;
};

class RefusalE2E : public SimLinkTest, public ::testing::WithParamInterface<Line> {
  protected:
    void SetUp() override {
        SimLinkTest::SetUp();
        connect(GetParam().options, GetParam().baud);
    }

    BatchResult run(Task<BatchResult> batch) {
        BatchResult result;
        auto relay = [](Task<BatchResult> waited, BatchResult* out) -> Task<bool> {
            *out = co_await waited;
            co_return true;
        };
        EXPECT_TRUE(finish(relay(std::move(batch), &result)));
        return result;
    }

    // (function, address) of every request the device saw.
    std::vector<std::pair<int, int>> seen() const {
        std::vector<std::pair<int, int>> out;
        for (const TraceLine& t : readTrace(tracePath)) out.emplace_back(t.function, t.address);
        return out;
    }
};

RegisterPtr temperature() {
    auto reg = makeRegister(QStringLiteral("标况温度"), RegisterType::Config, 17, DataType::Float);
    reg->data = 20.0;
    reg->dataBuff = 20.0;
    return reg;
}

TEST_P(RefusalE2E, AFieldInErrorOrAnInvalidAddressSendsNothingAndSaysWhy) {
    for (const char* typed : {"150", "1e40"}) {
        SCOPED_TRACE(typed);
        const RegisterPtr reg = temperature();
        QString text;
        for (QChar c : QString::fromUtf8(typed)) {
            text += c;
            storeEntry(*reg, temperatureEntry(text), text);
        }
        const BatchResult result = run(writeChangedRows(*link, {reg}));
        EXPECT_TRUE(result.isRefused());
        EXPECT_TRUE(result.refusal.contains(QStringLiteral("标况温度：%1 超出范围 -50..100").arg(typed)));
    }
    for (const char* address : {"300", "0"}) {
        SCOPED_TRACE(address);
        AddressInUse::of(*link).setText(QString::fromUtf8(address));
        const RegisterPtr reg = temperature();
        reg->data = 30.0;
        EXPECT_EQ(run(writeChangedRows(*link, {reg})).refusal,
                  QStringLiteral("设备地址无效：%1（1–247）").arg(address));
        EXPECT_TRUE(run(readRows(*link, {reg})).isRefused());
    }
    EXPECT_TRUE(seen().empty());

    // Mended, the same write goes to the device as the field shows it.
    AddressInUse::of(*link).setText(QStringLiteral("1"));
    const RegisterPtr reg = temperature();
    storeEntry(*reg, temperatureEntry(QStringLiteral("30")), QStringLiteral("30"));
    const BatchResult written = run(writeChangedRows(*link, {reg}));
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(seen(), (std::vector<std::pair<int, int>>{{16, 17}, {3, 17}}));
    EXPECT_EQ(reg->dataBuff, 30.0);
}

TEST_P(RefusalE2E, AnEmptyFieldIsLeftOutAndATuningWriteBeforeAReadSendsOnlyWhatWasEdited) {
    const RegisterPtr empty = temperature();
    storeEntry(*empty, temperatureEntry(QString()), QString());
    const BatchResult left = run(writeChangedRows(*link, {empty}));
    EXPECT_FALSE(left.isRefused());
    EXPECT_EQ(leftEmptyText(left), QStringLiteral("未写入（值为空）：标况温度"));
    EXPECT_TRUE(seen().empty());

    // Straight after start: the split mode was neither read nor chosen, so it is left alone.
    tunning::splitModeChosen = false;
    const RegisterPtr mode = precolumnModeRegister();
    mode->data = 0.0;
    mode->dataBuff.reset();
    tunning::branchIndex = kCarrierBranch;
    tunning::recomputePidGroup();
    // Every other row of the branch as the device holds it (the catalogue is program-wide; other tests
    // may have left edits in it).
    for (const auto* rows : {&tunning::controlSwitchRows(), &tunning::targetRows(), &tunning::pidRows(),
                             &tunning::filterRows(), &tunning::calibrationRows()}) {
        for (const RegisterPtr& reg : *rows) {
            reg->dataBuff = reg->data;
            reg->error = false;
        }
    }
    const RegisterPtr setPoint = targetRegisters()[kCarrierBranch][0];
    setPoint->dataBuff.reset();
    setPoint->data = 60.0;
    const BatchResult written = run(tunning::writeTuningBranch(*link));
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(seen(), (std::vector<std::pair<int, int>>{{16, 11}, {3, 11}}));
    // The catalogue is program-wide: left as it was found.
    setPoint->data.reset();
    setPoint->dataBuff.reset();
    mode->dataBuff.reset();
}

INSTANTIATE_TEST_SUITE_P(Lines, RefusalE2E,
                         ::testing::Values(Line{"AnswersAtOnce", {"--quiet-sensors"}, 115200},
                                           Line{"LineTiming", {"--quiet-sensors", "--line-timing"}, 9600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
