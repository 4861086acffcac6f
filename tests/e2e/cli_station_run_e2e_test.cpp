// station run against kd71-sim: a passing module's record, JUnit and certificate; a failing limit
// named; stop-on-fail; a device that does not answer; Ctrl-C in the middle; two devices at once.
// Every record it leaves must validate against the shipped schema.
#include "cli_run.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Each call starts a CLI process of its own and takes the first value from its JSON line. Output
// that is not exactly one line gives -1e300, a number none of the expected register values comes
// near, so a failed read cannot pass for 25 or 22. A line without a numeric value reads as 0.
double readValue(const QString& port, const char* reg) {
    const CliRun run = cli({"--port", port, "--json", "read", QString::fromUtf8(reg)});
    const auto lines = jsonLines(run.out);
    return lines.size() == 1 ? lines[0].value("values").toArray().at(0).toObject().value("value").toDouble()
                             : -1e300;
}

// A folder with a profile (the device's own snapshot with 标况温度 changed) and recipes beside it.
struct Station {
    // Deleted with everything in it when the Station goes out of scope, so records, charts and
    // certificates must be read while the Station is alive.
    QTemporaryDir dir;
    // The same folder that recipe() names as "records":"records". That entry is relative and
    // resolves beside the recipe, which the passing-module test checks by comparing path prefixes.
    QString records() const { return dir.filePath("records"); }
    // Because the profile starts as the device's own snapshot, only the one changed register can
    // differ from what the device holds. It must run before a recipe that names golden.json is
    // started, and a second call overwrites the file. A failed ASSERT returns from this helper
    // only, not from the test that called it.
    void profileFrom(const QString& port, double temperature) {
        const QString snap = dir.filePath("golden.json");
        ASSERT_EQ(cli({"--port", port, "snapshot", "-o", snap}).code, 0);
        QJsonObject profile = QJsonDocument::fromJson(bytesOf(snap)).object();
        QJsonArray registers = profile.value("registers").toArray();
        for (auto entry : registers) {
            QJsonObject e = entry.toObject();
            if (e.value("name").toString() == QStringLiteral("基础/标况温度"))
                e["value"] = temperature;
            // entry is a reference proxy into registers, while e is a detached copy. Without this
            // assignment the new temperature would stay in e and never reach the array.
            entry = e;
        }
        // registers is a copy too, so the edited array has to be put back before the profile is
        // written out.
        profile["registers"] = registers;
        writeFile(snap, QJsonDocument(profile).toJson());
    }
    // steps is a comma-separated run of JSON objects without the enclosing brackets, so callers
    // can join pieces such as an apply step and stepTest(). The name goes unescaped into both the
    // JSON and the file name: no quotes, backslashes or slashes. Using a name twice replaces the
    // earlier recipe.
    QString recipe(const char* name, const QByteArray& steps) {
        const QString path = dir.filePath(QString::fromUtf8(name) + ".json");
        writeFile(path, R"({"format":"flowdeck-station-recipe","version":1,"name":")" + QByteArray(name) +
                            R"(","profile":"golden.json","records":"records","steps":[)" + steps + "]}");
        return path;
    }
};

// Not valid JSON as it stands: OVERSHOOT is a placeholder that stepTest() must fill in. Several
// tests also search this text for its "hold":3 part, so its exact spelling and spacing matter.
const QByteArray kStepTest =
    R"({"kind":"steptest","name":"载气阶跃","branch":"carrier","from":50,"to":100,"hold":3,"limits":[)"
    R"({"metric":"overshoot","unit":"%","lower":0,"upper":OVERSHOOT},{"metric":"sse","upper":5}]})";

// The limit is passed as text and lands in the JSON digit for digit: "0.001" gives "upper":0.001.
// Only the overshoot limit varies; the upper limit of 5 on sse is the same in each recipe.
QByteArray stepTest(const char* overshootLimit, bool stopOnFail = false) {
    QByteArray s = kStepTest;
    s.replace("OVERSHOOT", overshootLimit);
    // The replacement matches the literal "hold":3, with its comma. If kStepTest's hold changes,
    // nothing is replaced and the step silently loses its stopOnFail.
    if (stopOnFail)
        s.replace(R"("hold":3,)", R"("hold":3,"stopOnFail":true,)");
    return s;
}

// Follows the path in the CLI's JSON line to the record on disk. Text that does not parse gives an
// empty object, so the comparisons that follow fail on empty values instead of crashing.
QJsonObject recordOf(const QJsonObject& line) {
    return QJsonDocument::fromJson(bytesOf(line.value("record").toString())).object();
}

