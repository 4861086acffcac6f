// flowdeck-cli against kd71-sim: a snapshot, changes made behind its back, the diff naming exactly
// them, an apply with read-back and burn, and the values kept over a restart from the flash file.
#include "cli_run.h"
#include "sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Runs the command-line tool as a user would, one process per command against a simulator, and
// judges it by exit code, JSON output and error text. The first test is a chain in which each step
// needs the one before: the snapshot is the reference for both diffs and for the apply. Exit codes
// tell the outcomes apart: 0 for success or no differences, 1 for a port that cannot be opened, 2
// for a usage error and 3 for differences found.
QStringList differingNames(const QByteArray& json) {
    QStringList names;
    // Output that is not valid JSON gives an empty list here, so it shows up as a mismatch in the
    // comparison.
    for (const auto row : QJsonDocument::fromJson(json).object().value("differences").toArray())
        names << row.toObject().value("name").toString();
    return names;
}

}  // namespace

TEST(CliE2e, SnapshotDiffApplyBurnSurvivesARestart) {
    QTemporaryDir dir;
    const std::string flash = dir.filePath("flash.bin").toStdString();
    const QString profile = dir.filePath("good.json");
    auto sim = std::make_unique<SimProcess>();
    std::string error;
    ASSERT_TRUE(sim->start({"--keep-open", "--quiet-sensors", "--flash", flash}, &error)) << error;
    // Captures `sim` by reference and asks for the path at each call, so the same helper reaches
    // the second simulator after the restart.
    const auto on = [&](QStringList args) { return QStringList{"--port", sim->path()} + args; };

    const CliRun snap = cli(on({"snapshot", "-o", profile}));
    ASSERT_EQ(snap.code, 0) << snap.err.toStdString();

    // One value is addressed by its group and name, the other by a hexadecimal register address.
    const CliRun changed = cli(on({"write", "载气/积分限幅=3.5", "0x223=1.25"}));  // 0x223: 吹扫/压力0
    ASSERT_EQ(changed.code, 0) << changed.err.toStdString();

    const CliRun diff = cli(on({"--json", "diff", profile}));
    EXPECT_EQ(diff.code, 3);
    // The order is the tool's own: the value written second is listed first.
    EXPECT_EQ(differingNames(diff.out), (QStringList{"吹扫/压力0", "载气/积分限幅"}));

    const CliRun apply = cli(on({"--json", "apply", profile, "--burn"}));
    ASSERT_EQ(apply.code, 0) << apply.err.toStdString();
    const auto written = QJsonDocument::fromJson(apply.out).object().value("values").toArray();
    // Only the two values that differ from the profile are written, not the whole profile.
    ASSERT_EQ(written.size(), 2);
    for (const auto row : written)
        EXPECT_EQ(row.toObject().value("outcome").toString(), QStringLiteral("成功"));

    // The first simulator is gone before the second starts on the same flash file, so the final
    // diff compares the profile with what was loaded from that file.
    sim.reset();
    sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->start({"--keep-open", "--quiet-sensors", "--flash", flash}, &error)) << error;
    EXPECT_EQ(cli(on({"diff", profile})).code, 0);
}

TEST(CliE2e, ExitCodesForUsagePortAndAmbiguousNames) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    struct Case {
        const char* what;
        QStringList args;
        int code;
        const char* errorHas;
    };
    // Each error text must name what was wrong. For the ambiguous name it has to offer a full name
    // with its group, which the user can type instead.
    const Case cases[] = {
        {"no command", {"--port", sim.path()}, 2, "缺少命令"},
        {"unknown option", {"--port", sim.path(), "--frobnicate", "burn"}, 2, "--frobnicate"},
        {"ambiguous name", {"--port", sim.path(), "read", "积分限幅"}, 2, "载气/积分限幅"},
        {"value out of range", {"--port", sim.path(), "write", "基础/地址=300"}, 2, "基础/地址"},
        {"no such port", {"--port", "/nonexistent/tty", "burn"}, 1, "/nonexistent/tty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.errorHas))) << run.err.toStdString();
    }
}
