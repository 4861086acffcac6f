// flowdeck-cli as a production station runs it, against kd71-sim: files never lost, raw registers,
// several devices at once with one JSON line each, the step test's limits and its Ctrl-C, and every
// argument error in one line with exit code 2.
#include "cli_run.h"
#include "sim_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// reg is a catalogue name or a raw ADDRESS:TYPE such as 26:float. The check here is EXPECT, since
// ASSERT needs a function that returns void; when there is no single JSON line the test goes on
// with -1e300, far from the values these tests expect.
double readValue(const QString& port, const char* reg) {
    const CliRun run = cli({"--port", port, "--json", "read", QString::fromUtf8(reg)});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    if (lines.size() != 1)
        return -1e300;
    return lines[0].value("values").toArray().at(0).toObject().value("value").toDouble();
}

}  // namespace

// Burns the same device twice, once per output form, so a fault that shows in just one of them is
// seen. The JSON run must also give exactly one object, with burned set.
TEST(CliStation, BurnEndsCleanlyWithAndWithoutJson) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    const CliRun plain = cli({"--port", sim.path(), "burn"});
    EXPECT_EQ(plain.code, 0) << plain.err.toStdString();
    const CliRun json = cli({"--port", sim.path(), "--json", "burn"});
    EXPECT_EQ(json.code, 0) << json.err.toStdString();
    const auto lines = jsonLines(json.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].value("burned").toBool());
    // Nobody at that address: one error line, exit 1, no crash.
    const CliRun silent = cli({"--port", sim.path(), "--address", "9", "burn"});
    EXPECT_EQ(silent.code, 1);
}

// A snapshot that could not read every register leaves the file at its path byte for byte; a partial
// one is written to a new path only, naming what is missing.
TEST(CliStation, AFailedSnapshotNeverTouchesTheFileThere) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.json");
    ASSERT_EQ(cli({"--port", sim.path(), "snapshot", "-o", whole}).code, 0);
    const QByteArray before = fileBytes(whole);
    // Rules out a pass on two empty byte arrays: fileBytes() also returns empty bytes when the
    // file is gone.
    ASSERT_TRUE(before.contains("\"registers\""));

    const CliRun nobody = cli({"--port", sim.path(), "--address", "9", "snapshot", "-o", whole});
    EXPECT_EQ(nobody.code, 1);
    EXPECT_EQ(fileBytes(whole), before);
    // --allow-partial gives no right to overwrite: with a file already at the path, the run fails
    // as it did without the option and leaves the bytes alone.
    const CliRun partialOver =
        cli({"--port", sim.path(), "--address", "9", "snapshot", "-o", whole, "--allow-partial"});
    EXPECT_EQ(partialOver.code, 1);
    EXPECT_EQ(fileBytes(whole), before);
    EXPECT_EQ(cli({"--port", sim.path(), "diff", whole}).code, 0);

    const QString partial = dir.filePath("partial.json");
    const CliRun fresh =
        cli({"--port", sim.path(), "--address", "9", "snapshot", "-o", partial, "--allow-partial"});
    // The file is written, yet the exit code is still 1, so a script that checks it does not take
    // a partial profile for a whole one.
    EXPECT_EQ(fresh.code, 1);
    const QJsonObject written = QJsonDocument::fromJson(fileBytes(partial)).object();
    // 59 is also the number of registers in a complete snapshot (see
    // SeveralPortsRunAtOnceOneJsonLineEach). Nobody answers at address 9, so the missing list has
    // 59 entries and the register list is empty.
    EXPECT_EQ(written.value("missing").toArray().size(), 59);
    EXPECT_TRUE(written.value("registers").toArray().isEmpty());
}

// A profile records what the device holds, even a value the catalogue would not write; it loads and
// diffs. Writing such a value is refused before anything is sent.
TEST(CliStation, ASnapshotOfAnOddValueLoadsAndDiffsRawRegistersReadAndWrite) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    QTemporaryDir dir;
    const QString snap = dir.filePath("odd.json");
    // 标况温度 (17) takes -50..100 from the pages; the device stores any word.
    const CliRun raw = cli({"--port", sim.path(), "write", "17:float=200", "26:float=2.5"});
    ASSERT_EQ(raw.code, 0) << raw.err.toStdString();
    // The first value is read back by its raw address, the next by its catalogue name, which shows
    // that 17 and 基础/标况温度 are one register and that 200 was stored.
    EXPECT_EQ(readValue(sim.path(), "26:float"), 2.5);
    EXPECT_EQ(readValue(sim.path(), "基础/标况温度"), 200);
    EXPECT_GT(readValue(sim.path(), "input:1:float"), -1e300);

    ASSERT_EQ(cli({"--port", sim.path(), "snapshot", "-o", snap}).code, 0);
    // Loading must accept the 200 although it lies outside -50..100; exit 0 means the profile
    // loaded and no difference was found.
    const CliRun diff = cli({"--port", sim.path(), "diff", snap});
    EXPECT_EQ(diff.code, 0) << diff.err.toStdString();

    const CliRun refused = cli({"--port", sim.path(), "write", "基础/标况温度=200"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.contains("-50..100")) << refused.err.toStdString();
    const CliRun readOnly = cli({"--port", sim.path(), "write", "温度=30"});
    EXPECT_EQ(readOnly.code, 2);
    EXPECT_TRUE(readOnly.err.contains("只读")) << readOnly.err.toStdString();
}

