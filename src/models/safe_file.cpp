/*
 * Writes files, locks and appends journals, and turns system errors into one line of text. On
 * POSIX, saveFileSafely and RowFile first ask pathKind what stands at the path and branch on it: a
 * device is written into, a regular file is rebuilt beside itself through createBeside and then
 * renamed, a missing path gets a new file. Error numbers travel in errno from the low helpers up
 * to systemErrorText, so they are copied aside before a later call can change them. On Windows,
 * QSaveFile takes the place of the temporary file. FileLock and syncToDisk serve
 * appendJournalLine, which adds to a file instead of replacing it.
 */
#include "models/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <io.h>
#include <windows.h>
#endif

QString systemErrorText(int errorNumber) {
    struct Known {
        int number;
        const char* text;
    };
    // Searched from the top, the first match wins. EDQUOT stands behind an #ifdef because not
    // every platform defines it.
    static const Known kKnown[] = {
        {ENOENT, "文件或文件夹不存在"}, {EACCES, "没有权限"},
        {EPERM, "不允许的操作"},        {ENOSPC, "磁盘空间不足"},
        {EROFS, "只读的文件系统"},      {EBUSY, "设备或文件正忙"},
        {EISDIR, "这是一个文件夹"},     {ENOTDIR, "路径中有一部分不是文件夹"},
        {EEXIST, "文件已存在"},         {EIO, "输入输出错误"},
        {EINVAL, "参数无效"},           {ENAMETOOLONG, "文件名太长"},
        {EMFILE, "打开的文件太多"},     {ENXIO, "设备不存在或没有读取方"},
        {ENODEV, "设备不存在"},         {EFBIG, "文件太大"},
        {EPIPE, "读取方已关闭"},        {EAGAIN, "资源暂时不可用"},
        {EXDEV, "不能跨文件系统改名"},
#ifdef EDQUOT
        {EDQUOT, "超出磁盘配额"},
#endif
        {ENOMEM, "内存不足"},
    };
    for (const Known& k : kKnown) {
        if (k.number == errorNumber)
            return QString::fromUtf8(k.text);
    }
    return QStringLiteral("系统错误 %1").arg(errorNumber);
}

QString cannotWriteText(const QString& path, const QString& reason) {
    // Both places are filled in one pass: with chained arg() calls a path such as "a%2.csv" would
    // have its own %2 replaced by the reason.
    return QStringLiteral("无法写入 %1：%2").arg(path, reason);
}

QString cannotReadReason(const QString& path) {
    const QFileInfo file(path);
    // The checks run from the folder inward and the first that fails names the reason. For
    // "notes.txt/a.csv", where notes.txt is a file, the parent exists but is no folder, which
    // gives ENOTDIR.
    if (!QFileInfo(file.absolutePath()).isDir())
        return systemErrorText(QFileInfo::exists(file.absolutePath()) ? ENOTDIR : ENOENT);
    if (!file.exists())
        return systemErrorText(ENOENT);
    if (file.isDir())
        return systemErrorText(EISDIR);
    if (!file.isReadable())
        return systemErrorText(EACCES);
    // Nothing at the path explains the failure, so a general input/output error is left to report.
    return systemErrorText(EIO);
}

// Only looks and creates nothing, so an empty result describes this moment; the save must still
// read its own result.
QString destinationProblem(const QString& path) {
    const QFileInfo target(path);
    if (target.isDir())
        return cannotWriteText(path, systemErrorText(EISDIR));
    const QFileInfo folder(target.absolutePath());
    if (!folder.exists())
        return cannotWriteText(path, QStringLiteral("文件夹 %1 不存在").arg(folder.filePath()));
    if (!folder.isDir())
        return cannotWriteText(path, systemErrorText(ENOTDIR));
    // A device or fifo is written into: its folder (/dev) need not be writable.
    if (target.exists() && !target.isFile())
        return target.isWritable() ? QString() : cannotWriteText(path, systemErrorText(EACCES));
    // A regular file needs a writable folder, not merely a writable file, because the new content
    // is created beside it and renamed.
    if (!folder.isWritable())
        return cannotWriteText(path, QStringLiteral("文件夹 %1 没有写入权限").arg(folder.filePath()));
    return {};
}

#ifndef _WIN32

