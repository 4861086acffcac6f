// The data file writer: one open file per record, each round handed to the system when it ends, a sync
// on stop, and a failed write that stops the record with the file and the reason named.
#include "models/recording_writer.h"

#include "models/frame_codec.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = RecordingWriter::TimePoint;

// A device that takes `budget` bytes and then fails as a full disk does.
class FullDiskDevice : public QIODevice {
  public:
    explicit FullDiskDevice(qint64 budget) : m_budget(budget) { open(QIODevice::WriteOnly); }

  protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 size) override {
        if (m_written + size > m_budget) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        m_written += size;
        return size;
    }

  private:
    qint64 m_budget;
    qint64 m_written = 0;
};

QString onDisk(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<none>");
}

// What a test does to the writer and what the file, or the failure, then shows.
struct Step {
    enum Kind { Reply, EndRound, Stop };
    Step(Kind kind, double index = 0, double at = 0, std::optional<QString> expectOnDisk = std::nullopt,
         bool expectFailure = false)
        : kind(kind), index(index), at(at), expectOnDisk(std::move(expectOnDisk)), expectFailure(expectFailure) {}
    Kind kind;
    double index;                         // the reply's sample index
    double at;                            // seconds after the start
    std::optional<QString> expectOnDisk;  // the file's content after the step, when checked
    bool expectFailure;                   // the step reports a failure (and the record stops)
};

TEST(RecordingWriter, FlushesPerRoundSyncsOnStopAndStopsOnAFailedWrite) {
    QTemporaryDir dir;
    const TimePoint t0{std::chrono::seconds(5000)};
    struct Case {
        const char* name;
        QString file;  // relative to the temporary folder; a leading "/" names an absolute path
        std::function<void(const QString& folder)> prepare;
        RecordingWriter::Opener opener;  // the system's files unless set
        std::vector<Step> steps;
        QString reasonContains;  // in the failure text, beside the file's path
    };
    const std::vector<Case> cases = {
        {"a round reaches the disk when it ends, at the latest when the next begins",
         QStringLiteral("rounds.tvdata"),
         {},
         {},
         {{Step::Reply, 1, 0.5, QString()},
          {Step::Reply, 1, 0.6, QString()},  // still in the program's buffer
          {Step::EndRound, 0, 0, QStringLiteral("\n时间(s) 0.5 A 1.0 A 1.0 ")},
          {Step::Reply, 2, 0.75, QStringLiteral("\n时间(s) 0.5 A 1.0 A 1.0 ")},
          // no end of round (a request dropped): the next round's first answer writes it out
          {Step::Reply, 3, 1.0, QStringLiteral("\n时间(s) 0.5 A 1.0 A 1.0 \n时间(s) 0.75 A 1.0 ")},
          {Step::Stop, 0, 0,
           QStringLiteral("\n时间(s) 0.5 A 1.0 A 1.0 \n时间(s) 0.75 A 1.0 \n时间(s) 1.0 A 1.0 ")},
          {Step::Reply, 4, 2.0,  // stopped: nothing more is written
           QStringLiteral("\n时间(s) 0.5 A 1.0 A 1.0 \n时间(s) 0.75 A 1.0 \n时间(s) 1.0 A 1.0 ")}},
         {}},
        {"a folder that does not exist",
         QStringLiteral("gone/data.tvdata"),
         {},
         {},
         {{Step::Reply, 1, 0.5, std::nullopt, true}, {Step::Stop, 0, 0, std::nullopt}},
         {}},
        {"a read-only folder",
         QStringLiteral("locked/data.tvdata"),
         [](const QString& folder) {
             QDir().mkpath(folder + QStringLiteral("/locked"));
             QFile::setPermissions(folder + QStringLiteral("/locked"),
                                   QFileDevice::ReadOwner | QFileDevice::ExeOwner);
         },
         {},
         {{Step::Reply, 1, 0.5, std::nullopt, true}},
         {}},
        {"a full disk: the round that no longer fits stops the record",
         QStringLiteral("full.tvdata"),
         {},
         // Room for two rounds of 21 bytes, not for a third.
         [](const QString&) -> std::unique_ptr<QIODevice> { return std::make_unique<FullDiskDevice>(50); },
         {{Step::Reply, 1, 0.5},
          {Step::EndRound},
          {Step::Reply, 2, 1.0},
          {Step::Reply, 3, 1.5, std::nullopt, true}},
         QStringLiteral("No space left on device")},
#ifdef Q_OS_LINUX
        {"a full disk as the system reports it",
         QStringLiteral("/dev/full"),
         {},
         {},
         {{Step::Reply, 1, 0.5}, {Step::EndRound, 0, 0, std::nullopt, true}},
         {}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.path();
        if (c.prepare)
            c.prepare(folder);
        if (QString(c.name).contains(QStringLiteral("read-only")) &&
            QFileInfo(folder + QStringLiteral("/locked")).isWritable()) {
            // Permissions do not bind this user (root); the missing folder stands for the case.
            continue;
        }
        const QString path = c.file.startsWith(u'/') ? c.file : dir.filePath(c.file);
        RecordingWriter writer(c.opener);
        writer.start(path, t0);
        EXPECT_TRUE(writer.isRecording());
        for (const Step& step : c.steps) {
            std::optional<QString> failure;
            switch (step.kind) {
                case Step::Reply:
                    failure = writer.recordReply(fc::kReadStatus, QStringLiteral("A"), step.index, 1.0,
                                                 t0 + std::chrono::duration_cast<TimePoint::duration>(
                                                          std::chrono::duration<double>(step.at)));
                    break;
                case Step::EndRound:
                    failure = writer.endRound();
                    break;
                case Step::Stop:
                    failure = writer.stop();
                    EXPECT_FALSE(writer.isRecording());
                    break;
            }
            EXPECT_EQ(failure.has_value(), step.expectFailure) << failure.value_or(QString()).toStdString();
            if (failure) {
                EXPECT_TRUE(failure->contains(QDir::toNativeSeparators(path))) << failure->toStdString();
                if (!c.reasonContains.isEmpty()) {
                    EXPECT_TRUE(failure->contains(c.reasonContains)) << failure->toStdString();
                }
                EXPECT_FALSE(writer.isRecording());
                EXPECT_FALSE(writer.file().has_value());
            }
            if (step.expectOnDisk) {
                EXPECT_EQ(onDisk(path), *step.expectOnDisk);
            }
        }
    }
}

TEST(RecordingWriter, AppendsToAnExistingFileAndCreatesItOnlyWithTheFirstPiece) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.tvdata"));
    const TimePoint t0{std::chrono::seconds(10)};
    RecordingWriter writer;
    writer.start(path, t0);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(writer.stop());
    EXPECT_FALSE(QFile::exists(path));

    writer.start(path, t0);
    writer.recordReply(fc::kReadStatus, QStringLiteral("A"), 1, 2.0, t0 + 250ms);
    writer.stop();
    writer.start(path, t0 + 10s);  // a second record in the same file counts from its own start
    writer.recordReply(fc::kReadStatus, QStringLiteral("A"), 7, 3.0, t0 + 12s);
    writer.stop();
    EXPECT_EQ(onDisk(path), QStringLiteral("\n时间(s) 0.25 A 2.0 \n时间(s) 2.0 A 3.0 "));
}

}  // namespace
