#include "checks/check_journal.h"

#include "models/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace checks {

using Json = nlohmann::ordered_json;

QString CheckJournal::defaultPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("check-runs.jsonl"));
}

bool CheckJournal::append(const char* kind, const Json& entry, QString* error) const {
    Json line{{"format", kJournalFormat}, {"version", kJournalVersion}, {"check", kind}};
    for (const auto& [key, value] : entry.items()) line[key] = value;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QFile file(m_path);
    const auto fail = [&](const QString& why) {
        *error = cannotWriteText(m_path, why);
        return false;
    };
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append))
        return fail(file.errorString());
    // The same lock as the step journal's writers: no line is lost and no two run together.
    const FileLock lock(file, FileLock::Mode::Exclusive);
    if (!lock.isLocked())
        return fail(QStringLiteral("无法锁定文件"));
    QByteArray bytes = QByteArray::fromStdString(line.dump()) + '\n';
    // A line cut short by a crash ends here, so that it costs only itself.
    if (file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n")
        bytes.prepend('\n');
    if (file.write(bytes) != bytes.size() || !syncToDisk(file))
        return fail(file.errorString());
    return true;
}

std::vector<Json> CheckJournal::load(const char* kind) const {
    std::vector<Json> entries;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    const FileLock lock(file, FileLock::Mode::Shared);
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        Json j = Json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        if (j.is_object() && j.value("format", "") == kJournalFormat && j.value("check", "") == kind)
            entries.push_back(std::move(j));
    }
    return entries;
}

}  // namespace checks