namespace {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// write() may take fewer bytes than offered, so data and size move on by what it took: of 1000
// bytes with 600 taken, the next call offers the last 400. On false, errno holds the reason. An
// empty buffer succeeds without a call.
bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so EIO is put there for the caller to report.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// fsync of a terminal or a pipe is not defined: only a disk file has anything to put on the disk.
bool syncFile(int fd) {
    if (::fsync(fd) == 0)
        return true;
    // These two answers mean that the descriptor does not support syncing, which counts as
    // success. A real failure such as EIO returns false with errno intact.
    return errno == EINVAL || errno == EROFS;
}

// A new file beside `target`, hidden, created with the usual permissions (0666 less the umask).
int createBeside(const QString& target, QString* created) {
    const QFileInfo info(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The same folder means the same file system, which rename() and link() need. The target
        // report.csv may give .report.csv.0003fa1c.tmp.
        const QString candidate =
            info.absolutePath() + QStringLiteral("/.") + info.fileName() +
            QStringLiteral(".%1.tmp").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        // O_EXCL refuses a name that is taken, even by a symbolic link, so no existing file is
        // opened here. Only that case is worth another name; a different error ends the loop.
        const int fd =
            ::open(nativePath(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            *created = candidate;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// The folder's entry of a renamed file reaches the disk too: without it a power cut can bring back the
// old name's contents.
void syncFolderOf(const QString& path) {
    const int fd = ::open(nativePath(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// What stands at a path: nothing, a regular file (followed through links), or something else.
enum class PathKind { Missing, Regular, Folder, Other, Unreadable };
// stat follows links, so a link whose target is gone counts as Missing. For Unreadable, errno
// still holds the reason and must be read before another system call changes it.
PathKind pathKind(const QString& path, struct stat* st) {
    if (::stat(nativePath(path).constData(), st) != 0)
        return errno == ENOENT ? PathKind::Missing : PathKind::Unreadable;
    if (S_ISREG(st->st_mode))
        return PathKind::Regular;
    return S_ISDIR(st->st_mode) ? PathKind::Folder : PathKind::Other;
}

// A device or fifo: written into as it is, never created, emptied or replaced. A fifo nobody reads
// is refused (ENXIO) rather than waited on.
bool writeInto(const QString& path, const QByteArray& content, QString* error) {
    // O_NONBLOCK serves the open alone and is cleared below, so that a full pipe makes write()
    // wait instead of failing with EAGAIN. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = ::open(nativePath(path).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ok = writeAll(fd, content.constData(), content.size());
        const int saved = errno;
        ok = ::close(fd) == 0 && ok;
        if (!ok && saved != 0)
            errno = saved;
    }
    if (!ok && error)
        *error = cannotWriteText(path, systemErrorText(errno));
    return ok;
}

// The target of a symbolic link is what is replaced: the link stays a link.
QString resolvedTarget(const QString& path) {
    // A link that leads nowhere is returned as it stands, since canonicalFilePath() is empty for a
    // missing target.
    const QFileInfo info(path);
    return info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
}

}  // namespace

// The order is fixed: temporary file, permissions, content, fsync, close, then rename or link. The
// sync comes before the rename, or after a power cut the name could lead to content that did not
// reach the disk. A failure skips the later steps, and `number` keeps the errno of the first one
// that failed.
bool saveFileSafely(const QString& path, const QByteArray& content, QString* error, ExistingFile existing) {
    const auto fail = [&](int number) {
        if (error)
            *error = cannotWriteText(path, systemErrorText(number));
        return false;
    };
    // stat follows links: /dev/stdout names whatever stdout is (a pipe, a terminal, a file).
    struct stat st {};
    const PathKind kind = pathKind(path, &st);
    if (kind == PathKind::Other)
        return writeInto(path, content, error);
    const QString target = kind == PathKind::Regular ? resolvedTarget(path) : path;
    if (kind == PathKind::Folder)
        return fail(EISDIR);
    if (kind == PathKind::Unreadable)
        return fail(errno);
    if (kind == PathKind::Regular && existing == ExistingFile::Keep)
        return fail(EEXIST);
    QString temporary;
    const int fd = createBeside(target, &temporary);
    if (fd < 0)
        return fail(errno);
    // The new file keeps the permissions of the one it replaces.
    bool ok = kind != PathKind::Regular || ::fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, content.constData(), content.size()) && ::fsync(fd) == 0;
    int number = errno;
    // close() can report a delayed write error, so its result counts too, but it must not replace
    // the number of an earlier failure.
    if (::close(fd) != 0 && ok) {
        ok = false;
        number = errno;
    }
    if (ok) {
        // Keep: link() never replaces a file that appeared meanwhile; rename() replaces in one step.
        const QByteArray from = nativePath(temporary), to = nativePath(target);
        ok = existing == ExistingFile::Keep ? ::link(from.constData(), to.constData()) == 0
                                            : ::rename(from.constData(), to.constData()) == 0;
        number = errno;
    }
    // After link() the content has two names and the temporary one is dropped; after a successful
    // rename() that name is already gone.
    if (!ok || existing == ExistingFile::Keep)
        ::unlink(nativePath(temporary).constData());
    if (!ok)
        return fail(number);
    syncFolderOf(target);
    return true;
}

struct RowFile::State {
    QString path;       // what the user named
    QString temporary;  // the file beside an existing one, renamed over it at the end; empty otherwise
    int fd = -1;
    bool regular = true;   // a disk file: a failed row can be taken back
    bool created = false;  // made by this run: removed again when not even its first row fitted
    bool failed = false;
    off_t whole = 0;  // the length up to the last whole row
};

RowFile::RowFile() : m_state(std::make_unique<State>()) {}

RowFile::~RowFile() {
    if (m_state->fd >= 0) {
        QString ignored;
        finish(&ignored);
    }
}

bool RowFile::isOpen() const {
    return m_state->fd >= 0;
}

bool RowFile::open(const QString& path, QString* error) {
    State& s = *m_state;
    s = State{};
    s.path = path;
    struct stat st {};
    const PathKind kind = pathKind(path, &st);
    const QString target = kind == PathKind::Regular ? resolvedTarget(path) : path;
    int number = 0;
    if (kind == PathKind::Folder || kind == PathKind::Unreadable) {
        number = kind == PathKind::Folder ? EISDIR : errno;
    } else if (kind == PathKind::Other) {
        s.regular = false;
        s.fd = ::open(nativePath(target).constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else if (kind == PathKind::Regular) {
        s.fd = createBeside(target, &s.temporary);
        if (s.fd >= 0)
            ::fchmod(s.fd, st.st_mode & 07777);
    } else {
        // O_EXCL reports a file that appeared since pathKind looked as EEXIST, so `created` is
        // true only for a file this run made.
        s.fd = ::open(nativePath(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        s.created = s.fd >= 0;
    }
    if (s.fd < 0 && number == 0)
        number = errno;
    if (s.fd < 0) {
        s.temporary.clear();
        *error = cannotWriteText(path, systemErrorText(number));
        return false;
    }
    // From here on the path is the resolved one, so that finish() renames over the file a link
    // leads to and leaves the link alone.
    s.path = target;
    return true;
}

bool RowFile::append(const QByteArray& row, QString* error) {
    State& s = *m_state;
    if (s.fd < 0 || s.failed) {
        *error = cannotWriteText(s.path, systemErrorText(EIO));
        return false;
    }
    if (writeAll(s.fd, row.constData(), row.size())) {
        // Grows only after a complete row: rows of 20 and 30 bytes make 50, and a third that stops
        // after 12 bytes is cut back from 62 to 50.
        s.whole += row.size();
        return true;
    }
    // Read before ftruncate and lseek, which may set errno themselves.
    const int number = errno;
    s.failed = true;
    // A disk that filled mid-row keeps the rows before it, not half of this one.
    if (s.regular && ::ftruncate(s.fd, s.whole) == 0)
        ::lseek(s.fd, s.whole, SEEK_SET);
    *error = cannotWriteText(s.path, systemErrorText(number));
    return false;
}

// Works in the order sync, close, rename, folder sync, and renames only when the steps before
// succeeded. After a failed row the temporary beside an existing file is dropped, while a newly
// created file keeps its whole rows and is removed only if it has none.
bool RowFile::finish(QString* error) {
    State& s = *m_state;
    if (s.fd < 0)
        return !s.failed;
    bool ok = !s.failed;
    int number = EIO;
    if (ok && (!syncFile(s.fd))) {
        ok = false;
        number = errno;
    }
    if (::close(s.fd) != 0 && ok) {
        ok = false;
        number = errno;
    }
    s.fd = -1;
    if (!s.temporary.isEmpty()) {
        const QByteArray from = nativePath(s.temporary);
        // The file it was to replace stays whole when a row failed.
        if (ok && ::rename(from.constData(), nativePath(s.path).constData()) != 0) {
            ok = false;
            number = errno;
        }
        if (!ok)
            ::unlink(from.constData());
    } else if (s.created && s.failed && s.whole == 0) {
        ::unlink(nativePath(s.path).constData());
    }
    if (s.regular && ok)
        syncFolderOf(s.path);
    if (!ok && !s.failed)
        *error = cannotWriteText(s.path, systemErrorText(number));
    if (!ok && s.failed)
        *error = cannotWriteText(s.path, QStringLiteral("有一行未能写入"));
    return ok;
}

#else  // Windows: QSaveFile writes beside the file, flushes, syncs and renames; every result is read.

bool saveFileSafely(const QString& path, const QByteArray& content, QString* error, ExistingFile existing) {
    if (existing == ExistingFile::Keep && QFileInfo::exists(path)) {
        if (error)
            *error = cannotWriteText(path, systemErrorText(EEXIST));
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error)
            *error = cannotWriteText(path, file.errorString());
        return false;
    }
    return true;
}

struct RowFile::State {
    QSaveFile file;
    QString path;
    bool failed = false;
};

RowFile::RowFile() : m_state(std::make_unique<State>()) {}
RowFile::~RowFile() {
    // Without finish() nothing was committed, so the rows are discarded and an existing file stays
    // as it was.
    if (m_state->file.isOpen())
        m_state->file.cancelWriting();
}

bool RowFile::isOpen() const {
    return m_state->file.isOpen();
}

bool RowFile::open(const QString& path, QString* error) {
    m_state->path = path;
    m_state->file.setFileName(path);
    if (!m_state->file.open(QIODevice::WriteOnly)) {
        *error = cannotWriteText(path, m_state->file.errorString());
        return false;
    }
    return true;
}

bool RowFile::append(const QByteArray& row, QString* error) {
    QSaveFile& f = m_state->file;
    // flush() hands the row to the system now, so a full disk shows on the row that met it.
    if (m_state->failed || f.write(row) != row.size() || !f.flush()) {
        m_state->failed = true;
        *error = cannotWriteText(m_state->path, f.errorString());
        return false;
    }
    return true;
}

bool RowFile::finish(QString* error) {
    QSaveFile& f = m_state->file;
    if (!f.isOpen())
        return !m_state->failed;
    if (m_state->failed) {
        // cancelWriting() makes the commit() after it discard the temporary instead of renaming
        // it.
        f.cancelWriting();
        f.commit();
        return false;
    }
    if (!f.commit()) {
        *error = cannotWriteText(m_state->path, f.errorString());
        return false;
    }
    return true;
}

#endif

// A file without a descriptor stays unlocked, and so does one whose lock call fails, so callers
// must ask isLocked(). The file is held by reference and has to outlive the lock.
FileLock::FileLock(QFileDevice& file, Mode mode) : m_file(file) {
    const int fd = file.handle();
    if (fd < 0)
        return;
#ifndef _WIN32
    int done = -1;
    do {
        done = ::flock(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
    } while (done != 0 && errno == EINTR);
    m_locked = done == 0;
#else
    // Offset zero with the greatest length covers the whole file, including bytes appended later.
    OVERLAPPED whole{};
    m_locked =
        LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)),
                   mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &whole);
#endif
}

FileLock::~FileLock() {
    if (!m_locked || m_file.handle() < 0)
        return;
#ifndef _WIN32
    ::flock(m_file.handle(), LOCK_UN);
#else
    OVERLAPPED whole{};
    UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(m_file.handle())), 0, MAXDWORD, MAXDWORD, &whole);
#endif
}

// Two layers are emptied in turn: flush() moves Qt's buffer to the system, then the sync moves the
// system's to the disk. Without the first, bytes still held in the QFile would be missed.
bool syncToDisk(QFileDevice& file) {
    if (!file.flush())
        return false;
#ifndef _WIN32
    return file.handle() < 0 || syncFile(file.handle());
#else
    return file.handle() < 0 || _commit(file.handle()) == 0;
#endif
}

bool appendJournalLine(const QString& path, const QByteArray& line, QString* error) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const auto fail = [&](const QString& why) {
        *error = cannotWriteText(path, why);
        return false;
    };
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append))
        return fail(file.errorString());
    // Declared after `file`, so it is released before the file closes. The size and the last byte
    // are read under it, or another process could append between the look and the write.
    const FileLock lock(file, FileLock::Mode::Exclusive);
    if (!lock.isLocked())
        return fail(QStringLiteral("无法锁定文件"));
    // A file that ends in "abc" without a line end gets "\nnew\n"; an empty or properly ended one
    // gets "new\n". Append mode puts the bytes at the end wherever the read left the position.
    QByteArray bytes = line + '\n';
    if (file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n")
        bytes.prepend('\n');
    if (file.write(bytes) != bytes.size() || !syncToDisk(file))
        return fail(file.errorString());
    return true;
}
