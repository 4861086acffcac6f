// The station's recipe reader: a whole recipe reads with its profile and checksums; a bad one is
// refused with the place at fault named, so an operator's line never runs half a recipe.
#include "station/recipe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <set>

#include <gtest/gtest.h>

using namespace station;

namespace {

// A temporary folder holding golden.json, a profile with one register value, for recipes to name
// by a relative path. It is deleted with this object, so keep the object alive while its files or
// path are in use.
struct RecipeFolder {
    QTemporaryDir dir;
    RecipeFolder() {
        Profile p;
        p.created = QDateTime(QDate(2026, 1, 2), QTime(8, 0));
        p.tool = QStringLiteral("Flowdeck test");
        // The path must name a known register, because the lookup result is dereferenced on the
        // spot.
        p.values.push_back({*findRegister(QStringLiteral("基础/标况温度")).reg, 25.0});
        QFile f(dir.filePath(QStringLiteral("golden.json")));
        f.open(QIODevice::WriteOnly);
        // The file is flushed and closed when f goes out of scope at the end of the constructor,
        // so a later parse finds the profile complete.
        f.write(profileToJson(p));
    }
    // Parses text as if it were a recipe file lying in this folder: relative names in it, such as
    // golden.json, are resolved from here.
    RecipeParse parse(const std::string& text) const {
        return recipeFromJson(QByteArray::fromStdString(text), dir.path());
    }
};

// Builds a recipe by joining text, without checking it, so broken input can be made too. Steps are
// comma-separated objects without the outer brackets, and an empty string gives "steps":[]. Extra
// lands right after the profile value and must bring its own leading comma, as in
// ,"records":"out".
std::string withSteps(const std::string& steps, const std::string& extra = "") {
    return R"({"format":"flowdeck-station-recipe","version":1,"name":"line 3","profile":"golden.json")" +
           extra + R"(,"steps":[)" + steps + "]}";
}

}  // namespace

TEST(Recipe, AWholeRecipeReadsWithItsProfileAndChecksums) {
    const RecipeFolder folder;
    const RecipeParse parsed = folder.parse(withSteps(
        R"({"kind":"apply","burn":true,"stopOnFail":true},{"kind":"readback"},)"
        R"({"kind":"steptest","name":"载气","branch":"carrier","from":50,"to":100,"hold":2,"back":true,)"
        R"("limits":[{"metric":"overshoot","unit":"%","upper":5},{"metric":"settling","lower":0.1,"upper":1.5}]},)"
        R"({"kind":"leak","params":{"seconds":30},"limits":[{"metric":"pressureDrop","unit":"kPa","upper":1}]})",
        R"(,"records":"out","serialRegister":"input:40:uint")"));
    // Stops the test here with the reader's message, since the next line dereferences the
    // optional.
    ASSERT_TRUE(parsed.recipe) << parsed.error.toStdString();
    const Recipe& r = *parsed.recipe;
    EXPECT_EQ(r.name, QStringLiteral("line 3"));
    ASSERT_EQ(r.steps.size(), 4u);
    EXPECT_TRUE(r.steps[0].burn);
    EXPECT_TRUE(r.steps[0].stopOnFail);
    // The JSON gives this step no name, so the reader has to supply one.
    EXPECT_EQ(r.steps[0].name, QStringLiteral("写入并烧录"));
    EXPECT_EQ(r.steps[2].kind, StepKind::StepTest);
    EXPECT_TRUE(r.steps[2].stepBack);
    EXPECT_EQ(r.steps[2].hold, 2);
    ASSERT_EQ(r.steps[2].limits.size(), 2u);
    // A limit without a unit takes the metric's own.
    EXPECT_EQ(r.steps[2].limits[1].unit, QStringLiteral("s"));
    EXPECT_EQ(r.steps[2].limits[1].lower, 0.1);
    // A bound left out stays empty instead of becoming zero: the overshoot limit has only its
    // upper 5.
    EXPECT_FALSE(r.steps[2].limits[0].lower.has_value());
    // The fallback 0 differs from the expected 30, so a lost parameter fails here.
    EXPECT_EQ(r.steps[3].params.value("seconds", 0), 30);
    EXPECT_EQ(r.steps[3].limits[0].metric, QStringLiteral("pressureDrop"));
    ASSERT_TRUE(r.profile);
    EXPECT_EQ(r.profile->values.size(), 1u);
    // The 32-byte digest is kept as hex text, two characters per byte, hence 64.
    EXPECT_EQ(r.profileSha256.size(), 64);
    EXPECT_EQ(r.sha256.size(), 64);
    // The relative "out" is taken from the recipe's folder, not from the working directory.
    EXPECT_EQ(r.recordFolder, QDir(folder.dir.path()).absoluteFilePath(QStringLiteral("out")));
}

