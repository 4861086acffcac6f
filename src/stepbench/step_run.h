#pragma once

// One step-response run over the device link, without a display: read the gains in effect, write the
// start value, hold, write the target, sample the controlled value back to back, optionally step back,
// and put back the set-point that was there before. Only the set-point is written and nothing is burnt.
//
// Every sample is stamped with the link's steady clock relative to the moment the step's write was
// answered (the reader's stamp of the reply's last chunk), so the time axis is the device's, not the
// event loop's.

#include "models/device.h"
#include "pages/kd71_registers.h"
#include "stepbench/step_journal.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <optional>

class LogNotifier;

namespace step {

struct RunPlan {
    int branch = 0;
    int pidGroup = 0;
    double startValue = 0.0;
    double targetValue = 0.0;
    double holdSeconds = 3.0;
    bool stepBack = false;
};

// The status register a branch controls: carrier flow; for capillary and purge the pressure (switch 0)
// or the flow (switch 1). A fresh record each time, so the run never touches the scope's buffers.
RegisterPtr controlledRegister(int branch, std::optional<double> controlSwitch);

class StepRun : public QObject {
    Q_OBJECT
  public:
    enum class State { Idle, Running, Stopping };

    // `log` (may be null) receives the lines a user should see: what was restored, what could not be.
    StepRun(SerialModel& link, LogNotifier* log, QObject* parent = nullptr);
    ~StepRun() override;

    State state() const { return m_state; }
    bool isRunning() const { return m_state != State::Idle; }
    // Starts a run on the device now chosen (the open port and the address); false (and nothing sent)
    // while one is running or the port is closed. The run stays with that device to its end, whatever
    // address is chosen meanwhile, and first writes back what an earlier run still owes it.
    bool start(const RunPlan& plan);
    // The same on `device` (an auto-tune's trials stay on the device the auto-tune started on).
    bool start(const RunPlan& plan, const SerialModel::DeviceRef& device);
    // Ends the sampling and restores the set-point. The run still finishes (finished(false)).
    void stop();
    // The run being made or last made.
    const StepRunRecord& record() const { return m_record; }
    // The set-point still to be written back because the port went away (or the device was silent)
    // when the last run ended; written as soon as the device is reachable again.
    std::optional<double> pendingRestore() const;
    // The device the run is made on (the last run's once it ended).
    const SerialModel::DeviceRef& device() const { return m_device; }

  signals:
    void stepStarted(int step, double from, double to);
    void sampleTaken(int step, double t, double value);
    // `completed`: every step was sampled to its end; the record then carries every step's metrics.
    void finished(bool completed);
    // A failure the window shows (the port is closed, a read was refused, ...).
    void failed(const QString& message);

  private:
    Task<> run(RunPlan plan);
    Task<bool> readRows(const RegisterList& rows, std::vector<NamedValue>* into);
    // Samples until `seconds` after `since`; fills `samples` when given, announcing each (sampleTaken)
    // when `step` is one (not for the start hold). False when a read failed.
    Task<bool> sampleFor(DeviceComBuff::TimePoint since, double seconds, std::vector<Sample>* samples,
                         std::optional<int> step);
    // Holds the start value at least the hold, and on (half a second at a time, up to twice the hold)
    // until the loop has settled there; the samples and whether it settled go into the record.
    Task<bool> holdStart(DeviceComBuff::TimePoint since, const RunPlan& plan);
    // Writes the set-point and hands back when the device answered, or none.
    Task<std::optional<DeviceComBuff::TimePoint>> writeSetPoint(double value);
    Task<bool> readPinned(RegisterPtr reg);
    Task<> restore();
    void onPortStateChanged();
    // The port was closed since the start (lost, or closed and opened again): the device may have been
    // reset or replaced meanwhile, so what the run measured would not be one answer.
    bool portInterrupted() const { return !m_link.reaches(m_device) || m_link.session() != m_session; }
    bool interrupted() const { return m_state == State::Stopping || portInterrupted(); }

    SerialModel& m_link;
    QPointer<LogNotifier> m_log;
    State m_state = State::Idle;
    StepRunRecord m_record;
    RegisterPtr m_setPoint;    // a fresh record of the branch's set-point: the page's edits stay
    RegisterPtr m_controlled;  // the sampled status value
    std::optional<double> m_previousSetPoint;
    SerialModel::DeviceRef m_device;
    std::uint64_t m_session = 0;
    std::uint64_t m_owedRestore = 0;  // the ledger's entry for a set-point still owed, or 0
};

}  // namespace step
