#pragma once

// The pressure-decay leak test of a capillary or purge branch: the branch is brought to a pressure
// under its loop (pressure control, the set-point, valve mode closed loop), held until it has settled,
// then its valves are shut (valve mode "阀全关") and its pressure sampled at the line's pace for the test
// time. The decay rate is the least-squares slope of that curve, with its standard error; above the
// limit the branch fails (or is tested once more first, when asked). Valve mode, control switch and
// set-point go back to what they were on every end. Nothing is burnt.

#include "checks/check_link.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace checks {

struct LeakPlan {
    int branch = kCapillaryBranch;
    double pressure = 100.0;     // kPa
    double settleSeconds = 5.0;  // the least hold under the loop before the valves shut
    double testSeconds = 30.0;   // how long the shut branch is sampled
    double limit = 1.0;          // kPa/min of pressure lost
    bool retest = false;         // a failed test is repeated once before the branch fails
};
// Why a plan cannot run; empty when it can.
QString leakPlanProblem(const LeakPlan& plan);

// The first moments after the valves shut are the valve closing, not the leak: left out of the fit.
inline constexpr double kLeakFitSkip = 0.5;  // s

struct LeakAttempt {
    std::vector<Point> curve;    // the pressure from the valves' shutting on (kPa, s)
    std::optional<double> rate;  // kPa/min lost (positive for a falling pressure)
    double uncertainty = 0.0;    // kPa/min, the fit's standard error
    bool pass = false;
    double shutPressure = 0.0;  // kPa reported when the valves shut (the loop may have overshot)
};
// The rate from a decay curve (none with too few points after the skip).
LeakAttempt judgeLeak(std::vector<Point> curve, double limit);

struct LeakResult {
    QString id;
    QDateTime startedAt;
    DeviceRef device;
    LeakPlan plan;
    std::vector<LeakAttempt> attempts;
    bool completed = false;  // every attempt was measured to its end
    bool pass = false;       // completed and the last attempt within the limit
    QString failure;         // why the test ended early (empty when completed)
    // What the test changed and how it was put back: a value still pending (the port went) can be
    // written back once the port is back (restore() again).
    Restorer restorer;
};

// The leak test on the pinned device, callable from a window, the command line or a station's recipe.
Task<LeakResult> runLeakTest(SerialModel& link, DeviceRef device, LeakPlan plan, CheckControlPtr control);

// The result as the journal and the command line's JSON line keep it (the curve thinned to `curvePoints`).
nlohmann::ordered_json leakJson(const LeakResult& result, std::size_t curvePoints);
// "1.98 ± 0.05 kPa/min".
QString rateText(const LeakAttempt& attempt);

}  // namespace checks
