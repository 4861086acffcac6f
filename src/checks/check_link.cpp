/*
 * Supplies the pneumatic checks with register copies, awaited reads and writes, the restoring of
 * changed values, timed sampling and curve statistics. A check remembers a register before writing
 * it; restore() later hands the old values to the link's ledger, where whatever could not be
 * written stays owed. Samples from sampleFor() feed waitSettled(), which asks settledAt(), and
 * that in turn rests on spreadOf() and fitLine(). Failed requests come back as empty optionals or
 * false.
 */
#include "checks/check_link.h"

#include "models/number_format.h"
#include "stepbench/owed_restores.h"

#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace checks {

namespace {

double secondsBetween(TimePoint since, TimePoint at) {
    return std::chrono::duration<double>(at - since).count();
}

// Copies what identifies the register but not its value, so data set on the copy leaves the shared
// table's record alone.
RegisterPtr freshCopy(const RegisterPtr& reg) {
    return makeRegister(reg->name, reg->registerType, reg->address, reg->dataType);
}

RegisterPtr statusAt(int address) {
    for (const RegisterPtr& reg : tunningStatusRegisters()) {
        if (reg->address == address)
            return freshCopy(reg);
    }
    return nullptr;
}

}  // namespace

// The match is exact, case included; the carrier branch gives none here although branchWord() has
// a word for it.
std::optional<int> pressureBranchNamed(const QString& text) {
    if (text == QLatin1String("capillary") || text == QStringLiteral("毛细"))
        return kCapillaryBranch;
    if (text == QLatin1String("purge") || text == QStringLiteral("吹扫"))
        return kPurgeBranch;
    return std::nullopt;
}

const char* branchWord(int branch) {
    return branch == kCapillaryBranch ? "capillary" : branch == kPurgeBranch ? "purge" : "carrier";
}

QString branchLabel(int branch) {
    return branch == kCapillaryBranch ? QStringLiteral("毛细")
           : branch == kPurgeBranch   ? QStringLiteral("吹扫")
                                      : QStringLiteral("载气");
}

RegisterPtr valveModeRegister() {
    return freshCopy(settingRegisters()[QStringLiteral("阀全开/阀全关/闭环")]);
}
RegisterPtr controlSwitchOf(int branch) {
    return freshCopy(controlSwitchRegisters()[branch].front());
}
RegisterPtr setPointOf(int branch) {
    return freshCopy(targetRegisters()[branch].front());
}
// Call it for the two pressure branches only: whatever is not the capillary branch is given the
// purge address.
RegisterPtr pressureOf(int branch) {
    return statusAt(branch == kCapillaryBranch ? 13 : 15);
}
RegisterPtr flowOf(int branch) {
    return statusAt(branch == kCapillaryBranch ? 17 : 19);
}

bool answered(const DeviceComBuffPtr& request) {
    return request && request->outcome == RequestOutcome::Answered;
}

Task<std::optional<double>> readValue(SerialModel& link, DeviceRef device, RegisterPtr reg) {
    const DeviceComBuffPtr request = co_await link.asyncReadRequestTo(reg, device);
    if (!answered(request) || !reg->data)
        co_return std::nullopt;
    co_return reg->data;
}

Task<std::optional<TimePoint>> writeValue(SerialModel& link, DeviceRef device, RegisterPtr reg,
                                          double value) {
    // The request takes its value from the record, so this must come first; the caller's record is
    // changed even when no answer comes.
    reg->data = value;
    const DeviceComBuffPtr request = co_await link.asyncWriteRequestTo(reg, device);
    if (!answered(request))
        co_return std::nullopt;
    co_return request->answeredAt;
}

// Call once per register, before its first write: duplicates are not looked for, and a second
// entry would hold the changed value as if it were the original.
Task<bool> Restorer::remember(SerialModel& link, DeviceRef device, RegisterPtr reg) {
    const std::optional<double> value = co_await readValue(link, device, reg);
    if (!value)
        co_return false;
    m_entries.push_back({reg, *value, false});
    co_return true;
}

// Entries are found by pointer, not by address: pass the very record given to remember(), since
// another fresh copy of the same register finds nothing.
std::optional<double> Restorer::original(const RegisterPtr& reg) const {
    for (const Entry& e : m_entries) {
        if (e.reg == reg)
            return e.value;
    }
    return std::nullopt;
}

