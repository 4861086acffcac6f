// The step bench as a user meets it, against the simulated KD71 behind the real link with the link's
// clock in the test's hands (every answer 20 ms after its request): opened from the tuning page on its
// branch and address, inputs found by their captions, 开始/停止 following the run, finished and journalled
// runs in the table and the chart, and the program's close waiting for the set-point to go back.
#include "stepbench/step_bench_window.h"
#include "stepbench/step_bench_owner.h"

#include "../pages/kd71_device_fixture.h"
#include "app/my_home_page.h"
#include "app/pages_list.h"
#include "models/address_in_use.h"
#include "pages/kd71_tunning_page.h"
#include "stepbench/step_chart.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace kd71_test;

constexpr int kSetPointAddress = 11;
constexpr double kSetPointBefore = 70.0;

// The field a caption names, as a screen reader finds it: through the label's buddy.
template <typename Field>
Field* byCaption(QWidget* root, const QString& caption) {
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == caption)
            return qobject_cast<Field*>(label->buddy());
    return nullptr;
}

QStringList column(QTableWidget* table, int col) {
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, col) ? table->item(row, col)->text() : QString());
    return texts;
}

class StepBenchWindowTest : public ::testing::Test, public DeviceFixture {
  protected:
    StepBenchWindowTest() { device.setFloat(3, kSetPointAddress, kSetPointBefore); }

    std::unique_ptr<StepBenchWindow> makeBench(QWidget* parent = nullptr) {
        auto bench = std::make_unique<StepBenchWindow>(
            ctx,
            [] {
                return std::pair{kCarrierBranch, kCarrierPid};
            },
            journalPath(), parent);
        bench->show();
        settle();
        return bench;
    }
    QString journalPath() const { return dir.filePath(QStringLiteral("step-runs.jsonl")); }

    // Answers every request 20 ms after it went out until `until` holds or nothing more is asked.
    void drive(const std::function<bool()>& until) {
        answerEachAfter(std::chrono::milliseconds(20), until, [this](const std::vector<std::uint8_t>& frame) {
            if (frame[1] == 16 && frame[2] * 256 + frame[3] == kSetPointAddress)
                setPoints.push_back(decodeFloatValue(std::span(frame).subspan(4)));  // value at 7-10
        });
    }
    void driveToEnd() {
        drive([] { return false; });
    }

    QTemporaryDir dir;
    std::vector<double> setPoints;  // every set-point written, in order
};

TEST_F(StepBenchWindowTest, InputsByTheirCaptionsStartStopAndAFinishedRunInTableChartAndJournal) {
    auto bench = makeBench();
    auto* start = byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("起始值"));
    auto* target = byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("目标值"));
    auto* hold = byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("保持时间 (s)"));
    auto* stepBack = bench->findChild<QCheckBox*>();
    QPushButton* startButton = buttonNamed(bench.get(), QStringLiteral("开始"));
    QPushButton* stopButton = buttonNamed(bench.get(), QStringLiteral("停止"));
    ASSERT_TRUE(start && target && hold && stepBack && startButton && stopButton);
    EXPECT_EQ(stepBack->text(), QStringLiteral("回到起始值"));
    EXPECT_TRUE(startButton->isEnabled());
    EXPECT_FALSE(stopButton->isEnabled());

    for (auto [box, text] : {std::pair{start, "60"}, {target, "100"}, {hold, "1"}}) {
        box->selectAll();
        QTest::keyClicks(box, QString::fromLatin1(text));
    }
    stepBack->setChecked(true);
    QTest::mouseClick(startButton, Qt::LeftButton);
    EXPECT_FALSE(startButton->isEnabled());
    EXPECT_TRUE(stopButton->isEnabled());
    driveToEnd();

    EXPECT_EQ(setPoints, (std::vector<double>{60, 100, 60, kSetPointBefore}));
    EXPECT_TRUE(startButton->isEnabled());
    EXPECT_FALSE(stopButton->isEnabled());
    // One row per step, the new run's rows selected and drawn: a panel for each step.
    auto* table = bench->findChild<QTableWidget*>();
    EXPECT_EQ(column(table, 2), (QStringList{"60.0 → 100.0", "100.0 → 60.0"}));
    ASSERT_EQ(bench->runs().size(), 1u);
    auto* chart = bench->findChild<StepChart*>();
    EXPECT_EQ(chart->legend(), QStringList{step::runLabel(bench->runs()[0])});
    EXPECT_EQ(chart->panelCount(), 2);
    EXPECT_EQ(step::StepJournal(journalPath()).load().runs.size(), 1u);
}

