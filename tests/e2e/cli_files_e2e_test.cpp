// flowdeck-cli's files on disks that refuse them: a small tmpfs filled to the last byte and /dev/full.
// Whatever fails, a file the user had stays byte for byte, a device node stays a device node, nothing
// is sent to the device after a backup failed, and the run ends with exit 1 and one error line.
#include "cli_run.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// A 64 KiB tmpfs in a folder of the test's own, filled up; unmounted again when the test ends.
class FullDisk {
  public:
    // Mounts over the temporary folder, which needs root. A refused mount is recorded in m_mounted
    // instead of failing the test, so callers check mounted() first and skip; without a mount
    // nothing is filled, since the folder would then lie on the machine's own disk.
    FullDisk() {
        m_mounted = ::mount("tmpfs", qPrintable(m_dir.path()), "tmpfs", 0, "size=64k") == 0;
        if (m_mounted)
            fillUp();
    }
    ~FullDisk() {
        // This body runs before m_dir is destroyed, so the folder is an ordinary one again when
        // QTemporaryDir removes it. MNT_DETACH takes the mount out of the tree even if something
        // still has a file open on it.
        if (m_mounted)
            ::umount2(qPrintable(m_dir.path()), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // A file written before the disk filled up.
    void keep(const QString& name, const QByteArray& content) {
        // The disk is already full, so the filler has to go before there is room for the content.
        // All kept files share the 64 KiB.
        QFile::remove(path(QStringLiteral("filler")));
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        // Closing pushes out the bytes QFile still buffers; they must be on the disk before the
        // filler takes the remaining space.
        f.close();
        fillUp();
    }

  private:
    // Fills in two passes, 512-byte blocks and then single bytes, each running until a write or
    // its flush fails. Since 64 KiB is 128 such blocks, the first pass is bounded by the size of
    // the mount.
    void fillUp() {
        QFile filler(path(QStringLiteral("filler")));
        filler.open(QIODevice::Append);
        const QByteArray block(512, 'x');
        // The flush is what meets the full disk: a small write lands in QFile's buffer and reports
        // success whether or not there is space.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        // A last few bytes: the disk then refuses even a short line.
        while (filler.write("x", 1) == 1 && filler.flush()) {
        }
    }
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// The marker keeps a file that is absent apart from one that is empty, so a comparison also
// catches a file truncated to nothing or created where none was.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Counts the stderr lines carrying the program's prefix; other output on stderr does not add to
// the number.
int errorLines(const QString& err) {
    return int(
        err.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QStringLiteral("flowdeck-cli:")).size());
}

// Runs the program with an environment of the caller's choosing and, if asked, with stdout sent to
// a file. With stdoutFile set the returned output is empty, as QProcess then has nothing to read
// back. A crash gives -1, so it cannot pass for the exit code 1 the tests expect.
CliRun cliWith(const QStringList& args, const QProcessEnvironment& env, const QString& stdoutFile = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!stdoutFile.isEmpty())
        p.setStandardOutputFile(stdoutFile);
    p.start(QStringLiteral(FLOWDECK_CLI_PATH), args);
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

class CliFiles : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a simulator
    // that did not start.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.start({"--keep-open", "--quiet-sensors"}, &error)) << error;
    }
    QStringList on(const QStringList& args) const { return QStringList{"--port", sim.path()} + args; }
    SimProcess sim;
};

}  // namespace

TEST_F(CliFiles, AFullDiskKeepsTheFileThereAndFailsTheRun) {
    FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const QByteArray good = R"({"format":"flowdeck-profile"})";
    const QByteArray rows = "\xEF\xBB\xBFtime,状态/温度\n2026-01-01T00:00:00.000,25\n";
    // Each keep() ends by filling the disk again, so all three files are in place and no space is
    // left when the first case runs.
    disk.keep(QStringLiteral("good.json"), good);
    disk.keep(QStringLiteral("page.html"), good);
    disk.keep(QStringLiteral("rows.csv"), rows);
    struct Case {
        const char* what;
        QStringList args;
        QString file;
        QByteArray before;
    };
    // The cases share one disk and run in order. In the third, the snapshot goes to x.json, which
    // did not exist before; the folder listing after the loop shows that it was not left behind.
    // The last case expects the marker from contents(), meaning no new.csv at all.
    const Case cases[] = {
        {"snapshot", {"snapshot", "-o", disk.path("good.json")}, disk.path("good.json"), good},
        {"report", {"report", "-o", disk.path("page.html")}, disk.path("page.html"), good},
        {"snapshot --report",
         {"snapshot", "-o", disk.path("x.json"), "--report", disk.path("page.html")},
         disk.path("page.html"),
         good},
        {"watch --csv",
         {"watch", "温度", "--seconds", "0.5", "--csv", disk.path("rows.csv")},
         disk.path("rows.csv"),
         rows},
        {"watch --csv, new file",
         {"watch", "温度", "--seconds", "0.5", "--csv", disk.path("new.csv")},
         disk.path("new.csv"),
         "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun run = cli(on(c.args));
        EXPECT_EQ(run.code, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("磁盘空间不足"))) << run.err.toStdString();
        EXPECT_EQ(contents(c.file), c.before);
    }
    // Hidden files are listed too, because a temporary file may have a name starting with a dot.
    // entryList sorts by name, which gives the expected order.
    const QStringList left = QDir(disk.path({})).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, (QStringList{"filler", "good.json", "page.html", "rows.csv"})) << "temporary files left";
}

