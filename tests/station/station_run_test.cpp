// The station's runner over the real link against a simulated KD71: a step kind's function can be
// put in the table (the checks' own are there from the start), and every request of a run goes to the
// device it started on, whatever address is chosen meanwhile.
#include "station/station_run.h"
#include "../models/simulated_kd71.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kd71_test;
using namespace station;

namespace {

Recipe leakRecipe() {
    Recipe r;
    r.name = QStringLiteral("checks");
    r.sha256 = QByteArray(64, 'c');
    RecipeStep leak;
    leak.kind = StepKind::LeakTest;
    leak.name = QStringLiteral("泄漏测试");
    leak.limits.push_back({QStringLiteral("pressureDrop"), QStringLiteral("kPa"), 0.0, 1.0});
    r.steps.push_back(leak);
    return r;
}

// A leak test as the checks would plug it in: one measurement against the step's limit.
Task<StepOutcome> fakeLeakTest(StepContext& c) {
    StepOutcome s;
    s.name = c.step.name;
    s.kind = QStringLiteral("leak");
    s.start = QDateTime::currentDateTime();
    Measurement m{c.step.limits[0].metric, c.step.limits[0].unit, c.step.limits[0].lower,
                  c.step.limits[0].upper};
    m.value = 0.4;
    judge(m);
    s.measurements.push_back(m);
    s.outcome = m.outcome;
    s.end = QDateTime::currentDateTime();
    co_return s;
}

RunResult runOn(LinkFixture& f, const Recipe& recipe, const QString& folder) {
    RunSetup setup;
    setup.link = &f.model;
    setup.device = f.model.currentDevice();
    setup.recipe = std::make_shared<const Recipe>(recipe);
    setup.serial = QStringLiteral("SN-T");
    setup.folder = folder;
    setup.tool = QStringLiteral("Flowdeck test");
    return f.runToEnd(runRecipe(setup, std::make_shared<RunControl>()));
}

}  // namespace

TEST(StationRun, ACheckPlugsInThroughTheStepTable) {
    QTemporaryDir dir;
    LinkFixture f;
    const StepFunction before = stepFunction(StepKind::LeakTest);
    setStepFunction(StepKind::LeakTest, fakeLeakTest);
    const RunResult plugged = runOn(f, leakRecipe(), dir.path());
    setStepFunction(StepKind::LeakTest, before);
    EXPECT_EQ(plugged.record.outcome, Outcome::Pass) << plugged.record.reason.toStdString();
    ASSERT_EQ(plugged.record.steps.at(0).measurements.size(), 1u);
    EXPECT_EQ(plugged.record.steps[0].measurements[0].value, 0.4);
    EXPECT_TRUE(plugged.fileError.isEmpty()) << plugged.fileError.toStdString();
}

// A check step the recipe set up wrongly ends ERROR naming what is wrong, before the device is touched.
TEST(StationRun, ACheckStepRefusesWhatItCannotUse) {
    struct Case {
        StepKind kind;
        const char* params;
        Limit limit;
        const char* reason;
    };
    const Case cases[] = {
        {StepKind::LeakTest,
         R"({"seconds":4,"wait":1})",
         {QStringLiteral("rate"), {}, {}, 1.0},
         "params 未知：wait"},
        {StepKind::LeakTest,
         "{}",
         {QStringLiteral("pressureDrop"), {}, {}, 1.0},
         "metric 未知：pressureDrop"},
        {StepKind::LeakTest,
         "{}",
         {QStringLiteral("rate"), QStringLiteral("kPa"), {}, 1.0},
         "单位是“kPa/min”"},
        {StepKind::LeakTest, R"({"branch":"carrier"})", {QStringLiteral("rate"), {}, {}, 1.0}, "branch 无效"},
        {StepKind::ZeroCheck, R"({"zero":1})", {QStringLiteral("flowOffset"), {}, -0.1, 0.1}, "params.zero"},
        {StepKind::CalibrationVerify,
         R"({"points":3})",
         {QStringLiteral("asFound"), {}, -2.0, 2.0},
         "params.reference 缺少"},
        {StepKind::CalibrationVerify,
         R"({"reference":"9:3"})",
         {QStringLiteral("asFound"), {}, -2.0, 2.0},
         "params.reference 无效"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        LinkFixture f;
        Recipe r = leakRecipe();
        r.steps[0].kind = c.kind;
        r.steps[0].params = nlohmann::ordered_json::parse(c.params);
        r.steps[0].limits = {c.limit};
        const RunResult run = runOn(f, r, dir.path());
        ASSERT_EQ(run.record.steps.size(), 1u) << c.reason;
        EXPECT_EQ(run.record.steps[0].outcome, Outcome::Error) << c.reason;
        EXPECT_TRUE(run.record.steps[0].reason.contains(QString::fromUtf8(c.reason)))
            << run.record.steps[0].reason.toStdString();
    }
}

TEST(StationRun, EveryRequestGoesToTheDeviceTheRunStartedOn) {
    QTemporaryDir dir;
    LinkFixture f;
    f.model.setDeviceAddress(5);
    RunSetup setup;
    setup.link = &f.model;
    setup.device = f.model.currentDevice();
    Recipe recipe;
    recipe.name = QStringLiteral("read");
    recipe.profile = Profile{};
    recipe.profile->values.push_back({*findRegister(QStringLiteral("基础/标况温度")).reg, 0.0});
    RecipeStep readBack;
    readBack.kind = StepKind::ReadBack;
    readBack.name = QStringLiteral("回读");
    recipe.steps.push_back(readBack);
    setup.recipe = std::make_shared<const Recipe>(recipe);
    setup.serial = QStringLiteral("SN-5");
    setup.folder = dir.path();
    Task<RunResult> run = runRecipe(setup, std::make_shared<RunControl>());
    f.model.setDeviceAddress(7);  // the top bar changes while the run goes on
    const RunResult result = f.runToEnd(std::move(run));
    EXPECT_EQ(result.record.outcome, Outcome::Pass) << result.record.reason.toStdString();
    ASSERT_FALSE(f.frames.empty());
    for (const auto& frame : f.frames) EXPECT_EQ(frame[0], 5);
}

// The modules after the one Ctrl-C stopped: each still gets its record, ABORTED, with its JUnit file and
// certificate, and its device is sent nothing.
TEST(StationRun, ARunStoppedBeforeItBeganLeavesAnAbortedRecordAndSendsNothing) {
    QTemporaryDir dir;
    LinkFixture f;
    RunSetup setup;
    setup.link = &f.model;
    setup.device = f.model.currentDevice();
    setup.recipe = std::make_shared<const Recipe>(leakRecipe());
    setup.serial = QStringLiteral("SN-LATER");
    setup.folder = dir.path();
    auto control = std::make_shared<RunControl>();
    control->cancel();
    const RunResult result = f.runToEnd(runRecipe(setup, control));
    EXPECT_EQ(result.record.outcome, Outcome::Aborted);
    EXPECT_EQ(result.record.reason, QStringLiteral("未执行（已中断）"));
    EXPECT_TRUE(result.record.steps.empty());
    EXPECT_TRUE(result.record.end.isValid());
    EXPECT_TRUE(f.frames.empty()) << "nothing sent";
    for (const QString& file : {result.recordPath, result.junitPath, result.certificatePath})
        EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
}
