// flowdeck-cli's runs judged by what the device says: a step test whose device goes away before its
// steps are measured is no pass and is not journalled.
#include "cli_run.h"
#include "sim_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Built from the same environment the child gets. cliEnvironment() keeps its temporary folder in a
// static, so repeated calls give one path for the life of the test process, and the journal read
// here is the one under the child's XDG_DATA_HOME.
QString journalPath() {
    return cliEnvironment().value(QStringLiteral("XDG_DATA_HOME")) +
           QStringLiteral("/TORVA/Flowdeck/step-runs.jsonl");
}

// Counts newline characters, so an entry counts once its line is ended. A journal that does not
// exist yet gives 0, the same as an empty one, which lets a caller take a starting count before a
// run has written to it.
int journalLines() {
    QFile f(journalPath());
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

}  // namespace

// The device gone in the first hold, or after the step while it is sampled: the run is no pass (exit 1,
// "failed", every limit failed) and is not journalled.
TEST(CliRuns, ASteptestWhoseDeviceGoesBeforeItsStepsAreMeasuredIsNoPass) {
    struct Phase {
        const char* what;
        int setPointWrites;  // the simulator is stopped once it has taken this many set-point writes
    };
    for (const Phase phase : {Phase{"first hold", 1}, Phase{"after the step", 2}}) {
        SCOPED_TRACE(phase.what);
        QTemporaryDir dir;
        const QString trace = dir.filePath("trace.txt");
        SimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.start({"--quiet-sensors", "--trace", trace.toStdString()}, &error)) << error;
        // The data folder is shared by the tests of this process, so the journal may already hold
        // lines; the check at the end compares with this count, not with zero.
        const int journalled = journalLines();
        QProcess p;
        p.setProcessEnvironment(cliEnvironment());
        p.start(QStringLiteral(FLOWDECK_CLI_PATH),
                {"--port", sim.path(), "--json", "steptest", "--branch", "carrier", "--from", "50", "--to",
                 "100", "--hold", "5", "--limit", "overshoot=1", "--limit", "settling=0.5"});
        ASSERT_TRUE(p.waitForStarted());
        const auto setPointWrites = [&] {
            int n = 0;
            for (const TraceLine& line : readTrace(trace)) n += line.function == 16 && line.address == 11;
            return n;
        };
        // Waiting on the process doubles as the 10 ms pause between polls, up to about 10 s in
        // total. If the CLI ends early, waitForFinished() returns at once, the remaining turns
        // pass quickly and the next assertion fails.
        for (int i = 0; i < 1000 && setPointWrites() < phase.setPointWrites; ++i) p.waitForFinished(10);
        // Exactly this many, not at least: a second write in the first phase would mean that the
        // device goes after the step and not in the first hold. The 5 s hold leaves the 10 ms
        // polls time to stop the simulator in between.
        ASSERT_EQ(setPointWrites(), phase.setPointWrites);
        sim.stop();
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
        const auto lines = jsonLines(p.readAllStandardOutput());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].value("outcome").toString(), QStringLiteral("failed"));
        // The default of true makes an absent or non-boolean "pass" fail this check, and the same
        // goes for the limits below.
        EXPECT_FALSE(lines[0].value("pass").toBool(true));
        const QJsonArray limits = lines[0].value("limits").toArray();
        // One entry per --limit given. The size is asserted first because the loop below would
        // check nothing on an empty array.
        ASSERT_EQ(limits.size(), 2);
        for (const auto limit : limits) EXPECT_FALSE(limit.toObject().value("pass").toBool(true));
        EXPECT_TRUE(err.contains(QStringLiteral("设定值未能恢复"))) << err.toStdString();
        EXPECT_EQ(journalLines(), journalled) << "an unmeasured run was journalled";
    }
}

// The flash file's parent folder does not exist, so the simulator has nowhere to store a burn.
// Both ways to ask for one, the burn command and apply --burn, must then exit 1 and pass on the
// device's error code 2.
TEST(CliRuns, ABurnTheDeviceCouldNotStoreFails) {
    QTemporaryDir dir;
    SimProcess sim;
    std::string error;
    const std::string flash = dir.filePath("no-such-folder/flash.bin").toStdString();
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors", "--flash", flash}, &error)) << error;
    const QString profile = dir.filePath("good.json");
    ASSERT_EQ(cli({"--port", sim.path(), "snapshot", "-o", profile}).code, 0);
    ASSERT_EQ(cli({"--port", sim.path(), "write", "载气/积分限幅=3.5"}).code, 0);

    const CliRun burn = cli({"--port", sim.path(), "burn"});
    EXPECT_EQ(burn.code, 1) << burn.err.toStdString();
    EXPECT_FALSE(burn.out.contains("烧录完成"));
    EXPECT_TRUE(burn.err.contains(QStringLiteral("设备错误码 2"))) << burn.err.toStdString();

    const CliRun apply = cli({"--port", sim.path(), "--json", "apply", profile, "--burn"});
    EXPECT_EQ(apply.code, 1) << apply.err.toStdString();
    const auto lines = jsonLines(apply.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].value("burned").toBool(true));
    EXPECT_EQ(lines[0].value("errorCode").toInt(), 2);
    EXPECT_EQ(lines[0].value("outcome").toString(), QStringLiteral("failed"));
}