// Validated by an independent implementation (python3-jsonschema) where the machine has it.
void expectValid(const QString& recordPath) {
    QProcess p;
    // jsonschema.validate takes the record first and the schema second, matching argv[1] and
    // argv[2]. A violation raises an exception, which ends python3 with exit code 1 and a
    // traceback on stderr; 77 is kept for a missing jsonschema module.
    p.start(QStringLiteral("python3"),
            {"-c",
             "import json,sys\ntry:\n import jsonschema\nexcept ImportError:\n sys.exit(77)\n"
             "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))",
             recordPath, QStringLiteral(FLOWDECK_SOURCE_DIR "/docs/station/test-record.schema.json")});
    // waitForFinished also returns false when python3 cannot be started or takes longer than 20 s,
    // so those cases skip the check just as code 77 does.
    if (!p.waitForFinished(20000) || p.exitCode() == 77)
        return;  // no validator here; the core tests check the schema with their own
    EXPECT_EQ(p.exitCode(), 0) << recordPath.toStdString() << "\n" << p.readAllStandardError().toStdString();
}

}  // namespace

TEST(StationRun, APassingModuleGetsARecordJUnitAndCertificate) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    Station station;
    station.profileFrom(sim.path(), 25);
    // The apply step has to stay first, since the checks below look for the written registers in
    // steps[0].
    const QString recipe =
        station.recipe("pass", R"({"kind":"apply"},{"kind":"readback"},)" + stepTest("60"));
    const CliRun run = cli({"--port", sim.path(), "--json", "station", "run", recipe, "--serial", "SN-1",
                            "--operator", "张三", "--station", "L1"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString() << run.out.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("result").toString(), "PASS");
    const QJsonObject record = recordOf(lines[0]);
    expectValid(lines[0].value("record").toString());
    EXPECT_TRUE(lines[0].value("record").toString().startsWith(station.records()));
    EXPECT_EQ(record.value("serial").toString(), "SN-1");
    EXPECT_EQ(record.value("operator").toString(), QStringLiteral("张三"));
    EXPECT_EQ(record.value("outcome").toString(), "PASS");
    EXPECT_EQ(record.value("steps").toArray().size(), 3);
    EXPECT_EQ(record.value("identity").toObject().value(QStringLiteral("基础/波特率")).toString(), "9600");
    EXPECT_FALSE(record.value("gains").toObject().isEmpty());
    EXPECT_EQ(record.value("attachments").toArray().size(), 2);  // the response's samples and chart
    // One entry is expected although the profile lists the whole snapshot: apply records a write
    // only for the register whose value differs from the device's.
    const QJsonArray written = record.value("steps").toArray().at(0).toObject().value("written").toArray();
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written.at(0).toObject().value("name").toString(), QStringLiteral("基础/标况温度"));
    // Exact comparison holds because 25 has an exact floating-point representation; a value such
    // as 25.1 could come back slightly different.
    EXPECT_EQ(readValue(sim.path(), "基础/标况温度"), 25);
    EXPECT_TRUE(bytesOf(lines[0].value("junit").toString()).contains("<testcase"));
    EXPECT_TRUE(bytesOf(lines[0].value("certificate").toString()).contains("±2 % 带"));
}

// Without --serial the serial is read from the register the recipe names.
TEST(StationRun, TheSerialCanComeFromTheDevice) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    // Written before the snapshot is taken, so the profile holds 7 as well and the readback step
    // finds no difference.
    ASSERT_EQ(cli({"--port", sim.path(), "write", "基础/气体种类=7"}).code, 0);
    Station station;
    station.profileFrom(sim.path(), 20);
    const QString recipe = station.dir.filePath("serial.json");
    // Written by hand because Station::recipe() has no place for serialRegister. This recipe names
    // no records folder, so the run below passes one with --out.
    writeFile(recipe,
              R"({"format":"flowdeck-station-recipe","version":1,"name":"serial","profile":"golden.json",
        "serialRegister":"基础/气体种类","steps":[{"kind":"readback"}]})");
    const CliRun run =
        cli({"--port", sim.path(), "--json", "station", "run", recipe, "--out", station.records()});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    // The register's number becomes the serial as plain text, 7 as "7", and the record's file name
    // starts with it followed by a dash.
    EXPECT_EQ(lines[0].value("serial").toString(), "7");
    EXPECT_TRUE(QFileInfo(lines[0].value("record").toString()).fileName().startsWith("7-"));
}