// Two devices on two ports at the same time: both files right, in well under twice one device's time;
// a port that is absent does not stop the other, and the exit code is the worst.
TEST(CliStation, SeveralPortsRunAtOnceOneJsonLineEach) {
    // Both devices have address 3, so {address} alone would give them one file name; {port} keeps
    // the files apart.
    SimProcess a, b;
    std::string error;
    ASSERT_TRUE(a.start({"--keep-open", "--quiet-sensors", "--line-timing", "--address", "3"}, &error))
        << error;
    ASSERT_TRUE(b.start({"--keep-open", "--quiet-sensors", "--line-timing", "--address", "3"}, &error))
        << error;
    QTemporaryDir dir;
    const QString pattern = dir.filePath("snap-{port}-{address}.json");
    // Repeats the CLI's expansion of the pattern: {port} becomes the last part of the port's path,
    // so /dev/pts/7 at address 3 gives snap-7-3.json.
    const auto fileOf = [&](const SimProcess& sim) {
        return dir.filePath(QStringLiteral("snap-%1-3.json").arg(sim.path().section('/', -1)));
    };

    QElapsedTimer clock;
    clock.start();
    const CliRun one = cli({"--port", a.path(), "--address", "3", "snapshot", "-o", pattern});
    const qint64 oneTime = clock.restart();
    ASSERT_EQ(one.code, 0) << one.err.toStdString();
    const CliRun both =
        cli({"--port", a.path() + "," + b.path(), "--address", "3", "--json", "snapshot", "-o", pattern});
    const qint64 bothTime = clock.elapsed();
    ASSERT_EQ(both.code, 0) << both.err.toStdString();
    const auto lines = jsonLines(both.out);
    ASSERT_EQ(lines.size(), 2u);
    // At the same time: the whole run takes about one device's time, not the two added up. Judged by
    // the devices' own times in the same run, so a loaded machine slows both sides alike.
    const double added = (lines[0].value("elapsed").toDouble() + lines[1].value("elapsed").toDouble()) * 1000;
    // Two devices at 2 s each add up to 4000 ms, which sets the limit at 0.75 * 4000 + 300 = 3300
    // ms: side by side takes about 2000 and passes, one after the other takes 4000 and fails. The
    // check can tell the two apart once the added times exceed 1200 ms, where the quarter taken
    // off outweighs the fixed 300 ms.
    EXPECT_LT(double(bothTime), 0.75 * added + 300)
        << "one alone " << oneTime << " ms, two " << bothTime << " ms, their times added " << added << " ms";
    for (const QJsonObject& line : lines) {
        EXPECT_EQ(line.value("outcome").toString(), "ok");
        EXPECT_EQ(line.value("address").toInt(), 3);
        EXPECT_EQ(line.value("command").toString(), "snapshot");
        EXPECT_TRUE(line.contains("elapsed"));
    }
    // The port recorded inside each file must match the device its name was built from, which
    // would catch two snapshots written to each other's files.
    for (const SimProcess* sim : {&a, &b}) {
        const QJsonObject file = QJsonDocument::fromJson(fileBytes(fileOf(*sim))).object();
        EXPECT_EQ(file.value("registers").toArray().size(), 59);
        EXPECT_EQ(file.value("port").toString(), sim->path());
    }

    // Left over from the run above; without the removal the exists() check below would pass even
    // if nothing was written.
    QFile::remove(fileOf(a));
    const CliRun absent = cli(
        {"--port", a.path() + ",/nonexistent/tty", "--address", "3", "--json", "snapshot", "-o", pattern});
    EXPECT_EQ(absent.code, 1);
    EXPECT_TRUE(QFile::exists(fileOf(a)));
    const auto absentLines = jsonLines(absent.out);
    ASSERT_EQ(absentLines.size(), 2u);
    int failed = 0;
    for (const QJsonObject& line : absentLines) failed += line.value("outcome").toString() == "failed";
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(absent.err.count('\n'), 1) << absent.err.toStdString();  // the absent port, in one line
}