TEST(CliRuns, TimeoutAndVerboseFollowTheWindowsRules) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors", "--delay-ms", "1200"}, &error)) << error;
    const QStringList read{"--port", sim.path(), "read", "载气/积分限幅"};
    // The default time-out and its resends wait out a slow answer; 100 ms and its resends do not.
    const CliRun patient = cli(QStringList{"--verbose"} + read);
    EXPECT_EQ(patient.code, 0);
    EXPECT_TRUE(patient.err.contains(QStringLiteral("flowdeck.link: reply"))) << patient.err.toStdString();
    const CliRun quick = cli(QStringList{"--timeout", "100", "--verbose"} + read);
    EXPECT_EQ(quick.code, 1) << quick.err.toStdString();
    EXPECT_TRUE(quick.err.contains(QStringLiteral("串口通信超时"))) << quick.err.toStdString();
    // The lower bound of --timeout: 100 above was accepted and ran into a time-out (exit 1), while
    // 99 is refused as an argument error (exit 2).
    EXPECT_EQ(cli(QStringList{"--timeout", "99"} + read).code, 2);
}

// Edits the address row in a fresh snapshot of the device, so the profile differs from the device
// in that row alone. A plain diff must then exit 0, and one with --include-comms must exit 3.
TEST(CliRuns, DiffLeavesTheCommunicationRowsOutUnlessAsked) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    QTemporaryDir dir;
    const QString profile = dir.filePath("p.json");
    ASSERT_EQ(cli({"--port", sim.path(), "snapshot", "-o", profile}).code, 0);
    QFile file(profile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray regs = doc.value("registers").toArray();
    // The loop variable is a reference proxy into the array, while toObject() returns a copy; the
    // assignment back to entry is what stores the edit.
    for (auto&& entry : regs) {
        QJsonObject reg = entry.toObject();
        if (reg.value("name") == QStringLiteral("基础/地址"))
            reg["value"] = 5;  // another device of the same line
        entry = reg;
    }
    doc["registers"] = regs;
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(doc).toJson());
    file.close();

    EXPECT_EQ(cli({"--port", sim.path(), "diff", profile}).code, 0);
    const CliRun asked = cli({"--port", sim.path(), "diff", profile, "--include-comms"});
    EXPECT_EQ(asked.code, 3);
    EXPECT_TRUE(asked.out.contains("基础/地址")) << asked.out.toStdString();
    const CliRun missing = cli({"--port", sim.path(), "diff", dir.filePath("none.json")});
    EXPECT_TRUE(missing.err.contains(QStringLiteral("文件或文件夹不存在"))) << missing.err.toStdString();
}

// SIGTERM (a service stopping) and SIGHUP (a closed terminal, a dropped SSH link) end a step test as
// Ctrl-C does: the set-point goes back, exit 130.
TEST(CliRuns, EverySignalThatEndsARunRestoresTheSetPoint) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    QString lastRead;  // what the last read said, for a failure's message
    const auto setPoint = [&] {
        const CliRun read = cli({"--port", sim.path(), "--json", "read", "载气/载气设定值"});
        lastRead = read.out + read.err;
        const auto lines = jsonLines(read.out);
        const QJsonValue value =
            lines.size() == 1 ? lines[0].value("values").toArray().at(0).toObject().value("value") : QJsonValue();
        return value.isDouble() ? value.toDouble() : -1.0;
    };
    const double before = setPoint();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        QProcess p;
        p.setProcessEnvironment(cliEnvironment());
        p.start(QStringLiteral(FLOWDECK_CLI_PATH), {"--port", sim.path(), "steptest", "--branch", "carrier",
                                                    "--from", "60", "--to", "100", "--hold", "30"});
        ASSERT_TRUE(p.waitForStarted());
        // waitForReadyRead() watches the current read channel, which is stdout by default; the
        // text awaited here comes on stderr.
        p.setReadChannel(QProcess::StandardError);
        QByteArray err;
        while (!err.contains("阶跃测试：") && p.waitForReadyRead(10000)) err += p.readAllStandardError();
        ASSERT_TRUE(err.contains("阶跃测试：")) << err.toStdString();
        ::kill(pid_t(p.processId()), signal);
        // Shorter than the 30 s hold, so a run that went on holding after the signal would fail
        // here.
        ASSERT_TRUE(p.waitForFinished(20000));
        // A process killed by the signal itself would be a CrashExit; NormalExit shows that the
        // CLI handled it and returned.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        // 130 is 128 + SIGINT (2). The same code is expected for SIGTERM and SIGHUP, not the 143
        // and 129 a shell would report for a process they killed.
        EXPECT_EQ(p.exitCode(), 130) << (err + p.readAllStandardError()).toStdString();
        EXPECT_EQ(setPoint(), before) << lastRead.toStdString();
    }
}

// The long sequences run to their end (the sanitizer build of this test runs them too): an auto-tune of
// a few trials, a step test, a snapshot and a burn, each with its JSON line and its own exit code.
TEST(CliRuns, LongSequencesRunToTheirEnd) {
    QTemporaryDir dir;
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(
        {"--keep-open", "--quiet-sensors", "--flash", dir.filePath("flash.bin").toStdString()}, &error))
        << error;
    struct Case {
        const char* what;
        QStringList args;
        std::vector<int> codes;  // the exit codes that are an end
    };
    // Run in this order against one simulator. For autotune both 0 and 3 count as having run to
    // the end; the others must exit 0.
    const Case cases[] = {
        {"autotune",
         {"autotune", "--branch", "carrier", "--from", "50", "--to", "100", "--hold", "0.5", "--trials", "3",
          "--budget", "60"},
         {0, 3}},
        {"steptest",
         {"steptest", "--branch", "carrier", "--from", "50", "--to", "100", "--hold", "0.5"},
         {0}},
        {"snapshot", {"snapshot", "-o", dir.filePath("s.json")}, {0}},
        {"burn", {"burn"}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun run = cli(QStringList{"--port", sim.path(), "--json"} + c.args);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), run.code), c.codes.end())
            << run.code << " " << run.err.toStdString();
        const auto lines = jsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out.toStdString();
        EXPECT_EQ(lines[0].value("exit").toInt(), run.code);
    }
}
