// "自动整定" in the step bench as a user meets it, against the simulated KD71 behind the real link with the
// link's clock in the test's hands (every answer 20 ms after its request; the device's flow never moves
// unless a test makes it follow the set-point): settings found by their captions, the trials in the
// table tagged with the run, the result shown, and after the run or a "停止" the device holds its
// original gains and set-point.
#include "stepbench/step_bench_window.h"

#include "../pages/kd71_device_fixture.h"
#include "stepbench/autotune_panel.h"

#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace kd71_test;

constexpr int kSetPointAddress = 11;
constexpr int kCarrierP = 22, kCarrierI = 24;

template <typename Field>
Field* byCaption(QWidget* root, const QString& caption) {
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == caption)
            return qobject_cast<Field*>(label->buddy());
    return nullptr;
}

class StepBenchAutotuneTest : public ::testing::Test, public DeviceFixture {
  protected:
    StepBenchAutotuneTest() {
        device.setFloat(3, kSetPointAddress, 70.0);
        device.setFloat(3, kCarrierP, 3.0);
        device.setFloat(3, kCarrierI, 2.0);
        device.setFloat(4, 1, 50.0);  // the carrier flow the device reports, whatever it is asked
        bench = std::make_unique<StepBenchWindow>(
            ctx,
            [] {
                return std::pair{kCarrierBranch, kCarrierPid};
            },
            dir.filePath(QStringLiteral("runs.jsonl")));
        bench->show();
        settle();
        byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("保持时间 (s)"))->setValue(0.5);
    }

    // Answers every request 20 ms after it went out until `until` holds or nothing more is asked; notes
    // the last value written to each register.
    void drive(const std::function<bool()>& until) {
        answerEachAfter(std::chrono::milliseconds(20), until, [this](const std::vector<std::uint8_t>& frame) {
            if (frame[1] != 16)
                return;
            const int address = frame[2] * 256 + frame[3];
            written[address] = decodeFloatValue(std::span(frame).subspan(4));  // value at 7-10
            // A loop that follows its set-point at once reports the new value from then on.
            if (follows && address == kSetPointAddress)
                device.setFloat(4, 1, written[address]);
        });
    }

    QTemporaryDir dir;
    std::unique_ptr<StepBenchWindow> bench;
    std::map<int, double> written;
    bool follows = false;
};

TEST_F(StepBenchAutotuneTest, ALoopThatDoesNotFollowItsSetPointIsRefusedAfterOneTrialTheOriginalsStay) {
    auto* trials = byCaption<QSpinBox>(bench.get(), QStringLiteral("最多试验次数"));
    auto* overshoot = byCaption<QDoubleSpinBox>(bench.get(), QStringLiteral("最大超调 (%)"));
    ASSERT_TRUE(trials && overshoot);
    EXPECT_EQ(overshoot->value(), 5.0);
    EXPECT_EQ(trials->value(), autotune::Settings{}.maxTrials);
    trials->setValue(4);
    QPushButton* autotuneButton = buttonNamed(bench.get(), QStringLiteral("自动整定"));
    QPushButton* adopt = buttonNamed(bench.get(), QStringLiteral("采用"));
    ASSERT_TRUE(autotuneButton && adopt);
    QTest::mouseClick(autotuneButton, Qt::LeftButton);
    EXPECT_TRUE(bench->isRunning());
    EXPECT_FALSE(autotuneButton->isEnabled());
    drive([&] { return !bench->isRunning(); });

    EXPECT_FALSE(bench->isRunning());
    const autotune::Result& r = bench->autotuneRun().result();
    // The device's flow never moves: the original's step shows it, and nothing else is tried.
    ASSERT_EQ(r.trials.size(), 1u);
    EXPECT_FALSE(r.improved);
    EXPECT_TRUE(r.failure.contains(QStringLiteral("回路不响应设定值"))) << r.failure.toStdString();
    EXPECT_EQ(written[kCarrierP], 3.0);
    EXPECT_EQ(written[kCarrierI], 2.0);
    EXPECT_EQ(written[kSetPointAddress], 70.0);
    // The trial is a row of the table, tagged; the result tells the refusal; nothing to adopt.
    QStringList times;
    for (QTableWidget* t : bench->findChildren<QTableWidget*>())
        if (t->accessibleName() == QStringLiteral("测试记录"))
            for (int row = 0; row < t->rowCount(); ++row) times << t->item(row, 0)->text();
    ASSERT_EQ(times.size(), 1);
    EXPECT_TRUE(times[0].endsWith(QStringLiteral("整定#1"))) << times[0].toStdString();
    EXPECT_TRUE(bench->autotunePanel()->progressLabel()->text().contains(QStringLiteral("回路不响应设定值")));
    EXPECT_FALSE(adopt->isEnabled());
    EXPECT_TRUE(autotuneButton->isEnabled());
}

// Ended in the middle by 停止, or by the port closed by hand and opened again: the originals go back (at
// the reopen for the closed port) and the panel says it stopped, never that it finished.
TEST_F(StepBenchAutotuneTest, EndedInTheMiddleWritesBackTheOriginalsAndSaysItStopped) {
    follows = true;
    for (const bool closePort : {false, true}) {
        SCOPED_TRACE(closePort);
        written.clear();
        log.cleanMessage();
        QTest::mouseClick(buttonNamed(bench.get(), QStringLiteral("自动整定")), Qt::LeftButton);
        // The second trial's gains are in the device and its step is under way.
        drive([&] { return written.count(kCarrierP) && written[kSetPointAddress] == 100.0; });
        ASSERT_NE(written[kCarrierP], 3.0);
        if (closePort)
            model.close();
        else
            QTest::mouseClick(buttonNamed(bench.get(), QStringLiteral("停止")), Qt::LeftButton);
        drive([&] { return !bench->isRunning(); });
        settle();
        EXPECT_FALSE(bench->isRunning());
        EXPECT_TRUE(bench->autotuneRun().result().stopped);
        const QString said = bench->autotunePanel()->progressLabel()->text();
        EXPECT_TRUE(said.contains(QStringLiteral("已停止"))) << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("完成"))) << said.toStdString();
        if (closePort) {
            EXPECT_TRUE(bench->autotuneRun().hasPendingRestore());
            EXPECT_TRUE(log.message().contains(QStringLiteral("端口恢复后将自动写回")));
            model.open();
            drive([&] { return !bench->autotuneRun().hasPendingRestore() && model.queueLength() == 0; });
        }
        EXPECT_EQ(written[kCarrierP], 3.0);
        EXPECT_EQ(written[kCarrierI], 2.0);
        EXPECT_EQ(written[kSetPointAddress], 70.0);
        EXPECT_TRUE(log.message().contains(QStringLiteral("已恢复原增益与设定值")))
            << log.message().toStdString();
    }
}

}  // namespace
