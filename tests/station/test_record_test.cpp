// The station's test record: limits judged (lower, upper, marginal, never measured), times with their
// zone, the record valid against the shipped JSON Schema, the JUnit file a line system parses, and the
// certificate a quality department files (the device's texts, a reason behind every dash, round ticks).
#include "station/test_record.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <regex>

using namespace station;
using ordered_json = nlohmann::ordered_json;

namespace {

// The part of JSON Schema the record's schema uses: type, const, enum, required, properties,
// additionalProperties, items, $ref into $defs, oneOf, pattern, minLength, minimum, maximum.
QString violation(const ordered_json& schema, const ordered_json& v, const ordered_json& root,
                  const std::string& at) {
    // A reference is followed before any other keyword, so keywords beside it are not looked at.
    // The prefix is cut off by length, unchecked: only "#/$defs/name" resolves, and the name must
    // exist there. Passing root along lets references nested inside a definition resolve too.
    if (schema.contains("$ref")) {
        const std::string ref = schema["$ref"].get<std::string>().substr(std::string("#/$defs/").size());
        return violation(root["$defs"][ref], v, root, at);
    }
    // An empty result means a match, so the sum counts the branches that accept the value. Zero
    // and two matches both fail, and the message keeps only the count, not the reasons of the
    // single branches.
    if (schema.contains("oneOf")) {
        int matches = 0;
        for (const auto& s : schema["oneOf"]) matches += violation(s, v, root, at).isEmpty();
        return matches == 1 ? QString()
                            : QString::fromStdString(at + ": oneOf matched " + std::to_string(matches));
    }
    // The keyword may be one name or a list; with ["string", "null"] either kind passes. A number
    // written as 3.0 parses as a float and so passes "number" but not "integer".
    if (schema.contains("type")) {
        const auto is = [&v](const std::string& t) {
            return (t == "object" && v.is_object()) || (t == "array" && v.is_array()) ||
                   (t == "string" && v.is_string()) || (t == "boolean" && v.is_boolean()) ||
                   (t == "null" && v.is_null()) || (t == "number" && v.is_number()) ||
                   (t == "integer" && v.is_number_integer());
        };
        bool ok = false;
        if (schema["type"].is_string())
            ok = is(schema["type"].get<std::string>());
        else
            for (const auto& t : schema["type"]) ok = ok || is(t.get<std::string>());
        if (!ok)
            return QString::fromStdString(at + ": type " + v.dump());
    }
    if (schema.contains("const") && v != schema["const"])
        return QString::fromStdString(at + ": not " + schema["const"].dump());
    if (schema.contains("enum") &&
        std::find(schema["enum"].begin(), schema["enum"].end(), v) == schema["enum"].end())
        return QString::fromStdString(at + ": not in enum: " + v.dump());
    // The search accepts a match anywhere in the text, so a pattern that must cover the whole
    // value needs its own ^ and $.
    if (v.is_string() && schema.contains("pattern") &&
        !std::regex_search(v.get<std::string>(), std::regex(schema["pattern"].get<std::string>())))
        return QString::fromStdString(at + ": pattern: " + v.get<std::string>());
    if (v.is_string() && schema.contains("minLength") &&
        v.get<std::string>().size() < schema["minLength"].get<std::size_t>())
        return QString::fromStdString(at + ": too short");
    if (v.is_number() && ((schema.contains("minimum") && v < schema["minimum"]) ||
                          (schema.contains("maximum") && v > schema["maximum"])))
        return QString::fromStdString(at + ": out of range");
    // Missing members are reported first, then each member present is checked. One not listed
    // under properties falls to additionalProperties: false refuses it, an object is the schema
    // for its value, and true or no such keyword lets it pass.
    if (v.is_object()) {
        for (const auto& key : schema.value("required", ordered_json::array()))
            if (!v.contains(key.get<std::string>()))
                return QString::fromStdString(at + ": missing " + key.get<std::string>());
        for (const auto& [key, value] : v.items()) {
            const auto properties = schema.value("properties", ordered_json::object());
            if (properties.contains(key)) {
                if (QString why = violation(properties[key], value, root, at + "/" + key); !why.isEmpty())
                    return why;
            } else if (schema.contains("additionalProperties")) {
                const auto& extra = schema["additionalProperties"];
                if (extra.is_boolean() && !extra.get<bool>())
                    return QString::fromStdString(at + ": unexpected " + key);
                if (extra.is_object())
                    if (QString why = violation(extra, value, root, at + "/" + key); !why.isEmpty())
                        return why;
            }
        }
    }
    if (v.is_array() && schema.contains("items")) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (QString why = violation(schema["items"], v[i], root, at + "/" + std::to_string(i));
                !why.isEmpty())
                return why;
    }
    // Empty means accepted; the recursive calls, the oneOf count and the tests rely on it. The
    // first fault found ends the check, so a message names one place even if there are more.
    return {};
}

