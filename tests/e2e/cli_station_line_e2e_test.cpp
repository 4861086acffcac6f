// station run on a line as a factory runs it: the shipped example recipe on two adapters with two modules
// each (kd71-sim --also-address), and twenty short runs against lines that lose, repeat, garble, delay
// and hold back answers, some stopped by a signal, one with its adapter pulled. Every module named must
// come out with its record, its JUnit file and its certificate, and every device as the run should leave
// it (the simulator's trace says what it held last).
#include "cli_run.h"
#include "sim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>

namespace {

const QString kSchema = QStringLiteral(FLOWDECK_SOURCE_DIR "/docs/station/test-record.schema.json");
const QString kExampleRecipe = QStringLiteral(FLOWDECK_SOURCE_DIR "/docs/station/kd71-example.json");

// flowdeck-cli run to its end, for runs longer than cli() waits.
CliRun longCli(const QStringList& args, int timeoutMs) {
    QProcess p;
    p.setProcessEnvironment(cliEnvironment());
    p.start(QStringLiteral(FLOWDECK_CLI_PATH), args);
    if (!p.waitForFinished(timeoutMs))
        p.kill();
    p.waitForFinished();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

// The records checked against the shipped schema by an independent validator (python3-jsonschema).
struct SchemaCheck {
    bool available = true;
    QString problems;  // one line per violation, naming the file
};
SchemaCheck validateRecords(const QStringList& records) {
    QProcess p;
    p.start(QStringLiteral("python3"),
            QStringList{"-c",
                        "import json,sys\n"
                        "try:\n import jsonschema\nexcept ImportError:\n sys.exit(77)\n"
                        "v=jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
                        "bad=0\n"
                        "for p in sys.argv[2:]:\n"
                        " for e in v.iter_errors(json.load(open(p))):\n"
                        "  print(p, list(e.absolute_path), e.message); bad=1\n"
                        "sys.exit(bad)",
                        kSchema} +
                records);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return {false, {}};
    if (p.exitCode() == 77)
        return {false, {}};
    return {true, p.exitCode() == 0
                      ? QString()
                      : QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

const char* const kNoValidator =
    "python3-jsonschema is not installed (scripts/setup installs it): the records were not checked against "
    "docs/station/test-record.schema.json";

QJsonObject jsonOf(const QString& path) {
    return QJsonDocument::fromJson(bytesOf(path)).object();
}

// The test cases of a JUnit file and how many of them failed or erred; a parse error fails the test.
struct JUnit {
    int testCases = 0;
    QStringList failed;  // the names of the cases with a <failure> or an <error>
};
JUnit junitOf(const QString& path) {
    JUnit junit;
    QXmlStreamReader xml(bytesOf(path));
    QString current;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("testcase")) {
            ++junit.testCases;
            current = xml.attributes().value(QLatin1String("name")).toString();
        } else if (xml.name() == QLatin1String("failure") || xml.name() == QLatin1String("error")) {
            junit.failed << current;
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return junit;
}

// Whether a trace line carries `words` holding registers from `reg` of one device on the line (`slave` 0
// for the device at --address, else another one's --also-address): a read or write it answered, with
// the values held after it.
bool carries(const TraceLine& t, int slave, int reg, int words) {
    const auto marked = t.loops.find("slave");
    const int whose = marked == t.loops.end() ? 0 : int(marked->second);
    const bool holding = t.function == 3 || t.function == 6 || t.function == 16;
    return whose == slave && holding && t.fate == "reply" && int(t.words.size()) == t.count &&
           t.address <= reg && reg + words <= t.address + t.count;
}

std::vector<unsigned> wordsAt(const TraceLine& t, int reg, int words) {
    const auto from = t.words.begin() + (reg - t.address);
    return {from, from + words};
}

// What a register held first (before the run changed it) and last, by the simulator's trace.
template <typename Lines>
std::optional<std::vector<unsigned>> heldIn(const Lines& lines, int slave, int reg, int words) {
    for (const TraceLine& t : lines) {
        if (carries(t, slave, reg, words))
            return wordsAt(t, reg, words);
    }
    return std::nullopt;
}
std::optional<double> firstFloat(const std::vector<TraceLine>& trace, int slave, int reg) {
    const auto words = heldIn(trace, slave, reg, 2);
    return words ? std::optional<double>(wordsValue(*words)) : std::nullopt;
}
std::optional<double> lastFloat(const std::vector<TraceLine>& trace, int slave, int reg) {
    const auto words = heldIn(std::ranges::reverse_view(trace), slave, reg, 2);
    return words ? std::optional<double>(wordsValue(*words)) : std::nullopt;
}
std::optional<unsigned> lastInt(const std::vector<TraceLine>& trace, int slave, int reg) {
    const auto words = heldIn(std::ranges::reverse_view(trace), slave, reg, 1);
    return words ? std::optional<unsigned>((*words)[0]) : std::nullopt;
}

bool sentAnything(const std::vector<TraceLine>& trace, int slave) {
    return std::ranges::any_of(trace, [slave](const TraceLine& t) {
        const auto marked = t.loops.find("slave");
        return (marked == t.loops.end() ? 0 : int(marked->second)) == slave;
    });
}

constexpr int kCarrierSetPoint = 11;
constexpr int kValveMode = 13;
constexpr int kStandardTemperature = 17;
constexpr int kCarrierIntegralLimit = 26;

}  // namespace

// The example recipe (every kind of step) on two ports × two addresses: four records that validate,
// each the module's own (its address register, its serial in the order given), JUnit that parses with
// one case per step, a certificate each. The simulated modules' uncapped capillary branches leak
// through their outlets, so the leak test fails each one (capped, it passes: see the guide); every other
// step passes, the zero check on the purge branch and the reference meter's
// calibration check included, on the second module of each line as on the first. The step test's times
// are the loop's own on a loaded machine: it may pass or fail its limits, and the first step that did
// not pass is the one named.
TEST(StationExample, TheExampleRecipeOnTwoPortsWithTwoModulesEach) {
    const std::vector<std::string> line{
        "--keep-open",     "--also-address", "2",        "--reference-meter", "9",
        "--quiet-sensors", "--zero-offset",  "carrier=0"};
    SimProcess a, b;
    std::string error;
    ASSERT_TRUE(a.start(line, &error)) << error;
    ASSERT_TRUE(b.start(line, &error)) << error;
    QTemporaryDir out;
    const CliRun run = longCli({"--port", a.path() + "," + b.path(), "--address", "1,2", "--json", "station",
                                "run", kExampleRecipe, "--serial", "SA1,SA2,SB1,SB2", "--operator",
                                QStringLiteral("李四"), "--station", "L2", "--out", out.path()},
                               360000);
    EXPECT_EQ(run.code, 3) << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.err.toStdString();

    const std::map<std::pair<QString, int>, QString> serialOf{
        {{a.path(), 1}, "SA1"}, {{a.path(), 2}, "SA2"}, {{b.path(), 1}, "SB1"}, {{b.path(), 2}, "SB2"}};
    const int stepTest = 2;
    const QStringList expected{"PASS", "PASS", "PASS", "FAIL", "PASS"};  // the others: the leak test fails
    QStringList records;
    for (const QJsonObject& device : lines) {
        const int address = device.value("address").toInt();
        const QString serial = serialOf.at({device.value("port").toString(), address});
        SCOPED_TRACE(serial.toStdString());
        EXPECT_EQ(device.value("serial").toString(), serial);
        records << device.value("record").toString();
        const QJsonObject record = jsonOf(records.back());
        EXPECT_EQ(record.value("outcome").toString(), "FAIL");
        EXPECT_EQ(record.value("address").toInt(), address);
        EXPECT_EQ(record.value("identity").toObject().value(QStringLiteral("基础/地址")).toString(),
                  QString::number(address))
            << "the module's own address register";
        QStringList outcomes, names, failed;
        for (const auto step : record.value("steps").toArray()) {
            outcomes << step.toObject().value("outcome").toString();
            names << step.toObject().value("name").toString();
            if (outcomes.back() != QLatin1String("PASS"))
                failed << names.back();
        }
        ASSERT_EQ(outcomes.size(), 6) << record.value("reason").toString().toStdString();
        EXPECT_TRUE(QStringList({"PASS", "FAIL"}).contains(outcomes.takeAt(stepTest)));
        EXPECT_EQ(outcomes, expected) << record.value("reason").toString().toStdString();
        EXPECT_EQ(device.value("failedStep").toString(), failed.value(0));

        const JUnit junit = junitOf(device.value("junit").toString());
        EXPECT_EQ(junit.testCases, 6);
        EXPECT_EQ(junit.failed, failed) << "a failure element for each step that failed";
        const QByteArray certificate = bytesOf(device.value("certificate").toString());
        EXPECT_TRUE(certificate.contains(serial.toUtf8()));
        EXPECT_TRUE(certificate.contains(QStringLiteral("泄漏测试").toUtf8()));
        EXPECT_TRUE(certificate.trimmed().endsWith("</html>"));
    }
    const SchemaCheck check = validateRecords(records);
    EXPECT_TRUE(check.problems.isEmpty()) << check.problems.toStdString();
    if (!check.available)
        GTEST_SKIP() << kNoValidator;
}

namespace {

// One short run of the fault loop: its own simulated line with two modules, its own faults, and how it
// is stopped.
enum class Stop { None, Interrupt, HangUp, PullPort };

struct FaultRun {
    int index = 0;
    std::vector<std::string> faults;
    Stop stop = Stop::None;
    qint64 stopAtMs = 0;  // after its start
    QElapsedTimer started;
    QTemporaryDir folder;
    QString trace;
    SimProcess sim;
    std::unique_ptr<QProcess> cli;
    bool stopSent = false;
    QStringList serials() const {
        return {QStringLiteral("R%1-1").arg(index, 2, 10, QLatin1Char('0')),
                QStringLiteral("R%1-2").arg(index, 2, 10, QLatin1Char('0'))};
    }
};

// The answers the line loses, repeats, garbles, delays and holds past the link's time-out (150 ms here,
// so that a lost answer costs little time; the late ones come after it).
const std::vector<std::vector<std::string>> kLineFaults{
    {"--drop-every", "13"},
    {"--duplicate-every", "3"},
    {"--late-every", "17", "--late-ms", "400"},
    {"--delay-ms", "30", "--jitter-ms", "20"},
    {"--noise-every", "4"},
    {"--drop-every", "19", "--duplicate-every", "5", "--noise-every", "7", "--late-every", "29", "--late-ms",
     "350"},
};

// Two values to apply (each with its own original), a short step test and a read-back.
void writeShortRecipe(const QString& folder) {
    writeFile(folder + "/short-profile.json",
              R"({"format":"flowdeck-profile","version":1,"created":"2026-12-30T21:25:15.703",
 "tool":"Flowdeck 0.1","port":"","baudRate":115200,"deviceAddress":1,"registers":[
 {"name":"基础/标况温度","address":17,"type":"float","value":30.0},
 {"name":"载气/积分限幅","address":26,"type":"float","value":90.0}]})");
    writeFile(
        folder + "/short.json",
        R"({"format":"flowdeck-station-recipe","version":1,"name":"short","profile":"short-profile.json",
 "steps":[{"kind":"apply"},
  {"kind":"steptest","name":"载气阶跃","branch":"carrier","from":50,"to":60,"hold":1,
   "limits":[{"metric":"overshoot","unit":"%","lower":0,"upper":100}]},
  {"kind":"readback"}]})");
}

void startRun(FaultRun& run, const QString& recipe) {
    run.trace = run.folder.filePath("trace.txt");
    std::vector<std::string> options{"--keep-open", "--also-address", "2",       "--quiet-sensors",
                                     "--baud",      "115200",         "--trace", run.trace.toStdString()};
    options.insert(options.end(), run.faults.begin(), run.faults.end());
    std::string error;
    ASSERT_TRUE(run.sim.start(options, &error)) << error;
    run.cli = std::make_unique<QProcess>();
    run.cli->setProcessEnvironment(cliEnvironment());
    run.cli->start(
        QStringLiteral(FLOWDECK_CLI_PATH),
        {"--port", run.sim.path(), "--baud", "115200", "--timeout", "150", "--address", "1,2", "--json",
         "station", "run", recipe, "--serial", run.serials().join(','), "--out", run.folder.path()});
    ASSERT_TRUE(run.cli->waitForStarted());
    run.started.start();
}

void sendStop(FaultRun& run) {
    run.stopSent = true;
    if (run.stop == Stop::PullPort)
        ::kill(run.sim.pid(), SIGKILL);
    else
        ::kill(pid_t(run.cli->processId()), run.stop == Stop::Interrupt ? SIGINT : SIGHUP);
}

// Drives the runs to their ends, each stop sent at its moment; false when one outlived the limit.
bool finishRuns(std::vector<std::unique_ptr<FaultRun>>& runs, qint64 limitMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool running = false;
        for (auto& run : runs) {
            if (run->cli->state() == QProcess::NotRunning)
                continue;
            running = true;
            if (run->stop != Stop::None && !run->stopSent && run->started.elapsed() >= run->stopAtMs)
                sendStop(*run);
            run->cli->waitForFinished(5);
        }
        if (!running)
            return true;
        if (clock.elapsed() > limitMs)
            return false;
    }
}

// The device of one module as the run should leave it: the set-point and the valve mode as they were,
// the applied values put back after a stop, else as they were or as the profile says.
void expectRestored(const std::vector<TraceLine>& trace, int slave, const QJsonObject& record) {
    const bool aborted = record.value("outcome").toString() == QLatin1String("ABORTED");
    if (record.value("reason").toString() == QStringLiteral("未执行（已中断）")) {
        EXPECT_TRUE(aborted);
        EXPECT_TRUE(record.value("steps").toArray().isEmpty());
        EXPECT_FALSE(sentAnything(trace, slave)) << "a module whose turn never came is sent nothing";
        return;
    }
    EXPECT_TRUE(record.value("restored").toBool()) << record.value("reason").toString().toStdString();
    if (const auto setPoint = lastFloat(trace, slave, kCarrierSetPoint))
        EXPECT_EQ(*setPoint, 50.0) << "the step test's set-point";
    if (const auto valveMode = lastInt(trace, slave, kValveMode))
        EXPECT_EQ(*valveMode, 2u);
    for (const auto& [reg, applied] :
         {std::pair{kStandardTemperature, 30.0}, {kCarrierIntegralLimit, 90.0}}) {
        const auto before = firstFloat(trace, slave, reg);
        const auto after = lastFloat(trace, slave, reg);
        if (!before || !after)
            continue;  // not reached before the stop
        if (aborted)
            EXPECT_EQ(*after, *before) << "register " << reg << " put back after the stop";
        else
            EXPECT_TRUE(*after == *before || *after == applied) << "register " << reg << ": " << *after;
    }
}

}  // namespace

