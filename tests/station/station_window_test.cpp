// The station window driven as an operator does, by the names on screen: the recipe, a serial typed
// (a scanner's Enter starts the run), the outcome in large letters, the record on disk, and ready for
// the next module; what it remembers across restarts, and a scan that comes while a module is still
// under test. Against a simulated KD71 behind the real link.
#include "station/station_window.h"
#include "../models/simulated_kd71.h"
#include "../settings_sandbox.h"
#include "models/custom_lists.h"
#include "profiles/profile.h"

#include <QApplication>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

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

// Every window here reads and writes the settings store: a fresh one per test, never the user's own.
class StationWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        keepSettingsIn(home.path());
        custom_store::openStore()->clear();
    }
    QTemporaryDir home;
};

QJsonObject recordShown(const StationWindow& window) {
    QFile saved(window.folderLabel()->text());
    EXPECT_TRUE(saved.open(QIODevice::ReadOnly)) << window.folderLabel()->text().toStdString();
    return QJsonDocument::fromJson(saved.readAll()).object();
}

}  // namespace

TEST_F(StationWindowTest, AScannedSerialRunsTheRecipeAndShowsTheOutcome) {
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
    QLabel* reason = labelled<QLabel>(&window, QStringLiteral("原因"));
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->text().startsWith(QStringLiteral("写入并烧录"))) << reason->text().toStdString();
    EXPECT_TRUE(steps->item(1)->text().contains(QStringLiteral("等待")));
    EXPECT_EQ(labelled<QListWidget>(&window, QStringLiteral("最近结果"))->count(), 2);
}

