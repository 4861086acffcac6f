// flowdeck-cli's pneumatic checks against kd71-sim with line timing: the leak test's verdict on a
// leaking and a tight capped branch, and what the device holds after every end (the simulator's trace
// of writes): valve mode, control switch and set-point as they were before.
#include "cli_run.h"
#include "sim_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace {

constexpr int kValveMode = 13;

struct BranchRegisters {
    const char* word;
    int controlSwitch;
    int setPoint;
};
constexpr BranchRegisters kCapillary{"capillary", 567, 461};
constexpr BranchRegisters kPurge{"purge", 568, 473};

int journalLines() {
    QFile f(cliEnvironment().value(QStringLiteral("XDG_DATA_HOME")) +
            QStringLiteral("/TORVA/Flowdeck/check-runs.jsonl"));
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

// The value each register was last written with, by address.
std::map<int, double> lastWrites(const QString& trace) {
    std::map<int, double> last;
    for (const TraceLine& line : readTrace(trace)) {
        if ((line.function == 6 || line.function == 16) && line.fate == "reply")
            last[line.address] = wordsValue(line.words);
    }
    return last;
}

// The simulator's values before any check: valve mode closed loop, the capillary under pressure control
// at 100 kPa, the purge under flow control at 3 mL/min.
void expectRestored(const QString& trace, const BranchRegisters& branch) {
    const std::map<int, double> last = lastWrites(trace);
    ASSERT_TRUE(last.count(kValveMode)) << "the valves were never shut";
    EXPECT_EQ(last.at(kValveMode), 2.0);
    const bool purge = branch.setPoint == kPurge.setPoint;
    // A register never written is as it was.
    if (last.count(branch.controlSwitch))
        EXPECT_EQ(last.at(branch.controlSwitch), purge ? 1.0 : 0.0);
    if (last.count(branch.setPoint))
        EXPECT_FLOAT_EQ(last.at(branch.setPoint), purge ? 3.0 : 100.0);
}

QStringList leaktest(const SimProcess& sim, const BranchRegisters& branch, const QStringList& more = {}) {
    return QStringList{"--port",   sim.path(),  "--baud",   "115200", "--json",    "leaktest",
                       "--branch", branch.word, "--settle", "1",      "--seconds", "4"} +
           more;
}

std::vector<std::string> simOptions(const QString& trace, const std::vector<std::string>& more) {
    std::vector<std::string> options{"--line-timing", "--baud", "115200", "--trace", trace.toStdString()};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

}  // namespace

// A 2 kPa/min leak fails a 1 kPa/min limit (retested first when asked), a tight capped branch passes at
// a pressure of its own, and the branch's settings are back after either.
TEST(CliChecks, LeakTestFailsALeakingBranchAndPassesATightOne) {
    struct Case {
        const char* what;
        std::vector<std::string> sim;
        BranchRegisters branch;
        QStringList options;
        int code;
        int attempts;
    };
    const Case cases[] = {
        {"leaking capillary",
         {"--capped", "capillary", "--leak", "capillary=2"},
         kCapillary,
         {"--limit", "1", "--retest", "--seconds", "10"},
         3,
         2},
        {"tight purge", {"--capped", "purge"}, kPurge, {"--pressure", "150", "--seconds", "10"}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString trace = dir.filePath("trace.txt");
        SimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.start(simOptions(trace, c.sim), &error)) << error;
        const CliRun run = cli(leaktest(sim, c.branch, c.options));
        EXPECT_EQ(run.code, c.code) << run.err.toStdString();
        const auto lines = jsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u);
        const QJsonObject& line = lines[0];
        EXPECT_EQ(line.value("pass").toBool(), c.code == 0);
        EXPECT_EQ(line.value("attempts").toArray().size(), c.attempts);
        const double rate = line.value("rate").toDouble();
        const double uncertainty = line.value("uncertainty").toDouble();
        // The verdict is clear: the rate is further from the limit than twice its uncertainty, and the
        // rate is the simulated leak within three.
        EXPECT_GT(uncertainty, 0.0);
        EXPECT_GT(std::abs(rate - 1.0), 2 * uncertainty);
        EXPECT_NEAR(rate, c.code == 0 ? 0.0 : 2.0, 3 * uncertainty + 0.05);
        EXPECT_GT(line.value("attempts").toArray().at(0).toObject().value("curve").toArray().size(), 20);
        expectRestored(trace, c.branch);
    }
}

