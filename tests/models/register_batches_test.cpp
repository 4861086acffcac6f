// The pages' batches, the sampling rule and the tuning state without any widget: the real link against
// a simulated KD71, stepped by hand.
#include "models/register_batches.h"
#include "models/real_time_sampler.h"
#include "models/tuning_state.h"
#include "simulated_kd71.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kd71_test;

namespace {

// data is the value shown or typed and dataBuff the one the device is known to hold. A row counts
// as changed when they differ, so configInt(21, 2, 1) asks for 2 to be written over 1. With the
// defaults the row has never been read.
RegisterPtr configInt(int address, std::optional<double> data = std::nullopt,
                      std::optional<double> device = std::nullopt) {
    auto reg = makeRegister(QStringLiteral("r%1").arg(address), RegisterType::Config, address, DataType::Int);
    reg->data = data;
    reg->dataBuff = device;
    return reg;
}

// The part of a RegisterOutcome that can be written as a literal: the address stands in for the
// record pointer. counts is false for a read-back, whose silence does not spoil the batch's ok.
struct Outcome {
    int address;
    RequestKind kind;
    bool answered;
    bool counts;
    // The defaulted comparison lets whole vectors of outcomes be compared in one EXPECT_EQ.
    bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> outcomes(const BatchResult& result) {
    std::vector<Outcome> list;
    for (const RegisterOutcome& o : result.outcomes)
        list.push_back({o.reg->address, o.kind, o.answered, o.counts});
    return list;
}

TEST(RegisterBatches, AReadNamesEveryRegistersFateAndStopsAtASilentOne) {
    LinkFixture f;
    f.device.setInt(3, 11, 5);
    // Silence is set per function code and address: here only reads (3) of register 12 stay
    // unanswered.
    f.device.silence(3, 12);
    const RegisterList rows{configInt(11), configInt(12), configInt(13)};
    const BatchResult result = f.runToEnd(readRows(f.model, rows));
    // The rest would only wait out their time-outs too: one silent device costs one time-out.
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}, {3, 12}}));
    // Register 13 was never asked, so it has no outcome at all. Register 12 has one with answered
    // false, and since it counts, it turns ok to false.
    EXPECT_EQ(outcomes(result), (std::vector<Outcome>{{11, RequestKind::Read, true, true},
                                                      {12, RequestKind::Read, false, true}}));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(result.outcomes[1].silent);
    EXPECT_EQ(rows[0]->data, 5.0);
}

TEST(RegisterBatches, ACancelledBatchStopsAfterTheRequestOnTheWireAndTellsItsProgress) {
    LinkFixture f;
    auto control = std::make_shared<BatchControl>();
    std::vector<std::size_t> progress;
    // Called as each request finishes, with the number done so far. At 2 the flag is set before
    // the third request goes out, so 13 and 14 are never asked.
    control->onProgress = [&](std::size_t done) {
        progress.push_back(done);
        control->cancelRequested = done == 2;
    };
    const BatchResult result =
        f.runToEnd(readRows(f.model, {configInt(11), configInt(12), configInt(13), configInt(14)}, control));
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}, {3, 12}}));
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2}));
    // cancelled and stopped are kept apart: the first is the caller's wish, the second the batch
    // giving up on a silent device.
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.ok);  // what was asked was answered; the caller knows it cancelled the rest
}

RegisterPtr row(RegisterType table, int address, DataType type) {
    return makeRegister(QStringLiteral("r%1").arg(address), table, address, type);
}

// A batch of `kind` requests for `rows` with block reads, as profiles and the station run theirs.
Task<BatchResult> inBlocks(SerialModel& link, const RegisterList& rows,
                           RequestKind kind = RequestKind::Read) {
    std::vector<BatchRequest> requests;
    for (const RegisterPtr& reg : rows) requests.push_back({reg, kind});
    // Blocks have to be asked for: readRows in the tests above sends neighbouring registers one by
    // one.
    BatchPolicy policy;
    policy.blockReads = true;
    return runBatch(link, std::move(requests), policy);
}

