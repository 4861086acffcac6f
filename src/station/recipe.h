#pragma once

// A production station's recipe: what every module at the end of the line gets, in order. JSON, UTF-8,
// format "flowdeck-station-recipe" version 1: a name, the profile to apply (a flowdeck-profile file,
// named relative to the recipe), where the records go, optionally the register that holds the unit's
// serial, and the steps, each with its limits (lower and upper, with units). A recipe that cannot be
// read whole is refused with the place at fault named: a station must never run half a recipe.

#include "profiles/profile.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace station {

inline constexpr const char* kRecipeFormat = "flowdeck-station-recipe";
inline constexpr int kRecipeVersion = 1;

enum class StepKind {
    Apply,     // write what differs from the profile, optionally burn (judged by the error code)
    ReadBack,  // read the profile's registers and compare each with the profile
    StepTest,  // a set-point step on one branch, limits on the bench's metrics
    LeakTest,  // the pneumatic checks: run by the checks' own functions when present
    ZeroCheck,
    CalibrationVerify,
};
// "apply", "readback", "steptest", "leak", "zero", "calverify": the words recipes and records use.
const char* stepKindWord(StepKind kind);
std::optional<StepKind> stepKindNamed(const std::string& word);

// A limit on one measurement: either bound may be absent (then only the other holds).
struct Limit {
    QString metric;  // the measurement's name
    QString unit;
    std::optional<double> lower;
    std::optional<double> upper;
};

struct RecipeStep {
    StepKind kind = StepKind::Apply;
    QString name;  // as records and the window show it
    bool stopOnFail = false;
    bool burn = false;          // apply
    bool includeComms = false;  // apply, readback: the address and baud rate too
    int branch = 0;             // steptest
    double from = 0;
    double to = 0;
    double hold = 3;
    bool stepBack = false;
    std::vector<Limit> limits;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();  // a check's own settings, as given
};

// The step test's metrics a limit may name, with their units.
struct MetricName {
    const char* word;   // "overshoot"
    const char* label;  // "超调"
    const char* unit;   // "%"
};
const std::vector<MetricName>& stepMetricNames();

struct Recipe {
    QString name;
    QString path;              // where it was read from (empty when read from text)
    QByteArray sha256;         // hex of the recipe file's bytes
    QString profilePath;       // absolute
    QString profileName;       // the profile file's name as the recipe gives it
    QByteArray profileSha256;  // hex of the profile file's bytes
    std::optional<Profile> profile;
    QString recordFolder;    // absolute; empty: the caller's choice
    QString serialRegister;  // REG as findRegister takes it; empty: the serial is typed or given
    std::vector<RecipeStep> steps;
};

struct RecipeParse {
    std::optional<Recipe> recipe;
    QString error;  // the place at fault and why ("第 2 步“阶跃”：limits 第 1 项：metric 未知：foo")
};

// `baseFolder` resolves the profile's and the records' relative paths. The profile is read too: a
// recipe whose profile cannot be read is refused.
RecipeParse recipeFromJson(const QByteArray& text, const QString& baseFolder);
RecipeParse loadRecipe(const QString& path);

QByteArray sha256Hex(const QByteArray& bytes);

}  // namespace station
