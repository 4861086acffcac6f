#pragma once

// One auto-tune run over the device link, without a display: read the gains and the set-point in effect
// (the original), measure the original's step as the first trial, then let the search propose gains,
// write them (each read back), step, judge, until the search is done, the trials or the time are spent,
// or the run is stopped. Whatever happens the device is left with its original gains and set-point; the
// best gains are only a proposal until adopt() writes them. Nothing is burnt.
//
// Safety: a trial whose answer leaves the safe envelope (beyond the target by more than the step, or an
// oscillation that does not die down) is cut short and the last good gains are written at once. A port
// closed meanwhile (lost, or closed by hand) leaves the originals owed to the device the run started on
// (step::OwedRestores), written as soon as that port is open again.
//
// The link and the step bench are reached only through TuneLink (autotune_run.cpp): reading and writing
// gains with read-back, the set-point, and one step with its samples.

#include "stepbench/autotune_search.h"
#include "stepbench/step_journal.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

class LogNotifier;
class SerialModel;
template <typename T>
class Task;

namespace autotune {

class TuneLink;

struct RunPlan {
    int branch = 0;
    int pidGroup = 0;
    double startValue = 50.0;
    double targetValue = 100.0;
    double holdSeconds = 3.0;
    Settings settings;
};

// The envelope a trial's samples must stay in. Fed one sample at a time; true once the answer has left
// it: beyond the target by more than the step, or swinging across the target with half swings of more
// than a tenth of the step that twice in a row do not shrink.
class Envelope {
  public:
    Envelope(double from, double to) : m_from(from), m_to(to) {}
    bool add(double value);
    bool left() const { return m_left; }

  private:
    double m_from, m_to;
    int m_side = 0;            // which side of the target the answer is on (0 before it reached it)
    double m_swing = 0.0;      // the largest distance from the target in the present half swing
    double m_lastSwing = 0.0;  // the half swing before
    int m_undamped = 0;        // half swings in a row that did not shrink
    bool m_left = false;
};

struct TrialRecord {
    Trial trial;
    Score score;
    step::StepRunRecord run;  // the step as the bench records it, tagged with the auto-tune run
};

struct Result {
    bool improved = false;
    Gains original{};
    Gains best{};
    int originalTrial = 0;  // into trials
    int bestTrial = 0;
    std::vector<TrialRecord> trials;
    double seconds = 0.0;
    bool stopped = false;  // ended by stop() or a lost port, not by the search
    QString failure;       // why the run could not go on, empty when it ended normally
};

class AutoTuneRun : public QObject {
    Q_OBJECT
  public:
    // `journal` (may be null) receives every trial; `log` (may be null) the lines a user should see.
    AutoTuneRun(SerialModel& link, LogNotifier* log, step::StepJournal* journal, QObject* parent = nullptr);
    ~AutoTuneRun() override;

    bool isRunning() const { return m_running; }
    bool isBusy() const { return m_running || m_adopting; }
    // False (and nothing sent) while busy or with the port closed.
    bool start(const RunPlan& plan);
    // Ends the run; the original gains and set-point are written back, then finished() follows.
    void stop();
    // Writes the best gains of the last run with read-back and leaves them in the device; adopted()
    // tells how it went. False when there is nothing to adopt or the link is busy with a run.
    bool adopt();

    const Result& result() const { return m_result; }
    const RunPlan& plan() const { return m_plan; }
    // Originals still to be written because the port went away (or the device was silent) at the end of
    // the last run; written as soon as that device is reachable again.
    bool hasPendingRestore() const;
    // Seconds left of the budget (0 when no run).
    double secondsLeft() const;

  signals:
    // Trial `index` (from 0) of at most `limit` begins with these gains.
    void trialStarted(int index, int limit, autotune::Gains gains);
    void sampleTaken(double t, double value);
    void trialFinished(int index);
    void finished();
    void adopted(bool ok, QString message);
    void failed(QString message);

  private:
    Task<void> run(RunPlan plan);
    Task<bool> writeGainsNow(Gains gains);
    Task<void> restoreOriginals();
    Task<void> adoptBest();
    int trialsLeft() const;
    // The port was closed since the start (lost, or closed and opened again).
    bool portInterrupted() const;
    void note(const QString& text);

    SerialModel& m_link;
    QPointer<LogNotifier> m_log;
    step::StepJournal* m_journal;
    std::unique_ptr<TuneLink> m_tune;
    RunPlan m_plan;
    Result m_result;
    std::optional<Search> m_search;
    QString m_runId;
    bool m_running = false;
    bool m_adopting = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_startedAt;
    std::optional<Envelope> m_envelope;
    bool m_cut = false;
    std::shared_ptr<Task<bool>> m_safeWrite;
    struct Originals {
        Gains gains;
        double setPoint;
    };
    std::optional<Originals> m_originals;
    std::uint64_t m_session = 0;
    std::uint64_t m_owedRestore = 0;  // the ledger's entry for originals still owed, or 0
};

}  // namespace autotune