TEST_F(StationWindowTest, NothingStartsWithoutARecipeOrASerial) {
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
TEST_F(StationWindowTest, StopEndsTheRunAbortedAndCloseWaitsForIt) {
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

// The recipe, operator and station come back in a new window (the program started again); the serial
// does not: each module has its own. They are stored as the run starts, so a crash during the run loses
// nothing either.
TEST_F(StationWindowTest, RecipeOperatorAndStationComeBackAfterARestartButNeverTheSerial) {
    QTemporaryDir dir;
    LinkFixture f;
    const QString recipePath = writeRecipe(dir);
    {
        auto window = std::make_unique<StationWindow>(f.model);
        QTest::keyClicks(labelled<QLineEdit>(window.get(), QStringLiteral("配方")), recipePath);
        // Chinese arrives through the input method, not as key clicks.
        labelled<QLineEdit>(window.get(), QStringLiteral("操作员"))->insert(QStringLiteral("张三"));
        QTest::keyClicks(labelled<QLineEdit>(window.get(), QStringLiteral("工位")), QStringLiteral("L3-2"));
        QTest::keyClicks(window->serialField(), QStringLiteral("SN-1"));
        QTest::keyClick(window->serialField(), Qt::Key_Return);
        ASSERT_TRUE(window->isRunning());
        // In the program's one settings store, beside the other windows' entries.
        EXPECT_EQ(custom_store::openStore()->value(QStringLiteral("StationWindow/operator")).toString(),
                  QStringLiteral("张三"));
        f.runDevice();
        settle();
        ASSERT_FALSE(window->isRunning());
        QTest::keyClicks(window->serialField(), QStringLiteral("SN-2"));  // typed, never started
    }
    StationWindow again(f.model);
    EXPECT_EQ(labelled<QLineEdit>(&again, QStringLiteral("配方"))->text(), recipePath);
    EXPECT_EQ(labelled<QLineEdit>(&again, QStringLiteral("操作员"))->text(), QStringLiteral("张三"));
    EXPECT_EQ(labelled<QLineEdit>(&again, QStringLiteral("工位"))->text(), QStringLiteral("L3-2"));
    EXPECT_TRUE(again.serialField()->text().isEmpty());
    EXPECT_EQ(labelled<QLabel>(&again, QStringLiteral("配方状态"))->text(),
              QStringLiteral("已载入：line（2 个步骤）"));
    EXPECT_EQ(again.focusWidget(), again.serialField());

    // An operator field emptied and finished (Enter) is remembered empty, not brought back.
    QLineEdit* op = again.operatorField();
    op->selectAll();
    QTest::keyClick(op, Qt::Key_Delete);
    QTest::keyClick(op, Qt::Key_Return);
    EXPECT_TRUE(
        custom_store::openStore()->value(QStringLiteral("StationWindow/operator")).toString().isEmpty());
}

// A remembered recipe that is gone or no longer loads: the window opens without a dialog, shows the path
// as not loaded with the reason, starts nothing, and the operator chooses another from where it was.
TEST_F(StationWindowTest, ARememberedRecipeThatNoLongerLoadsIsShownNotLoadedAndAnotherCanBeChosen) {
    struct Case {
        const char* what;
        std::function<void(const QTemporaryDir&)> spoil;
        const char* reason;  // a piece of the state text that says why
    };
    const std::vector<Case> cases = {
        {"deleted", [](const QTemporaryDir& d) { QFile::remove(d.filePath("recipe.json")); }, "无法读取"},
        {"cut short",
         [](const QTemporaryDir& d) {
             QFile file(d.filePath("recipe.json"));
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write(R"({"format":"flowdeck-station-recipe","version":1,"na)");
         },
         "recipe.json"},
        {"its profile deleted", [](const QTemporaryDir& d) { QFile::remove(d.filePath("golden.json")); },
         "golden.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir old;
        QTemporaryDir other;
        LinkFixture f;
        const QString remembered = writeRecipe(old);
        {
            StationWindow first(f.model);
            first.recipeField()->setText(remembered);
            QTest::keyClick(first.recipeField(), Qt::Key_Return);
        }
        c.spoil(old);

        StationWindow window(f.model);
        window.show();
        settle();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(window.recipeField()->text(), remembered);
        const QString state = labelled<QLabel>(&window, QStringLiteral("配方状态"))->text();
        EXPECT_TRUE(state.startsWith(QStringLiteral("未载入：")) &&
                    state.contains(QString::fromUtf8(c.reason)))
            << state.toStdString();
        QTest::keyClicks(window.serialField(), QStringLiteral("SN-1"));
        QTest::keyClick(window.serialField(), Qt::Key_Return);
        EXPECT_FALSE(window.isRunning());
        EXPECT_TRUE(f.line.written.empty());

        QString askedFrom;
        const QString chosen = writeRecipe(other);
        window.askRecipePath = [&](QWidget*, const QString& startFolder) {
            askedFrom = startFolder;
            return chosen;
        };
        QToolButton* browse = nullptr;
        for (QToolButton* b : window.findChildren<QToolButton*>())
            if (b->accessibleName() == QStringLiteral("选择配方"))
                browse = b;
        ASSERT_NE(browse, nullptr);
        browse->click();
        EXPECT_EQ(askedFrom, old.path());
        EXPECT_EQ(window.recipeStateLabel()->text(), QStringLiteral("已载入：line（2 个步骤）"));
        // The serial typed before is still there: Enter now starts it.
        QTest::keyClick(window.serialField(), Qt::Key_Return);
        EXPECT_TRUE(window.isRunning());
        f.runDevice();
        settle();
        EXPECT_EQ(recordShown(window).value("serial").toString(), "SN-1");
    }
}

// The scanner types into whatever has the focus. During a run that is the serial field (also after 开始
// was pressed by keyboard); a scan there is neither mixed into the running module's record nor started
// on it: it waits in the field, the operator is told, and Enter starts it once the run has ended.
TEST_F(StationWindowTest, AScanDuringARunWaitsInTheFieldForTheNextModule) {
    QTemporaryDir dir;
    LinkFixture f;
    StationWindow window(f.model);
    window.show();
    window.recipeField()->setText(writeRecipe(dir));
    QTest::keyClicks(window.serialField(), QStringLiteral("SN-1"));
    window.startButton()->setFocus();
    QTest::keyClick(window.startButton(), Qt::Key_Space);
    ASSERT_TRUE(window.isRunning());
    ASSERT_EQ(window.focusWidget(), window.serialField());
    EXPECT_TRUE(window.resultLabel()->text().contains(QStringLiteral("SN-1")));

    QTest::keyClicks(window.focusWidget(), QStringLiteral("SN-2"));
    QTest::keyClick(window.focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(window.noticeLabel()->text().contains(QStringLiteral("SN-2")))
        << window.noticeLabel()->text().toStdString();
    f.runDevice();
    settle();
    ASSERT_FALSE(window.isRunning());
    EXPECT_TRUE(window.resultLabel()->text().contains(QStringLiteral("SN-1  PASS")))
        << window.resultLabel()->text().toStdString();
    EXPECT_EQ(recordShown(window).value("serial").toString(), "SN-1");
    EXPECT_EQ(window.historyList()->count(), 1);
    EXPECT_EQ(window.serialField()->text(), QStringLiteral("SN-2"));
    EXPECT_EQ(window.focusWidget(), window.serialField());

    // Enter starts the kept serial; a fresh scan instead would have replaced it (it is selected).
    EXPECT_EQ(window.serialField()->selectedText(), QStringLiteral("SN-2"));
    QTest::keyClick(window.focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(window.isRunning());
    f.runDevice();
    settle();
    EXPECT_EQ(recordShown(window).value("serial").toString(), "SN-2");
    EXPECT_TRUE(window.serialField()->text().isEmpty());
    EXPECT_TRUE(window.noticeLabel()->text().isEmpty());
    EXPECT_EQ(window.historyList()->count(), 2);

    // A scan the run's end cuts in two: its last characters join the first ones, not replace them.
    QTest::keyClicks(window.serialField(), QStringLiteral("SN-3"));
    QTest::keyClick(window.serialField(), Qt::Key_Return);
    ASSERT_TRUE(window.isRunning());
    QTest::keyClicks(window.focusWidget(), QStringLiteral("SN-"));
    f.runDevice();
    settle();
    QTest::keyClicks(window.focusWidget(), QStringLiteral("4"));
    EXPECT_EQ(window.serialField()->text(), QStringLiteral("SN-4"));
}
