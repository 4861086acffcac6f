#pragma once

// What the pneumatic checks (leak test, zero check, calibration) share on the device link: every
// request goes to the one device the check started on (a DeviceRef), whatever the top bar names later;
// the registers a check changes are remembered before the first change and written back on every end;
// the status values are sampled at the line's pace for a stretch of the link's own clock.

#include "models/device.h"
#include "pages/kd71_registers.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace checks {

using DeviceRef = SerialModel::DeviceRef;
using TimePoint = DeviceComBuff::TimePoint;

// One sample of a status value: `t` in seconds since the moment the check counts from.
struct Point {
    double t = 0.0;
    double value = 0.0;
};

// The caller's hold on a running check: stop() ends it at its next sample (it still restores what it
// changed); `onNote` hears the lines a user should see, `onSample` each value taken in the measurement.
struct CheckControl {
    bool stopRequested = false;
    std::function<void(const QString&)> onNote;
    // Each value taken in the measurement: the leak test names its attempt (from 1), the zero check
    // its series (0 pressure, 1 flow), the calibration its point (from 0).
    std::function<void(int series, Point)> onSample;

    void stop() { stopRequested = true; }
    void note(const QString& text) const {
        if (onNote)
            onNote(text);
    }
};
using CheckControlPtr = std::shared_ptr<CheckControl>;

// The branches the checks work on: the two pressure branches (capillary, purge).
std::optional<int> pressureBranchNamed(const QString& text);
const char* branchWord(int branch);
QString branchLabel(int branch);  // "毛细" / "吹扫"

// The registers of a branch the checks read and change (fresh records: the pages' edits stay).
RegisterPtr valveModeRegister();  // "阀全开/阀全关/闭环": 0 shut, 1 open, 2 closed loop
RegisterPtr controlSwitchOf(int branch);
RegisterPtr setPointOf(int branch);
RegisterPtr pressureOf(int branch);  // the reported pressure (status)
RegisterPtr flowOf(int branch);      // the reported flow (status)
inline constexpr double kValveShut = 0;
inline constexpr double kClosedLoop = 2;
inline constexpr double kPressureControl = 0;

// Whether the request was answered (not refused, dropped or discarded).
bool answered(const DeviceComBuffPtr& request);

// Reads a value from the pinned device; none when it was not answered.
Task<std::optional<double>> readValue(SerialModel& link, DeviceRef device, RegisterPtr reg);
// Writes a value to the pinned device; the time of its answer, or none.
Task<std::optional<TimePoint>> writeValue(SerialModel& link, DeviceRef device, RegisterPtr reg, double value);

// The values a check changes, read before the first change and put back (in the order remembered) on
// every end. What cannot be written back (the port gone) is owed to the device in the link's ledger of
// owed restores, which writes it as soon as that port is open again, and which every check, step test
// and auto-tune settles before it reads the device (so a left-over test pressure is never taken for
// the device's own set-point).
class Restorer {
  public:
    // Reads the register's value now; false when the device did not answer (nothing is changed then).
    Task<bool> remember(SerialModel& link, DeviceRef device, RegisterPtr reg);
    std::optional<double> original(const RegisterPtr& reg) const;
    // Writes every remembered value back; true when all were answered, else they stay owed.
    Task<bool> restore(SerialModel& link, DeviceRef device, const CheckControl& control);
    // Writes what is owed to the device now (the port back); true when nothing is owed any more.
    Task<bool> settleOwed(SerialModel& link, DeviceRef device);
    // "毛细设定值 100" for each value still to be written back.
    QStringList pending() const;
    bool hasPending() const { return !pending().isEmpty(); }

  private:
    struct Entry {
        RegisterPtr reg;
        double value = 0;
        bool restored = true;
    };
    std::vector<Entry> m_entries;
};

// Before a check reads anything: what an earlier run still owes this device goes back first. False
// when it could not (the check then changes nothing).
Task<bool> settleEarlierRuns(SerialModel& link, DeviceRef device);

// Samples the registers in turn from `since` until `seconds` have passed on the link's clock: through a
// sampling plan when the pinned device is the one chosen and no plan runs, else one pinned read after
// another. Each sample goes to `take` with its register's index (t from `since`). False when a read
// failed, the port went or the check was stopped before the end.
Task<bool> sampleFor(SerialModel& link, DeviceRef device, std::vector<RegisterPtr> regs, TimePoint since,
                     double seconds, const CheckControl& control,
                     const std::function<void(std::size_t, Point)>& take);

// Least squares: the straight line through the points, with the standard error of its slope (widened
// for residuals that follow each other, as samples of a filtered sensor do).
struct LineFit {
    double slope = 0.0;      // value units per second
    double intercept = 0.0;  // at t = 0
    double slopeError = 0.0;
    int points = 0;
};
std::optional<LineFit> fitLine(const std::vector<Point>& points);

// The mean and standard deviation of the values.
struct Spread {
    double mean = 0.0;
    double sigma = 0.0;
    int count = 0;
};
Spread spreadOf(const std::vector<Point>& points);

// A pressure branch's loop has settled at `target` when the last second of samples stays within
// max(1 % of the target, 0.5 kPa) of its mean and its trend moves less than half that in the second.
bool settledAt(const std::vector<Point>& points, double target);

// Holds the branch's pressure at `target` (already written) until it has settled: at least `seconds`
// and at most three times that (ten seconds more at least). Samples go nowhere; false when the pressure never
// settled or the check ended.
Task<bool> waitSettled(SerialModel& link, DeviceRef device, int branch, double target, double seconds,
                       const CheckControl& control);

// At most `most` points of the curve, evenly picked (the journal keeps the shape, not every sample).
std::vector<Point> thinned(const std::vector<Point>& points, std::size_t most);

}  // namespace checks