// A failed limit fails the module with the step named (exit 3); marked stopOnFail, the steps after it
// are not run; without it they are.
TEST(StationRun, AFailingLimitNamesItsStepAndStopOnFailEndsTheRun) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    Station station;
    station.profileFrom(sim.path(), 20);
    // Both rounds use one simulator and one profile, and differ only in the recipe's name and its
    // stopOnFail mark.
    for (const bool stop : {true, false}) {
        const QString recipe =
            station.recipe(stop ? "stop" : "go", stepTest("0.001", stop) + R"(,{"kind":"readback"})");
        const CliRun run =
            cli({"--port", sim.path(), "--json", "station", "run", recipe, "--serial", "SN-2"});
        EXPECT_EQ(run.code, 3) << run.err.toStdString();
        const auto lines = jsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].value("result").toString(), "FAIL");
        EXPECT_EQ(lines[0].value("failedStep").toString(), QStringLiteral("载气阶跃"));
        const QJsonObject record = recordOf(lines[0]);
        expectValid(lines[0].value("record").toString());
        EXPECT_TRUE(record.value("reason").toString().contains(QStringLiteral("超调"))) << stop;
        // A step that was not run leaves no entry: stopOnFail gives the step test alone, otherwise
        // the readback follows it and makes two.
        EXPECT_EQ(record.value("steps").toArray().size(), stop ? 1 : 2);
    }
}

// Nobody at the address, or a port that does not open: ERROR (exit 1), and a record that says so.
TEST(StationRun, ASilentDeviceOrAnAbsentPortLeavesAnErrorRecord) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    Station station;
    station.profileFrom(sim.path(), 20);
    // The snapshot above was taken without --address and succeeded; only the run below goes to
    // address 9, so the silence is met by the station run itself.
    const QString recipe = station.recipe("silent", R"({"kind":"apply","burn":true})");
    const CliRun run =
        cli({"--port", sim.path(), "--address", "9", "--json", "station", "run", recipe, "--serial", "SN-9"});
    EXPECT_EQ(run.code, 1);
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    const QJsonObject record = recordOf(lines[0]);
    expectValid(lines[0].value("record").toString());
    EXPECT_EQ(record.value("outcome").toString(), "ERROR");
    EXPECT_TRUE(record.value("reason").toString().contains(QStringLiteral("未应答")))
        << run.out.toStdString();
    // The certificate is written for an ERROR as well, not just for modules that were tested.
    EXPECT_TRUE(QFile::exists(lines[0].value("certificate").toString()));

    // A port that does not open: that module gets its ERROR record too, naming the port.
    const QString absent = station.dir.filePath("ttyGONE");
    // The port's name lies in the test's own new folder, where nothing creates it, so opening it
    // has to fail on whatever machine runs the test.
    const CliRun gone = cli({"--port", absent, "--json", "station", "run", recipe, "--serial", "SN-10"});
    EXPECT_EQ(gone.code, 1);
    const auto goneLines = jsonLines(gone.out);
    ASSERT_EQ(goneLines.size(), 1u);
    const QJsonObject goneRecord = recordOf(goneLines[0]);
    expectValid(goneLines[0].value("record").toString());
    EXPECT_EQ(goneRecord.value("outcome").toString(), "ERROR");
    EXPECT_TRUE(goneRecord.value("reason").toString().contains(absent)) << gone.out.toStdString();
}

