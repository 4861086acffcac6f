// The tuning page against a simulated KD71 behind the real SerialModel: the frames of its batches in
// order for each branch and split mode, the messages, the PID group rule as the user sees it, the status
// rows and real-time sampling stepped by hand.
#include "pages/kd71_tunning_page.h"

#include "kd71_device_fixture.h"
#include "models/scope.h"
#include "pages/collapsible_frame.h"
#include "widgets/batch_progress.h"

#include <QClipboard>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

using namespace kd71_test;

namespace {

// The settings registers are not in this list, so neither the reset in SetUp nor the preset values
// of the write tests touch them.
std::vector<RegisterPtr> everyCatalogueRecord() {
    std::vector<RegisterPtr> all(tunningStatusRegisters().begin(), tunningStatusRegisters().end());
    for (const BranchTables* tables : {&controlSwitchRegisters(), &targetRegisters(), &pidTunningRegisters(),
                                       &filterRegisters(), &calibrationRegisters()})
        for (const auto& rows : *tables) all.insert(all.end(), rows.begin(), rows.end());
    all.push_back(precolumnModeRegister());
    return all;
}

// Status reads of the eight status values, in table order.
const std::vector<Request> kStatusReads{{4, 1}, {4, 13}, {4, 15}, {4, 17}, {4, 19}, {4, 21}, {4, 3}, {4, 7}};

// Pairs one function code with several addresses and keeps their order, which matters because the
// tests compare whole request sequences. reads(3, {38, 40}) gives {3, 38}, {3, 40}.
std::vector<Request> reads(int function, std::initializer_list<int> addresses) {
    std::vector<Request> out;
    for (int a : addresses) out.push_back({function, a});
    return out;
}

// Joins the groups of a batch in the order given, so an expected sequence can be written group by
// group.
std::vector<Request> concat(std::initializer_list<std::vector<Request>> parts) {
    std::vector<Request> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs a real page on the simulated link. The register records, the tunning:: variables and the
// expander states belong to the process rather than to the page, so SetUp brings them to a known
// start and TearDown puts back the expander states and empties the ticked rows.
class TunningPageTest : public ::testing::Test, public DeviceFixture {
  protected:
    void SetUp() override {
        // Clears what an earlier test may have left in the shared records: values, field errors
        // and chart series. With neither value nor device value, a row counts as never read, which
        // the test of writing before a read depends on.
        for (const auto& reg : everyCatalogueRecord()) {
            reg->data.reset();
            reg->dataBuff.reset();
            reg->error = false;
            reg->errorText.clear();
            reg->errorInput.clear();
            reg->displayChart.reset();
            reg->chartTimeBuff.reset();
            reg->chartValueBuff.reset();
            reg->chartIndexBuff = 0;
        }
        // Must follow the loop, which has just removed this value too. 0.0 is split mode, in which
        // the carrier branch can be shown.
        precolumnModeRegister()->data = 0.0;
        tunning::splitModeChosen = false;
        tunning::branchIndex = kCarrierBranch;
        // The PID group is derived from the split mode and the branch, so it is recomputed after
        // both are set; otherwise the page could open with the group of the previous test.
        tunning::recomputePidGroup();
        tunning::sampleIndex = 0;
        tunning::selectedStatusWidgets().clear();
        // Saved before the loop opens all panels, so TearDown can restore what was there rather
        // than the opened state.
        savedExpanders = expanderStatus();
        for (auto& [key, open] : expanderStatus()) open = true;
    }
    void TearDown() override {
        // The page is a child of the host widget and is also held by a unique_ptr. It has to go
        // first: a host deleted before it would delete the page as its child, and the pointer
        // would then delete it again.
        page.reset();
        host.reset();
        settle();
        expanderStatus() = savedExpanders;
        tunning::selectedStatusWidgets().clear();
    }

    // The page inside a window of its own, as the main window holds it; leaving the page deletes it while
    // the window stays.
    KD71TunningPage& showPage() {
        // A test may call this repeatedly. The old page is released before `host` is replaced, for
        // the same ownership reason as in TearDown.
        page.reset();
        host = std::make_unique<QWidget>();
        host->resize(1200, 900);
        page = std::make_unique<KD71TunningPage>(ctx, host.get());
        page->resize(1200, 900);
        host->show();
        settle();
        return *page;
    }

    QPushButton* button(const QString& text) {
        for (QPushButton* b : page->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // Returns the first field with that caption, or null. Captions such as "积分限幅" occur in all
    // four PID groups, yet they are enough here because the page shows one group at a time.
    ParameterTextWidget* text(const QString& label) {
        return fieldByLabel<ParameterTextWidget>(page.get(), label);
    }
    ParameterComboboxWidget* combo(const QString& label) {
        return fieldByLabel<ParameterComboboxWidget>(page.get(), label);
    }
    QListWidget* statusList() {
        for (QListWidget* list : page->findChildren<QListWidget*>())
            if (list->accessibleName() == "状态监控")
                return list;
        return nullptr;
    }
    // An item's text is the name, a line break and the value, so just the first section is
    // compared: "柱前压\n101.25" is found as "柱前压". The list itself must exist, as it is used without
    // a null check.
    QListWidgetItem* statusRow(const QString& name) {
        QListWidget* list = statusList();
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().section('\n', 0, 0) == name)
                return list->item(i);
        return nullptr;
    }
    // The row is scrolled into view first because visualItemRect is in viewport coordinates, and a
    // click outside the viewport would not reach the row. A failed ASSERT leaves this helper but
    // not the test that called it.
    void clickRow(const QString& name) {
        QListWidget* list = statusList();
        QListWidgetItem* item = statusRow(name);
        ASSERT_NE(item, nullptr);
        list->scrollToItem(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    }
    // Simulates the device having reported `value` for a register (what a read reply does).
    static void deviceHas(const RegisterPtr& reg, double value) {
        // Value and device value are set alike, so the row counts as unchanged. A later edit
        // through a field moves `data` away from `dataBuff`, and that difference is what puts the
        // row into a write.
        reg->data = value;
        reg->dataBuff = value;
    }

    std::map<QString, bool> savedExpanders;
    std::unique_ptr<QWidget> host;
    // Declared after `host` so that it is destroyed before it, which keeps the ownership order
    // right even when a test ends without TearDown having released them.
    std::unique_ptr<KD71TunningPage> page;
};

// Fixes the order of a full read: split mode, control switch, target value, the eight status
// values, PID group, filters, calibration. Within the PID group the requests follow the table, not
// the addresses, hence 22, 24, 28, 26, 30.
TEST_F(TunningPageTest, ReadSendsEachGroupOfTheBranchInOrder) {
    struct Case {
        const char* what;
        int deviceSplitMode;
        int branch;
        std::vector<Request> expected;
        QStringList pidLabels;
    };
    // The mode is read before anything else because its reply chooses which PID group the rest of
    // the batch asks for.
    const std::vector<Request> mode{{3, 569}};
    // The point count at 525 is an int of one word; the ten rows after it are floats of two words,
    // so the addresses go up by two from 526 to 544.
    const std::vector<Request> capillaryCalibration =
        reads(3, {525, 526, 528, 530, 532, 534, 536, 538, 540, 542, 544});
    const std::vector<Request> purgeCalibration =
        reads(3, {546, 547, 549, 551, 553, 555, 557, 559, 561, 563, 565});
    const QStringList splitless{"不分流 P", "不分流 I", "不分流 D", "积分限幅", "微分滤波"};
    const Case cases[] = {
        // The carrier gas has neither control switch nor calibration table: nothing is read for them.
        {"carrier gas",
         0,
         kCarrierBranch,
         concat({mode, reads(3, {11}), kStatusReads, reads(3, {22, 24, 28, 26, 30}), reads(3, {38, 40})}),
         {"载气 P", "载气 I", "载气 D", "积分限幅", "微分滤波"}},
        {"carrier gas, device in splitless mode",
         1,
         kCarrierBranch,
         concat({mode, reads(3, {11}), kStatusReads, reads(3, {22, 24, 28, 26, 30}), reads(3, {38, 40})}),
         {"载气 P", "载气 I", "载气 D", "积分限幅", "微分滤波"}},
        {"capillary, split",
         0,
         kCapillaryBranch,
         concat({mode, reads(3, {567, 461}), kStatusReads, reads(3, {463, 465, 469, 467, 471}),
                 reads(3, {485}), capillaryCalibration}),
         {"分流 P", "分流 I", "分流 D", "积分限幅", "微分滤波"}},
        {"capillary, split ratio",
         2,
         kCapillaryBranch,
         concat({mode, reads(3, {567, 461}), kStatusReads, reads(3, {463, 465, 469, 467, 471}),
                 reads(3, {485}), capillaryCalibration}),
         {"分流 P", "分流 I", "分流 D", "积分限幅", "微分滤波"}},
        // The split mode just read decides the group: splitless, although the page showed split before.
        {"capillary, device in splitless mode", 1, kCapillaryBranch,
         concat({mode, reads(3, {567, 461}), kStatusReads, reads(3, {570, 572, 576, 574, 578}),
                 reads(3, {485}), capillaryCalibration}),
         splitless},
        {"purge, splitless",
         1,
         kPurgeBranch,
         concat({mode, reads(3, {568, 473}), kStatusReads, reads(3, {475, 477, 481, 479, 483}),
                 reads(3, {487}), purgeCalibration}),
         {"吹扫 P", "吹扫 I", "吹扫 D", "积分限幅", "微分滤波"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The page starts from split mode whatever the device holds, so a change of group can come
        // only from the reply to 569. With mode 1 on the capillary branch the PID addresses become
        // 570 to 578 instead of 463 to 471.
        precolumnModeRegister()->data = 0.0;
        tunning::branchIndex = c.branch;
        tunning::recomputePidGroup();
        device.setInt(3, 569, c.deviceSplitMode);
        showPage();
        clearRequests();

        button("读取")->click();
        runDevice();

        EXPECT_EQ(requests, c.expected);
        EXPECT_EQ(precolumnModeRegister()->data, c.deviceSplitMode);
        EXPECT_EQ(tunning::branchIndex, c.branch);
        // Gathers the captions in the order the page holds them and drops those of target, filter
        // and calibration fields, so both the order and the number of the PID fields are compared.
        QStringList pid;
        for (const QString& label : fieldLabels<ParameterTextWidget>(page.get()))
            if (c.pidLabels.contains(label))
                pid << label;
        EXPECT_EQ(pid, c.pidLabels);
        EXPECT_EQ(barTexts(page.get()).value(0), "状态|寄存器读取完成");
        page.reset();
        settle();
    }
}

// For the purge branch the read goes 569, 568, 473, the status values, then 475. The silence falls
// after the target value, so 12.5 must be on screen although the batch ends in a time-out.
TEST_F(TunningPageTest, ReadShowsTheValuesAndStopsAtAnUnansweredRow) {
    tunning::branchIndex = kPurgeBranch;
    tunning::recomputePidGroup();
    device.setFloat(3, 473, 12.5);
    device.setFloat(4, 13, 101.25);
    device.setInt(3, 546, 5);
    device.silence(3, 475);  // "吹扫 P"
    showPage();

    button("读取")->click();
    runDevice();

    // A silent device costs one time-out: nothing after the silent row is asked for.
    EXPECT_EQ(requests.back(), (Request{3, 475}));
    EXPECT_EQ(text("吹扫设定值")->text(), "12.5");
    EXPECT_EQ(barTexts(page.get()), QStringList{"状态|寄存器读取超时"});

    // The second read has to run through to 565, the last calibration row, which shows that a
    // time-out leaves neither the queue nor the page stuck.
    device.speakAgain();
    button("读取")->click();
    runDevice();
    EXPECT_EQ(requests.back(), (Request{3, 565}));
    EXPECT_EQ(text("吹扫标定数量")->text(), "5.0");  // point counts are shown as decimals
    EXPECT_EQ(statusRow("柱前压")->text(), "柱前压\n101.25");
    EXPECT_EQ(statusRow("温度")->text(), "温度\n0.0");
}

TEST_F(TunningPageTest, ALongReadShowsItsProgressAndStopsWhenCancelled) {
    showPage();
    auto* progress = page->findChild<BatchProgress*>();
    ASSERT_NE(progress, nullptr);
    // With no delay the bar shows as soon as the batch is under way, so the visibility checks do
    // not depend on how fast the test runs.
    progress->setRevealDelay(std::chrono::milliseconds(0));
    auto* bar = progress->findChild<QProgressBar*>();
    auto* cancel = progress->findChild<QPushButton*>();
    EXPECT_FALSE(progress->isVisible());
    // Taken before the read for the carrier branch: 1 mode, 1 target, 8 status values, 5 PID rows
    // and 2 filters make 17. The final check holds this figure against the requests really sent.
    const int total = static_cast<int>(tunning::tuningReadCount());
    clearRequests();

    button("读取")->click();
    // Three replies bring the bar to 3 and leave a fourth request on its way. That one still
    // completes after the cancel, which is why the message counts 4 items and not 3.
    answer(3);
    ASSERT_TRUE(progress->isVisible());
    EXPECT_EQ(bar->value(), 3);
    EXPECT_EQ(bar->maximum(), total);
    EXPECT_EQ(bar->accessibleName(), "读取进度");
    EXPECT_EQ(cancel->text(), "取消");

    cancel->click();
    EXPECT_FALSE(cancel->isEnabled());
    runDevice();
    // The request already queued ends; nothing after it is asked for.
    EXPECT_EQ(requests.size(), 4u);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(barTexts(page.get()), QStringList{"状态|读取已取消：已完成 4 项"});

    // The button works again, and this time the whole read runs.
    clearRequests();
    button("读取")->click();
    runDevice();
    EXPECT_EQ(static_cast<int>(requests.size()), total);
}

// A row is stale when its value is no longer being renewed while others are, or when the link is
// gone. The test goes through the three states in turn: no real time, real time with one row
// ticked, link closed.
TEST_F(TunningPageTest, RowsLeftOutOfRealTimeAndAllRowsAfterTheLinkDropsLookStale) {
    device.setFloat(4, 13, 101.25);
    showPage();
    button("读取")->click();
    runDevice();
    // Staleness is read from the accessible description, the text a screen reader gets, and the
    // row is looked up anew on each call so that a redrawn list does no harm.
    auto stale = [&](const char* name) {
        return statusRow(name)->data(Qt::AccessibleDescriptionRole).toString().contains("未刷新");
    };
    // Without real time every row shows what the read brought.
    EXPECT_FALSE(stale("柱前压"));
    EXPECT_FALSE(stale("温度"));
    clickRow("柱前压");
    button("实时")->click();
    page->refresh();
    EXPECT_FALSE(stale("柱前压"));  // sampled
    EXPECT_TRUE(stale("温度"));     // left from the read
    // With real time off again no row is singled out, so the unticked row loses its mark although
    // it has not been read a second time.
    button("实时")->click();
    page->refresh();
    EXPECT_FALSE(stale("温度"));

    // The link drops: every value on screen is the last one seen, not a live one.
    model.close();
    EXPECT_TRUE(stale("柱前压"));
    EXPECT_TRUE(stale("温度"));
}

TEST_F(TunningPageTest, WriteSendsTheSplitModeThenEachChangedRowWithItsReadBack) {
    struct Case {
        const char* what;
        int splitMode;
        int branch;
        std::vector<Request> expected;
    };
    // The split mode always goes first, then each changed row written (6 for int, 16 for float) and read.
    const Case cases[] = {
        {"carrier gas: no control switch, no calibration",
         0,
         kCarrierBranch,
         {{6, 569}, {16, 11}, {3, 11}, {16, 26}, {3, 26}, {16, 40}, {3, 40}}},
        {"capillary in split mode: the split group",
         0,
         kCapillaryBranch,
         {{6, 569},
          {6, 567},
          {3, 567},
          {16, 461},
          {3, 461},
          {16, 467},
          {3, 467},
          {16, 485},
          {3, 485},
          {6, 525},
          {3, 525},
          {16, 544},
          {3, 544}}},
        {"capillary in splitless mode: the splitless group",
         1,
         kCapillaryBranch,
         {{6, 569},
          {6, 567},
          {3, 567},
          {16, 461},
          {3, 461},
          {16, 574},
          {3, 574},
          {16, 485},
          {3, 485},
          {6, 525},
          {3, 525},
          {16, 544},
          {3, 544}}},
        {"purge",
         0,
         kPurgeBranch,
         {{6, 569},
          {6, 568},
          {3, 568},
          {16, 473},
          {3, 473},
          {16, 479},
          {3, 479},
          {16, 487},
          {3, 487},
          {6, 546},
          {3, 546},
          {16, 565},
          {3, 565}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows start unchanged at 1.0, so a row in the expected list can be there only because
        // of an edit below.
        for (const auto& reg : everyCatalogueRecord()) deviceHas(reg, 1.0);
        // The loop has also put 1.0, splitless, into the split mode. The case's own mode replaces
        // it before the PID group is recomputed; in the other order the page would show the wrong
        // group.
        deviceHas(precolumnModeRegister(), c.splitMode);
        tunning::branchIndex = c.branch;
        tunning::recomputePidGroup();
        showPage();
        // Edit through the fields the user sees; every other row keeps the device's value.
        if (c.branch != kCarrierBranch) {
            choose(combo(c.branch == kCapillaryBranch ? "毛细控制量" : "吹扫控制量"), "压力控制");
        }
        typeInto(text(targetRegisters()[c.branch][0]->name), "2.5");
        // The same caption leads to different registers according to the group shown: 26 for
        // carrier gas, 467 for split, 574 for splitless and 479 for purge. Each is the group's P
        // address plus 4.
        typeInto(text("积分限幅"), "3");
        // back() picks the last filter: the carrier gas has two, at 38 and 40, so 40 is written,
        // while the other branches have one.
        typeInto(text(filterRegisters()[c.branch].back()->name), "0.25");
        if (c.branch != kCarrierBranch) {
            typeInto(text(calibrationRegisters()[c.branch][0]->name), "4");
            typeInto(text("流量4"), "9");
        }
        // Rows of groups not shown are never written, changed or not.
        pidTunningRegisters()[c.splitMode == 1 ? kSplitPid : kSplitlessPid][0]->data = 7.0;
        // Cleared after the edits and right before the click, so the comparison covers the write
        // batch alone.
        clearRequests();

        button("写入")->click();
        runDevice();

        EXPECT_EQ(requests, c.expected);
        EXPECT_EQ(barTexts(page.get()), QStringList{"状态|寄存器写入指令发送完成"});
        // The read-back brought value and device value in step.
        EXPECT_EQ(targetRegisters()[c.branch][0]->dataBuff, 2.5);
        EXPECT_FALSE(targetRegisters()[c.branch][0]->isChanged());
        page.reset();
        settle();
    }
}

// With no changed row the batch consists of the split mode write alone, and its reply decides the
// message. A silent device therefore has to give the write time-out text, not the text for a
// switched mode.
TEST_F(TunningPageTest, WriteWithNothingChangedReportsTheSplitModeWritesOwnOutcome) {
    struct Case {
        bool deviceAnswers;
        QString message;
    };
    const Case cases[] = {{true, "状态|控制方式已切换"}, {false, "状态|寄存器写入指令发送超时"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceAnswers);
        // Lifts the silence of an earlier round first, so the order of the cases does not matter.
        device.speakAgain();
        if (!c.deviceAnswers)
            device.silence(6, 569);
        for (const auto& reg : everyCatalogueRecord()) deviceHas(reg, 1.0);
        showPage();
        clearRequests();

        button("写入")->click();
        runDevice();

        EXPECT_EQ(requests, (std::vector<Request>{{6, 569}}));
        EXPECT_EQ(barTexts(page.get()), QStringList{c.message});
        page.reset();
        settle();
    }
}

// Burning stores what the device holds, so an edit not yet written would be missed. The first
// click therefore sends nothing and opens a question; its button queues the write, 569 and then 11
// with its read-back, before the burn command at register 6.
TEST_F(TunningPageTest, BurnWithAChangeNotYetWrittenAsksAndCanWriteItFirst) {
    for (const auto& reg : everyCatalogueRecord()) deviceHas(reg, 1.0);
    // Brings the split mode back from the loop's 1.0 to 0.0, the mode that goes with the carrier
    // branch whose target field is edited next.
    deviceHas(precolumnModeRegister(), 0.0);
    showPage();
    typeInto(text("载气设定值"), "2.5");
    clearRequests();

    button("烧录")->click();
    runDevice();
    EXPECT_TRUE(requests.empty());
    ContentDialog* question = openDialog(page.get(), "烧录");
    ASSERT_NE(question, nullptr);
    buttonNamed(question, "先写入再烧录")->click();
    runDevice();

    EXPECT_EQ(requests, (std::vector<Request>{{6, 569}, {16, 11}, {3, 11}, {6, 6}}));
    EXPECT_EQ(barTexts(page.get()),
              (QStringList{"状态|寄存器写入指令发送完成", "状态|寄存器烧录指令发送完成"}));
}

TEST_F(TunningPageTest, AnEmptiedFieldIsLeftOutOfTheWriteAndNamed) {
    for (const auto& reg : everyCatalogueRecord()) deviceHas(reg, 1.0);
    device.setFloat(3, 11, 1.0);
    showPage();
    typeInto(text("载气设定值"), "");
    // Emptying the field removes the value instead of storing 0.0. A zero could be sent and would
    // change the device; an absent value is what makes the write skip the row.
    EXPECT_FALSE(targetRegisters()[0][0]->data.has_value());
    clearRequests();

    button("写入")->click();
    runDevice();

    // No frame can carry an absent value: the row is not written, and the result says so (no time-out).
    EXPECT_EQ(requests, (std::vector<Request>{{6, 569}}));
    EXPECT_EQ(text("载气设定值")->text(), "");
    EXPECT_EQ(barTexts(page.get()), QStringList{"状态|控制方式已切换\n未写入（值为空）：载气设定值"});
}

// SetUp left splitModeChosen false and no row holds a device value, so 569 is not written: that
// would force the page's starting choice on the device. The many rows without a value are also not
// listed as skipped, unlike a field the user has emptied.
TEST_F(TunningPageTest, WriteBeforeAnyReadSendsOnlyTheEditedRegister) {
    // Straight after start: nothing read, the split mode shown is only the page's starting choice.
    showPage();
    typeInto(text("载气设定值"), "2.5");
    clearRequests();

    button("写入")->click();
    runDevice();

    EXPECT_EQ(requests, (std::vector<Request>{{16, 11}, {3, 11}}));
    EXPECT_EQ(barTexts(page.get()), QStringList{"状态|寄存器写入指令发送完成"});
}

// One bad field holds back the whole batch: the valid 3 in "积分限幅" is not sent either, and neither
// is the split mode. This avoids a device left with half of the user's changes.
TEST_F(TunningPageTest, AWriteWithAFieldInErrorSendsNothingAndTheFieldKeepsItsText) {
    for (const auto& reg : everyCatalogueRecord()) deviceHas(reg, 1.0);
    device.setFloat(3, 11, 1.0);
    showPage();
    typeInto(text("积分限幅"), "3");
    // Typing goes key by key, so the text passes through "1e4", which is 10000, before the last
    // key makes it 1e40, beyond the largest float of about 3.4e38. The field's final text has to
    // decide, not the last number that parsed.
    typeInto(text("载气设定值"), "1e40");  // "1e4" parsed on the way
    clearRequests();

    button("写入")->click();
    runDevice();

    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(barTexts(page.get()),
              QStringList{"状态|未写入任何寄存器：\n载气设定值：1e40 超出单精度浮点数范围"});
    // The redraw after the batch keeps what the user typed and its mark.
    EXPECT_EQ(text("载气设定值")->text(), "1e40");
    EXPECT_EQ(text("载气设定值")->stateIcon()->iconState(), StateIconStates::Error);

    // "读取" puts the device's value back and ends the error.
    button("读取")->click();
    runDevice();
    // A read replaces both the value and the text, so the error flag must go with them; otherwise
    // the field would stay marked and block later writes.
    EXPECT_FALSE(targetRegisters()[0][0]->error);
    EXPECT_EQ(text("载气设定值")->text(), "1.0");
}

TEST_F(TunningPageTest, TextThatIsNoNumberMarksTheFieldAndKeepsTheValue) {
    deviceHas(targetRegisters()[0][0], 1.5);
    showPage();
    ParameterTextWidget* field = text("载气设定值");

    // The text is refused from the first key on, so the value stays at 1.5 while the field shows
    // "x2". Value and text differ on purpose until the user corrects the field.
    typeInto(field, "x2");
    EXPECT_EQ(targetRegisters()[0][0]->data, 1.5);
    EXPECT_TRUE(targetRegisters()[0][0]->error);
    EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Error);
    EXPECT_EQ(field->text(), "x2");  // the handler does not redraw

    typeInto(field, "-1.5e3");
    EXPECT_EQ(targetRegisters()[0][0]->data, -1500.0);
    // -1500 is valid but differs from the device's 1.5, so the icon goes from the error mark to
    // the changed mark, not to a neutral state.
    EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Changed);

    // A number a float register cannot hold (it would be stored as +Infinity) is refused the same way.
    QApplication::clipboard()->setText(QStringLiteral("1e40"));
    // Pasting delivers the whole text at once, so no shorter number such as 1e4 is stored on the
    // way and -1500 must survive. Selecting first makes the paste replace the old text instead of
    // adding to it.
    field->lineEdit()->selectAll();
    field->lineEdit()->paste();
    EXPECT_EQ(targetRegisters()[0][0]->data, -1500.0);
    EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Error);
}

TEST_F(TunningPageTest, TheSplitModeAndBranchChoicesFollowThePidGroupRule) {
    showPage();
    // The fields are looked up within the panel keyed "pid" at each call, because a choice can
    // replace them; a list kept from before the choice could point to deleted widgets.
    const auto pidPanel = [this] {
        QStringList labels;
        for (auto* frame : page->findChildren<CollapsibleFrame*>())
            if (frame->key() == "pid")
                for (auto* f : frame->findChildren<ParameterTextWidget*>()) labels << f->label()->text();
        return labels;
    };
    const auto branchOptions = [this] {
        QStringList texts;
        for (int i = 0; i < combo("支路选择")->comboBox()->count(); ++i)
            texts << combo("支路选择")->comboBox()->itemText(i);
        return texts;
    };
    EXPECT_EQ(pidPanel().value(0), "载气 P");
    EXPECT_EQ(branchOptions(), (QStringList{"载气流量", "毛细", "吹扫"}));
    EXPECT_EQ(combo("毛细控制量"), nullptr);

    // Splitless while the carrier gas is shown: the page moves to the capillary branch.
    choose(combo("控制模式"), "不分流");
    // One choice changes three things together: the mode, the branch and the PID group. Carrier
    // gas also leaves the branch options, so the user cannot go back to it while the mode is
    // splitless.
    EXPECT_EQ(precolumnModeRegister()->data, 1.0);
    EXPECT_EQ(tunning::branchIndex, kCapillaryBranch);
    EXPECT_EQ(tunning::pidGroupIndex, kSplitlessPid);
    EXPECT_EQ(pidPanel(), (QStringList{"不分流 P", "不分流 I", "不分流 D", "积分限幅", "微分滤波"}));
    EXPECT_EQ(branchOptions(), (QStringList{"毛细", "吹扫"}));
    EXPECT_EQ(combo("支路选择")->comboBox()->currentText(), "毛细");
    EXPECT_NE(combo("毛细控制量"), nullptr);

    struct Step {
        const char* field;
        const char* choice;
        int pidGroup;
        const char* firstPidLabel;
    };
    // The steps build on one another, starting from splitless on the capillary branch. The mode
    // matters to the group just there: purge keeps its own group under split ratio, and capillary
    // then gets the split group, since split ratio is not splitless. The last step can choose
    // carrier gas again because the mode is back to split.
    const Step steps[] = {
        {"支路选择", "吹扫", kPurgePid, "吹扫 P"}, {"控制模式", "分流比", kPurgePid, "吹扫 P"},
        {"支路选择", "毛细", kSplitPid, "分流 P"}, {"控制模式", "不分流", kSplitlessPid, "不分流 P"},
        {"控制模式", "分流", kSplitPid, "分流 P"}, {"支路选择", "载气流量", kCarrierPid, "载气 P"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.field) + " " + s.choice);
        choose(combo(s.field), s.choice);
        settle();
        EXPECT_EQ(tunning::pidGroupIndex, s.pidGroup);
        EXPECT_EQ(pidPanel().value(0), s.firstPidLabel);
        EXPECT_EQ(pidPanel().size(), 5);
    }
    EXPECT_EQ(fieldLabels<ParameterTextWidget>(page.get()).filter("标定").size(),
              0);  // carrier gas: no table
}

// Branch and panel states are kept outside the page, so a new page object must come up as the old
// one was left. SetUp opened all panels, so after one click "filter" is the one that is closed.
TEST_F(TunningPageTest, TheBranchAndOpenPanelsOutliveThePage) {
    showPage();
    choose(combo("支路选择"), "吹扫");
    for (auto* frame : page->findChildren<CollapsibleFrame*>())
        if (frame->key() == "filter")
            frame->header()->click();
    EXPECT_FALSE(expanderStatus()["filter"]);
    page.reset();
    settle();

    showPage();
    EXPECT_EQ(combo("支路选择")->comboBox()->currentText(), "吹扫");
    EXPECT_NE(text("吹扫设定值"), nullptr);
    for (auto* frame : page->findChildren<CollapsibleFrame*>())
        EXPECT_EQ(frame->isExpanded(), frame->key() != "filter") << frame->key().toStdString();
}

TEST_F(TunningPageTest, StatusRowsTickIntoTheScopeAndUntickingStartsTheSeriesAfresh) {
    showPage();
    const RegisterPtr pressure = tunningStatusRegisters()[1];
    const RegisterPtr temperature = tunningStatusRegisters()[7];

    // Temperature is ticked first although it comes last in the table. The selection and the scope
    // keep the order of ticking, which the comparisons below check.
    clickRow("温度");
    clickRow("柱前压");
    EXPECT_EQ(tunning::selectedStatusWidgets(), (RegisterList{temperature, pressure}));
    EXPECT_EQ(pressure->displayChart, true);
    EXPECT_EQ(page->scope()->registers(), (std::vector<RegisterPtr>{temperature, pressure}));

    device.setFloat(4, 13, 2.0);
    for (int i = 0; i < 3; ++i) {
        // The device answers between ticks because a tick with requests still queued would be
        // skipped. Three completed rounds give the sample numbers 0, 1 and 2 as times.
        page->sampleTick();
        runDevice();
    }
    ASSERT_TRUE(pressure->chartTimeBuff.has_value());
    EXPECT_EQ(*pressure->chartTimeBuff, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(*pressure->chartValueBuff, (std::vector<double>{2, 2, 2}));

    clickRow("柱前压");
    EXPECT_EQ(tunning::selectedStatusWidgets(), (RegisterList{temperature}));
    EXPECT_EQ(pressure->displayChart, false);
    // A cleared series may be absent or empty; value_or accepts both.
    EXPECT_TRUE(pressure->chartTimeBuff.value_or(std::vector<double>{}).empty());
    EXPECT_TRUE(pressure->chartValueBuff.value_or(std::vector<double>{}).empty());

    clickRow("柱前压");
    page->sampleTick();
    runDevice();
    EXPECT_EQ(tunning::selectedStatusWidgets(), (RegisterList{temperature, pressure}));
    // The sample counter belongs to the page as a whole and does not restart with a row, so the
    // new series begins at 3. The old points 0 to 2 must not come back.
    EXPECT_EQ(*pressure->chartTimeBuff, (std::vector<double>{3}));
    EXPECT_EQ(pressure->chartValueBuff->size(), pressure->chartTimeBuff->size());
}

TEST_F(TunningPageTest, SamplingQueuesOneBatchOnlyWhenTheQueueIsEmpty) {
    showPage();
    button("实时")->click();
    EXPECT_TRUE(page->isRealTime());
    EXPECT_TRUE(button("实时")->isChecked());
    button("实时")->click();  // the ticks below are stepped by hand
    EXPECT_FALSE(page->isRealTime());

    // Nothing ticked: no request, yet the sample axis moves on.
    page->sampleTick();
    page->sampleTick();
    EXPECT_EQ(model.queueLength(), 0u);
    EXPECT_EQ(tunning::sampleIndex, 2);

    clickRow("载气流量");
    clickRow("温度");
    page->sampleTick();
    EXPECT_EQ(model.queueLength(), 2u);
    // The tick stores the current number, 2, in each ticked record and then moves the counter to
    // 3. A reply that arrives later is thus plotted at the time it was asked for.
    EXPECT_EQ(tunningStatusRegisters()[0]->chartIndexBuff, 2);
    EXPECT_EQ(tunningStatusRegisters()[7]->chartIndexBuff, 2);
    EXPECT_EQ(tunning::sampleIndex, 3);

    // The device has not answered: the next ticks leave the queue and the counter alone.
    page->sampleTick();
    page->sampleTick();
    EXPECT_EQ(model.queueLength(), 2u);
    EXPECT_EQ(tunning::sampleIndex, 3);

    clearRequests();
    runDevice();
    EXPECT_EQ(requests, (std::vector<Request>{{4, 1}, {4, 7}}));
    // With the queue drained, sampling goes on at the next number without a gap: the ticks skipped
    // while the device was busy used up none.
    page->sampleTick();
    EXPECT_EQ(model.queueLength(), 2u);
    EXPECT_EQ(tunning::sampleIndex, 4);
    runDevice();
}

TEST_F(TunningPageTest, LeavingThePageEndsSamplingAndSilencesRunningBatches) {
    showPage();
    clickRow("温度");
    page->setRealTime(true);
    // Hiding the window ends real time, and showing it again does not resume it; the button must
    // agree with the state.
    host->hide();
    EXPECT_FALSE(page->isRealTime());
    host->show();
    EXPECT_FALSE(button("实时")->isChecked());

    device.setFloat(3, 11, 42.0);
    button("读取")->click();
    // Stops the batch midway, so the page is deleted while its requests are still outstanding.
    // Their later replies must reach the shared records without touching the deleted page.
    answer(3);
    page.reset();  // the user leaves for another page
    settle();
    runDevice();

    // The batch ran to its end and the values landed; nothing was drawn or reported.
    EXPECT_EQ(requests.size(), 1u + 1u + 8u + 5u + 2u);
    EXPECT_EQ(targetRegisters()[0][0]->data, 42.0);
    // Looked up from the host because the page no longer exists; a message sent to the window
    // would still be found here.
    EXPECT_TRUE(barTexts(host.get()).isEmpty());
    EXPECT_EQ(model.queueLength(), 0u);
}

TEST_F(TunningPageTest, CommandButtonsSendOneFunctionCommandEach) {
    struct Case {
        const char* button;
        int command;
        const char* success;
        const char* failure;
    };
    const Case cases[] = {
        {"流量调零", 1, "流量调零指令发送完成", "流量调零烧录指令发送超时"},
        {"柱前压调零", 11, "柱前压调零指令发送完成", "柱前压调零指令发送超时"},
        {"吹扫压力调零", 12, "吹扫压力调零指令发送完成", "吹扫压力调零烧录指令发送超时"},
        {"累计流量调零", 2, "累计流量调零指令发送完成", "累计流量调零指令发送超时"},
        {"烧录", 4, "寄存器烧录指令发送完成", "寄存器烧录指令发送超时"},
    };
    for (const Case& c : cases) {
        // Each button is tried against an answering and a silent device. The frame must be the
        // same in both, so only the message depends on the reply.
        for (bool answers : {true, false}) {
            SCOPED_TRACE(std::string(c.button) + (answers ? " answered" : " silent"));
            device.speakAgain();
            if (!answers)
                device.silence(6, 6);
            // No record holds a value after SetUp, so nothing is waiting to be written and "烧录"
            // sends its command at once instead of asking first.
            showPage();
            clearRequests();

            button(c.button)->click();
            runDevice();

            // Exactly one frame is required before frames[0] is read. The frame is a Modbus write
            // of a single register: unit 1, function 6, register 6, then the command as a 16-bit
            // value with a zero high byte, so "柱前压调零" ends in 0, 11 before the checksum.
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], withCrc({1, 6, 0, 6, 0, std::uint8_t(c.command)}));
            EXPECT_EQ(barTexts(page.get()),
                      QStringList{QString("状态|") + (answers ? c.success : c.failure)});
            page.reset();
            settle();
        }
    }
}

}  // namespace