// Ended in the first hold, by 停止 or by the port closing: no result, neither listed nor journalled,
// and the window says which, never "测试完成".
TEST_F(StepBenchWindowTest, ARunEndedInTheFirstHoldIsNoResultAndSaysWhy) {
    const struct {
        bool closePort;
        const char* says;
    } cases[] = {{false, "测试已停止，未记录"}, {true, "测试失败，未记录"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        setPoints.clear();
        auto bench = makeBench();
        QTest::mouseClick(buttonNamed(bench.get(), QStringLiteral("开始")), Qt::LeftButton);
        drive([&] { return setPoints.size() == 1; });  // the start value is written: the first hold runs
        drive([&, n = 0]() mutable { return ++n > 10; });
        if (c.closePort)
            model.close();
        else
            QTest::mouseClick(buttonNamed(bench.get(), QStringLiteral("停止")), Qt::LeftButton);
        driveToEnd();
        settle();
        if (c.closePort) {
            EXPECT_TRUE(log.message().contains(QStringLiteral("端口恢复后将自动写回")));
            model.open();
            driveToEnd();
        }
        EXPECT_FALSE(bench->isRunning());
        EXPECT_EQ(setPoints.back(), kSetPointBefore);
        EXPECT_TRUE(labelTexts(bench.get()).contains(QString::fromUtf8(c.says)))
            << labelTexts(bench.get()).toStdString();
        EXPECT_FALSE(labelTexts(bench.get()).contains(QStringLiteral("测试完成")));
        EXPECT_TRUE(bench->runs().empty());
        EXPECT_EQ(bench->findChild<QTableWidget*>()->rowCount(), 0);
        EXPECT_TRUE(step::StepJournal(journalPath()).load().runs.empty());
    }
}

// The page's run and auto-tune end when the user goes to another page, as the guide says: the
// set-point goes back and nothing more is stepped.
TEST_F(StepBenchWindowTest, LeavingTheTuningPageEndsItsRunAndItsAutoTune) {
    for (const bool autotune : {false, true}) {
        SCOPED_TRACE(autotune);
        setPoints.clear();
        MyHomePage window(ctx, configPages());
        window.show();
        window.setSelectedIndex(0);  // 性能调试
        settle();
        auto* bench = qobject_cast<StepBenchWindow*>(ctx.stepBench->openStepBench());
        ASSERT_NE(bench, nullptr);
        if (autotune)
            bench->startAutotune();
        else
            bench->startRun();
        ASSERT_TRUE(bench->isRunning());
        drive([&] { return setPoints.size() == 2; });  // the target is written: the step is sampled

        window.setSelectedIndex(1);  // 基础配置
        driveToEnd();
        EXPECT_FALSE(bench->isRunning());
        // Ended there, not run to its end.
        if (autotune)
            EXPECT_TRUE(bench->autotuneRun().result().stopped);
        else
            EXPECT_TRUE(labelTexts(bench).contains(QStringLiteral("测试已停止，未记录")))
                << labelTexts(bench).toStdString();
        // One step only (an auto-tune's next trial would step again), then the set-point put back.
        EXPECT_EQ(std::count(setPoints.begin(), setPoints.end(), 100.0), 1);
        EXPECT_EQ(setPoints.back(), kSetPointBefore);
        window.hide();
        ctx.stepBench = nullptr;
    }
}

TEST_F(StepBenchWindowTest, JournalledRunsLoadIntoTheTableACorruptLineIsSkippedWithALogLine) {
    step::StepRunRecord run;
    run.id = QStringLiteral("a");
    run.startedAt = QDateTime(QDate(2024, 3, 5), QTime(9, 41, 7));
    run.gains = {{QStringLiteral("载气 P"), 22, 3.0}, {QStringLiteral("载气 I"), 24, 3.0}};
    run.steps = {{50, 100, {{0.1, 50}, {0.2, 100}}, {}}};
    QFile file(journalPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(step::toJsonLine(run)) + "\n{\"format\": \"flowdeck-step-run\"\n");
    file.close();

    auto bench = makeBench();
    EXPECT_TRUE(log.message().contains(QStringLiteral("第 2 行"))) << log.message().toStdString();
    auto* table = bench->findChild<QTableWidget*>();
    EXPECT_EQ(column(table, 0), QStringList{"03-05 09:41:07"});
    EXPECT_EQ(column(table, 3), QStringList{"3.0"});
    table->selectRow(0);
    EXPECT_EQ(bench->findChild<StepChart*>()->legend(), QStringList{"03-05 09:41:07 P=3.0 I=3.0"});
}

TEST_F(StepBenchWindowTest, ClosingTheProgramDuringARunWaitsUntilTheSetPointIsBack) {
    MyHomePage window(ctx, {});
    window.show();
    auto* bench = makeBench(&window).release();  // the main window owns it, as the tuning page makes it
    QTest::mouseClick(buttonNamed(bench, QStringLiteral("开始")), Qt::LeftButton);
    drive([&] { return setPoints.size() == 2; });  // the target is written: the step is being sampled

    window.close();
    ContentDialog* confirmation = window.closeConfirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_TRUE(labelTexts(confirmation).contains(QStringLiteral("阶跃测试（载气支路）正在进行")))
        << labelTexts(confirmation).toStdString();
    QTest::mouseClick(buttonNamed(confirmation, QStringLiteral("是")), Qt::LeftButton);
    settle();
    EXPECT_TRUE(window.isVisible()) << "closed with the set-point still changed";
    EXPECT_TRUE(log.message().contains(QStringLiteral("完成后关闭")));

    driveToEnd();
    EXPECT_EQ(setPoints.back(), kSetPointBefore);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(StepBenchWindowTest, AStartOrTargetOutsideTheSetPointsRangeOrAnInvalidAddressSendsNothing) {
    auto bench = makeBench();
    auto* start = byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("起始值"));
    auto* target = byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("目标值"));
    struct Case {
        double start;
        double target;
        const char* says;
    };
    // The carrier set-point takes 0 up to the branch's full scale, 500 mL/min.
    const Case cases[] = {
        {-5, 100, "起始值：载气/载气设定值：-5 超出范围 0..500"},
        {50, 99999, "目标值：载气/载气设定值：99999 超出范围 0..500"},
    };
    for (const Case& c : cases) {
        start->setValue(c.start);
        target->setValue(c.target);
        bench->startRun();
        EXPECT_FALSE(bench->isRunning());
        EXPECT_TRUE(labelTexts(bench.get()).contains(QString::fromUtf8(c.says)))
            << labelTexts(bench.get()).toStdString();
    }
    start->setValue(50);
    target->setValue(100);
    AddressInUse::of(model).setText(QStringLiteral("300"));
    bench->startRun();
    EXPECT_FALSE(bench->isRunning());
    EXPECT_TRUE(labelTexts(bench.get()).contains(QStringLiteral("设备地址无效：300（1–247）")));
    EXPECT_FALSE(nextFrame());
    AddressInUse::of(model).setText(QStringLiteral("1"));
}