TEST(Recipe, BadInputIsRefusedNamingThePlace) {
    const RecipeFolder folder;
    // Left open on purpose: each case using it appends its limits and the closing brace.
    const std::string steptest = R"({"kind":"steptest","branch":"carrier","from":50,"to":100,)";
    // Each row pairs a bad recipe with a fragment its error must contain. Places are counted from
    // one, so a misspelt key in the second of two steps is expected under 第 2 步.
    const struct {
        std::string text;
        const char* named;
    } cases[] = {
        {"{", "第 1 行"},
        {R"({"format":"flowdeck-profile","version":1})", "format"},
        {R"({"format":"flowdeck-station-recipe","version":2,"name":"x","steps":[{"kind":"readback"}]})",
         "版本 2"},
        {withSteps(""), "steps"},
        {withSteps(R"({"kind":"bake"})"), "第 1 步：kind 未知：bake"},
        {withSteps(R"({"kind":"readback"},{"kind":"apply","stopOnFial":true})"),
         "第 2 步：未知的键“stopOnFial”"},
        {withSteps(R"({"kind":"apply","burn":"yes"})"), "“burn”应为 true 或 false"},
        {withSteps(R"({"kind":"readback","limits":[]})"), "第 1 步：未知的键“limits”"},
        {withSteps(steptest + R"("limits":[]})"), "至少一个限值"},
        {withSteps(steptest + R"("limits":[{"metric":"speed","upper":1}]})"),
         "limits 第 1 项：metric 未知：speed"},
        {withSteps(steptest + R"("limits":[{"metric":"settling","unit":"ms","upper":900}]})"),
         "settling 的单位是“s”"},
        {withSteps(steptest + R"("limits":[{"metric":"overshoot","lower":5,"upper":1}]})"),
         "lower 大于 upper"},
        {withSteps(steptest + R"("limits":[{"metric":"overshoot"}]})"), "需要“lower”或“upper”"},
        {withSteps(
             R"({"kind":"steptest","branch":"air","from":1,"to":2,"limits":[{"metric":"iae","upper":1}]})"),
         "branch 无效：air"},
        {withSteps(
             R"({"kind":"steptest","branch":"carrier","from":1,"to":1,"limits":[{"metric":"iae","upper":1}]})"),
         "没有阶跃"},
        {withSteps(
             R"({"kind":"steptest","branch":"carrier","from":1,"to":900,"limits":[{"metric":"iae","upper":1}]})"),
         "900"},
        {withSteps(R"({"kind":"zero","params":3})"), "“params”应为对象"},
        {withSteps(R"({"kind":"readback"})", R"(,"serialRegister":"no such")"), "serialRegister"},
        {R"({"format":"flowdeck-station-recipe","version":1,"name":"x","steps":[{"kind":"apply"}]})",
         "缺少“profile”"},
        {R"({"format":"flowdeck-station-recipe","version":1,"name":"x","profile":"none.json","steps":[{"kind":"apply"}]})",
         "none.json"},
    };
    // The checks are EXPECTs, so one failing row does not hide the rows after it; the recipe text
    // is printed to tell them apart.
    for (const auto& c : cases) {
        const RecipeParse parsed = folder.parse(c.text);
        EXPECT_FALSE(parsed.recipe) << c.text;
        EXPECT_TRUE(parsed.error.contains(QString::fromUtf8(c.named)))
            << c.text << "\n  said: " << parsed.error.toStdString();
    }
}

TEST(Recipe, ARecipeWithoutProfileStepsNeedsNoProfile) {
    const RecipeFolder folder;
    // Written out in full because withSteps always adds a profile. An apply step in the same
    // position is refused, as the table above shows.
    const RecipeParse parsed = folder.parse(
        R"({"format":"flowdeck-station-recipe","version":1,"name":"checks","steps":[{"kind":"zero"}]})");
    ASSERT_TRUE(parsed.recipe) << parsed.error.toStdString();
    EXPECT_FALSE(parsed.recipe->profile);
    EXPECT_EQ(parsed.recipe->steps[0].name, QStringLiteral("零点检查"));
}

TEST(Recipe, TheShippedExampleReads) {
    const RecipeParse parsed =
        loadRecipe(QStringLiteral(FLOWDECK_SOURCE_DIR "/docs/station/kd71-example.json"));
    ASSERT_TRUE(parsed.recipe) << parsed.error.toStdString();
    // It runs every kind of step the tool has.
    std::set<StepKind> kinds;
    // The set drops repeated kinds, so its size counts distinct ones however many steps the
    // example has.
    for (const RecipeStep& s : parsed.recipe->steps) kinds.insert(s.kind);
    // A new step kind needs a step in the example and a higher number here.
    EXPECT_EQ(kinds.size(), 6u);
}
