#pragma once

// The data file (.tvdata) being recorded: what text each read reply adds, and how it reaches the disk.
//
// One line per sampling round of status reads: a line break, "时间(s) ", the time of the round's first
// answer in seconds since recording started (steady clock), a space, then "<name> <value> " for every
// status register answered in that round. A configuration read answered meanwhile adds "<name>, <value>, "
// and ends the line when its sample index differs from the round's. Numbers are the shortest text that
// reads back as the same double (300.0, 0.1, 1e-7).
//
// The file stays open while recording. What a round adds is handed to the system when the round ends (the
// link's queue ran empty) and at the latest when the next round begins, so a crash loses at most the round
// in progress; stopping also asks the system to put the file on the disk. A write that fails (no such
// folder, no right to write, disk full) stops the recording: going on would leave a file with holes that
// reads as if it were whole. The caller tells the user the text that comes back.

#include <QIODevice>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A status register's name is one word of the line, read up to the space before its value: a space in a
// custom row's name ("my flow") is written as this no-break space, which looks the same, and the reader
// turns it back. Configuration names keep their spaces: the comma after them ends them.
inline constexpr char16_t kNameSpaceInFile = u'\u00A0';

class RecordingWriter {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Opens the file for appending (creating it); an unopened device when that fails, carrying the reason
    // in its errorString(). Tests hand in devices that fail on purpose.
    using Opener = std::function<std::unique_ptr<QIODevice>(const QString& path)>;

    explicit RecordingWriter(Opener opener = {});
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Starts a record into `path` at `since`. The file is neither created nor emptied here: the first
    // piece written creates it, and an existing file is appended to. A record already running is stopped.
    void start(const QString& path, TimePoint since);
    // Writes what is pending, syncs the file to the disk and closes it. The failure text when that failed.
    std::optional<QString> stop();

    bool isRecording() const { return m_path.has_value(); }
    const std::optional<QString>& file() const { return m_path; }
    TimePoint since() const { return m_since; }

    // A read reply applied while recording: status replies (function 4) and configuration replies
    // (function 3). `sampleIndex` is the register's chartIndexBuff: a new one starts a new round.
    // `answeredAt` is when the reply arrived. On failure the recording has stopped and the text says
    // which file and why.
    std::optional<QString> recordReply(int functionCode, const QString& name, double sampleIndex,
                                       double value, TimePoint answeredAt);
    // The round is complete (nothing more is queued): hand its text to the system.
    std::optional<QString> endRound();

  private:
    std::optional<QString> write(const QByteArray& bytes);
    std::optional<QString> flush();
    std::optional<QString> fail(const QString& reason);

    Opener m_opener;
    std::unique_ptr<QIODevice> m_device;
    std::optional<QString> m_path;
    TimePoint m_since{};
    double m_recordTime = 0.0;  // the sample index of the round being written
    bool m_dirty = false;       // written since the last flush
};

// The system's files: QFile opened for appending.
std::unique_ptr<QIODevice> openRecordFile(const QString& path);
