#pragma once

// Saving a file so that what a user had is never lost: a regular file is replaced only by a complete new
// one that the system has put on the disk (written beside it, synced, then renamed over it), so a full
// disk, a crash or a power cut leaves either the old file or the whole new one. A path that is not a
// regular file (a terminal, /dev/stdout, a fifo) is written into and never replaced: renaming over a
// device node would put a plain file in its place. Every failure comes back as one line naming the
// path and the system's reason in Chinese.

#include <QByteArray>
#include <QString>

class QFileDevice;

#include <memory>

// The system's reason for an error number in Chinese ("磁盘空间不足"); "系统错误 N" for the rarer ones.
QString systemErrorText(int errorNumber);
// "无法写入 PATH：REASON".
QString cannotWriteText(const QString& path, const QString& reason);
// Why a file could not be opened for reading, in Chinese, told from what stands at the path (the
// system's own text is English, or "Unknown error").
QString cannotReadReason(const QString& path);

enum class ExistingFile {
    Replace,  // a file at the path is replaced by the new one once that is whole
    Keep,     // a file at the path is never replaced (the save fails, naming it)
};

// Writes `content` to `path`. False with `error` set ("无法写入 …：…") when any step failed; the file
// at `path` is then as it was.
bool saveFileSafely(const QString& path, const QByteArray& content, QString* error,
                    ExistingFile existing = ExistingFile::Replace);

// Whether the folder a file is to be saved in exists and may be written: checked before a command reads
// a device for minutes only to find it cannot keep the result. Empty when it may, else the reason line.
QString destinationProblem(const QString& path);

// A file written row by row while a run goes on (a CSV of readings). Each row is handed to the system
// as it comes, and a row that cannot be written whole is taken back, so the file never ends mid-row.
// A new path is written at once; an existing regular file is replaced only when the run ends without a
// failed write (until then the rows go to a file beside it); a device or fifo is written into.
class RowFile {
  public:
    RowFile();
    ~RowFile();
    RowFile(const RowFile&) = delete;
    RowFile& operator=(const RowFile&) = delete;

    bool open(const QString& path, QString* error);
    bool isOpen() const;
    // One whole row (with its line end). False with `error` set when it did not all reach the file.
    bool append(const QByteArray& row, QString* error);
    // Syncs and closes the file (renaming it into place where it was written beside the old one). False
    // with `error` set when that failed or an earlier row had failed.
    bool finish(QString* error);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// An advisory lock on a whole open file, shared by every process that uses the same rule (flock on
// POSIX, LockFileEx on Windows): the window and every flowdeck-cli append to one journal at once. It
// waits for the lock and holds it until destroyed.
class FileLock {
  public:
    enum class Mode { Shared, Exclusive };
    FileLock(QFileDevice& file, Mode mode);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool isLocked() const { return m_locked; }

  private:
    QFileDevice& m_file;
    bool m_locked = false;
};

// Puts what the system holds of an open file on the disk. False when the disk refused.
bool syncToDisk(QFileDevice& file);

// Appends one line to a journal of lines (the folder made when missing), under the lock every writer of
// it takes, and syncs it: no line is lost and no two run together, whatever processes write at once. A
// line a crash cut short ends before the new one, so that it costs only itself. False with `error` set
// (the file and the system's reason) when the line is not on the disk.
bool appendJournalLine(const QString& path, const QByteArray& line, QString* error);