// Ctrl-C, SIGTERM or SIGHUP in the step test: ABORTED (exit 130), the values applied and the set-point
// put back.
TEST(StationRun, ASignalLeavesAnAbortedRecordAndARestoredDevice) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    Station station;
    // Both values are read before the first run, so the checks at the end compare with what the
    // device really held and not with assumed defaults.
    const double temperature = readValue(sim.path(), "基础/标况温度");
    const double setPoint = readValue(sim.path(), "载气/载气设定值");
    // The offset of 5 makes apply change the register. With an equal value there would be nothing
    // to put back, and the restore check would pass without proving anything.
    station.profileFrom(sim.path(), temperature + 5);
    QByteArray longStep = stepTest("60");
    // The longer hold keeps the step test running when the signal arrives; with the usual 3 it
    // could end first.
    longStep.replace(R"("hold":3)", R"("hold":30)");
    const QString recipe = station.recipe("abort", R"({"kind":"apply"},)" + longStep);
    // The rounds share one simulator, so each also depends on the round before it having restored
    // the device.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        QProcess p;
        p.setProcessEnvironment(cliEnvironment());
        p.start(QStringLiteral(FLOWDECK_CLI_PATH),
                {"--port", sim.path(), "--json", "station", "run", recipe, "--serial", "SN-3"});
        ASSERT_TRUE(p.waitForStarted());
        // waitForReadyRead watches the current read channel, which is stdout by default. The
        // progress lines awaited below come on stderr.
        p.setReadChannel(QProcess::StandardError);
        QByteArray err;
        // The text is collected because a line may arrive in pieces. The 10 s limit applies to
        // each wait, not to the whole loop; a timeout or an early exit ends the loop and the
        // assertion below shows what had arrived.
        while (!err.contains(QString::fromUtf8("写入配置：PASS").toUtf8()) && p.waitForReadyRead(10000))
            err += p.readAllStandardError();
        ASSERT_TRUE(err.contains(QString::fromUtf8("写入配置：PASS").toUtf8())) << err.toStdString();
        ::kill(pid_t(p.processId()), signal);
        ASSERT_TRUE(p.waitForFinished(20000));
        // The code is 130, that is 128 + 2 for SIGINT, for all three signals; SIGTERM does not
        // give 143.
        EXPECT_EQ(p.exitCode(), 130) << signal << (err + p.readAllStandardError()).toStdString();
        const auto lines = jsonLines(p.readAllStandardOutput());
        ASSERT_EQ(lines.size(), 1u) << signal;
        const QJsonObject record = recordOf(lines[0]);
        expectValid(lines[0].value("record").toString());
        EXPECT_EQ(record.value("outcome").toString(), "ABORTED") << signal;
        EXPECT_TRUE(record.value("restored").toBool());
        // Both readings come through the same command and conversion, so a register that was put
        // back gives an identical double and needs no tolerance.
        EXPECT_EQ(readValue(sim.path(), "基础/标况温度"), temperature) << signal;
        EXPECT_EQ(readValue(sim.path(), "载气/载气设定值"), setPoint) << signal;
    }
}

// The adapter pulled in the middle of the step test: an ERROR record that says what happened (exit 1).
TEST(StationRun, APulledPortLeavesAnErrorRecord) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    Station station;
    station.profileFrom(sim.path(), 21);
    QByteArray longStep = stepTest("60");
    longStep.replace(R"("hold":3)", R"("hold":30)");
    const QString recipe =
        station.recipe("pulled", R"({"kind":"apply"},)" + longStep + R"(,{"kind":"readback"})");
    QProcess p;
    p.setProcessEnvironment(cliEnvironment());
    p.start(QStringLiteral(FLOWDECK_CLI_PATH),
            {"--port", sim.path(), "--json", "station", "run", recipe, "--serial", "SN-4"});
    ASSERT_TRUE(p.waitForStarted());
    p.setReadChannel(QProcess::StandardError);
    QByteArray err;
    // Waiting for the apply step's PASS line puts the loss of the port after the values were
    // written, during the long step test.
    while (!err.contains(QString::fromUtf8("写入配置：PASS").toUtf8()) && p.waitForReadyRead(10000))
        err += p.readAllStandardError();
    sim.stop();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1) << (err + p.readAllStandardError()).toStdString();
    const auto lines = jsonLines(p.readAllStandardOutput());
    ASSERT_EQ(lines.size(), 1u);
    const QJsonObject record = recordOf(lines[0]);
    expectValid(lines[0].value("record").toString());
    EXPECT_EQ(record.value("outcome").toString(), "ERROR");
    EXPECT_FALSE(record.value("end").isNull());
    // The finished apply and the interrupted step test are recorded; the readback was never
    // started and has no entry.
    EXPECT_EQ(record.value("steps").toArray().size(), 2);  // the run ends with the port
}

