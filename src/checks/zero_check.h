#pragma once

// The zero check of a capillary or purge branch: the valves shut (valve mode "阀全关") and the branch
// empty through its outlet, so the pressure and the flow it reports are its sensors' zero offsets. Both
// are sampled at the line's pace for a few seconds; their means are the offsets and their standard
// deviations the noise, each against a limit. When asked, the device's zeroing commands (流量调零, and
// 柱前压调零 or 吹扫压力调零 for the branch's pressure) are sent for an offset beyond its limit and the
// check runs again. The valve mode goes back to what it was on every end; nothing is burnt.
//
// Flow zeroing clears every flow sensor's offset at once (the device has one command for them all), and
// shutting the valves shuts every branch: the check is for a device at rest, not one in a run.

#include "checks/check_link.h"

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace checks {

struct ZeroPlan {
    int branch = kCapillaryBranch;
    double settleSeconds = 3.0;  // the least wait after the valves shut, until the pressure is steady
    double seconds = 3.0;        // how long the offsets are sampled
    // The largest offsets that pass; none: 1 % of the value's full scale (pressure 400 kPa, column flow
    // 8 mL/min, purge flow 40 mL/min), where controller makers re-zero.
    std::optional<double> pressureLimit;
    std::optional<double> flowLimit;
    bool zero = false;  // send the zeroing command for an offset beyond its limit, then check again
};
double pressureLimitOf(const ZeroPlan& plan);
double flowLimitOf(const ZeroPlan& plan);
QString zeroPlanProblem(const ZeroPlan& plan);

struct ZeroReading {
    Spread pressure;  // kPa
    Spread flow;      // mL/min
    bool pressureOk = false;
    bool flowOk = false;
    bool pass() const { return pressureOk && flowOk; }
};
ZeroReading judgeZero(const std::vector<Point>& pressure, const std::vector<Point>& flow,
                      const ZeroPlan& plan);

struct ZeroResult {
    QString id;
    QDateTime startedAt;
    DeviceRef device;
    ZeroPlan plan;
    std::optional<ZeroReading> before;
    std::vector<QString> zeroed;       // the zeroing commands sent ("流量调零", ...)
    std::optional<ZeroReading> after;  // the check again after zeroing
    bool completed = false;
    bool pass = false;  // the last reading within both limits
    QString failure;
    Restorer restorer;
};

// The zero check on the pinned device, callable from a window, the command line or a station's recipe.
Task<ZeroResult> runZeroCheck(SerialModel& link, DeviceRef device, ZeroPlan plan, CheckControlPtr control);

nlohmann::ordered_json zeroJson(const ZeroResult& result);
// "压力偏差 0.80 kPa（噪声 0.05）  流量偏差 0.150 mL/min（噪声 0.002）".
QString zeroReadingText(const ZeroReading& reading);

}  // namespace checks
