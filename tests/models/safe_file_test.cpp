/*
 * Checks, on real files in temporary folders, that a save either puts the whole new content in
 * place or leaves what was there. saveFileSafely does this in one call, while RowFile goes through
 * open, append and finish, and the old rows stay readable until finish. Folder listings then show
 * that no helper file stayed behind, and the last test pins the wording of system errors.
 */
#include "models/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A file that can't be opened gives "<missing>", so a comparison tells it apart from an empty
// file.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The QFile destructor flushes and closes, so the content is readable on return. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void put(const QString& path, const QByteArray& content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

}  // namespace

TEST(SafeFile, ReplacesOnlyWhatItMayAndLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath("a.json");
    put(file, "old");
    QString error;
    EXPECT_FALSE(saveFileSafely(file, "partial", &error, ExistingFile::Keep));
    EXPECT_TRUE(error.contains(QStringLiteral("文件已存在"))) << error.toStdString();
    EXPECT_EQ(contents(file), "old");
    EXPECT_TRUE(saveFileSafely(file, "new", &error));
    EXPECT_EQ(contents(file), "new");
    EXPECT_TRUE(saveFileSafely(dir.filePath("b.json"), "fresh", &error, ExistingFile::Keep));
    EXPECT_FALSE(saveFileSafely(dir.path(), "x", &error));  // a folder is never replaced
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());
    EXPECT_FALSE(saveFileSafely(dir.filePath("missing/c.json"), "x", &error));
    // Hidden is needed to catch dot-named leftovers, from the refused saves as well as the good
    // ones. QDir sorts by name by default, so the order is fixed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"a.json", "b.json"}));
}

#ifndef _WIN32
TEST(SafeFile, KeepsPermissionsLinksAndRefusesAFifoNobodyReads) {
    QTemporaryDir dir;
    const QString target = dir.filePath("target.json");
    const QString link = dir.filePath("link.json");
    put(target, "old");
    ASSERT_EQ(::chmod(qPrintable(target), 0640), 0);
    // The relative target resolves against the link's own folder, not the working directory.
    ASSERT_EQ(::symlink("target.json", qPrintable(link)), 0);
    QString error;
    ASSERT_TRUE(saveFileSafely(link, "new", &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contents(target), "new");
    struct stat st {};
    ::stat(qPrintable(target), &st);
    // The mask drops the file type bits, leaving 0640 to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(qPrintable(fifo), 0600), 0);
    EXPECT_FALSE(saveFileSafely(fifo, "x", &error));  // refused at once, not waited on
    ::lstat(qPrintable(fifo), &st);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the fifo was replaced";
}
#endif

TEST(SafeFile, RowFileReplacesAnExistingFileOnlyAtItsEnd) {
    QTemporaryDir dir;
    const QString file = dir.filePath("rows.csv");
    put(file, "old\n");
    RowFile rows;
    QString error;
    ASSERT_TRUE(rows.open(file, &error)) << error.toStdString();
    ASSERT_TRUE(rows.append("a,1\n", &error));
    EXPECT_EQ(contents(file), "old\n");
    ASSERT_TRUE(rows.finish(&error)) << error.toStdString();
    EXPECT_EQ(contents(file), "a,1\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"rows.csv"});
}

TEST(SafeFile, ErrorNumbersInChineseAndTheNumberOtherwise) {
    EXPECT_EQ(systemErrorText(ENOSPC), QStringLiteral("磁盘空间不足"));
    EXPECT_EQ(systemErrorText(EACCES), QStringLiteral("没有权限"));
    // 9999 stands for a number without a text of its own, which must still appear in the message.
    EXPECT_EQ(systemErrorText(9999), QStringLiteral("系统错误 9999"));
}
