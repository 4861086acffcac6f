// The station window driven as an operator does, by the names on screen: the recipe, a serial typed
// (a scanner's Enter starts the run), the outcome in large letters, the record on disk, and ready for
// the next module. Against a simulated KD71 behind the real link.
#include "station/station_window.h"
#include "../models/simulated_kd71.h"
#include "profiles/profile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kd71_test;

namespace {

// The field a label names (its buddy), as a screen reader finds it.
template <typename T>
T* labelled(QWidget* window, const QString& text) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->text() == text)
            return qobject_cast<T*>(label->buddy());
    }
    return nullptr;
}

QString writeRecipe(const QTemporaryDir& dir) {
    Profile p;
    p.created = QDateTime::currentDateTime();
    p.tool = QStringLiteral("Flowdeck test");
    p.values.push_back({*findRegister(QStringLiteral("基础/标况温度")).reg, 25.0});
    p.values.push_back({*findRegister(QStringLiteral("基础/阀全开/阀全关/闭环")).reg, 2});
    QFile profile(dir.filePath("golden.json"));
    profile.open(QIODevice::WriteOnly);
    profile.write(profileToJson(p));
    const QString path = dir.filePath("recipe.json");
    QFile recipe(path);
    recipe.open(QIODevice::WriteOnly);
    recipe.write(R"({"format":"flowdeck-station-recipe","version":1,"name":"line","profile":"golden.json",
        "records":"records","steps":[{"kind":"apply","burn":true,"stopOnFail":true},{"kind":"readback"}]})");
    return path;
}

}  // namespace

TEST(StationWindow, AScannedSerialRunsTheRecipeAndShowsTheOutcome) {
    QTemporaryDir dir;
    LinkFixture f;
    f.device.setInt(3, 4, 96);
    StationWindow window(f.model);
    window.show();
    QLineEdit* recipe = labelled<QLineEdit>(&window, QStringLiteral("配方"));
    QLineEdit* serial = labelled<QLineEdit>(&window, QStringLiteral("序列号"));
    QLabel* result = labelled<QLabel>(&window, QStringLiteral("结果"));
    QListWidget* steps = labelled<QListWidget>(&window, QStringLiteral("步骤"));
    QLabel* record = labelled<QLabel>(&window, QStringLiteral("记录"));
    ASSERT_TRUE(recipe && serial && result && steps && record);
    QTest::keyClicks(recipe, writeRecipe(dir));
    QTest::keyClicks(serial, QStringLiteral("SN-7"));
    QTest::keyClick(serial, Qt::Key_Return);
    EXPECT_TRUE(window.isRunning());
    f.runDevice();
    settle();
    ASSERT_FALSE(window.isRunning());
    EXPECT_TRUE(result->text().contains(QStringLiteral("SN-7  PASS"))) << result->text().toStdString();
    ASSERT_EQ(steps->count(), 2);
    EXPECT_TRUE(steps->item(0)->text().contains(QStringLiteral("写入并烧录：PASS")));
    QFile saved(record->text());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << record->text().toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(saved.readAll()).object();
    EXPECT_EQ(doc.value("outcome").toString(), "PASS");
    EXPECT_EQ(doc.value("serial").toString(), "SN-7");
    EXPECT_TRUE(record->text().startsWith(dir.filePath("records")));
    // Ready for the next module: the field is empty and has the focus.
    EXPECT_TRUE(serial->text().isEmpty());
    EXPECT_EQ(labelled<QListWidget>(&window, QStringLiteral("最近结果"))->count(), 1);

    // A burn the device reports as failed: FAIL with the step named, and the read-back not run.
    f.device.afterSingleWrite = [&](int address, int value) {
        if (address == kFunctionCommandAddress && value == int(FunctionCommand::Burn))
            f.device.setInt(3, 0, 2);
    };
    QTest::keyClicks(serial, QStringLiteral("SN-8"));
    QPushButton* start = window.startButton();
    ASSERT_EQ(start->text(), QStringLiteral("开始"));
    start->click();
    f.runDevice();
    settle();
    EXPECT_TRUE(result->text().contains(QStringLiteral("SN-8  FAIL"))) << result->text().toStdString();
    EXPECT_TRUE(result->text().contains(QStringLiteral("写入并烧录"))) << result->text().toStdString();
    EXPECT_TRUE(steps->item(1)->text().contains(QStringLiteral("等待")));
    EXPECT_EQ(labelled<QListWidget>(&window, QStringLiteral("最近结果"))->count(), 2);
}

TEST(StationWindow, NothingStartsWithoutARecipeOrASerial) {
    QTemporaryDir dir;
    LinkFixture f;
    StationWindow window(f.model);
    QTest::keyClicks(window.serialField(), QStringLiteral("SN-1"));
    QTest::keyClick(window.serialField(), Qt::Key_Return);
    EXPECT_FALSE(window.isRunning());
    EXPECT_EQ(window.resultLabel()->text(), QStringLiteral("请先选择配方"));
    window.recipeField()->setText(writeRecipe(dir));
    window.serialField()->clear();
    window.startButton()->click();
    EXPECT_FALSE(window.isRunning());
    EXPECT_EQ(window.resultLabel()->text(), QStringLiteral("请输入序列号"));
    EXPECT_TRUE(f.line.written.empty());
}

// 停止 during a run ends it ABORTED (after the request on the wire); the window will not close while
// the run is still putting things back.
TEST(StationWindow, StopEndsTheRunAbortedAndCloseWaitsForIt) {
    QTemporaryDir dir;
    LinkFixture f;
    StationWindow window(f.model);
    window.show();
    window.recipeField()->setText(writeRecipe(dir));
    QTest::keyClicks(window.serialField(), QStringLiteral("SN-9"));
    QTest::keyClick(window.serialField(), Qt::Key_Return);
    ASSERT_TRUE(window.isRunning());
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    f.runDevice();
    settle();
    EXPECT_FALSE(window.isRunning());
    EXPECT_TRUE(window.resultLabel()->text().contains(QStringLiteral("SN-9  ABORTED")))
        << window.resultLabel()->text().toStdString();
    EXPECT_TRUE(window.close());

    StationWindow again(f.model);
    again.recipeField()->setText(writeRecipe(dir));
    QTest::keyClicks(again.serialField(), QStringLiteral("SN-10"));
    again.startButton()->click();
    ASSERT_TRUE(again.stopButton()->isEnabled());
    again.stopButton()->click();
    f.runDevice();
    settle();
    EXPECT_TRUE(again.resultLabel()->text().contains(QStringLiteral("ABORTED")))
        << again.resultLabel()->text().toStdString();
    EXPECT_FALSE(again.stopButton()->isEnabled());
}
