/*
 * Appends check results to a file as one JSON object per line and reads them back by kind.
 */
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

// The header goes in first and ordered_json keeps it in front. An entry key named like a header
// key would replace its value, so entries must not use "format", "version" or "check".
bool CheckJournal::append(const char* kind, const Json& entry, QString* error) const {
    Json line{{"format", kJournalFormat}, {"version", kJournalVersion}, {"check", kind}};
    for (const auto& [key, value] : entry.items()) line[key] = value;
    // The same lock as the step journal's writers: no line is lost and no two run together.
    return appendJournalLine(m_path, QByteArray::fromStdString(line.dump()), error);
}

// A file that cannot be opened, such as before the first check, gives an empty list.
std::vector<Json> CheckJournal::load(const char* kind) const {
    std::vector<Json> entries;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    const FileLock lock(file, FileLock::Mode::Shared);
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // Parsing without exceptions turns a blank or cut-off line into a discarded value, which
        // is no object and is skipped.
        Json j = Json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        if (j.is_object() && j.value("format", "") == kJournalFormat && j.value("check", "") == kind)
            entries.push_back(std::move(j));
    }
    return entries;
}

void addUnfinishedEnd(nlohmann::ordered_json& entry, const QString& failure, const QStringList& pending) {
    if (!failure.isEmpty())
        entry["failure"] = failure.toStdString();
    if (pending.isEmpty())
        return;
    nlohmann::ordered_json owed = nlohmann::ordered_json::array();
    for (const QString& p : pending) owed.push_back(p.toStdString());
    entry["pendingRestore"] = owed;
}

}  // namespace checks