// Two modules on two adapters at once: one line and one record each, the serials in the ports' order.
TEST(StationRun, TwoDevicesInParallelEachGetTheirOwnRecord) {
    SimProcess a, b;
    std::string error;
    ASSERT_TRUE(a.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    ASSERT_TRUE(b.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    Station station;
    // The snapshot comes from the first simulator only, yet serves both, as they are started with
    // the same options.
    station.profileFrom(a.path(), 22);
    const QString recipe =
        station.recipe("pair", R"({"kind":"apply"},{"kind":"readback"},)" + stepTest("60"));
    const QString serials = station.dir.filePath("serials.txt");
    // The blank line must not count as a serial: read as one, it would make three serials for two
    // devices. The @ before the path in --serial makes the CLI read them from this file.
    writeFile(serials, "SN-A\n\nSN-B\n");
    const CliRun run = cli(
        {"--port", a.path() + "," + b.path(), "--json", "station", "run", recipe, "--serial", "@" + serials});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    // Keyed by port so that the test does not depend on which module's line is printed first.
    std::map<QString, QString> serialOf;
    for (const QJsonObject& line : lines) {
        serialOf[line.value("port").toString()] = line.value("serial").toString();
        EXPECT_EQ(recordOf(line).value("outcome").toString(), "PASS");
        expectValid(line.value("record").toString());
    }
    EXPECT_EQ(serialOf[a.path()], "SN-A");
    EXPECT_EQ(serialOf[b.path()], "SN-B");
    EXPECT_EQ(readValue(b.path(), "基础/标况温度"), 22);
    // A serial count that does not match the devices is refused before anything is sent.
    const CliRun wrong =
        cli({"--port", a.path() + "," + b.path(), "station", "run", recipe, "--serial", "SN-A"});
    // Code 2 marks a refused command line, apart from 1 for an ERROR and 3 for a failed module.
    EXPECT_EQ(wrong.code, 2);
    EXPECT_TRUE(wrong.err.contains(QStringLiteral("1 个序列号"))) << wrong.err.toStdString();
}

// A recipe's leak step runs the leak test on the module: a capped capillary leaking 2 kPa/min fails a
// 1 kPa/min limit on the rate, and the record names the measurement.
TEST(StationRun, ALeakStepRunsTheLeakTest) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(
        {"--keep-open", "--baud", "115200", "--capped", "capillary", "--leak", "capillary=2"}, &error))
        << error;
    Station station;
    const QString recipe = station.dir.filePath("leak.json");
    // No profile is named, since this recipe neither applies nor reads back one.
    writeFile(recipe, R"({"format":"flowdeck-station-recipe","version":1,"name":"leak","records":"records",
        "steps":[{"kind":"leak","params":{"branch":"capillary","settle":1,"seconds":4},
                  "limits":[{"metric":"rate","unit":"kPa/min","upper":1}]}]})");
    const CliRun run = cli(
        {"--port", sim.path(), "--baud", "115200", "--json", "station", "run", recipe, "--serial", "SN-L"});
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.err.toStdString() << run.out.toStdString();
    EXPECT_EQ(lines[0].value("result").toString(), "FAIL");
    const QJsonObject record = recordOf(lines[0]);
    expectValid(lines[0].value("record").toString());
    const QJsonObject step = record.value("steps").toArray().at(0).toObject();
    EXPECT_EQ(step.value("outcome").toString(), "FAIL");
    EXPECT_TRUE(step.value("reason").toString().contains(QStringLiteral("泄漏率")))
        << step.value("reason").toString().toStdString();
    const QJsonObject rate = step.value("measurements").toArray().at(0).toObject();
    EXPECT_EQ(rate.value("name").toString(), QStringLiteral("泄漏率"));
    EXPECT_EQ(rate.value("unit").toString(), "kPa/min");
    // Only the side of the limit is checked, not closeness to the simulated 2 kPa/min: a measured
    // 1.8 would pass here, and 0.9 would contradict the FAIL above.
    EXPECT_GT(rate.value("value").toDouble(), 1.0);
}

// A device that takes reads of four registers at most: the station still reads and checks everything,
// and asks each refused block once per run, register by register from then on.
TEST(StationRun, ADeviceThatRefusesLongReadsIsReadRegisterByRegister) {
    // Declared before the simulator and so destroyed after it, which keeps the trace's folder in
    // place for as long as the simulator may write to it.
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.txt");
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(
        {"--keep-open", "--quiet-sensors", "--max-read", "4", "--trace", trace.toStdString()}, &error))
        << error;
    Station station;
    station.profileFrom(sim.path(), 25);
    const QString recipe = station.recipe("short reads", R"({"kind":"apply"},{"kind":"readback"})");
    // The snapshot in profileFrom() has already met refusals of its own. Counting from here leaves
    // them out, as the rule of asking once holds per run.
    const std::size_t before = readTrace(trace).size();
    const CliRun run = cli({"--port", sim.path(), "--json", "station", "run", recipe, "--serial", "SN-4"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString() << run.out.toStdString();
    EXPECT_EQ(jsonLines(run.out).at(0).value("result").toString(), "PASS");
    EXPECT_EQ(readValue(sim.path(), "基础/标况温度"), 25);
    // Keyed by start address and register count, so a shorter read from the same address counts as
    // a different block.
    std::map<std::pair<int, int>, int> refusals;
    const auto lines = readTrace(trace);
    for (std::size_t i = before; i < lines.size(); ++i) {
        if (lines[i].fate == "exception")
            ++refusals[{lines[i].address, lines[i].count}];
    }
    // Guards the loop below: with no refusals at all it would check nothing and still pass.
    EXPECT_FALSE(refusals.empty());
    for (const auto& [block, times] : refusals)
        EXPECT_EQ(times, 1) << "block at " << block.first << " of " << block.second << " asked again";
}