Task<bool> Restorer::restore(SerialModel& link, DeviceRef device, const CheckControl& control) {
    step::Restore owed;
    owed.device = device;
    for (const Entry& e : m_entries) {
        if (e.restored)
            continue;
        // The old value goes out on a copy, because the check's own record may hold the test value
        // and a row still owed can outlast this object.
        const RegisterPtr reg = freshCopy(e.reg);
        reg->data = e.value;
        owed.rows.push_back(reg);
    }
    if (owed.rows.empty())
        co_return true;
    // Taken before the entries are marked, since pending() leaves out the restored ones and the
    // note would then name nothing.
    const QString what = pending().join(QStringLiteral("，"));
    // Only a result of 0 marks the entries; any other leaves the whole batch pending, and
    // settleOwed() can clear it later.
    const bool all = co_await step::OwedRestores::of(link).put(owed) == 0;
    if (all) {
        for (Entry& e : m_entries) e.restored = true;
    }
    control.note(all ? QStringLiteral("已恢复 %1").arg(what)
                     : QStringLiteral("未能恢复 %1；端口恢复后将自动写回").arg(what));
    co_return all;
}

// Use it after restore() has put the values in the ledger: success marks every entry here without
// writing from m_entries.
Task<bool> Restorer::settleOwed(SerialModel& link, DeviceRef device) {
    const bool settled = co_await step::OwedRestores::of(link).settle(device);
    if (settled) {
        for (Entry& e : m_entries) e.restored = true;
    }
    co_return settled;
}

Task<bool> settleEarlierRuns(SerialModel& link, DeviceRef device) {
    const bool settled = co_await step::OwedRestores::of(link).settle(device);
    co_return settled;
}

QStringList Restorer::pending() const {
    QStringList list;
    for (const Entry& e : m_entries) {
        if (!e.restored)
            list << QStringLiteral("%1 %2").arg(e.reg->name, formatShortest(e.value));
    }
    return list;
}

Task<bool> sampleFor(SerialModel& link, DeviceRef device, std::vector<RegisterPtr> regs, TimePoint since,
                     double seconds, const CheckControl& control,
                     const std::function<void(std::size_t, Point)>& take) {
    const auto until =
        since + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
    // A plan reads the device chosen when it starts: only when that is the pinned one.
    std::shared_ptr<SamplingRun> sampling;
    if (link.currentDevice() == device && link.reaches(device)) {
        SamplingPlan plan;
        plan.registers = regs;
        plan.until = until;
        sampling = link.startPlan(plan);
    }
    if (sampling) {
        // The plan ends with this loop however the loop ends.
        const auto stopPlan = qScopeGuard([&sampling] { sampling->stop(); });
        for (;;) {
            const bool running = co_await sampling->nextSamples();
            // Samples are drained before the end is tested, so those that came with the last
            // wake-up still reach `take`.
            for (const PlanSample& taken : sampling->takeSamples())
                take(taken.index, {secondsBetween(since, taken.answeredAt), taken.value});
            if (!running)
                break;
            if (control.stopRequested)
                sampling->stop();
        }
        co_return sampling->end() == PlanEnd::Completed && !control.stopRequested;
    }
    // The clock is looked at once per round, so every register gets its turn and the last samples
    // may lie a little past `seconds`.
    while (link.clock().now() < until) {
        for (std::size_t i = 0; i < regs.size(); ++i) {
            if (control.stopRequested)
                co_return false;
            const DeviceComBuffPtr request = co_await link.asyncReadRequestTo(regs[i], device);
            if (!answered(request) || !regs[i]->data)
                co_return false;
            take(i, {secondsBetween(since, request->answeredAt), *regs[i]->data});
        }
    }
    co_return !control.stopRequested;
}

std::optional<LineFit> fitLine(const std::vector<Point>& points) {
    const auto n = static_cast<double>(points.size());
    if (points.size() < 3)
        return std::nullopt;
    double meanT = 0, meanV = 0;
    for (const Point& p : points) {
        meanT += p.t;
        meanV += p.value;
    }
    meanT /= n;
    meanV /= n;
    double stt = 0, stv = 0;
    for (const Point& p : points) {
        stt += (p.t - meanT) * (p.t - meanT);
        stv += (p.t - meanT) * (p.value - meanV);
    }
    if (!(stt > 0))
        return std::nullopt;
    LineFit fit;
    // For the points (0, 1), (1, 3), (2, 5) the means are 1 and 3, stt is 2 and stv 4, so the
    // slope is 2 and the intercept 1.
    fit.slope = stv / stt;
    fit.intercept = meanV - fit.slope * meanT;
    std::vector<double> residual;
    double squares = 0;
    for (const Point& p : points) {
        residual.push_back(p.value - (fit.intercept + fit.slope * p.t));
        squares += residual.back() * residual.back();
    }
    fit.slopeError = std::sqrt(squares / (n - 2) / stt);
    // Samples taken faster than the sensor's filter forgets are not independent: the error widens by
    // the residuals' lag-one correlation (a fast line would otherwise claim a precision it lacks).
    double lagged = 0;
    for (std::size_t i = 1; i < residual.size(); ++i) lagged += residual[i] * residual[i - 1];
    // Negative correlation counts as 0, so the error never narrows; the cap at 0.99 keeps the
    // divisor in the next step above zero. With rho at 0.5 the error grows by sqrt(3), about 1.73.
    const double rho = squares > 0 ? std::clamp(lagged / squares, 0.0, 0.99) : 0.0;
    fit.slopeError *= std::sqrt((1 + rho) / (1 - rho));
    fit.points = static_cast<int>(points.size());
    return fit;
}

