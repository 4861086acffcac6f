#pragma once

// The checks' journal: every finished leak test, zero check and calibration as one JSON line beside the
// step runs (check-runs.jsonl in the application data folder). Each line names its format and version
// and the kind of check, so a later reader tells old lines from new and one check from another; the
// zero checks' offsets across runs show a sensor's drift. Lines are appended under the lock every
// writer shares (the window and each flowdeck-cli), and synced: the file is never rewritten.

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <vector>

namespace checks {

inline constexpr const char* kJournalFormat = "flowdeck-check";
inline constexpr int kJournalVersion = 1;

class CheckJournal {
  public:
    explicit CheckJournal(QString path) : m_path(std::move(path)) {}
    static QString defaultPath();
    const QString& path() const { return m_path; }

    // Appends the entry with the format, version and kind in front. False with `error` set when the
    // line did not reach the disk.
    bool append(const char* kind, const nlohmann::ordered_json& entry, QString* error) const;
    // The entries of one kind, oldest first (lines that cannot be read, or of another format, skipped).
    std::vector<nlohmann::ordered_json> load(const char* kind) const;

  private:
    QString m_path;
};

// A check's entry ends with why it did not finish (`failure`) and what it still owes the device
// (`pendingRestore`), each only when there is one.
void addUnfinishedEnd(nlohmann::ordered_json& entry, const QString& failure, const QStringList& pending);

}  // namespace checks