TEST(RegisterBatches, RegistersThatFollowEachOtherAreReadInOneRequestEach) {
    LinkFixture f;
    f.device.setFloat(3, 22, 1.5);
    f.device.setFloat(3, 24, -2.25);
    f.device.setInt(3, 26, 7);
    f.device.setFloat(4, 1, 3.0);
    f.device.setInt(3, 30, 9);
    // Out of address order, two tables, a gap before 30.
    const RegisterList rows{
        row(RegisterType::Config, 24, DataType::Float), row(RegisterType::Config, 26, DataType::Int),
        row(RegisterType::Status, 1, DataType::Float), row(RegisterType::Config, 22, DataType::Float),
        row(RegisterType::Config, 30, DataType::Int)};
    const BatchResult result = f.runToEnd(inBlocks(f.model, rows));
    // In table 3 the floats at 22 and 24 take two registers each and the integer at 26 one, so
    // they join without a gap, while 30 stands alone. The blocks go out in the order in which rows
    // first names one of their members: 24 comes first in the list, then Status 1, then 30.
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 22}, {4, 1}, {3, 30}}));
    // In a Modbus read request the device address, the function and two bytes of start address
    // come first, so byte 5 is the low half of the register count.
    EXPECT_EQ(f.frames.front()[5], 5);  // 22 up to 26: five registers
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.outcomes.size(), rows.size());
    // Listed in the order of rows, not of the wire: a block's answer has to be dealt back to the
    // right records, so the first row, address 24, gets -2.25 from the middle of its block.
    const std::vector<std::optional<double>> values{-2.25, 7.0, 3.0, 1.5, 9.0};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i]->data, values[i]) << rows[i]->name.toStdString();
}

TEST(RegisterBatches, ADeviceThatRefusesABlockIsReadOneByOneFromThenOn) {
    LinkFixture f;
    // The three neighbours 11 to 13 make a block one register too long for this device.
    f.device.refuseReadsLongerThan(2);
    f.device.setInt(3, 12, 4);
    const RegisterList rows{configInt(11), configInt(12), configInt(13)};
    const BatchResult first = f.runToEnd(inBlocks(f.model, rows));
    // The first {3, 11} is the refused block of three, the second the single read of 11 that
    // replaces it.
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}, {3, 11}, {3, 12}, {3, 13}}));
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(deviceRefusedText(first), QString());  // the block's refusal is ours to handle, not the user's
    EXPECT_EQ(rows[1]->data, 4.0);
    f.clearRequests();
    // The same link is used again, because the refusal is remembered beyond the batch. The second
    // run goes straight to single reads and does not try a block of two, which the device would
    // accept.
    EXPECT_TRUE(f.runToEnd(inBlocks(f.model, rows)).ok);
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}, {3, 12}, {3, 13}}));
}

TEST(RegisterBatches, ASilentBlockIsReadOneByOneOnlyFromADeviceThatAnswers) {
    BatchPolicy policy;
    policy.blockReads = true;
    // The batch gives up at the second silent request. With the policy of inBlocks one silent
    // block is enough, as the next test shows.
    policy.giveUpAfter = 2;
    const auto batch = [&](SerialModel& link, const RegisterList& rows) {
        std::vector<BatchRequest> requests;
        for (const RegisterPtr& reg : rows) requests.push_back({reg, RequestKind::Read});
        return runBatch(link, std::move(requests), policy);
    };
    {
        SCOPED_TRACE("heard before");
        LinkFixture f;
        f.device.ignoreReadsLongerThan(1);
        // Register 5 has no neighbour, so it is read alone and answered first. That answer shows
        // the device is there, so the silence on the block 11 to 12 is put down to its length and
        // both rows are asked again singly.
        const RegisterList rows{configInt(5), configInt(11), configInt(12)};
        EXPECT_TRUE(f.runToEnd(batch(f.model, rows)).ok);
        EXPECT_EQ(f.requests, (std::vector<Request>{{3, 5}, {3, 11}, {3, 11}, {3, 12}}));
        f.clearRequests();
        EXPECT_TRUE(f.runToEnd(batch(f.model, rows)).ok);
        EXPECT_EQ(f.requests, (std::vector<Request>{{3, 5}, {3, 11}, {3, 12}}));  // remembered
    }
    {
        SCOPED_TRACE("never heard");
        LinkFixture f;
        // 11 and 20 are the start addresses of the two blocks. As nothing was answered before,
        // neither block is split into single reads, and 30 is not asked once the limit of two is
        // reached.
        f.device.silence(3, 11);
        f.device.silence(3, 20);
        const BatchResult result = f.runToEnd(
            batch(f.model, {configInt(11), configInt(12), configInt(20), configInt(21), configInt(30)}));
        // A device that is not there costs two time-outs, not one for each of its registers.
        EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}, {3, 20}}));
        EXPECT_TRUE(result.stopped);
    }
}

