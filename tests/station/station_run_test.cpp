// The station's runner over the real link against a simulated KD71: the checks plug their step in
// through the function table (until then such a step says "not available"), and every request of a
// run goes to the device it started on, whatever address is chosen meanwhile.
#include "station/station_run.h"
#include "../models/simulated_kd71.h"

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
    const RunResult missing = runOn(f, leakRecipe(), dir.path());
    ASSERT_EQ(missing.record.steps.size(), 1u);
    EXPECT_EQ(missing.record.steps[0].outcome, Outcome::Error);
    EXPECT_EQ(missing.record.steps[0].reason, QStringLiteral("not available"));
    EXPECT_EQ(missing.record.outcome, Outcome::Error);

    const StepFunction before = stepFunction(StepKind::LeakTest);
    setStepFunction(StepKind::LeakTest, fakeLeakTest);
    const RunResult plugged = runOn(f, leakRecipe(), dir.path());
    setStepFunction(StepKind::LeakTest, before);
    EXPECT_EQ(plugged.record.outcome, Outcome::Pass) << plugged.record.reason.toStdString();
    ASSERT_EQ(plugged.record.steps.at(0).measurements.size(), 1u);
    EXPECT_EQ(plugged.record.steps[0].measurements[0].value, 0.4);
    EXPECT_TRUE(plugged.fileError.isEmpty()) << plugged.fileError.toStdString();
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
