/*
 * Builds the text of each reply and passes it through an output device in stages: written to the
 * device, flushed to the system, synced to the disk at the stop. A set path means a record is
 * running; the device is opened only by the first write. Any failure goes through one function
 * that ends the record and returns its text, so later replies are ignored until the next start.
 */
#include "models/recording_writer.h"

#include "models/frame_codec.h"
#include "models/number_format.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

namespace {

// Puts what the system holds of the file on the disk: without it a power cut after the stop can still
// lose the last seconds of a record the user believes safe.
bool syncToDisk(QIODevice& device) {
    auto* file = qobject_cast<QFileDevice*>(&device);
    // A device that is not a file, or has no system handle, has nothing to sync and counts as
    // done.
    if (!file || file->handle() < 0)
        return true;
#ifndef _WIN32
    // A fifo or a terminal has nothing to put on a disk: fsync refuses them with EINVAL.
    return ::fsync(file->handle()) == 0 || errno == EINVAL;
#else
    return _commit(file->handle()) == 0;
#endif
}

}  // namespace

std::unique_ptr<QIODevice> openRecordFile(const QString& path) {
    auto file = std::make_unique<QFile>(path);
    // The result of open() is not needed here: the first write checks isOpen() and takes the
    // reason from the device.
    file->open(QIODevice::WriteOnly | QIODevice::Append);
    return file;
}

RecordingWriter::RecordingWriter(Opener opener) : m_opener(opener ? std::move(opener) : openRecordFile) {}

RecordingWriter::~RecordingWriter() {
    stop();
}

void RecordingWriter::start(const QString& path, TimePoint since) {
    stop();
    m_path = path;
    m_since = since;
    m_recordTime = 0.0;
    m_dirty = false;
}

std::optional<QString> RecordingWriter::stop() {
    if (!m_path)
        return std::nullopt;
    // Flush comes before the sync, which reaches only what the system already holds. After a
    // failed flush the device is gone, and the `!problem` test skips the sync.
    std::optional<QString> problem = flush();
    if (!problem && m_device && m_device->isOpen() && !syncToDisk(*m_device))
        problem = fail(QStringLiteral("无法写入磁盘"));
    m_device.reset();
    m_path.reset();
    return problem;
}

std::optional<QString> RecordingWriter::recordReply(int functionCode, const QString& name, double sampleIndex,
                                                    double value, TimePoint answeredAt) {
    if (!m_path)
        return std::nullopt;
    QString piece;
    const bool newRound = sampleIndex != m_recordTime;  // also true when either is NaN
    if (functionCode == fc::kReadStatus) {
        if (newRound) {
            m_recordTime = sampleIndex;
            // The previous round goes to the system before the new one starts.
            if (auto problem = flush())
                return problem;
            const double seconds = std::chrono::duration<double>(answeredAt - m_since).count();
            piece = QStringLiteral("\n时间(s) ") + formatShortest(seconds) + QLatin1Char(' ');
        }
        // The replacement works on a copy, since it changes the string in place. A first reply of
        // a round 0.25 s in gives "\n时间(s) 0.25 flow 1.5 ", and the next one adds just its name
        // and value.
        piece += QString(name).replace(u' ', QChar(kNameSpaceInFile)) + QLatin1Char(' ') +
                 formatShortest(value) + QLatin1Char(' ');
    } else {
        piece = name + QStringLiteral(", ") + formatShortest(value) + QStringLiteral(", ");
        if (newRound) {
            piece += QLatin1Char('\n');
            // Remembering the index lets further configuration replies with the same index share a
            // line instead of each ending one.
            m_recordTime = sampleIndex;
        }
    }
    return write(piece.toUtf8());
}

std::optional<QString> RecordingWriter::endRound() {
    return flush();
}

std::optional<QString> RecordingWriter::write(const QByteArray& bytes) {
    if (!m_device) {
        m_device = m_opener(*m_path);
        if (!m_device || !m_device->isOpen())
            return fail(m_device ? m_device->errorString() : QStringLiteral("无法打开文件"));
    }
    // A short count is a failure too: part of the piece would be missing from the file.
    if (m_device->write(bytes) != bytes.size())
        return fail(m_device->errorString());
    m_dirty = true;
    return std::nullopt;
}

std::optional<QString> RecordingWriter::flush() {
    if (!m_dirty || !m_device)
        return std::nullopt;
    m_dirty = false;
    // This empties Qt's own buffer into the system; other kinds of device have no such step and
    // succeed.
    if (auto* file = qobject_cast<QFileDevice*>(m_device.get()); file && !file->flush())
        return fail(file->errorString());
    return std::nullopt;
}

std::optional<QString> RecordingWriter::fail(const QString& reason) {
    // The text is built first because it needs the path, which is cleared below to end the record.
    const QString text = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(m_path.value_or(QString())),
                                                      reason.isEmpty() ? QStringLiteral("未知原因") : reason);
    m_device.reset();
    m_path.reset();
    m_dirty = false;
    return text;
}