TEST(RegisterBatches, ASilentBlockStopsTheReadWithEveryRowUnanswered) {
    LinkFixture f;
    f.device.silence(3, 11);
    const BatchResult result = f.runToEnd(inBlocks(f.model, {configInt(11), configInt(12), configInt(20)}));
    EXPECT_EQ(f.requests, (std::vector<Request>{{3, 11}}));
    EXPECT_TRUE(result.stopped);
    // One request went out, but each row in the block gets its own outcome. Register 20 belongs to
    // a later block and has none.
    EXPECT_EQ(outcomes(result), (std::vector<Outcome>{{11, RequestKind::Read, false, true},
                                                      {12, RequestKind::Read, false, true}}));
}

TEST(RegisterBatches, WritesGoOneByOneThenAreReadBackTogether) {
    LinkFixture f;
    const RegisterList rows{configInt(20, 1, 2), configInt(21, 2, 1)};
    const BatchResult result = f.runToEnd(inBlocks(f.model, rows, RequestKind::Write));
    // Function 6 writes one register, so each row needs its own request. The read-back is an
    // ordinary block read starting at 20 that covers both.
    EXPECT_EQ(f.requests, (std::vector<Request>{{6, 20}, {6, 21}, {3, 20}}));
    EXPECT_TRUE(result.ok);
    // The outcomes follow the order of the work: both writes, then both reads. Only the writes
    // count towards ok.
    EXPECT_EQ(outcomes(result), (std::vector<Outcome>{{20, RequestKind::Write, true, true},
                                                      {21, RequestKind::Write, true, true},
                                                      {20, RequestKind::Read, true, false},
                                                      {21, RequestKind::Read, true, false}}));
    // This was 1 before the batch; the read-back replaces it with the 2 that was written, so the
    // row no longer differs from the device.
    EXPECT_EQ(rows[1]->dataBuff, 2.0);
}

TEST(RegisterBatches, GroupsOfReadsFollowTheAddressesAndTheLimits) {
    // The predicate marks registers that must be read alone; this one marks none, so only
    // addresses, types and limits shape the groups.
    const auto none = [](const RegisterInformation&) { return false; };
    RegisterList floats;
    // The addresses run from 100 in steps of two, the size of a float, so there is no gap and only
    // the length limit can split the list.
    for (int i = 0; i < 70; ++i) floats.push_back(row(RegisterType::Config, 100 + 2 * i, DataType::Float));
    const auto groups = groupReads(floats, none);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 62u);  // 124 registers: one float more would pass the 125 a read may ask
    EXPECT_EQ(groups[1].size(), 8u);

    using Groups = std::vector<std::vector<std::size_t>>;
    // Groups hold positions in the list, not addresses. The first 5 ends up alone and the second
    // one joins 6.
    const RegisterList same{configInt(5), configInt(5), configInt(6)};
    EXPECT_EQ(groupReads(same, none), (Groups{{0}, {1, 2}}));  // one register twice: never in one block
    // Register 6 touches both neighbours, but a string is never joined to them, and 5 and 7 do not
    // follow each other without it.
    const RegisterList text{configInt(5), row(RegisterType::Config, 6, DataType::String), configInt(7)};
    EXPECT_EQ(groupReads(text, none), (Groups{{0}, {1}, {2}}));
    const RegisterList marked{configInt(5), configInt(6), configInt(7)};
    // A marked register splits its neighbours as well: 5 and 7 may not be joined across it.
    const auto sixAlone = [](const RegisterInformation& reg) { return reg.address == 6; };
    EXPECT_EQ(groupReads(marked, sixAlone), (Groups{{0}, {1}, {2}}));
}