// Ctrl-C, SIGTERM and SIGHUP in the middle of a check (the leak test's valves shut, the zero check's
// branch emptying, the calibration at its first point): exit 130, nothing judged, and the branch's
// settings back; stdout and stderr to files.
TEST(CliChecks, EverySignalDuringACheckRestoresTheBranch) {
    struct Case {
        int signal;
        QStringList command;
        BranchRegisters branch;
        int waitFor;  // the register whose write marks the middle
        double written;
    };
    const Case cases[] = {
        {SIGINT,
         {"leaktest", "--branch", "purge", "--settle", "1", "--seconds", "60"},
         kPurge,
         kValveMode,
         0},
        {SIGTERM,
         {"leaktest", "--branch", "purge", "--settle", "1", "--seconds", "60"},
         kPurge,
         kValveMode,
         0},
        {SIGHUP, {"zerocheck", "--branch", "purge", "--settle", "30"}, kPurge, kValveMode, 0},
        {SIGINT,
         {"calibrate", "--branch", "purge", "--settle", "30", "--typed"},
         kPurge,
         kPurge.controlSwitch,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.join(' ').toStdString() + " signal " + std::to_string(c.signal));
        QTemporaryDir dir;
        const QString trace = dir.filePath("trace.txt");
        SimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.start(simOptions(trace, {"--capped", "purge"}), &error)) << error;
        QProcess p;
        p.setProcessEnvironment(cliEnvironment());
        p.setStandardOutputFile(dir.filePath("out.txt"));
        p.setStandardErrorFile(dir.filePath("err.txt"));
        p.start(QStringLiteral(FLOWDECK_CLI_PATH),
                QStringList{"--port", sim.path(), "--baud", "115200", "--json"} + c.command);
        ASSERT_TRUE(p.waitForStarted());
        const auto reached = [&] {
            const auto last = lastWrites(trace);
            return last.count(c.waitFor) && last.at(c.waitFor) == c.written;
        };
        for (int i = 0; i < 2000 && !reached(); ++i) p.waitForFinished(10);
        ASSERT_TRUE(reached());
        ::kill(pid_t(p.processId()), c.signal);
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), 130);
        QFile out(dir.filePath("out.txt"));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const auto lines = jsonLines(out.readAll());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0].value("pass").toBool(false));
        expectRestored(trace, c.branch);
    }
}

// No device at the address: nothing is written, exit 1, the reason on stderr and the JSON line on
// stdout (both to files), nothing journalled.
TEST(CliChecks, EveryCheckWithNoDeviceAnsweringChangesNothing) {
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.txt");
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(simOptions(trace, {"--keep-open", "--address", "7"}), &error)) << error;
    const QStringList common{"--port", sim.path(), "--baud", "115200", "--json", "--timeout", "100"};
    const int journalled = journalLines();
    const QStringList commands[] = {
        {"leaktest", "--branch", "capillary"},
        {"zerocheck", "--branch", "purge"},
        {"calibrate", "--branch", "capillary", "--reference", sim.path() + ":9:3:float"},
    };
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.front().toStdString());
        QProcess p;
        p.setProcessEnvironment(cliEnvironment());
        p.setStandardOutputFile(dir.filePath("out.txt"));
        p.setStandardErrorFile(dir.filePath("err.txt"));
        p.start(QStringLiteral(FLOWDECK_CLI_PATH), common + command);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 1);
        QFile out(dir.filePath("out.txt")), err(dir.filePath("err.txt"));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly) && err.open(QIODevice::ReadOnly));
        const auto lines = jsonLines(out.readAll());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].value("outcome").toString(), QStringLiteral("failed"));
        EXPECT_TRUE(QString::fromUtf8(err.readAll()).contains(QStringLiteral("读取参数失败")));
    }
    EXPECT_TRUE(lastWrites(trace).empty());
    EXPECT_EQ(journalLines(), journalled);
}

