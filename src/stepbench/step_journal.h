#pragma once

// The step bench's journal: every finished run as one JSON line, so the runs and the gains that
// produced them survive restarts. The file is UTF-8, one object per line, each carrying its format name
// and version so that a later reader can tell old lines from new ones. Every change is one line
// appended under a lock that the window and every flowdeck-cli process share, and synced: the file is
// never rewritten, so a run written by one process is never lost to another's rewrite, and a crash
// costs at most the line being written. Deleting a run appends a line naming it.

#include "stepbench/step_metrics.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <string>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcStepBench)

namespace step {

inline constexpr const char* kJournalFormat = "flowdeck-step-run";
inline constexpr int kJournalVersion = 1;
inline constexpr int kJournalLoadLimit = 50;

// A register as it was when the run started (a gain or a filter).
struct NamedValue {
    QString name;
    int address = 0;
    std::optional<double> value;
    bool operator==(const NamedValue&) const = default;
};

// One set-point step of a run and its answer.
struct StepRecord {
    double from = 0.0;
    double to = 0.0;
    std::vector<Sample> samples;
    StepMetrics metrics;
};

struct StepRunRecord {
    QString id;  // unique within the journal: what deleting names
    QDateTime startedAt;
    int branch = 0;
    int pidGroup = 0;
    std::optional<double> controlSwitch;  // capillary and purge: pressure or flow control
    int deviceAddress = 1;
    QString controlledName;  // the sampled value ("载气流量")
    std::vector<NamedValue> gains;
    std::vector<NamedValue> filters;
    double startValue = 0.0;
    double targetValue = 0.0;
    double holdSeconds = 0.0;
    bool stepBack = false;
    std::vector<StepRecord> steps;  // the step to the target, then the step back when asked
    // The start value's hold before the first step (t from its write; not journalled), and whether the
    // loop had settled there (±2 % of the step for half a second) when the step went out.
    std::vector<Sample> startHold;
    bool startSettled = false;
    // A trial of an auto-tune run: the run's id and the trial's number (from 1); empty and 0 otherwise.
    QString autotuneRun;
    int autotuneTrial = 0;
};

std::string toJsonLine(const StepRunRecord& run);
// The run of one line, or the reason it cannot be read.
std::optional<StepRunRecord> fromJsonLine(const std::string& line, QString* why);

class StepJournal {
  public:
    explicit StepJournal(QString path) : m_path(std::move(path)) {}
    // step-runs.jsonl in the application data folder.
    static QString defaultPath();
    const QString& path() const { return m_path; }

    struct Loaded {
        std::vector<StepRunRecord> runs;  // oldest first
        QStringList problems;             // one per skipped line, naming it
    };
    // The newest `limit` runs, read from the end of the file. A line that cannot be read is skipped
    // and named by its line number; the rest loads.
    Loaded load(int limit = kJournalLoadLimit) const;
    bool append(const StepRunRecord& run, QString* error);
    bool remove(const QString& id, QString* error);

  private:
    bool appendLine(const std::string& line, QString* error) const;
    QString m_path;
};

// One block per run: a comment line naming the run and its gains, a header, then one row per sample.
QString csvText(std::span<const StepRunRecord> runs);
bool exportCsv(const QString& path, std::span<const StepRunRecord> runs, QString* error);

// The label a chart legend and a table give the run: its time and gains ("09:41:07 P=3 I=3 D=0").
QString runLabel(const StepRunRecord& run);

}  // namespace step