TEST(RegisterBatches, ACancelledWriteStillReadsBackTheRowItWrote) {
    LinkFixture f;
    auto control = std::make_shared<BatchControl>();
    // The flag is only ever added to: a plain assignment would clear it again when the read-back
    // reports done == 2, and the write of 21 would then go out.
    control->onProgress = [&](std::size_t done) { control->cancelRequested |= done == 1; };
    const RegisterList rows{configInt(20, 1, 2), configInt(21, 2, 1)};
    const BatchResult result = f.runToEnd(writeChangedRows(f.model, rows, control));
    // Stopping between a write and its read-back would leave the field not knowing what the device took.
    EXPECT_EQ(f.requests, (std::vector<Request>{{6, 20}, {3, 20}}));
    EXPECT_TRUE(result.cancelled);
    // Progress counts the read-back as a request of its own, so one written row makes two. Row 21
    // adds nothing, as it was not sent.
    EXPECT_EQ(control->done, 2u);
}

TEST(RegisterBatches, OneControlCountsTheTuningReadAcrossAllItsGroups) {
    LinkFixture f;
    auto control = std::make_shared<BatchControl>();
    // The forecast must equal both the requests really sent and the control's final count;
    // otherwise progress shown against it would end short or run over.
    const std::size_t expected = tunning::tuningReadCount();
    const BatchResult result = f.runToEnd(tunning::readTuningBranch(f.model, control));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(f.requests.size(), expected);
    EXPECT_EQ(control->done, expected);
    // The read filled the shared catalogue, which other tests expect as it was built.
    for (const RegisterList* rows :
         {&tunning::controlSwitchRows(), &tunning::targetRows(), &tunningStatusRegisters(),
          &tunning::pidRows(), &tunning::filterRows(), &tunning::calibrationRows()}) {
        for (const RegisterPtr& reg : *rows) {
            reg->data.reset();
            reg->dataBuff.reset();
            reg->updated = false;
            reg->error = false;
        }
    }
    // Unlike the rows above, the split mode goes back to 0 and not to empty, the state the other
    // tests start from.
    precolumnModeRegister()->data = 0.0;
    precolumnModeRegister()->dataBuff.reset();
    precolumnModeRegister()->updated = false;
}