// Three step tests on one device: limits met (exit 0), a limit missed (exit 3) and an interrupted
// one (exit 130). The set-point read before the first is compared after the second and the third.
TEST(CliStation, SteptestLimitsPassOrFailAndCtrlCRestoresTheSetPoint) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    QTemporaryDir dir;
    const QStringList step{"--port", sim.path(), "--json", "steptest", "--branch", "carrier",
                           "--from", "50",       "--to",   "100",      "--hold",   "1.5"};
    const double before = readValue(sim.path(), "载气/载气设定值");

    const CliRun pass =
        cli(step + QStringList{"--limit", "overshoot=1000", "--report", dir.filePath("r.html")});
    ASSERT_EQ(pass.code, 0) << pass.err.toStdString();
    const auto passLines = jsonLines(pass.out);
    ASSERT_EQ(passLines.size(), 1u);
    EXPECT_TRUE(passLines[0].value("pass").toBool());
    EXPECT_TRUE(passLines[0].value("steps").toArray().at(0).toObject().value("metrics").toObject().contains(
        "overshoot"));
    const QByteArray html = fileBytes(dir.filePath("r.html"));
    EXPECT_TRUE(html.contains("<svg")) << html.left(400).toStdString();
    EXPECT_FALSE(html.contains("http://") && html.contains("<script"));

    // A settling limit of 0.001 is there to be missed, while the wide overshoot limit stays as it
    // was. Exit 3 means measured but over a limit; a run that could not be measured exits 1.
    const CliRun fail = cli(step + QStringList{"--limit", "overshoot=1000", "--limit", "settling=0.001"});
    EXPECT_EQ(fail.code, 3) << fail.err.toStdString();
    const auto failLines = jsonLines(fail.out);
    ASSERT_EQ(failLines.size(), 1u);
    EXPECT_FALSE(failLines[0].value("pass").toBool());
    EXPECT_EQ(readValue(sim.path(), "载气/载气设定值"), before);

    // Ctrl-C during the hold: the set-point is back where it was, exit 130.
    QProcess p;
    p.setProcessEnvironment(cliEnvironment());
    p.start(QStringLiteral(FLOWDECK_CLI_PATH),
            QStringList{"--port", sim.path(), "steptest", "--branch", "carrier", "--from", "50", "--to",
                        "100", "--hold", "30"});
    ASSERT_TRUE(p.waitForStarted());
    p.setReadChannel(QProcess::StandardError);
    // Collected across reads, as the marker may arrive in pieces. Silence of 10 s, or the end of
    // the process, ends the wait.
    QByteArray err;
    while (!err.contains("阶跃测试：") && p.waitForReadyRead(10000)) err += p.readAllStandardError();
    ASSERT_TRUE(err.contains("阶跃测试：")) << err.toStdString();
    ::kill(pid_t(p.processId()), SIGINT);
    // The hold is 30 s and this wait 20 s, so the run must break off its hold to finish in time.
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 130) << (err + p.readAllStandardError()).toStdString();
    EXPECT_EQ(readValue(sim.path(), "载气/载气设定值"), before);
}

// Ctrl-C in the middle of an apply: what was written goes back to what the device held, exit 130.
TEST(CliStation, CtrlCDuringAnApplyPutsBackWhatWasWritten) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors", "--line-timing"}, &error)) << error;
    QTemporaryDir dir;
    const QString before = dir.filePath("before.json");
    ASSERT_EQ(cli({"--port", sim.path(), "snapshot", "-o", before}).code, 0);
    // Every float register one more than the device holds: a long apply.
    QJsonObject changed = QJsonDocument::fromJson(fileBytes(before)).object();
    QJsonArray registers = changed.value("registers").toArray();
    // auto is a proxy that refers to the array's element even when copied by value, so assigning
    // to entry changes registers itself.
    for (auto entry : registers) {
        QJsonObject e = entry.toObject();
        // A float of 3.5 becomes 4.5; registers of other types keep the value from the snapshot.
        if (e.value("type").toString() == "float")
            e["value"] = e.value("value").toDouble() + 1;
        entry = e;
    }
    changed["registers"] = registers;
    const QString golden = dir.filePath("golden.json");
    QFile out(golden);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(changed).toJson());
    out.close();

    QProcess p;
    p.setProcessEnvironment(cliEnvironment());
    p.start(QStringLiteral(FLOWDECK_CLI_PATH), QStringList{"--port", sim.path(), "--json", "apply", golden});
    ASSERT_TRUE(p.waitForStarted());
    p.setReadChannel(QProcess::StandardError);
    // The signal waits for the backup line (备份：), so it falls into an apply that is under way and
    // not into start-up.
    QByteArray err;
    while (!err.contains("备份：") && p.waitForReadyRead(20000)) err += p.readAllStandardError();
    ASSERT_TRUE(err.contains("备份：")) << err.toStdString();
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 130) << (err + p.readAllStandardError()).toStdString();
    // An interrupted run still owes its one JSON line; QProcess keeps the output readable after
    // the process has ended.
    const auto lines = jsonLines(p.readAllStandardOutput());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("outcome").toString(), "interrupted");
    // Compares the device with the snapshot taken before the apply: a float left at its raised
    // value would show up as a difference and not as exit 0.
    const CliRun after = cli({"--port", sim.path(), "diff", before});
    EXPECT_EQ(after.code, 0) << after.out.toStdString() << after.err.toStdString();
}

