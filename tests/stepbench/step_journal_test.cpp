// The step bench's journal: runs survive a restart, a corrupt line costs only itself, deleting and
// exporting work on whole runs.
#include "stepbench/step_journal.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstring>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Builds the run that most tests here write and read back. Only the id and the P gain vary, so
// calling it twice with the same arguments gives equal fields, and a loaded run can be compared
// with a fresh one.
step::StepRunRecord sampleRun(const QString& id, double p) {
    step::StepRunRecord run;
    run.id = id;
    // The 250 ms matter: startedAt is compared whole after a reload, so a journal that kept only
    // full seconds would fail. The CSV heading shows the same time as 09:41:07.
    run.startedAt = QDateTime(QDate(2026, 12, 16), QTime(9, 41, 7, 250));
    run.branch = 1;
    run.pidGroup = 3;
    run.controlSwitch = 0.0;
    run.deviceAddress = 7;
    run.controlledName = QStringLiteral("柱前压");
    // The D gain has no value, as opposed to a value of zero. It must come back from the journal
    // still empty, and the CSV heading prints it as D=?.
    run.gains = {{QStringLiteral("不分流 P"), 570, p},
                 {QStringLiteral("不分流 I"), 572, 2.0},
                 {QStringLiteral("不分流 D"), 576, std::nullopt}};
    run.filters = {{QStringLiteral("毛细滤波器"), 485, 0.02}};
    run.startValue = 50;
    run.targetValue = 100;
    run.holdSeconds = 3;
    run.stepBack = true;
    step::StepRecord up{50, 100, {{0.0, 50.0}, {0.1, 80.5}, {0.2, 100.25}}, {}};
    // One metric with a value and one absent with its reason, so that both forms go through the
    // round trip.
    up.metrics.overshoot = step::Metric::of(0.5);
    up.metrics.settlingTime = step::Metric::absent(QStringLiteral("未进入 ±2 % 带"));
    step::StepRecord down{100, 50, {{0.0, 100.0}}, {}};
    run.steps = {up, down};
    return run;
}

TEST(StepJournal, RunsComeBackAsWrittenAndACorruptLineIsSkippedByNumber) {
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so the first append has to create it.
    step::StepJournal journal(dir.filePath(QStringLiteral("sub/step-runs.jsonl")));
    QString error;
    ASSERT_TRUE(journal.append(sampleRun(QStringLiteral("a"), 3.0), &error)) << error.toStdString();
    {
        QFile file(journal.path());
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("{\"format\":\"flowdeck-step-run\",\"version\":1,\"id\":\"half\n");
    }
    step::StepRunRecord trial = sampleRun(QStringLiteral("b"), 6.0);
    trial.autotuneRun = QStringLiteral("tune-1");  // a trial of an auto-tune run keeps its tag
    trial.autotuneTrial = 4;
    ASSERT_TRUE(journal.append(trial, &error));

    const auto loaded = journal.load();
    ASSERT_EQ(loaded.runs.size(), 2u);
    ASSERT_EQ(loaded.problems.size(), 1);
    EXPECT_TRUE(loaded.problems[0].contains(QStringLiteral("第 2 行"))) << loaded.problems[0].toStdString();

    const step::StepRunRecord& back = loaded.runs[1];
    // A fresh copy without the two auto-tune tags, which is why those are checked against literals
    // below.
    const step::StepRunRecord written = sampleRun(QStringLiteral("b"), 6.0);
    EXPECT_EQ(back.startedAt, written.startedAt);
    EXPECT_EQ(back.gains, written.gains);
    EXPECT_EQ(back.filters, written.filters);
    EXPECT_EQ(back.controlSwitch, written.controlSwitch);
    EXPECT_EQ(back.controlledName, written.controlledName);
    EXPECT_EQ(back.autotuneRun, QStringLiteral("tune-1"));
    EXPECT_EQ(back.autotuneTrial, 4);
    // Run "a" was written without tags and must read back as empty and 0, taking nothing over from
    // the tagged run.
    EXPECT_TRUE(loaded.runs[0].autotuneRun.isEmpty());
    EXPECT_EQ(loaded.runs[0].autotuneTrial, 0);
    ASSERT_EQ(back.steps.size(), 2u);
    EXPECT_EQ(back.steps[0].samples.size(), 3u);
    EXPECT_EQ(back.steps[0].samples[2].value, 100.25);
    EXPECT_EQ(back.steps[0].metrics.overshoot.value, 0.5);
    EXPECT_EQ(back.steps[0].metrics.settlingTime.reason, written.steps[0].metrics.settlingTime.reason);

    ASSERT_TRUE(journal.remove(QStringLiteral("a"), &error));
    const auto after = journal.load();
    ASSERT_EQ(after.runs.size(), 1u);
    EXPECT_EQ(after.runs[0].id, QStringLiteral("b"));
}