// Twenty runs of a short recipe on lines with faults, some stopped by SIGINT or SIGHUP at moments spread
// over both modules' turns, one with its adapter pulled (the simulator killed): every serial gets one
// record that validates and says how its run ended (a module whose turn never came ABORTED, sent
// nothing), and every device reachable at the end is as the run should leave it.
TEST(StationFaults, TwentyRunsWithFaultsLoseNoRecord) {
    QTemporaryDir recipes;
    writeShortRecipe(recipes.path());
    const QString recipe = recipes.filePath("short.json");
    std::vector<std::unique_ptr<FaultRun>> runs;
    for (int i = 0; i < 20; ++i) {
        auto run = std::make_unique<FaultRun>();
        run->index = i;
        run->faults = kLineFaults[std::size_t(i) % kLineFaults.size()];
        run->stop = i == 10      ? Stop::PullPort
                    : i % 4 == 1 ? Stop::Interrupt
                    : i % 4 == 3 ? Stop::HangUp
                                 : Stop::None;
        run->stopAtMs = 150 + 250 * (i / 2);
        runs.push_back(std::move(run));
    }
    // Ten at a time: each run mostly waits on its line.
    for (std::size_t wave = 0; wave < runs.size(); wave += 10) {
        std::vector<std::unique_ptr<FaultRun>> batch;
        for (std::size_t i = wave; i < wave + 10; ++i) batch.push_back(std::move(runs[i]));
        for (auto& run : batch) ASSERT_NO_FATAL_FAILURE(startRun(*run, recipe));
        ASSERT_TRUE(finishRuns(batch, 50000)) << "a run did not end within 50 s";
        for (std::size_t i = 0; i < batch.size(); ++i) runs[wave + i] = std::move(batch[i]);
    }

    QStringList records;
    for (auto& run : runs) {
        SCOPED_TRACE("run " + std::to_string(run->index));
        const int code = run->cli->exitCode();
        const QString err = QString::fromUtf8(run->cli->readAllStandardError());
        const bool signalled = run->stopSent && run->stop != Stop::PullPort;
        bool aborted = false;
        run->sim.stop();  // its trace is complete now
        const std::vector<TraceLine> trace = readTrace(run->trace);
        const QStringList serials = run->serials();
        for (int slave = 0; slave < 2; ++slave) {
            const QString& serial = serials[slave];
            SCOPED_TRACE(serial.toStdString());
            const QStringList found = QDir(run->folder.path()).entryList({serial + "-*.json"}, QDir::Files);
            ASSERT_EQ(found.size(), 1) << "one record per module and run\n" << err.toStdString();
            records << run->folder.filePath(found.front());
            const QJsonObject record = jsonOf(records.back());
            ASSERT_FALSE(record.isEmpty()) << "the record parses";
            const QString outcome = record.value("outcome").toString();
            EXPECT_TRUE(QStringList({"PASS", "FAIL", "ERROR", "ABORTED"}).contains(outcome))
                << outcome.toStdString();
            EXPECT_TRUE(record.value("end").isString()) << "the run ended: " << err.toStdString();
            EXPECT_EQ(record.value("address").toInt(), slave + 1);
            aborted = aborted || outcome == QLatin1String("ABORTED");
            if (run->stop == Stop::PullPort && run->stopSent) {
                // A module whose turn came after the pull: its record says the port was lost.
                if (record.value("steps").toArray().isEmpty())
                    EXPECT_EQ(record.value("reason").toString(),
                              QStringLiteral("串口已断开：") + run->sim.path());
                continue;  // a device gone with its adapter cannot be put back
            }
            expectRestored(trace, slave == 0 ? 0 : 2, record);
        }
        // A signal that came while a module ran stops the run (exit 130); one that came as it ended
        // stops nothing. Without a signal nothing is ABORTED.
        if (aborted)
            EXPECT_TRUE(signalled && code == 130) << code << "\n" << err.toStdString();
    }
    const SchemaCheck check = validateRecords(records);
    EXPECT_TRUE(check.problems.isEmpty()) << check.problems.toStdString();
    if (!check.available)
        GTEST_SKIP() << kNoValidator;
}