TEST(RegisterBatches, AWriteSendsChangedRowsEachWithAReadBackThatDoesNotCount) {
    struct Case {
        const char* what;
        bool silentReadBack;
        bool silentWrite;
        bool ok;
    };
    // Only a silent write makes the batch fail. After a silent read-back the write itself was
    // still confirmed, so ok stays true.
    const Case cases[] = {{"all answered", false, false, true},
                          {"read-back silent", true, false, true},
                          {"write silent", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkFixture f;
        if (c.silentWrite)
            f.device.silence(6, 21);
        if (c.silentReadBack)
            f.device.silence(3, 21);
        // Rows 20 and 22 already match the device, so nothing is sent for them; 21 alone differs.
        const RegisterList rows{configInt(20, 1, 1), configInt(21, 2, 1), configInt(22, 3, 3)};
        const BatchResult result = f.runToEnd(writeChangedRows(f.model, rows));
        std::vector<Request> sent{{6, 21}, {3, 21}};
        std::vector<Outcome> fates{{21, RequestKind::Write, !c.silentWrite, true},
                                   {21, RequestKind::Read, !c.silentReadBack, false}};
        if (c.silentWrite) {  // a silent device is not asked for the read-back too
            sent.pop_back();
            fates.pop_back();
        }
        EXPECT_EQ(f.requests, sent);
        // wrote says that a write was sent, not that it was answered: it holds for the silent
        // write too.
        EXPECT_TRUE(result.wrote);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(outcomes(result), fates);
    }
    // With no changed row the batch is ok without a single request, so wrote is what tells a
    // caller that nothing was sent.
    LinkFixture f;
    const BatchResult nothing = f.runToEnd(writeChangedRows(f.model, {configInt(20, 1, 1)}));
    EXPECT_FALSE(nothing.wrote);
    EXPECT_TRUE(nothing.ok);
    EXPECT_TRUE(f.requests.empty());
}

TEST(RegisterBatches, BurnWritesCommandFourToRegisterSix) {
    LinkFixture f;
    const BatchResult result = f.runToEnd(burn(f.model));
    EXPECT_EQ(f.requests, (std::vector<Request>{{6, kFunctionCommandAddress}}));
    ASSERT_EQ(result.outcomes.size(), 1u);
    // The value travels in the request's own register record, so the command can be checked there
    // and not only by its address.
    EXPECT_EQ(result.outcomes[0].reg->data, 4.0);
    EXPECT_TRUE(result.ok);
}

TEST(RegisterBatches, ABurnIsJudgedByTheErrorCodeTheDeviceThenHolds) {
    struct Case {
        const char* what;
        int standing;      // the error code before the burn
        int afterBurn;     // what the device sets when it gets the burn (-1: nothing)
        bool silentAfter;  // the error code is not answered after the burn
        bool ok;
        const char* failureHas;
    };
    const Case cases[] = {
        {"stored", 0, -1, false, true, ""},
        {"the store failed", 0, 2, false, false, "设备错误码 2（配置存储器写入失败）"},
        {"an unknown code", 0, 77, false, false, "设备错误码 77"},
        {"a code from before is cleared, not taken for the burn's", 4, -1, false, true, ""},
        {"no answer after the burn", 0, -1, true, false, "烧录未确认"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkFixture f;
        f.device.setInt(3, 0, c.standing);
        // The simulated device calls this after each single write. Only value 4 at the command
        // register is the burn; after other writes the error code is left as it was.
        f.device.afterSingleWrite = [&](int address, int value) {
            if (address != kFunctionCommandAddress || value != 4)
                return;
            // The new code is set here and not before the run, because a code already standing at
            // the burn is cleared and not blamed on it.
            if (c.afterBurn >= 0)
                f.device.setInt(3, 0, c.afterBurn);
            // The silence also starts only now: the error code must still be readable for the
            // check that comes before the burn.
            if (c.silentAfter)
                f.device.silence(3, 0);
        };
        const BurnResult result = f.runToEnd(burnAndCheck(f.model));
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_TRUE(result.failure().contains(QString::fromUtf8(c.failureHas)))
            << result.failure().toStdString();
        // The result keeps the code it cleared, so the standing 4 is not lost to the caller even
        // though that burn is ok.
        EXPECT_EQ(result.clearedBefore.has_value(), c.standing != 0);
    }
}

TEST(RegisterBatches, PendingRowsAreTheRowsAWriteSendsOrNames) {
    // value, device value: changed, as read, emptied, never read, typed before any read
    const RegisterList rows{configInt(30, 2, 1), configInt(31, 1, 1), configInt(32, std::nullopt, 1),
                            configInt(33), configInt(34, 5)};
    const RegisterList pending = pendingRows(rows);
    // Row 32 is pending although it is empty, because the device still holds 1. Row 34 was typed
    // before any read and so differs from an unknown device value. Row 33 has neither value, so
    // there is nothing to report.
    EXPECT_EQ(pending, (RegisterList{rows[0], rows[2], rows[4]}));

    LinkFixture f;
    const BatchResult written = f.runToEnd(writeChangedRows(f.model, rows));
    // Each written row also leaves a read-back outcome; without the filter on kind the rows would
    // appear twice.
    RegisterList tried;
    for (const RegisterOutcome& o : written.outcomes)
        if (o.kind == RequestKind::Write)
            tried.push_back(o.reg);
    // The emptied row holds no value: it is named, not sent.
    EXPECT_EQ(tried, (RegisterList{rows[0], rows[4]}));
    EXPECT_EQ(written.leftEmpty, RegisterList{rows[2]});
}

TEST(RegisterBatches, WriteThenBurnBurnsOnlyAfterEveryWriteWasAnswered) {
    struct Case {
        const char* what;
        bool silentWrite;
        std::vector<Request> sent;
    };
    const Case cases[] = {
        {"write answered", false, {{6, 40}, {3, 40}, {6, kFunctionCommandAddress}}},
        {"write silent", true, {{6, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkFixture f;
        if (c.silentWrite)
            f.device.silence(6, 40);
        const RegisterList rows{configInt(40, 7, 1)};
        // The write is handed over as a function that starts it, so that writeThenBurn can wait
        // for its result before deciding about the burn.
        const WriteThenBurnResult result =
            f.runToEnd(writeThenBurn(f.model, [&f, rows] { return writeChangedRows(f.model, rows); }));
        // In the silent case the list ends with the write: burning then would store settings the
        // device never confirmed.
        EXPECT_EQ(f.requests, c.sent);
        EXPECT_EQ(result.write.ok, !c.silentWrite);
        // An empty burn means it was not tried, which a caller can tell from a burn that was tried
        // and failed.
        EXPECT_EQ(result.burn.has_value(), !c.silentWrite);
        if (result.burn) {
            EXPECT_TRUE(result.burn->ok);
        }
    }
}

TEST(TuningBatches, PendingRowsAreTheBranchsChangedRowsAndAChangedSplitModeOnceOneWasRead) {
    // The branch, the PID group and the register records are shared by the whole test program, so
    // the old branch is kept here and put back at the end.
    const int branch = tunning::branchIndex;
    tunning::branchIndex = kCapillaryBranch;
    // Collects the records whose values must be wiped afterwards. The mode is listed from the
    // start, because the loop below sets it directly and not through change().
    RegisterList touched{precolumnModeRegister()};
    const auto change = [&](const RegisterPtr& reg, std::optional<double> value,
                            std::optional<double> device) {
        reg->data = value;
        reg->dataBuff = device;
        touched.push_back(reg);
    };
    const RegisterPtr target = targetRegisters()[kCapillaryBranch].front();
    const RegisterPtr splitlessP = pidTunningRegisters()[kSplitlessPid].front();
    change(target, 2.5, 1.0);
    change(splitlessP, 2.0, 1.0);
    change(targetRegisters()[kPurgeBranch].front(), 3.0, 1.0);  // another branch: not this page's write

    struct Case {
        const char* what;
        std::optional<double> mode;
        std::optional<double> deviceMode;
        RegisterList pending;
    };
    // With mode 0 the split group is shown, so splitlessP is left out although it was changed.
    // With mode 1 its group is the one shown and it is pending. The mode itself joins, ahead of
    // the rest, only when its value differs from one that was read: 1 against 0 in the last case.
    const Case cases[] = {
        // Before a read the mode shown is the page's starting choice; the split group is the one shown.
        {"mode never read", 0.0, std::nullopt, {target}},
        {"mode as read", 1.0, 1.0, {target, splitlessP}},
        {"mode changed", 1.0, 0.0, {precolumnModeRegister(), target, splitlessP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        precolumnModeRegister()->data = c.mode;
        precolumnModeRegister()->dataBuff = c.deviceMode;
        // pidGroupIndex is derived from mode and branch and is not refreshed by setting the
        // records directly; without this call a case would see the group of the one before.
        tunning::recomputePidGroup();
        EXPECT_EQ(tunning::pendingTuningRows(), c.pending);
    }
    // The catalogue lives for the run: leave its records as the other tests expect them.
    for (const RegisterPtr& reg : touched) {
        reg->data.reset();
        reg->dataBuff.reset();
    }
    precolumnModeRegister()->data = 0.0;
    tunning::branchIndex = branch;
    // Comes last, since the group depends on both the mode and the branch restored just above.
    tunning::recomputePidGroup();
}

TEST(TuningBatches, TheReadTakesThePidGroupOfTheSplitModeItJustRead) {
    LinkFixture f;
    const int branch = tunning::branchIndex;
    tunning::branchIndex = kCapillaryBranch;
    // The device holds mode 1 while the record normally starts at 0. The read must therefore
    // choose its PID group after the mode's answer has arrived; a choice made at the start would
    // ask for the split group.
    f.device.setInt(readFunctionCode(precolumnModeRegister()->registerType), precolumnModeRegister()->address,
                    1);
    const BatchResult result = f.runToEnd(tunning::readTuningBranch(f.model));
    EXPECT_EQ(tunning::pidGroupIndex, kSplitlessPid);
    const RegisterList& pid = pidTunningRegisters()[kSplitlessPid];
    // Looks for the first register of the splitless group among the requests sent, so the test
    // does not depend on how many others the branch reads.
    bool readSplitlessGroup = false;
    for (const Request& r : f.requests)
        readSplitlessGroup = readSplitlessGroup || r.address == pid.front()->address;
    EXPECT_TRUE(readSplitlessGroup);
    EXPECT_TRUE(result.ok);
    // The mode has to be the first outcome, because the choice of the group rests on its answer.
    EXPECT_EQ(result.outcomes.front().reg, precolumnModeRegister());
    // The catalogue lives for the run: leave its records as the other tests expect them.
    for (const RegisterOutcome& o : result.outcomes) {
        // The outcomes name the records the batch touched, so they also serve as the list of what
        // to clean up.
        o.reg->data.reset();
        o.reg->dataBuff.reset();
        o.reg->updated = false;
    }
    precolumnModeRegister()->data = 0.0;
    tunning::branchIndex = branch;
    tunning::recomputePidGroup();
}

TEST(RealTimeSampling, ABatchIsQueuedOnlyOnAnEmptyQueueAndTheIndexCountsAsAskedWhileThePortIsOpen) {
    struct Case {
        RealTimeSampler::Counting counting;
        double indexAfterBusyTick;  // from 0: one batch queued, then a tick while it waits
    };
    // From 0, the first tick queues a batch and moves the index to 1 in both modes. The second
    // finds the queue busy: PerBatch stays at 1, PerTick goes on to 2.
    const Case cases[] = {{RealTimeSampler::Counting::PerBatch, 1}, {RealTimeSampler::Counting::PerTick, 2}};
    for (const Case& c : cases) {
        LinkFixture f;
        double index = 0;
        RealTimeSampler sampler(f.model, index, c.counting);
        auto a = makeRegister(QStringLiteral("a"), RegisterType::Status, 1, DataType::Float);
        auto b = makeRegister(QStringLiteral("b"), RegisterType::Status, 3, DataType::Float);
        // PerTick moves the index before the registers are stamped, so the first batch carries 1.
        // PerBatch stamps the 0 first and counts afterwards.
        const double stamp = c.counting == RealTimeSampler::Counting::PerTick ? 1 : 0;
        EXPECT_TRUE(sampler.tick({a, b}));
        EXPECT_EQ(f.model.queueLength(), 2u);
        EXPECT_EQ(a->chartIndexBuff, stamp);
        EXPECT_EQ(b->chartIndexBuff, stamp);
        // The queue still holds both requests, so the tick is refused and adds nothing. Otherwise
        // a slow device would let the queue grow without end.
        EXPECT_FALSE(sampler.tick({a, b}));
        EXPECT_EQ(f.model.queueLength(), 2u);
        EXPECT_EQ(index, c.indexAfterBusyTick);
        // Lets the simulated device answer what is queued; the sampler is ready again once the
        // queue is empty.
        f.runDevice();
        EXPECT_TRUE(sampler.isReady());
        EXPECT_EQ(f.requests, (std::vector<Request>{{4, 1}, {4, 3}}));

        // A lost or closed port: nothing is sampled, and the index stands still.
        const double before = index;
        // The queue is empty at this point, so the refusals that follow come from the closed port
        // and not from waiting requests.
        f.model.close();
        for (int tick = 0; tick < 5; ++tick) EXPECT_FALSE(sampler.tick({a, b}));
        EXPECT_EQ(index, before);
    }
}

TEST(TunningPidGroupRule, CapillaryFollowsTheSplitModeOtherBranchesTheirOwnGroup) {
    struct Case {
        std::optional<double> splitMode;
        int branch;
        int group;
    };
    // Branch 1 is the capillary one: mode 1 alone selects the splitless group, while 0, 2 and a
    // mode never read give the split group. Branches 0 and 2 keep their own group whatever the
    // mode.
    const Case cases[] = {
        {0.0, 0, kCarrierPid},   {1.0, 0, kCarrierPid}, {2.0, 0, kCarrierPid},        {0.0, 1, kSplitPid},
        {1.0, 1, kSplitlessPid}, {2.0, 1, kSplitPid},   {std::nullopt, 1, kSplitPid}, {1.0, 2, kPurgePid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tunning::pidGroupFor(c.splitMode, c.branch), c.group)
            << c.splitMode.value_or(-1) << " " << c.branch;
}

}  // namespace