TEST(StepJournal, GainsAreWrittenAsTheShortestTextOfTheSingleTheDeviceHolds) {
    // The nearest float to 1.08485 is slightly smaller. Printing the widened double in full would
    // show those extra digits, although the device holds only a float.
    const double single = double(1.08485f);  // 1.0848499536514282 as a double
    const std::string line = step::toJsonLine(sampleRun(QStringLiteral("a"), single));
    // The closing brace is part of the search text, so the number must end right after 1.08485
    // with no further digits.
    EXPECT_NE(line.find("\"value\":1.08485}"), std::string::npos) << line;
    EXPECT_EQ(line.find("1.08484995"), std::string::npos) << line;
    QString why;
    const auto back = step::fromJsonLine(line, &why);
    ASSERT_TRUE(back) << why.toStdString();
    // Compared as floats on purpose: the double parsed from "1.08485" differs from the widened
    // float, and the two meet again only when narrowed.
    EXPECT_EQ(float(*back->gains[0].value), float(single));
}

TEST(StepJournal, LoadsOnlyTheNewestRunsAndRefusesOtherFormats) {
    QTemporaryDir dir;
    step::StepJournal journal(dir.filePath(QStringLiteral("j.jsonl")));
    QString error;
    // The ids are "0" to "3" in the order written. A limit of 2 leaves "2" and "3", oldest first,
    // so the first loaded run is "2".
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(journal.append(sampleRun(QString::number(i), i), &error));
    const auto loaded = journal.load(2);
    ASSERT_EQ(loaded.runs.size(), 2u);
    EXPECT_EQ(loaded.runs[0].id, QStringLiteral("2"));

    QString why;
    EXPECT_FALSE(step::fromJsonLine(R"({"format":"other","version":1})", &why));
    EXPECT_FALSE(step::fromJsonLine(R"({"format":"flowdeck-step-run","version":2})", &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST(StepJournal, AppendsNeverRewriteAndReadingFromTheEndCrossesBlocks) {
    QTemporaryDir dir;
    step::StepJournal journal(dir.filePath(QStringLiteral("j.jsonl")));
    QString error;
    // A line cut short by a crash, then runs whose lines are longer than a read block together.
    {
        QFile file(journal.path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // No line end follows this fragment. The next append must begin a line of its own; joined
        // to the fragment, run "big" would be unreadable too.
        file.write("{\"format\":\"flowdeck-step-run\",\"ver");
    }
    step::StepRunRecord big = sampleRun(QStringLiteral("big"), 1.0);
    // Adds to the three samples already there, hence 6003 after loading.
    for (int i = 0; i < 6000; ++i) big.steps[0].samples.push_back({i * 0.01, 50.0 + i});
    ASSERT_TRUE(journal.append(big, &error));
    ASSERT_TRUE(journal.append(sampleRun(QStringLiteral("small"), 2.0), &error));
    ASSERT_TRUE(journal.remove(QStringLiteral("small"), &error));
    QFile file(journal.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Taken after the removal, so the comparison below judges the one append that follows and not
    // what remove() does to the file.
    const QByteArray before = file.readAll();
    ASSERT_TRUE(journal.append(sampleRun(QStringLiteral("last"), 3.0), &error));
    file.seek(0);
    EXPECT_TRUE(file.readAll().startsWith(before)) << "an append changed what was there";

    const auto loaded = journal.load();
    ASSERT_EQ(loaded.runs.size(), 2u);
    EXPECT_EQ(loaded.runs[0].id, QStringLiteral("big"));
    EXPECT_EQ(loaded.runs[0].steps[0].samples.size(), 6003u);
    EXPECT_EQ(loaded.runs[1].id, QStringLiteral("last"));
    ASSERT_EQ(loaded.problems.size(), 1);  // the cut line, named
    EXPECT_TRUE(loaded.problems[0].contains(QStringLiteral("第 1 行"))) << loaded.problems[0].toStdString();
}

#ifndef _WIN32
TEST(StepJournal, FourProcessesAppendingAtOnceKeepEveryRun) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("j.jsonl"));
    // 4 writers with 30 runs each make 120 lines, with ids from "0-0" to "3-29".
    constexpr int kWriters = 4, kRuns = 30;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Made in the child, so the processes share nothing but the path and the journal
            // itself has to keep their lines apart.
            step::StepJournal journal(path);
            QString error;
            // In the loop the append stands before "&& ok", so later runs are still written after
            // one has failed, and a single failure still shows in the exit code.
            bool ok = true;
            for (int r = 0; r < kRuns; ++r)
                ok = journal.append(sampleRun(QStringLiteral("%1-%2").arg(w).arg(r), r), &error) && ok;
            ::_exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    // Waiting for the children comes before loading, otherwise runs still being written would
    // count as lost.
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The limit lies well above the 120 runs expected, so the cap on loaded runs cannot hide any
    // or be mistaken for a loss.
    const auto loaded = step::StepJournal(path).load(1000);
    EXPECT_TRUE(loaded.problems.isEmpty()) << loaded.problems.join('\n').toStdString();
    // The processes interleave in no fixed order, so the ids are checked as a set.
    QSet<QString> ids;
    for (const auto& run : loaded.runs) ids.insert(run.id);
    for (int w = 0; w < kWriters; ++w)
        for (int r = 0; r < kRuns; ++r)
            EXPECT_TRUE(ids.contains(QStringLiteral("%1-%2").arg(w).arg(r))) << w << "-" << r;
}
#endif

TEST(StepJournal, CsvHasOneBlockPerStepAndOneRowPerSample) {
    const step::StepRunRecord runs[] = {sampleRun(QStringLiteral("a"), 3.0)};
    const QStringList lines = step::csvText(runs).split(QLatin1Char('\n'));
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("# 12-16 09:41:07 P=3.0 I=2.0 D=? 50.0 -> 100.0")))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("run,step,t_s,柱前压"));
    // The second sample of the first step: steps are numbered from 1, and the value is written
    // without padding zeros.
    EXPECT_EQ(lines[3], QStringLiteral("a,1,0.1,80.5"));
    EXPECT_EQ(lines[5], QString());
    EXPECT_EQ(lines[7], QStringLiteral("run,step,t_s,柱前压"));

    // On disk: that text in UTF-8 after a byte-order mark, for Excel; LF line ends on every system.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("runs.csv"));
    QString error;
    ASSERT_TRUE(step::exportCsv(path, runs, &error)) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is read without text translation, so a CRLF line end would show up as a difference
    // here.
    EXPECT_EQ(file.readAll(), QByteArray("\xEF\xBB\xBF") + step::csvText(runs).toUtf8());
}

}  // namespace