Spread spreadOf(const std::vector<Point>& points) {
    Spread s;
    s.count = static_cast<int>(points.size());
    if (points.empty())
        return s;
    for (const Point& p : points) s.mean += p.value;
    s.mean /= s.count;
    double squares = 0;
    for (const Point& p : points) squares += (p.value - s.mean) * (p.value - s.mean);
    s.sigma = s.count > 1 ? std::sqrt(squares / (s.count - 1)) : 0.0;
    return s;
}

bool settledAt(const std::vector<Point>& points, double target) {
    constexpr double kWindow = 1.0;  // s
    if (points.empty() || points.back().t - points.front().t < kWindow)
        return false;
    const double from = points.back().t - kWindow;
    std::vector<Point> last;
    std::copy_if(points.begin(), points.end(), std::back_inserter(last),
                 [&](const Point& p) { return p.t >= from; });
    const double mean = spreadOf(last).mean;
    // Steady is settled: a capped branch the loop overshot cannot come down to the target (only a leak
    // empties it), and the reported pressure carries the sensor's zero offset; the pressure the valves
    // shut at is kept with the result.
    const double band = std::max(0.01 * std::fabs(target), 0.5);
    // Within the band and no longer moving across it: a pressure still rising through the band is not there.
    const auto fit = fitLine(last);
    // A target of 100 gives a band of 1, so the slope may reach 0.5 per second; a target of 20
    // falls to the floor of 0.5 and allows 0.25. Fewer than three samples in the window give no
    // fit and count as not settled.
    if (!fit || std::fabs(fit->slope) * kWindow > band / 2)
        return false;
    return std::all_of(last.begin(), last.end(),
                       [&](const Point& p) { return std::fabs(p.value - mean) <= band; });
}

Task<bool> waitSettled(SerialModel& link, DeviceRef device, int branch, double target, double seconds,
                       const CheckControl& control) {
    constexpr double kMoreHold = 0.5;  // s
    const RegisterPtr pressure = pressureOf(branch);
    std::vector<Point> points;
    const TimePoint since = link.clock().now();
    // Named, not temporaries in the co_await expressions: g++ 12 destroys those twice.
    const std::vector<RegisterPtr> pressureOnly{pressure};
    const std::function<void(std::size_t, Point)> take = [&points](std::size_t, Point p) {
        points.push_back(p);
    };
    double held = std::max(seconds, 1.0);
    // A slow branch (a large volume emptying through its outlet) gets time beyond a short least hold.
    const double most = std::max(3 * held, held + 10.0);
    bool ok = co_await sampleFor(link, device, pressureOnly, since, held, control, take);
    // Each round keeps `since` and moves the end on by half a second, so all samples share one
    // time axis and the window of settledAt() can span rounds. With `seconds` at 2 the limit is
    // 12, at 10 it is 30.
    while (ok && !settledAt(points, target) && held < most) {
        held += kMoreHold;
        ok = co_await sampleFor(link, device, pressureOnly, since, held, control, take);
    }
    const bool settled = ok && settledAt(points, target);
    co_return settled;
}

std::vector<Point> thinned(const std::vector<Point>& points, std::size_t most) {
    if (points.size() <= most || most < 2)
        return points;
    std::vector<Point> kept;
    kept.reserve(most);
    // The first and last points stay: 6 points thinned to 4 take indices 0, 1, 3 and 5. The early
    // return for `most` below 2 keeps the divisor from being zero.
    for (std::size_t i = 0; i < most; ++i) kept.push_back(points[i * (points.size() - 1) / (most - 1)]);
    return kept;
}

}  // namespace checks