// Every argument error: exit 2, one line on stderr, nothing sent (no port is even opened).
TEST(CliStation, ArgumentErrorsAreOneLineAndExitTwo) {
    struct Case {
        QStringList args;
        const char* errorHas;
    };
    // A port that cannot be opened ends in exit 1 (see the absent port above), so exit 2 with this
    // path shows that the arguments were refused first.
    const QString p = QStringLiteral("/nonexistent/tty");
    // errorHas is the part of the message that points at the mistake: the option, the bad text or
    // the accepted range, for example. Addresses 0 and 248 sit just outside 1..247; the short name
    // 积分限幅 must be answered with the full 载气/积分限幅; several ports or addresses need {port} or
    // {address} in the file name, or two devices would share one file.
    const Case cases[] = {
        {{"--port", p}, "缺少命令"},
        {{"--port", p, "frobnicate"}, "未知命令"},
        {{"--port", p, "--frobnicate", "burn"}, "--frobnicate"},
        {{"read", "载气/积分限幅"}, "--port"},
        {{"--port"}, "--port"},
        {{"--port", p, "--address", "0", "burn"}, "1..247"},
        {{"--port", p, "--address", "248", "burn"}, "1..247"},
        {{"--port", p, "--address", "5-3", "burn"}, "5-3"},
        {{"--port", p, "--baud", "fast", "burn"}, "--baud"},
        {{"--port", p, "read"}, "寄存器"},
        {{"--port", p, "read", "积分限幅"}, "载气/积分限幅"},
        {{"--port", p, "read", "26:double"}, "int、uint 或 float"},
        {{"--port", p, "write", "载气/积分限幅"}, "REG=VALUE"},
        {{"--port", p, "write", "基础/地址=300"}, "1..247"},
        {{"--port", p, "write", "温度=30"}, "只读"},
        {{"--port", p, "write", "载气/积分限幅=abc"}, "不是数"},
        {{"--port", p, "write", "基础/气体种类=1.5"}, "不是整数"},
        {{"--port", p, "snapshot"}, "-o"},
        {{"--port", p + ",/dev/other", "snapshot", "-o", "x.json"}, "{port}"},
        {{"--port", p, "--address", "1,2", "snapshot", "-o", "x.json"}, "{address}"},
        {{"--port", p, "diff"}, "配置文件"},
        {{"--port", p, "diff", "/nonexistent/profile.json"}, "/nonexistent/profile.json"},
        {{"--port", p, "burn", "now"}, "now"},
        {{"--port", p, "watch", "温度", "--interval", "0"}, "--interval"},
        {{"--port", p, "watch", "温度", "--seconds", "-1"}, "--seconds"},
        {{"--port", p + ",/dev/other", "watch", "温度"}, "一台设备"},
        {{"--port", p, "apply", "x.json", "--allow-partial"}, "--allow-partial"},
        {{"--port", p, "steptest", "--from", "1", "--to", "2"}, "--branch"},
        {{"--port", p, "steptest", "--branch", "nitrogen", "--from", "1", "--to", "2"}, "--branch"},
        {{"--port", p, "steptest", "--branch", "carrier", "--to", "2"}, "--from"},
        {{"--port", p, "steptest", "--branch", "carrier", "--from", "2", "--to", "2"}, "相同"},
        {{"--port", p, "steptest", "--branch", "carrier", "--from", "50", "--to", "10000"},
         "载气/载气设定值"},
        {{"--port", p, "steptest", "--branch", "carrier", "--from", "-50", "--to", "100"}, "0..500"},
        {{"--port", p, "steptest", "--branch", "carrier", "--from", "1", "--to", "2", "--limit", "speed=1"},
         "speed"},
        {{"--port", p, "steptest", "--branch", "carrier", "--from", "1", "--to", "2", "--limit", "overshoot"},
         "overshoot"},
        {{"--port", p, "burn", "--report", "r.html"}, "--report"},
        {{"--port", p, "report"}, "-o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_TRUE(run.out.isEmpty());
        // One newline means one finished line, so a usage text or a second message would fail the
        // check.
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.errorHas))) << run.err.toStdString();
    }
}