// The directory macro joins the path at compile time, so it must be a string literal. ASSERT_TRUE
// cannot be used in a function that returns a value; if the file does not open, parsing the empty
// text throws and the test still fails.
ordered_json recordSchema() {
    QFile f(QStringLiteral(FLOWDECK_SOURCE_DIR "/docs/station/test-record.schema.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return ordered_json::parse(f.readAll().toStdString());
}

// One passing and one failing step, shared by the schema, JUnit, certificate and file tests. They
// look for these exact texts, numbers and step positions, so a change here has to be followed
// there.
TestRecord sampleRecord() {
    TestRecord r;
    r.tool = QStringLiteral("Flowdeck 0.1");
    // The angle brackets here and the ampersand in the serial are there to be escaped: the
    // certificate must show them as entities, and the JUnit reader must get SN&1 back.
    r.recipeName = QStringLiteral("line <3>");
    r.recipeSha256 = QByteArray(64, 'a');
    r.profileName = QStringLiteral("golden.json");
    r.profileSha256 = QByteArray(64, 'b');
    r.serial = QStringLiteral("SN&1");
    r.operatorName = QStringLiteral("张三");
    r.station = QStringLiteral("L3");
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.address = 3;
    // A fixed offset of 28800 s keeps the expected +08:00 independent of the zone of the machine
    // running the test.
    r.start = QDateTime(QDate(2026, 12, 30), QTime(9, 0), QTimeZone(8 * 3600));
    r.end = r.start.addSecs(12);
    r.outcome = Outcome::Fail;
    r.reason = QStringLiteral("阶跃：超调 不合格");
    r.errorCodeBefore = 0;
    r.identity = {
        {QStringLiteral("基础/波特率"), registerValueText(QStringLiteral("基础/波特率"), 96, DataType::Int)}};
    // The float nearest 0.01 widens to about 0.0099999998 as a double; the certificate test wants
    // the cell to read exactly 0.01.
    r.identity.emplace_back(
        QStringLiteral("载气/控制滤波"),
        registerValueText(QStringLiteral("载气/控制滤波"), double(0.01f), DataType::Float));
    r.gains = {{QStringLiteral("载气 P"), 3.0}, {QStringLiteral("载气 D"), std::nullopt}};
    // The outcome stays at its default, which must not count as a failure, since the JUnit test
    // expects one failing step in all.
    StepOutcome apply;
    apply.name = QStringLiteral("写入");
    apply.kind = QStringLiteral("apply");
    apply.start = r.start;
    apply.end = r.start.addSecs(1);
    apply.written.push_back({QStringLiteral("基础/阀全开/阀全关/闭环"), 13,
                             registerValueText(QStringLiteral("基础/阀全开/阀全关/闭环"), 2, DataType::Int)});
    StepOutcome stepTest;
    stepTest.name = QStringLiteral("阶跃");
    stepTest.kind = QStringLiteral("steptest");
    stepTest.outcome = Outcome::Fail;
    stepTest.reason = QStringLiteral("超调 不合格");
    stepTest.start = apply.end;
    stepTest.end = r.end;
    // 26.5 lies above the upper limit of 5, so judging gives a failure with a value, beside the
    // next measurement, which has none.
    Measurement overshoot{QStringLiteral("超调"), QStringLiteral("%"), 0.0, 5.0, 26.5};
    judge(overshoot);
    // The reason is set before judging and must survive it: the certificate test looks for this
    // text behind the dash that stands for the value.
    Measurement settling{QStringLiteral("调节时间"), QStringLiteral("s"), std::nullopt, 1.5, std::nullopt};
    settling.reason = QStringLiteral("未进入 ±2 % 带");
    judge(settling);
    stepTest.measurements = {overshoot, settling};
    stepTest.responses.push_back(
        {50, 100, QStringLiteral("mL/min"), {{0, 50}, {0.5, 90}, {1.0, 105}, {3.02, 100.2}}});
    stepTest.attachments.push_back(
        {QStringLiteral("阶跃"), QStringLiteral("SN-step2-1.svg"), QStringLiteral("image/svg+xml")});
    // The order matters: the schema test keeps only the first step for its running record, and the
    // chart test takes its response from the second.
    r.steps = {apply, stepTest};
    r.attachments = stepTest.attachments;
    return r;
}

}  // namespace

TEST(TestRecord, LimitsAreJudgedWithMarginsAndAMissingValueFails) {
    // Marginal goes only with a pass: in 0 to 10, 9.5 and 0.5 are marginal, 5 is not, and 10.5
    // simply fails. A missing limit is not checked, so -50 passes with only an upper limit of 2. A
    // range of zero width passes its one value without a margin.
    const struct {
        std::optional<double> lower, upper, value;
        Outcome outcome;
        bool marginal;
    } cases[] = {
        {0.0, 10.0, 5.0, Outcome::Pass, false},          {0.0, 10.0, 9.5, Outcome::Pass, true},
        {0.0, 10.0, 0.5, Outcome::Pass, true},           {0.0, 10.0, 10.5, Outcome::Fail, false},
        {0.0, 10.0, -0.1, Outcome::Fail, false},         {std::nullopt, 2.0, -50.0, Outcome::Pass, false},
        {std::nullopt, 2.0, 1.9, Outcome::Pass, true},   {1.0, std::nullopt, 0.9, Outcome::Fail, false},
        {0.0, 10.0, std::nullopt, Outcome::Fail, false}, {0.0, 0.0, 0.0, Outcome::Pass, false},
    };
    for (const auto& c : cases) {
        Measurement m{QStringLiteral("x"), {}, c.lower, c.upper, c.value};
        judge(m);
        EXPECT_EQ(m.outcome, c.outcome) << c.value.value_or(-1);
        EXPECT_EQ(m.marginal, c.marginal) << c.value.value_or(-1);
        // No reason was given beforehand, so here the judge has to supply one itself.
        if (!c.value)
            EXPECT_FALSE(m.reason.isEmpty());
    }
}

TEST(TestRecord, TimesCarryTheirZoneOffset) {
    const QDate day(2026, 12, 30);
    EXPECT_EQ(isoWithOffset(QDateTime(day, QTime(9, 0, 1, 250), QTimeZone(8 * 3600))),
              QStringLiteral("2026-12-30T09:00:01.250+08:00"));
    // The sign covers hours and minutes together: -12600 s is -03:30. Milliseconds are written
    // even when zero, and UTC appears as +00:00, not Z.
    EXPECT_EQ(isoWithOffset(QDateTime(day, QTime(9, 0), QTimeZone(-(3 * 3600 + 1800)))),
              QStringLiteral("2026-12-30T09:00:00.000-03:30"));
    EXPECT_EQ(isoWithOffset(QDateTime(day, QTime(9, 0), QTimeZone::utc())),
              QStringLiteral("2026-12-30T09:00:00.000+00:00"));
}

TEST(TestRecord, RecordsValidateAgainstTheShippedSchema) {
    const ordered_json schema = recordSchema();
    TestRecord finished = sampleRecord();
    TestRecord running = sampleRecord();  // as saved after the first step: no end yet
    // A default-constructed QDateTime is invalid, which is how the record, and below its remaining
    // step, say they have not ended.
    running.end = QDateTime();
    running.outcome = Outcome::Error;
    running.steps.resize(1);
    running.steps[0].end = QDateTime();
    TestRecord bare = sampleRecord();  // a recipe without a profile, a device that never answered
    bare.profileName.clear();
    bare.steps.clear();
    bare.identity.clear();
    // No value is different from the 0 in the sample, which is a code that was read.
    bare.errorCodeBefore.reset();
    // The written text is parsed again, so the check covers what a reader of the file gets, not
    // just the object in memory.
    for (const TestRecord& r : {finished, running, bare}) {
        const ordered_json doc = ordered_json::parse(recordJsonText(r).toStdString());
        EXPECT_EQ(violation(schema, doc, schema, ""), QString()) << doc.dump(1);
    }
    // The validator does see a fault: an outcome the schema does not know.
    ordered_json wrong = recordJson(finished);
    wrong["outcome"] = "MAYBE";
    EXPECT_NE(violation(schema, wrong, schema, ""), QString());
}

TEST(TestRecord, JUnitParsesWithOneCasePerStep) {
    QXmlStreamReader xml(junitXml(sampleRecord()));
    QStringList cases;
    int failures = 0;
    // The loop also ends at a syntax error, so the hasError check after it is what tells a
    // complete document from a broken one.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("testsuite"))
            EXPECT_EQ(xml.attributes().value("failures").toInt(), 1);
        if (xml.name() == QLatin1String("testcase")) {
            cases << xml.attributes().value("name").toString();
            EXPECT_EQ(xml.attributes().value("classname").toString(), QStringLiteral("SN&1"));
        }
        failures += xml.name() == QLatin1String("failure");
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(cases, (QStringList{QStringLiteral("写入"), QStringLiteral("阶跃")}));
    EXPECT_EQ(failures, 1);
}

TEST(TestRecord, TheCertificateShowsTextsReasonsAndARoundTickedChart) {
    const QString html = certificateHtml(sampleRecord());
    for (const char* text :
         {"9600", "闭环控制", "<td>0.01</td>", "张三", "+08:00", "说明：", "阶跃：超调 不合格",
          "—（未进入 ±2 % 带）", "—（无此限）", "—（未读到）", "±2 % 带", "设定值 100", "测量值", "时间 (s)",
          "值 (mL/min)", "签字", "line &lt;3&gt;", "SN&amp;1"})
        EXPECT_TRUE(html.contains(QString::fromUtf8(text))) << text;
    EXPECT_FALSE(html.contains(QStringLiteral("<script")));
    // Ticks of 1-2-5 steps, and the time axis reaches past the last sample so its label is not cut.
    const QString svg = responseSvg(sampleRecord().steps[1].responses[0], QStringLiteral("t"));
    QStringList labels;
    // Only centred texts made of digits and dots are taken as time ticks. They must be drawn from
    // left to right, because the last one found is compared with the last sample at 3.02 s.
    const QRegularExpression label(QStringLiteral("text-anchor=\"middle\">([0-9.]+)</text>"));
    for (auto it = label.globalMatch(svg); it.hasNext();) labels << it.next().captured(1);
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_GE(labels.back().toDouble(), 3.02);
    // Three characters leave room for 0.5 or 10 but not for 0.75, which would betray an uneven
    // step.
    for (const QString& l : labels) EXPECT_LE(l.size(), 3) << l.toStdString();
}

TEST(TestRecord, FilesAreNamedBySerialAndStartAndSavedWhole) {
    QTemporaryDir dir;
    const TestRecord r = sampleRecord();
    // The serial differs from the record's own SN&1, so the name must come from this argument.
    // Slash and space become underscores, and the time stays in the start's own zone: 090000,
    // where UTC would give 010000.
    const RecordFiles files(dir.filePath(QStringLiteral("records")), QStringLiteral("SN/1 2"), r.start);
    QString error;
    ASSERT_TRUE(files.prepare(&error)) << error.toStdString();
    EXPECT_TRUE(files.recordPath().endsWith(QStringLiteral("/SN_1_2-20261230-090000-000.json")));
    ASSERT_TRUE(files.saveAll(r, &error)) << error.toStdString();
    for (const QString& path : {files.recordPath(), files.junitPath(), files.certificatePath()})
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    // Parsing the file back fails on a truncated one, which the existence check above would let
    // through.
    QFile f(files.recordPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(ordered_json::parse(f.readAll().toStdString())["outcome"], "FAIL");
}