TEST(StepBenchFromTheTuningPage, OpensANonModalWindowOnThePagesBranchAndAddress) {
    QStandardPaths::setTestModeEnabled(true);  // the bench loads the journal of the data folder
    DeviceFixture dev;
    dev.model.setDeviceAddress(5);
    tunning::branchIndex = kCapillaryBranch;
    tunning::recomputePidGroup();
    QWidget host;
    // The window owns the bench and offers it to the page.
    StepBenchOwner owner(dev.ctx, &host);
    dev.ctx.stepBench = &owner;
    auto* page = new KD71TunningPage(dev.ctx, &host);
    host.show();
    QTest::mouseClick(buttonNamed(page, QStringLiteral("阶跃测试")), Qt::LeftButton);

    auto* bench = host.findChild<StepBenchWindow*>();
    ASSERT_NE(bench, nullptr);
    EXPECT_TRUE(bench->isVisible());
    EXPECT_TRUE(bench->isWindow());
    EXPECT_EQ(bench->windowModality(), Qt::NonModal);
    EXPECT_TRUE(page->isVisible());
    // The first thing a run asks is the branch's control switch (capillary: 567), of the page's device.
    bench->startRun();
    const auto frame = dev.nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], 5);
    EXPECT_EQ(dev.requests.front(), (Request{3, 567}));
    bench->stopRun();
    // The run ends once the request on the wire is answered; a run left waiting would outlive the link.
    dev.line.deliver(dev.device.answer(*frame));
    settle();
    dev.runDevice();
    settle();
    EXPECT_FALSE(bench->isRunning());
    tunning::branchIndex = kCarrierBranch;
    tunning::recomputePidGroup();
    // The page leaves (hides) while the bench's owner still exists, as in the main window's destructor.
    host.hide();
    dev.ctx.stepBench = nullptr;
}

}  // namespace
