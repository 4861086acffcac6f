// The request engine's rules before and while it sends: rows in error and empty rows, the window's device
// address, a closed port, and each request judged by its own outcome.
#include "models/address_in_use.h"
#include "models/register_batches.h"
#include "models/tuning_state.h"
#include "models/value_parse.h"
#include "simulated_kd71.h"

#include <gtest/gtest.h>

using namespace kd71_test;

namespace {

RegisterPtr configRow(const char* name, int address, DataType type, std::optional<double> device) {
    auto reg = makeRegister(QString::fromUtf8(name), RegisterType::Config, address, type);
    reg->data = device;
    reg->dataBuff = device;
    return reg;
}

// Types `keys` one at a time into a field that stores each keystroke's text, as the pages' fields do.
void typeInto(RegisterInformation& reg, const QString& keys, ParsedValue (*entry)(const QString&)) {
    QString text;
    for (QChar c : keys) {
        text += c;
        storeEntry(reg, entry(text), text);
    }
}

ParsedValue intEntry(const QString& text) {
    return parseRegisterValue(DataType::Int, text);
}
ParsedValue floatEntry(const QString& text) {
    return parseDecimalForRegister(DataType::Float, text);
}

TEST(RequestEngine, AWriteWithARowInErrorSendsNothingAndNamesTheRowAndWhatItTakes) {
    struct Case {
        const char* keys;
        ParsedValue (*entry)(const QString&);
        DataType type;
        const char* says;
    };
    // Each text passed through a number that parsed on the way ("15" before "150"): that number must
    // never be what goes out.
    const Case cases[] = {
        {"150", &temperatureEntry, DataType::Float, "标况温度：150 超出范围 -50..100"},
        {"-60", &temperatureEntry, DataType::Float, "标况温度：-60 超出范围 -50..100"},
        {"25,5", &temperatureEntry, DataType::Float, "标况温度：25,5 不是数字"},
        {"1e40", &floatEntry, DataType::Float, "标况温度：1e40 超出单精度浮点数范围"},
        {"70000", &intEntry, DataType::Int, "标况温度：70000 超出范围 -32768..65535"},
        {"-32769", &intEntry, DataType::Int, "标况温度：-32769 超出范围 -32768..65535"},
        {"1.5", &intEntry, DataType::Int, "标况温度：1.5 不是数字"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        LinkFixture f;
        const RegisterPtr good = configRow("气体种类", 12, DataType::Int, 0);
        good->data = 3;  // a good change beside it is not written either
        const RegisterPtr bad = configRow("标况温度", 17, c.type, 20);
        typeInto(*bad, QString::fromUtf8(c.keys), c.entry);
        ASSERT_TRUE(bad->error);

        const BatchResult result = f.runToEnd(writeChangedRows(f.model, {good, bad}));
        EXPECT_TRUE(f.requests.empty());
        EXPECT_TRUE(result.isRefused());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.refusedRows, RegisterList{bad});
        EXPECT_TRUE(result.refusal.contains(QString::fromUtf8(c.says))) << result.refusal.toStdString();

        // Mended by a good entry, the row is written as the field shows it.
        storeEntry(*bad, temperatureEntry(QStringLiteral("30")), QStringLiteral("30"));
        const BatchResult mended = f.runToEnd(writeChangedRows(f.model, {good, bad}));
        EXPECT_FALSE(mended.isRefused());
        EXPECT_TRUE(mended.ok);
        const int write = c.type == DataType::Int ? 6 : 16;
        EXPECT_EQ(f.requests, (std::vector<Request>{{6, 12}, {3, 12}, {write, 17}, {3, 17}}));
    }
}

TEST(RequestEngine, AnEmptyRowIsLeftOutAndNamedNotTimedOut) {
    LinkFixture f;
    const RegisterPtr empty = configRow("标况温度", 17, DataType::Float, 20);
    storeEntry(*empty, temperatureEntry(QString()), QString());
    const RegisterPtr changed = configRow("气体种类", 12, DataType::Int, 0);
    changed->data = 2;
    const BatchResult result = f.runToEnd(writeChangedRows(f.model, {empty, changed}));
    EXPECT_EQ(f.requests, (std::vector<Request>{{6, 12}, {3, 12}}));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.leftEmpty, RegisterList{empty});
    EXPECT_EQ(leftEmptyText(result), QStringLiteral("未写入（值为空）：标况温度"));

    // Only empty rows: nothing goes out, and the result says which, not a time-out.
    f.clearRequests();
    const BatchResult onlyEmpty = f.runToEnd(writeChangedRows(f.model, {empty}));
    EXPECT_TRUE(f.requests.empty());
    EXPECT_TRUE(onlyEmpty.outcomes.empty());
    EXPECT_EQ(onlyEmpty.leftEmpty, RegisterList{empty});
}