TEST_F(CliFiles, ABackupThatCannotBeWrittenStopsApplyBeforeAnyWrite) {
    FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("good.json"));
    ASSERT_EQ(cli(on({"snapshot", "-o", profile})).code, 0);
    // Changed after the snapshot, so the profile and the device differ and apply has a value to
    // write. If it wrote despite the failed backup, the read at the end would no longer show 3.5.
    ASSERT_EQ(cli(on({"write", "载气/积分限幅=3.5"})).code, 0);
    QProcessEnvironment env = cliEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), disk.path({}));
    QDir().mkpath(disk.path(QStringLiteral("TORVA/Flowdeck/backups")));

    const CliRun apply = cliWith(on({"apply", profile}), env);
    EXPECT_EQ(apply.code, 1) << apply.err.toStdString();
    EXPECT_TRUE(apply.err.contains(QStringLiteral("未写入任何值"))) << apply.err.toStdString();
    const CliRun read = cli(on({"read", "载气/积分限幅"}));
    // The tabs make this match the whole field: 13.5 or 3.55 would not pass.
    EXPECT_TRUE(read.out.contains("\t3.5\t")) << read.out.toStdString();
}

TEST_F(CliFiles, DevFullIsWrittenIntoNeverReplacedAndFailsTheRun) {
    if (!QFileInfo(QStringLiteral("/dev/full")).exists())
        GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char* what;
        QStringList args;
        QString stdoutFile;
    };
    // /dev/full opens normally and refuses each write with "no space left". The first two cases
    // reach it by path, the other three as the program's own stdout.
    const Case cases[] = {
        {"snapshot -o", {"snapshot", "-o", "/dev/full"}, {}},
        {"watch --csv", {"watch", "温度", "--seconds", "0.5", "--csv", "/dev/full"}, {}},
        {"read > /dev/full", {"read", "载气/积分限幅"}, "/dev/full"},
        {"watch > /dev/full", {"watch", "温度", "--seconds", "0.5"}, "/dev/full"},
        {"--json read > /dev/full", {"--json", "read", "载气/积分限幅"}, "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun run = cliWith(on(c.args), cliEnvironment(), c.stdoutFile);
        EXPECT_EQ(run.code, 1) << run.err.toStdString();
        EXPECT_EQ(errorLines(run.err), 1) << run.err.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat("/dev/full", &st), 0);
        // Saving through a temporary file renamed over the path would leave a regular file here,
        // and the character device would be gone.
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full was replaced";
    }
}

TEST_F(CliFiles, AMissingFolderIsFoundBeforeTheDeviceIsRead) {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no-such-folder/x"));
    const QStringList commands[] = {
        {"snapshot", "-o", missing + ".json"},
        {"report", "-o", missing + ".html"},
        {"watch", "温度", "--seconds", "0.5", "--csv", missing + ".csv"},
    };
    for (const QStringList& args : commands) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const CliRun run = cli(on(args));
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.err.contains(QStringLiteral("不存在"))) << run.err.toStdString();
        // The order is judged from stderr: the missing folder must be reported without any message
        // that mentions reading.
        EXPECT_FALSE(run.err.contains(QStringLiteral("读取"))) << "the device was read first";
    }
}

TEST_F(CliFiles, DevStdoutIsWrittenIntoWhateverStdoutIs) {
    const CliRun piped = cli(on({"snapshot", "-o", "/dev/stdout"}));
    EXPECT_EQ(piped.code, 0) << piped.err.toStdString();
    EXPECT_TRUE(piped.out.contains("\"flowdeck-profile\"")) << piped.out.left(200).toStdString();
}

// A station run whose record cannot be written would leave a tested, configured module and nothing on
// file: it tests nothing, sends the module nothing, and says ERROR with the reason.
TEST_F(CliFiles, AStationRecordThatCannotBeWrittenTestsNothing) {
    FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("golden.json"));
    ASSERT_EQ(cli(on({"snapshot", "-o", profile})).code, 0);
    QJsonObject golden = QJsonDocument::fromJson(bytesOf(profile)).object();
    QJsonArray registers = golden.value("registers").toArray();
    // Iterating a non-const QJsonArray yields references to its elements even with plain auto, so
    // assigning to entry changes the array itself.
    for (auto entry : registers) {
        QJsonObject e = entry.toObject();
        if (e.value("name").toString() == QStringLiteral("基础/标况温度"))
            e["value"] = 25;  // the device holds 20: the apply step would write it
        entry = e;
    }
    // value() returned a copy of the array, so the edited one has to be put back into the object.
    golden["registers"] = registers;
    writeFile(profile, QJsonDocument(golden).toJson());
    // The recipe names its profile without a folder, so both files are put in the same one.
    const QString recipe = dir.filePath(QStringLiteral("recipe.json"));
    writeFile(recipe,
              R"({"format":"flowdeck-station-recipe","version":1,"name":"full","profile":"golden.json",
        "steps":[{"kind":"apply","burn":true},{"kind":"readback"}]})");
    // The folder exists before the run, so the expected error is the full disk and not a missing
    // folder.
    ASSERT_TRUE(QDir().mkpath(disk.path(QStringLiteral("records"))));

    const CliRun run = cli(on({"--json", "station", "run", recipe, "--serial", "SN-F", "--out",
                               disk.path(QStringLiteral("records"))}));
    EXPECT_EQ(run.code, 1) << run.err.toStdString();
    EXPECT_EQ(errorLines(run.err), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("磁盘空间不足"))) << run.err.toStdString();
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out.toStdString();
    EXPECT_EQ(lines[0].value("result").toString(), "ERROR");
    EXPECT_TRUE(lines[0].value("junit").isNull()) << "no file is named that is not there";
    const CliRun read = cli(on({"read", "基础/标况温度"}));
    // Still 20 and not the profile's 25: the apply step did not reach the device.
    EXPECT_TRUE(read.out.contains("\t20\t")) << read.out.toStdString();
}
