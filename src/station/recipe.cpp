/*
 * Turns the JSON text of a station recipe into a checked Recipe, or into one error text that names
 * the place at fault. loadRecipe reads the file and passes its bytes and folder to recipeFromJson,
 * which runs recipeOf; that checks the head of the document, builds the steps through stepOf and
 * limitOf, then reads the profile. The helpers report a problem by throwing Refusal through
 * refuse, and recipeFromJson turns it into RecipeParse::error, so the first problem found ends the
 * reading and no partly filled recipe comes out. Order matters inside: a step's kind decides which
 * keys it may have, and the steps decide whether a profile key is required.
 */
#include "station/recipe.h"

#include "models/safe_file.h"
#include "models/value_parse.h"
#include "pages/kd71_registers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <set>

namespace station {

using ordered_json = nlohmann::ordered_json;

namespace {

// Thrown by refuse and caught in recipeFromJson; it carries the finished message for the user.
struct Refusal {
    QString text;
};

// Never returns, so callers may use the checked value right after the test, as readStepTest does
// with *b. An empty `where` leaves out the place and its colon, which suits faults of the document
// as a whole.
[[noreturn]] void refuse(const QString& where, const QString& why) {
    throw Refusal{where.isEmpty() ? why : QStringLiteral("%1：%2").arg(where, why)};
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Every key of `object` must be one the entry knows: a misspelt "stopOnFial" must not run as if absent.
void onlyKeys(const ordered_json& object, const std::set<std::string>& known, const QString& where) {
    for (const auto& [key, value] : object.items()) {
        if (!known.count(key))
            refuse(where, QStringLiteral("未知的键“%1”").arg(qs(key)));
    }
}

// `required` asks only that the key be there: "" is returned as it stands, which is why limitOf
// and recipeOf test the metric and the name for emptiness themselves. A JSON null is refused as
// not being text, unlike in numberAt.
QString stringAt(const ordered_json& o, const char* key, const QString& where, bool required) {
    if (!o.contains(key)) {
        if (required)
            refuse(where, QStringLiteral("缺少“%1”").arg(QLatin1String(key)));
        return {};
    }
    if (!o[key].is_string())
        refuse(where, QStringLiteral("“%1”应为文本").arg(QLatin1String(key)));
    return qs(o[key].get<std::string>());
}

// An absent flag means false. Numbers and strings such as 1 or "true" are refused, not converted.
bool flagAt(const ordered_json& o, const char* key, const QString& where) {
    if (!o.contains(key))
        return false;
    if (!o[key].is_boolean())
        refuse(where, QStringLiteral("“%1”应为 true 或 false").arg(QLatin1String(key)));
    return o[key].get<bool>();
}

// null counts as absent, so "upper": null leaves that bound open. With `required` set the result
// always holds a value, because absence throws; callers rely on this when they dereference it
// directly.
std::optional<double> numberAt(const ordered_json& o, const char* key, const QString& where, bool required) {
    if (!o.contains(key) || o[key].is_null()) {
        if (required)
            refuse(where, QStringLiteral("缺少“%1”").arg(QLatin1String(key)));
        return std::nullopt;
    }
    if (!o[key].is_number() || !std::isfinite(o[key].get<double>()))
        refuse(where, QStringLiteral("“%1”应为数").arg(QLatin1String(key)));
    return o[key].get<double>();
}

// Matches the exact word only, not the label. The pointer stays valid because it points into the
// static table of stepMetricNames.
const MetricName* stepMetric(const QString& word) {
    for (const MetricName& m : stepMetricNames()) {
        if (word == QLatin1String(m.word))
            return &m;
    }
    return nullptr;
}

// Reads one limit and checks it. Metric words and units are checked against the known list only
// for a step test; for other kinds they are kept as the recipe gives them.
Limit limitOf(const ordered_json& o, StepKind kind, const QString& where) {
    if (!o.is_object())
        refuse(where, QStringLiteral("应为对象"));
    onlyKeys(o, {"metric", "unit", "lower", "upper"}, where);
    Limit limit;
    limit.metric = stringAt(o, "metric", where, true);
    limit.unit = stringAt(o, "unit", where, false);
    limit.lower = numberAt(o, "lower", where, false);
    limit.upper = numberAt(o, "upper", where, false);
    if (limit.metric.isEmpty())
        refuse(where, QStringLiteral("“metric”为空"));
    if (!limit.lower && !limit.upper)
        refuse(where, QStringLiteral("需要“lower”或“upper”"));
    // Equal bounds pass: lower 5 and upper 5 accept just that value, while lower 6 and upper 5
    // could never be met.
    if (limit.lower && limit.upper && *limit.lower > *limit.upper)
        refuse(where, QStringLiteral("lower 大于 upper"));
    if (kind == StepKind::StepTest) {
        const MetricName* m = stepMetric(limit.metric);
        if (!m) {
            QStringList names;
            for (const MetricName& n : stepMetricNames()) names << QLatin1String(n.word);
            refuse(
                where,
                QStringLiteral("metric 未知：%1（可用 %2）").arg(limit.metric, names.join(QLatin1Char(','))));
        }
        // A limit in other units than the bench measures in would be judged against the wrong number.
        if (o.contains("unit") && limit.unit != QString::fromUtf8(m->unit))
            refuse(where, QStringLiteral("%1 的单位是“%2”，不是“%3”")
                              .arg(limit.metric, QString::fromUtf8(m->unit), limit.unit));
        // Fills in the unit when the recipe left it out: a limit on "overshoot" without a unit
        // comes out with "%". Giving "unit": "" for it is refused above, since contains tells an
        // empty unit from an absent one.
        limit.unit = QString::fromUtf8(m->unit);
    }
    return limit;
}

// The result is the branch index, the row of the table that holds the word: "purge" and "吹扫" both
// give 2. The comparison is exact, so "Purge" is not found.
std::optional<int> branchNamed(const QString& text) {
    const QString words[][2] = {{QStringLiteral("carrier"), QStringLiteral("载气")},
                                {QStringLiteral("capillary"), QStringLiteral("毛细")},
                                {QStringLiteral("purge"), QStringLiteral("吹扫")}};
    for (int b = 0; b < 3; ++b) {
        if (text == words[b][0] || text == words[b][1])
            return b;
    }
    return std::nullopt;
}

// Reads s.burn, so stepOf must set that flag before asking for the default name.
QString defaultStepName(const RecipeStep& s) {
    switch (s.kind) {
        case StepKind::Apply:
            return s.burn ? QStringLiteral("写入并烧录") : QStringLiteral("写入配置");
        case StepKind::ReadBack:
            return QStringLiteral("回读比较");
        case StepKind::StepTest:
            return QStringLiteral("阶跃测试");
        case StepKind::LeakTest:
            return QStringLiteral("泄漏测试");
        case StepKind::ZeroCheck:
            return QStringLiteral("零点检查");
        case StepKind::CalibrationVerify:
            return QStringLiteral("校准验证");
    }
    return {};
}

void readStepTest(const ordered_json& o, RecipeStep& s, const QString& where) {
    const QString branch = stringAt(o, "branch", where, true);
    const auto b = branchNamed(branch);
    if (!b)
        refuse(where, QStringLiteral("branch 无效：%1（carrier、capillary、purge）").arg(branch));
    s.branch = *b;
    s.from = *numberAt(o, "from", where, true);
    s.to = *numberAt(o, "to", where, true);
    // Only an absent or null hold takes the 3 seconds; a given value, even 0, goes on to the range
    // check below.
    s.hold = numberAt(o, "hold", where, false).value_or(3.0);
    s.stepBack = flagAt(o, "back", where);
    if (s.from == s.to)
        refuse(where, QStringLiteral("from 与 to 相同：没有阶跃"));
    if (!(s.hold >= 0.5 && s.hold <= 600))
        refuse(where, QStringLiteral("hold 无效：%1（0.5..600 秒）").arg(s.hold));
    // Both ends are tested, since the device is sent to each of them; setPointRefusal gives the
    // reason as text, and empty text means the set point is accepted.
    for (const double v : {s.from, s.to}) {
        if (const QString why = setPointRefusal(s.branch, std::nullopt, v); !why.isEmpty())
            refuse(where, why);
    }
}

// Reads the kind first, since it selects the allowed keys, then the common fields, then those of
// the kind. `index` counts from 0 and messages count from 1, so index 1 is reported as “第 2 步”.
RecipeStep stepOf(const ordered_json& o, int index) {
    QString where = QStringLiteral("第 %1 步").arg(index + 1);
    if (!o.is_object())
        refuse(where, QStringLiteral("应为对象"));
    const QString word = stringAt(o, "kind", where, true);
    const auto kind = stepKindNamed(word.toStdString());
    if (!kind)
        refuse(where,
               QStringLiteral("kind 未知：%1（apply、readback、steptest、leak、zero、calverify）").arg(word));
    RecipeStep s;
    s.kind = *kind;
    // Writing and reading back are judged by the profile (each value expected as it stands there) and
    // the device's error code: limits given for them would be ignored, so they are refused.
    std::set<std::string> known{"kind", "name", "stopOnFail"};
    switch (s.kind) {
        case StepKind::Apply:
            known.insert({"burn", "includeComms"});
            break;
        case StepKind::ReadBack:
            known.insert("includeComms");
            break;
        case StepKind::StepTest:
            known.insert({"branch", "from", "to", "hold", "back", "limits"});
            break;
        default:
            known.insert({"params", "limits"});
    }
    // Must come before the flags are read: "burn" on a readback step is refused here, whereas
    // flagAt alone would accept it and set a flag that does not belong to that kind.
    onlyKeys(o, known, where);
    s.burn = flagAt(o, "burn", where);
    s.includeComms = flagAt(o, "includeComms", where);
    s.stopOnFail = flagAt(o, "stopOnFail", where);
    s.name = stringAt(o, "name", where, false);
    if (s.name.isEmpty())
        s.name = defaultStepName(s);
    where = QStringLiteral("第 %1 步“%2”").arg(index + 1).arg(s.name);
    // By now `where` includes the step's name, so the messages from here on show both its number
    // and its name.
    if (s.kind == StepKind::StepTest)
        readStepTest(o, s, where);
    if (o.contains("params")) {
        if (!o["params"].is_object())
            refuse(where, QStringLiteral("“params”应为对象"));
        // Passed on as given; only its being an object is checked here, not the keys inside.
        s.params = o["params"];
    }
    if (o.contains("limits")) {
        if (!o["limits"].is_array())
            refuse(where, QStringLiteral("“limits”应为数组"));
        for (std::size_t i = 0; i < o["limits"].size(); ++i)
            s.limits.push_back(
                limitOf(o["limits"][i], s.kind, QStringLiteral("%1：limits 第 %2 项").arg(where).arg(i + 1)));
    }
    if (s.kind == StepKind::StepTest && s.limits.empty())
        refuse(where, QStringLiteral("阶跃测试需要至少一个限值（limits）"));
    return s;
}

bool needsProfile(const std::vector<RecipeStep>& steps) {
    for (const RecipeStep& s : steps) {
        if (s.kind == StepKind::Apply || s.kind == StepKind::ReadBack)
            return true;
    }
    return false;
}

// A relative name is resolved against `baseFolder`; an absolute one is kept. The file is read
// once, and the same bytes are both parsed and hashed, so profileSha256 belongs to exactly the
// profile held in r.profile.
void readProfile(Recipe& r, const QString& name, const QString& baseFolder) {
    r.profileName = name;
    r.profilePath = QDir(baseFolder).absoluteFilePath(name);
    QFile file(r.profilePath);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("profile"),
               QStringLiteral("无法读取 %1：%2").arg(r.profilePath, cannotReadReason(r.profilePath)));
    const QByteArray bytes = file.readAll();
    ProfileParse parsed = profileFromJson(bytes);
    if (!parsed.profile)
        refuse(QStringLiteral("profile"), QStringLiteral("%1：%2").arg(r.profilePath, parsed.error));
    r.profile = std::move(parsed.profile);
    r.profileSha256 = sha256Hex(bytes);
}

Recipe recipeOf(const QByteArray& text, const QString& baseFolder) {
    ordered_json doc;
    try {
        doc = ordered_json::parse(text.constData(), text.constData() + text.size());
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte is the position where the parser stopped, from which jsonErrorText builds its
        // message.
        refuse({}, jsonErrorText(text, e.byte));
    }
    if (!doc.is_object())
        refuse({}, QStringLiteral("不是配方：应为 JSON 对象"));
    onlyKeys(doc, {"format", "version", "name", "profile", "records", "serialRegister", "steps"}, {});
    if (stringAt(doc, "format", {}, true) != QLatin1String(kRecipeFormat))
        refuse(QStringLiteral("format"), QStringLiteral("不是 %1").arg(QLatin1String(kRecipeFormat)));
    const auto version = numberAt(doc, "version", {}, true);
    // Compared as a number, so 1.0 is accepted like 1, while 1.5 is refused.
    if (*version != kRecipeVersion)
        refuse(QStringLiteral("version"),
               QStringLiteral("配方版本 %1 不受支持（支持 %2）").arg(*version).arg(kRecipeVersion));
    Recipe r;
    r.name = stringAt(doc, "name", {}, true);
    if (r.name.trimmed().isEmpty())
        refuse(QStringLiteral("name"), QStringLiteral("为空"));
    if (!doc.contains("steps") || !doc["steps"].is_array() || doc["steps"].empty())
        refuse(QStringLiteral("steps"), QStringLiteral("需要至少一步"));
    // Steps are read ahead of the profile key because needsProfile goes through r.steps to decide
    // whether that key may be left out.
    for (std::size_t i = 0; i < doc["steps"].size(); ++i) r.steps.push_back(stepOf(doc["steps"][i], int(i)));
    r.serialRegister = stringAt(doc, "serialRegister", {}, false);
    if (!r.serialRegister.isEmpty()) {
        // The lookup only checks that the register can be found; the recipe keeps the text, not
        // the register.
        const RegisterLookup found = findRegister(r.serialRegister);
        if (!found.reg)
            refuse(QStringLiteral("serialRegister"), found.error);
    }
    const QString records = stringAt(doc, "records", {}, false);
    if (!records.isEmpty())
        r.recordFolder = QDir(baseFolder).absoluteFilePath(records);
    // A profile that is named gets read even if no step needs it, so an unreadable one refuses the
    // recipe in that case too.
    const QString profile = stringAt(doc, "profile", {}, needsProfile(r.steps));
    if (!profile.isEmpty())
        readProfile(r, profile, baseFolder);
    r.sha256 = sha256Hex(text);
    return r;
}

}  // namespace

// stepKindNamed compares against these words, so a word changed here changes what recipes may say
// as well.
const char* stepKindWord(StepKind kind) {
    switch (kind) {
        case StepKind::Apply:
            return "apply";
        case StepKind::ReadBack:
            return "readback";
        case StepKind::StepTest:
            return "steptest";
        case StepKind::LeakTest:
            return "leak";
        case StepKind::ZeroCheck:
            return "zero";
        case StepKind::CalibrationVerify:
            return "calverify";
    }
    return "";
}

std::optional<StepKind> stepKindNamed(const std::string& word) {
    // A new kind must be added to this list as well as to stepKindWord, otherwise its word is not
    // recognised in a recipe.
    for (StepKind k : {StepKind::Apply, StepKind::ReadBack, StepKind::StepTest, StepKind::LeakTest,
                       StepKind::ZeroCheck, StepKind::CalibrationVerify}) {
        if (word == stepKindWord(k))
            return k;
    }
    return std::nullopt;
}

// Built once and kept for the life of the program. The words must stay plain ASCII, as they are
// compared as Latin-1; units are read as UTF-8.
const std::vector<MetricName>& stepMetricNames() {
    static const std::vector<MetricName> names{
        {"overshoot", "超调", "%"}, {"settling", "调节时间", "s"},
        {"rise", "上升时间", "s"},  {"deadtime", "死区时间", "s"},
        {"sse", "稳态误差", ""},    {"noise", "噪声", ""},
        {"iae", "IAE", ""},
    };
    return names;
}

QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The path of the recipe stays empty here, as the text may not come from a file; loadRecipe fills
// it in.
RecipeParse recipeFromJson(const QByteArray& text, const QString& baseFolder) {
    try {
        return {recipeOf(text, baseFolder), {}};
    } catch (const Refusal& r) {
        return {std::nullopt, r.text};
    }
}

RecipeParse loadRecipe(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("无法读取 %1：%2").arg(path, cannotReadReason(path))};
    // The recipe's own folder is the base, so relative names in it do not depend on the working
    // directory: "out" as records in /line/a.json gives /line/out.
    RecipeParse parsed = recipeFromJson(file.readAll(), QFileInfo(path).absolutePath());
    if (parsed.recipe)
        parsed.recipe->path = QFileInfo(path).absoluteFilePath();
    else
        parsed.error = QStringLiteral("%1：%2").arg(path, parsed.error);
    return parsed;
}

}  // namespace station