// A whole-number key holding a fraction or a number beyond int refuses the line and names the key; it
// is never converted to some other number (the conversion of 5.8e89 to int is undefined).
TEST(StepJournal, AWholeNumberKeyOutOfRangeRefusesTheLineNamingIt) {
    const std::string good = step::toJsonLine(sampleRun(QStringLiteral("a"), 3.0));
    const struct {
        const char* from;
        const char* to;
        const char* key;
    } cases[] = {
        {R"("address":570)", R"("address":5.8e89)", "address"},
        {R"("address":570)", R"("address":4294967297)", "address"},
        {R"("branch":1)", R"("branch":1.5)", "branch"},
        {R"("deviceAddress":7)", R"("deviceAddress":-9999999999)", "deviceAddress"},
    };
    for (const auto& c : cases) {
        std::string line = good;
        const auto at = line.find(c.from);
        // Stops the case if the writer's spelling of the key changes; the replacement needs a
        // valid position. The search text starts with a quote, so "address" does not match inside
        // "deviceAddress".
        ASSERT_NE(at, std::string::npos) << c.from;
        line.replace(at, std::strlen(c.from), c.to);
        QString why;
        EXPECT_FALSE(step::fromJsonLine(line, &why)) << c.to;
        EXPECT_TRUE(why.contains(QLatin1String(c.key))) << why.toStdString();
    }
}