TEST(RequestEngine, TheAddressInUseIsTheFieldsTextOrNothingIsSent) {
    struct Case {
        const char* text;
        std::optional<int> sentTo;  // the address byte of the frame, or nothing sent
        const char* says;
    };
    const Case cases[] = {
        {"300", std::nullopt, "设备地址无效：300（1–247）"},
        {"0", std::nullopt, "设备地址无效：0（1–247）"},
        {"248", std::nullopt, "设备地址无效：248（1–247）"},
        {"", std::nullopt, "设备地址无效：空（1–247）"},
        {"ab", std::nullopt, "设备地址无效：ab（1–247）"},
        {"1", 1, ""},
        {"247", 247, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LinkFixture f;
        f.model.setDeviceAddress(9);  // an earlier good address must not be used for a bad text
        AddressInUse::of(f.model).setText(QString::fromUtf8(c.text));
        const BatchResult read = f.runToEnd(readRows(f.model, {configRow("r", 12, DataType::Int, {})}));
        const BatchResult burnt = f.runToEnd(burn(f.model));
        if (c.sentTo) {
            ASSERT_EQ(f.frames.size(), 2u);
            EXPECT_EQ(f.frames[0][0], *c.sentTo);
            EXPECT_EQ(f.frames[1][0], *c.sentTo);
            EXPECT_FALSE(read.isRefused());
        } else {
            EXPECT_TRUE(f.frames.empty());
            EXPECT_EQ(read.refusal, QString::fromUtf8(c.says));
            EXPECT_EQ(burnt.refusal, QString::fromUtf8(c.says));
            EXPECT_EQ(addressRefusal(f.model), QString::fromUtf8(c.says));
        }
    }
}

TEST(RequestEngine, AReadWithThePortClosedSaysSoAndSendsNothing) {
    LinkFixture f;
    f.model.close();
    const BatchResult result = f.runToEnd(readRows(f.model, {configRow("r", 12, DataType::Int, {})}));
    EXPECT_EQ(result.refusal, QStringLiteral("串口未打开"));
    EXPECT_TRUE(result.outcomes.empty());
    EXPECT_EQ(f.line.writesWhileClosed, 0);
}

TEST(RequestEngine, ADroppedRequestCountsAsDroppedThoughAnotherRequestAnsweredTheSameRecord) {
    LinkFixture f;
    f.device.setInt(3, 12, 7);
    const RegisterPtr reg = configRow("r", 12, DataType::Int, {});
    // Another request for the same record (a sampler's, another batch's) is on the line first.
    f.model.readRegister(reg);
    Task<BatchResult> batch = readRows(f.model, {reg});
    f.answer(1);  // the other request is answered: the record's shared `updated` flag is set
    ASSERT_TRUE(reg->updated);
    ASSERT_TRUE(f.nextFrame());
    f.timeOutHead();  // the batch's own request is dropped
    settle();
    ASSERT_TRUE(batch.isDone());
    const BatchResult result = batch.result();
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_FALSE(result.outcomes[0].answered);
    EXPECT_TRUE(result.outcomes[0].silent);
    EXPECT_FALSE(result.ok);
}

TEST(RequestEngine, APolicyGivesUpAfterNUnansweredInARowAndMayLeaveOutTheReadBack) {
    LinkFixture f;
    f.device.silence(3, 12);
    f.device.silence(3, 13);
    std::vector<BatchRequest> reads;
    for (int address : {11, 12, 13, 14})
        reads.push_back({configRow("r", address, DataType::Int, {}), RequestKind::Read});
    const BatchResult result = f.runToEnd(runBatch(f.model, reads, {.giveUpAfter = 2, .readBack = true}));
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}, {3, 12}, {3, 13}}));
    EXPECT_TRUE(result.stopped);

    f.clearRequests();
    const RegisterPtr row = configRow("w", 20, DataType::Int, 1);
    row->data = 2;
    f.runToEnd(runBatch(f.model, {{row, RequestKind::Write}}, {.giveUpAfter = 1, .readBack = false}));
    EXPECT_EQ(f.requests, (std::vector<Request>{{6, 20}}));
}

TEST(RequestEngine, TheTuningWriteBeforeAnyReadSendsOnlyTheEditedRegister) {
    LinkFixture f;
    tunning::splitModeChosen = false;
    const RegisterPtr mode = precolumnModeRegister();
    const auto modeBefore = std::pair{mode->data, mode->dataBuff};
    mode->dataBuff.reset();
    tunning::branchIndex = kCarrierBranch;
    tunning::recomputePidGroup();
    const RegisterPtr setPoint = targetRegisters()[kCarrierBranch][0];
    setPoint->data = 42.0;
    const BatchResult result = f.runToEnd(tunning::writeTuningBranch(f.model));
    EXPECT_EQ(f.requests, (std::vector<Request>{{16, 11}, {3, 11}}));
    EXPECT_TRUE(result.ok);

    // Chosen by the user, the split mode goes first.
    f.clearRequests();
    tunning::chooseSplitMode(0.0);
    setPoint->data = 43.0;
    f.runToEnd(tunning::writeTuningBranch(f.model));
    EXPECT_EQ(f.requests, (std::vector<Request>{{6, 569}, {16, 11}, {3, 11}}));

    // The catalogue is program-wide: it is left as the other tests expect it.
    tunning::splitModeChosen = false;
    std::tie(mode->data, mode->dataBuff) = modeBefore;
    for (const RegisterPtr& reg : {mode, setPoint}) reg->updated = false;
    setPoint->data.reset();
    setPoint->dataBuff.reset();
}

}  // namespace