TEST(CliChecks, ALeakTestOfAnotherBranchOrWithoutALimitIsAUsageError) {
    for (const QStringList& args : {QStringList{"leaktest", "--branch", "carrier"},
                                    QStringList{"leaktest", "--branch", "purge", "--limit", "0"},
                                    QStringList{"leaktest", "--branch", "purge", "--pressure", "500"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_EQ(cli(QStringList{"--port", "/dev/null"} + args).code, 2);
    }
}

// A set pressure and flow offset is found within its noise and fails the limits; --zero sends both
// zeroing commands and the check again reads within them; both runs are journalled, the second telling
// the first's offsets. The valve mode is back after each.
TEST(CliChecks, ZeroCheckFindsTheOffsetAndZeroingClearsIt) {
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.txt");
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(
        simOptions(trace, {"--keep-open", "--zero-offset", "purge=6", "--zero-offset", "carrier=0.7"}),
        &error))
        << error;
    const QStringList zerocheck{"--port",   sim.path(), "--baud",   "115200", "--json",    "zerocheck",
                                "--branch", "purge",    "--settle", "2",      "--seconds", "1"};
    const CliRun found = cli(zerocheck);
    EXPECT_EQ(found.code, 3) << found.err.toStdString();
    auto lines = jsonLines(found.out);
    ASSERT_EQ(lines.size(), 1u);
    const QJsonObject before = lines[0].value("before").toObject();
    const double pressureTolerance = 3 * before.value("pressureNoise").toDouble() + 0.05;
    EXPECT_NEAR(before.value("pressureOffset").toDouble(), 6.0, pressureTolerance);
    EXPECT_NEAR(before.value("flowOffset").toDouble(), 0.7, 3 * before.value("flowNoise").toDouble() + 0.005);
    EXPECT_FALSE(before.value("pressureOk").toBool(true));
    EXPECT_FALSE(before.value("flowOk").toBool(true));
    EXPECT_EQ(lastWrites(trace).at(kValveMode), 2.0);

    const CliRun zeroed = cli(zerocheck + QStringList{"--zero"});
    EXPECT_EQ(zeroed.code, 0) << zeroed.err.toStdString();
    lines = jsonLines(zeroed.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("zeroed").toArray().size(), 2);
    const QJsonObject after = lines[0].value("after").toObject();
    EXPECT_TRUE(after.value("pressureOk").toBool());
    EXPECT_TRUE(after.value("flowOk").toBool());
    EXPECT_NEAR(lines[0].value("previous").toObject().value("pressureOffset").toDouble(), 6.0,
                pressureTolerance);
    const std::map<int, double> last = lastWrites(trace);
    EXPECT_EQ(last.at(kValveMode), 2.0);
    int commands = 0;
    for (const TraceLine& line : readTrace(trace)) commands += line.function == 6 && line.address == 6;
    EXPECT_EQ(commands, 2) << "the flow's and the purge pressure's zeroing commands";
}

namespace {

// The table registers of the capillary branch: the count and its ten points.
bool wroteTable(const QString& trace) {
    for (const TraceLine& line : readTrace(trace)) {
        if ((line.function == 6 || line.function == 16) && line.address >= 525 && line.address <= 545)
            return true;
    }
    return false;
}

}  // namespace

// A branch whose table is 10 % off: the as-found errors show it, and after the wizard with the
// simulated reference meter the reported flow agrees with the true one within 1 % at the points and
// the midpoints. Certificate and backup are files; nothing is burnt; the branch's settings are back.
TEST(CliChecks, CalibrationAgainstTheReferenceMeterCorrectsAMiscalibratedBranch) {
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.txt");
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(simOptions(trace, {"--miscalibrate", "capillary=10", "--reference-meter", "9",
                                             "--zero-offset", "carrier=0"}),
                          &error))
        << error;
    const QString certificate = dir.filePath("cert.txt");
    const CliRun run = cli({"--port", sim.path(), "--baud", "115200", "--json", "calibrate", "--branch",
                            "capillary", "--points", "3", "--settle", "1", "--average", "1", "--reference",
                            sim.path() + ":9:3:float", "--certificate", certificate});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    const QJsonArray found = lines[0].value("asFound").toArray();
    ASSERT_EQ(found.size(), 3);
    for (const auto point : found) {
        if (point.toObject().value("pressure").toDouble() > 0)
            EXPECT_NEAR(point.toObject().value("errorPercent").toDouble(), 10.0, 0.6);
    }
    const QJsonArray left = lines[0].value("asLeft").toArray();
    ASSERT_EQ(left.size(), 5) << "the points and the midpoints";
    for (const auto point : left) {
        const QJsonObject p = point.toObject();
        if (p.value("pressure").toDouble() > 0)
            EXPECT_LT(std::abs(p.value("errorPercent").toDouble()), 1.0) << p.value("pressure").toDouble();
    }
    EXPECT_FALSE(lines[0].value("burned").toBool(true));
    EXPECT_TRUE(QFile::exists(lines[0].value("backup").toString()));
    QFile cert(certificate);
    ASSERT_TRUE(cert.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cert.readAll().contains("as found"));
    int burns = 0;
    for (const TraceLine& line : readTrace(trace)) burns += line.function == 6 && line.address == 6;
    EXPECT_EQ(burns, 0);
    expectRestored(trace, kCapillary);
}

// Typed readings: each point asks on stderr and takes a line from stdin; an empty line gives up before
// the table is written, and the branch's settings are back.
TEST(CliChecks, CalibrationWithTypedReadingsTakesThemAndStopsOnAnEmptyLine) {
    struct Case {
        const char* what;
        QByteArray typed;
        int code;
        bool written;
    };
    const Case cases[] = {
        {"typed to the end", "0\n2.2\n0\n1.1\n2.2\n", 0, true},
        {"given up", "0\n\n", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString trace = dir.filePath("trace.txt");
        SimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.start(simOptions(trace, {"--quiet-sensors", "--zero-offset", "carrier=0"}), &error))
            << error;
        QProcess p;
        p.setProcessEnvironment(cliEnvironment());
        p.start(QStringLiteral(FLOWDECK_CLI_PATH),
                {"--port", sim.path(), "--baud", "115200", "--json", "calibrate", "--branch", "capillary",
                 "--points", "2", "--settle", "1", "--average", "0.5", "--typed", "--tolerance", "5",
                 "--certificate", dir.filePath("cert.txt")});
        ASSERT_TRUE(p.waitForStarted());
        p.write(c.typed);
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), c.code) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("请输入参考流量"))) << err.toStdString();
        const auto lines = jsonLines(p.readAllStandardOutput());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(wroteTable(trace), c.written);
        if (c.written)
            EXPECT_DOUBLE_EQ(
                lines[0].value("asFound").toArray().at(1).toObject().value("referenceFlow").toDouble(), 2.2);
        expectRestored(trace, kCapillary);
    }
}
