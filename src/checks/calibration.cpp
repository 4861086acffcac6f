/*
 * Runs a flow calibration over the serial link and turns its outcome into JSON and a tab-separated
 * certificate. runCalibration remembers the registers about to change, reads the old table and
 * passes the work to calibrate, which measures, corrects, backs up, writes and measures again.
 * Readings gather in one CalibrationResult, so a run that stops early still has the points it
 * reached for the report functions to print. The inner steps return a failure text, empty for
 * success, and a failure inside calibrate still leads through the restore. calibrationPlanProblem
 * belongs before the run, which uses the point count as it stands.
 */
#include "checks/calibration.h"

#include "checks/check_journal.h"

#include "models/number_format.h"
#include "models/safe_file.h"
#include "profiles/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace checks {

using Json = nlohmann::ordered_json;

namespace {

std::string utf8(const QString& s) {
    return s.toStdString();
}

// Builds a separate register object with the same identity, so reads and writes of the table do
// not work on the shared entries of calibrationRegisters().
RegisterPtr freshCopy(const RegisterPtr& reg) {
    return makeRegister(reg->name, reg->registerType, reg->address, reg->dataType);
}

// The rows of a branch's table: the count, five pressures, five flows.
const RegisterList& tableRows(int branch) {
    return calibrationRegisters()[branch];
}

// A reading this close to nothing has no error in percent.
constexpr double kNoFlow = 0.01;  // mL/min

}  // namespace

// The count comes from the device, so it is held against both vectors before it is used as an
// index. Two points are the least that make a segment. The negated comparisons also turn away
// equal neighbours and NaN, which keeps the divisor in flowAt above zero.
bool CalibrationTable::usable() const {
    if (count < 2 || count > int(pressure.size()) || count > int(flow.size()))
        return false;
    for (int i = 1; i < count; ++i) {
        if (!(pressure[i] > pressure[i - 1]) || !(flow[i] > flow[i - 1]))
            return false;
    }
    return true;
}

// Call it only on a usable table, since it indexes the first point unchecked and divides by
// pressure steps. With the points (0, 0), (100, 10) and (200, 30), a pressure of 150 falls in the
// last segment and gives 10 + 20 * 50 / 100 = 20, while 250 gives the end value, 30.
double CalibrationTable::flowAt(double p) const {
    if (p <= pressure[0])
        return flow[0];
    for (int i = 1; i < count; ++i) {
        if (p <= pressure[i])
            return flow[i - 1] +
                   (flow[i] - flow[i - 1]) * (p - pressure[i - 1]) / (pressure[i] - pressure[i - 1]);
    }
    return flow[count - 1];
}

// A device flow of 10.2 against a reference of 10 gives 2 percent. A reference of 0.005 gives
// none, because dividing by it would blow a tiny difference up into a huge percentage.
std::optional<double> PointReading::errorPercent() const {
    if (std::fabs(referenceFlow) < kNoFlow)
        return std::nullopt;
    return error() / referenceFlow * 100.0;
}

// Compares by size but returns the signed value: errors of 1, -3 and 2 percent give -3. Points
// without a percentage, such as the one at zero flow, are passed over, and on a tie the earlier
// point stays.
std::optional<double> CalibrationResult::worstAsLeft() const {
    std::optional<double> worst;
    for (const PointReading& r : asLeft) {
        if (const auto e = r.errorPercent(); e && (!worst || std::fabs(*e) > std::fabs(*worst)))
            worst = e;
    }
    return worst;
}

namespace {
// Averages `reads` readings taken one after another. One failed read discards the whole average,
// so a reference never rests on fewer readings than asked for. `reads` is the divisor and has to
// be at least 1.
Task<std::optional<double>> readMeter(SerialModel& link, ReferenceMeter meter, int reads) {
    double sum = 0;
    for (int i = 0; i < reads; ++i) {
        const RegisterPtr reg =
            makeRegister(QStringLiteral("参考流量"), RegisterType::Status, meter.address, meter.type);
        const std::optional<double> value = co_await readValue(link, meter.device, reg);
        if (!value)
            co_return std::nullopt;
        sum += *value;
    }
    co_return sum / reads;
}
}  // namespace

// The source keeps a reference to the link, which must outlive it, and its own copy of the meter.
// readMeter takes the meter by value, so the coroutine does not depend on the lambda's captures
// while it is suspended. What is asked is ignored: the meter is read the same way at each point.
ReferenceSource meterSource(SerialModel& link, ReferenceMeter meter, int reads) {
    return [&link, meter, reads](ReferenceAsk) { return readMeter(link, meter, reads); };
}

// Splits at the colons and counts fields from the back, so the port itself may contain colons:
// "a:b:9:3:int" gives port "a:b", address 9 and register 3. `error` must not be null, as a
// rejected text writes to it.
std::optional<ReferenceMeter> parseReferenceMeter(const QString& text, QString* error) {
    const QStringList parts = text.split(QLatin1Char(':'));
    const auto fail = [&] {
        *error = QStringLiteral("--reference 的值无效：%1（如 /dev/ttyUSB0:9:3:float）").arg(text);
        return std::nullopt;
    };
    if (parts.size() < 4)
        return fail();
    bool addressOk = false, registerOk = false;
    const int address = parts[parts.size() - 3].toInt(&addressOk);
    const int reg = parts[parts.size() - 2].toInt(&registerOk);
    const QString type = parts.back().toLower();
    const QString port = parts.mid(0, parts.size() - 3).join(QLatin1Char(':'));
    // 1 to 247 is the Modbus range for a single device; 0 is the broadcast address, which gets no
    // answer. The type was lowered above, so "FLOAT" passes too.
    if (port.isEmpty() || !addressOk || address < 1 || address > 247 || !registerOk || reg < 0 ||
        reg > 65534 || (type != QLatin1String("float") && type != QLatin1String("int")))
        return fail();
    return ReferenceMeter{
        {port, address}, reg, type == QLatin1String("int") ? DataType::Int : DataType::Float};
}

// Returns the first problem found, or an empty string when the plan can run.
QString calibrationPlanProblem(const CalibrationPlan& plan) {
    if (plan.branch != kCapillaryBranch && plan.branch != kPurgeBranch)
        return QStringLiteral("标定只用于毛细或吹扫支路");
    // The lower limit keeps `points - 1` in calibrationPressures from being zero, and the upper
    // one is the number of rows a device table has for points.
    if (plan.points < kMinCalibrationPoints || plan.points > kMaxCalibrationPoints)
        return QStringLiteral("标定点数须在 2..5");
    // Written as negated ranges so that NaN, for which each comparison is false, is rejected as
    // well.
    if (!(plan.settleSeconds >= 0 && plan.settleSeconds <= 600) ||
        !(plan.averageSeconds >= 0.2 && plan.averageSeconds <= 600))
        return QStringLiteral("稳定或测量时间无效");
    // Needed for a verify-only plan too, since each point asks the reference, and calling an empty
    // std::function throws.
    if (!plan.reference)
        return QStringLiteral("没有参考流量");
    return {};
}

// Spreads the points evenly with both ends included: a top of 200 and 5 points give 0, 50, 100,
// 150 and 200. An unusable table has no range to trust, so the branch's default stands in.
// `points` must be at least 2.
std::vector<double> calibrationPressures(int branch, const CalibrationTable& table, int points) {
    // The factory tables' ranges: where the branch works.
    const double fallback = branch == kCapillaryBranch ? 200.0 : 100.0;
    const double top = table.usable() ? table.pressure[table.count - 1] : fallback;
    std::vector<double> pressures;
    for (int i = 0; i < points; ++i) pressures.push_back(top * i / (points - 1));
    return pressures;
}

// Suppose the old table gives 10 at some pressure, the device reports 10.5 and the reference reads
// 10.2. The error is 0.3 and the new table flow 9.7; with the same offset of 0.5 the device then
// reports 10.2. Without a usable old table the reported flow takes its place, and the result is
// the reference flow itself.
std::optional<CalibrationTable> correctedTable(const CalibrationTable& old,
                                               const std::vector<PointReading>& found, QString* error) {
    CalibrationTable table;
    table.count = int(found.size());
    // Both vectors get all five entries whatever the count, because writeTable sends all five rows
    // of each.
    table.pressure.assign(kMaxCalibrationPoints, 0.0);
    table.flow.assign(kMaxCalibrationPoints, 0.0);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const PointReading& r = found[i];
        // What the device reports is its table's flow plus its zero offset: correcting the table by the
        // error keeps the offset out of the table's shape and makes the report read the reference.
        const double believed = old.usable() ? old.flowAt(r.pressure) : r.deviceFlow;
        table.pressure[i] = r.pressure;
        table.flow[i] = believed - r.error();
    }
    // Unused points keep the last one's values, so the table reads the same to anyone who looks past
    // the count.
    for (int i = table.count; i < kMaxCalibrationPoints; ++i) {
        table.pressure[i] = table.pressure[table.count - 1];
        table.flow[i] = table.flow[table.count - 1];
    }
    // The readings decide whether the flows rise, so the finished table goes through the same test
    // as one read from a device. A reference that stays flat while the pressure climbs fails here,
    // before the backup and before anything is written to the table.
    if (!table.usable()) {
        *error = QStringLiteral("新标定表的压力或流量不是逐点上升（参考流量是否接对了支路？）");
        return std::nullopt;
    }
    return table;
}

namespace {

// Reads the rows in order into one list: the count at index 0, pressures at 1 to 5, flows at 6 to
// 10. One failed row gives none, so a partly read table is never taken for the old one. The table
// may still be unusable; that is for the callers to test.
Task<std::optional<CalibrationTable>> readTable(SerialModel& link, DeviceRef device, int branch) {
    CalibrationTable table;
    std::vector<double> values;
    for (const RegisterPtr& row : tableRows(branch)) {
        const std::optional<double> v = co_await readValue(link, device, freshCopy(row));
        if (!v)
            co_return std::nullopt;
        values.push_back(*v);
    }
    table.count = int(values[0]);
    table.pressure.assign(values.begin() + 1, values.begin() + 1 + kMaxCalibrationPoints);
    table.flow.assign(values.begin() + 1 + kMaxCalibrationPoints, values.end());
    co_return table;
}

// Writes the table (points first, the count last: the device takes the points only once the count
// names them) and reads every row back. A failure line, or none.
Task<QString> writeTable(SerialModel& link, DeviceRef device, int branch, const CalibrationTable& table) {
    const RegisterList& rows = tableRows(branch);
    std::vector<std::pair<RegisterPtr, double>> writes;
    // Puts the rows in the order pressure 0, flow 0, pressure 1, flow 1 and so on, with the flow
    // rows five places behind the pressure rows. The same list drives the reading back, so both
    // passes cover the same rows.
    for (int i = 0; i < kMaxCalibrationPoints; ++i) {
        writes.emplace_back(rows[1 + i], table.pressure[i]);
        writes.emplace_back(rows[1 + kMaxCalibrationPoints + i], table.flow[i]);
    }
    writes.emplace_back(rows[0], double(table.count));
    for (const auto& [row, value] : writes) {
        if (!co_await writeValue(link, device, freshCopy(row), value))
            co_return QStringLiteral("写入 %1 失败").arg(row->name);
    }
    // Starts only after the count has been written, so the check sees the table as it stands once
    // complete, not row by row on the way.
    for (const auto& [row, value] : writes) {
        const std::optional<double> back = co_await readValue(link, device, freshCopy(row));
        if (!back)
            co_return QStringLiteral("回读 %1 失败").arg(row->name);
        // The comparison is given the row's data type, because a register may hold a written
        // double only in its own coarser form.
        if (!sameDeviceValue(row->dataType, *back, value))
            co_return QStringLiteral("回读 %1 不符：写入 %2，读回 %3")
                .arg(row->name, formatShortest(value), formatShortest(*back));
    }
    co_return QString();
}

// Returns the path of the saved file, or an empty string with `error` set; calibrate takes the
// empty path as a stop before writing. Branch and start time, down to the millisecond, make up the
// name, which keeps the backups of separate runs apart.
QString saveBackup(const CalibrationResult& result, const QString& folder, QString* error) {
    QDir().mkpath(folder);
    const QString path =
        QDir(folder).filePath(QStringLiteral("calibration-%1-%2.json")
                                  .arg(QString::fromLatin1(branchWord(result.branch)),
                                       result.startedAt.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
    const Json doc{{"format", "flowdeck-calibration-backup"},
                   {"version", 1},
                   {"port", utf8(result.device.port)},
                   {"address", result.device.address},
                   {"branch", branchWord(result.branch)},
                   {"savedAt", utf8(result.startedAt.toString(Qt::ISODateWithMs))},
                   {"count", result.oldTable.count},
                   {"pressure", result.oldTable.pressure},
                   {"flow", result.oldTable.flow}};
    if (!saveFileSafely(path, QByteArray::fromStdString(doc.dump(2)) + '\n', error, ExistingFile::Keep))
        return {};
    return path;
}

// Either a reading with an empty failure, or no reading and the text saying why.
struct Measured {
    std::optional<PointReading> reading;
    QString failure;
};

// Holds the pressure, averages the device's flow and takes the reference.
Task<Measured> measurePoint(SerialModel& link, DeviceRef device, const CalibrationPlan& plan, double pressure,
                            ReferenceAsk ask, CheckControlPtr control) {
    if (!co_await writeValue(link, device, setPointOf(plan.branch), pressure))
        co_return Measured{std::nullopt, QStringLiteral("写入设定值失败")};
    // One false result covers several causes, so the text is chosen afterwards: a requested stop
    // or an unreachable device counts as interrupted, and what remains is a pressure that did not
    // settle.
    if (!co_await waitSettled(link, device, plan.branch, pressure, plan.settleSeconds, *control))
        co_return Measured{std::nullopt,
                           control->stopRequested || !link.reaches(device)
                               ? QStringLiteral("已中断")
                               : QStringLiteral("压力 %1 kPa 未稳定").arg(formatShortest(pressure))};
    std::vector<Point> flow, reported;
    // The order matters: `take` tells the samples apart by index, 0 for flow and 1 for pressure.
    // Only flow samples go on to onSample.
    const std::vector<RegisterPtr> regs{flowOf(plan.branch), pressureOf(plan.branch)};
    const std::function<void(std::size_t, Point)> take = [&](std::size_t index, Point p) {
        (index == 0 ? flow : reported).push_back(p);
        if (index == 0 && control->onSample)
            control->onSample(ask.point, p);
    };
    // Taken after the settling wait, so the averaging time counts from here and not from the
    // set-point write.
    const TimePoint since = link.clock().now();
    // The test for an empty list covers sampling that ends well without a single flow value, which
    // would leave nothing to average.
    if (!co_await sampleFor(link, device, regs, since, plan.averageSeconds, *control, take) || flow.empty())
        co_return Measured{
            std::nullopt, control->stopRequested ? QStringLiteral("已中断") : QStringLiteral("读取流量失败")};
    PointReading r;
    r.pressure = pressure;
    r.deviceFlow = spreadOf(flow).mean;
    r.reportedPressure = spreadOf(reported).mean;
    // Filled in before the reference is asked, so that a source showing the question to a user can
    // give the device's mean flow beside it. The branch is still held at the pressure while the
    // answer is awaited.
    ask.pressure = pressure;
    ask.deviceFlow = r.deviceFlow;
    auto asking = plan.reference(ask);
    const std::optional<double> reference = co_await asking;
    if (!reference)
        co_return Measured{std::nullopt, control->stopRequested ? QStringLiteral("已中断")
                                                                : QStringLiteral("没有得到参考流量")};
    r.referenceFlow = *reference;
    control->note(QStringLiteral("标定：%1 kPa  设备 %2  参考 %3 mL/min")
                      .arg(formatShortest(pressure), QString::number(r.deviceFlow, 'f', 4),
                           QString::number(r.referenceFlow, 'f', 4)));
    co_return Measured{r, QString()};
}

// Measures at every pressure in turn into `into`. A failure line, or none.
Task<QString> measureAll(SerialModel& link, DeviceRef device, const CalibrationPlan& plan,
                         std::vector<double> pressures, bool asLeft, CheckControlPtr control,
                         std::vector<PointReading>* into) {
    for (std::size_t i = 0; i < pressures.size(); ++i) {
        const ReferenceAsk ask{int(i), int(pressures.size()), pressures[i], 0.0, asLeft};
        const Measured m = co_await measurePoint(link, device, plan, pressures[i], ask, control);
        if (!m.reading)
            co_return m.failure;
        into->push_back(*m.reading);
    }
    co_return QString();
}

// 0, 100 and 200 become 0, 50, 100, 150 and 200; n pressures give 2n - 1. The midpoints show how
// well the straight lines between the corrected points fit, which the points themselves cannot
// tell.
std::vector<double> withMidpoints(const std::vector<double>& pressures) {
    std::vector<double> all;
    for (std::size_t i = 0; i < pressures.size(); ++i) {
        if (i > 0)
            all.push_back((pressures[i - 1] + pressures[i]) / 2);
        all.push_back(pressures[i]);
    }
    return all;
}

// The part of the run between the first change and the restore. A failure line, or none.
Task<QString> calibrate(SerialModel& link, DeviceRef device, const CalibrationPlan& plan,
                        CheckControlPtr control, CalibrationResult* result) {
    // The valve mode is written only if the control switch was accepted. Either failure ends the
    // run here, and the caller's restore then deals with whatever was changed.
    const bool underLoop =
        (co_await writeValue(link, device, controlSwitchOf(plan.branch), kPressureControl)) &&
        (co_await writeValue(link, device, valveModeRegister(), kClosedLoop));
    if (!underLoop)
        co_return QStringLiteral("写入失败");
    const std::vector<double> pressures = calibrationPressures(plan.branch, result->oldTable, plan.points);
    control->note(
        QStringLiteral("标定：%1支路，%2 点，原始误差").arg(branchLabel(plan.branch)).arg(plan.points));
    if (QString failure =
            co_await measureAll(link, device, plan, pressures, false, control, &result->asFound);
        !failure.isEmpty())
        co_return failure;
    // Ends as a success with only the as-found readings: no new table, no backup, and `written`
    // still false.
    if (plan.verifyOnly)
        co_return QString();
    QString error;
    result->newTable = correctedTable(result->oldTable, result->asFound, &error);
    if (!result->newTable)
        co_return error;
    // The order is fixed: the correction has to succeed first, then the old table has to be on
    // disk, and only then is the device's table touched.
    result->backupPath = saveBackup(*result, plan.backupFolder, &error);
    if (result->backupPath.isEmpty())
        co_return QStringLiteral("备份失败，未写入：%1").arg(error);
    if (QString failure = co_await writeTable(link, device, plan.branch, *result->newTable);
        !failure.isEmpty()) {
        // A table half written is worse than the old one: put that back (its backup is on disk).
        QString undo = co_await writeTable(link, device, plan.branch, result->oldTable);
        co_return undo.isEmpty()
            ? failure + QStringLiteral("；已写回原标定表")
            : failure + QStringLiteral("；原标定表未能写回（备份 %1）").arg(result->backupPath);
    }
    // Set before the second measurement, because from here on the new table is in the device. If a
    // later point fails, the result says written but not completed, and the old table is not put
    // back.
    result->written = true;
    control->note(QStringLiteral("标定：新标定表已写入并回读，测量标定后误差"));
    if (QString failure =
            co_await measureAll(link, device, plan, withMidpoints(pressures), true, control, &result->asLeft);
        !failure.isEmpty())
        co_return failure;
    // Comes last, so the table is burnt only after each as-left point has been measured. Until
    // then a failure leaves the burn command unsent.
    if (plan.burn) {
        const RegisterPtr burn = makeFunctionCommandRegister(FunctionCommand::Burn);
        result->burned = (co_await writeValue(link, device, burn, double(FunctionCommand::Burn))).has_value();
        if (!result->burned)
            co_return QStringLiteral("烧录命令未被应答");
    }
    co_return QString();
}

}  // namespace

// Plan and control are taken by value because the inner coroutines refer to the plan in this frame
// across their suspensions. The link is a reference and must outlive the run.
Task<CalibrationResult> runCalibration(SerialModel& link, DeviceRef device, CalibrationPlan plan,
                                       CheckControlPtr control) {
    CalibrationResult result;
    result.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    result.startedAt = QDateTime::currentDateTime();
    result.device = device;
    result.branch = plan.branch;
    result.referenceName = plan.referenceName;
    // An earlier run's values still owed to this device go back before anything is read.
    if (!co_await settleEarlierRuns(link, device)) {
        result.failure = QStringLiteral("上次检查的值未能写回，未改动设备");
        co_return result;
    }
    // All three registers are remembered before calibrate changes them. If one of these reads or
    // the table's fails, the run returns without a restore, as it has changed nothing yet.
    Restorer restorer;
    const bool read = (co_await restorer.remember(link, device, setPointOf(plan.branch))) &&
                      (co_await restorer.remember(link, device, controlSwitchOf(plan.branch))) &&
                      (co_await restorer.remember(link, device, valveModeRegister()));
    std::optional<CalibrationTable> old;
    if (read)
        old = co_await readTable(link, device, plan.branch);
    if (!old) {
        result.failure = QStringLiteral("读取参数失败，未改动设备");
        co_return result;
    }
    result.oldTable = *old;
    result.failure = co_await calibrate(link, device, plan, control, &result);
    // Tells whether calibrate finished, not whether the restore did. The restorer is copied into
    // the result after restoring, so that its pending list names what is still owed to the device.
    result.completed = result.failure.isEmpty();
    co_await restorer.restore(link, device, *control);
    result.restorer = restorer;
    co_return result;
}

namespace {
Json tableJson(const CalibrationTable& t) {
    return {{"count", t.count}, {"pressure", t.pressure}, {"flow", t.flow}};
}
// A point without a percentage gets null, so each element has the same keys and a reader can tell
// "not defined" from an error of 0.
Json readingsJson(const std::vector<PointReading>& readings) {
    Json list = Json::array();
    for (const PointReading& r : readings) {
        const auto percent = r.errorPercent();
        list.push_back({{"pressure", r.pressure},
                        {"reportedPressure", r.reportedPressure},
                        {"deviceFlow", r.deviceFlow},
                        {"referenceFlow", r.referenceFlow},
                        {"error", r.error()},
                        {"errorPercent", percent ? Json(*percent) : Json(nullptr)}});
    }
    return list;
}
}  // namespace

// "points" counts the as-found readings taken, not those planned: a run stopped after two of five
// says 2. The reading lists are there even when empty, while the new table, worst error and backup
// appear only when the result has them.
Json calibrationJson(const CalibrationResult& result) {
    Json j{{"id", utf8(result.id)},
           {"startedAt", utf8(result.startedAt.toString(Qt::ISODateWithMs))},
           {"port", utf8(result.device.port)},
           {"address", result.device.address},
           {"branch", branchWord(result.branch)},
           {"reference", utf8(result.referenceName)},
           {"points", int(result.asFound.size())},
           {"completed", result.completed},
           {"written", result.written},
           {"burned", result.burned},
           {"oldTable", tableJson(result.oldTable)}};
    if (result.newTable)
        j["newTable"] = tableJson(*result.newTable);
    j["asFound"] = readingsJson(result.asFound);
    j["asLeft"] = readingsJson(result.asLeft);
    if (const auto worst = result.worstAsLeft())
        j["worstAsLeftPercent"] = *worst;
    if (!result.backupPath.isEmpty())
        j["backup"] = utf8(result.backupPath);
    addUnfinishedEnd(j, result.failure, result.restorer.pending());
    return j;
}

namespace {
QString readingRows(const std::vector<PointReading>& readings) {
    QString text =
        QStringLiteral("压力设定 kPa\t压力读数 kPa\t设备流量 mL/min\t参考流量 mL/min\t误差 mL/min\t误差 %\n");
    for (const PointReading& r : readings) {
        const auto percent = r.errorPercent();
        text += QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\n")
                    .arg(formatShortest(r.pressure), QString::number(r.reportedPressure, 'f', 2),
                         QString::number(r.deviceFlow, 'f', 4), QString::number(r.referenceFlow, 'f', 4),
                         QString::number(r.error(), 'f', 4),
                         percent ? QString::number(*percent, 'f', 2) : QStringLiteral("—"));
    }
    return text;
}
// The count is the device's own and may exceed the rows held, so the loop stops at whichever ends
// first: a count of 9 prints five rows. The first arg fills both %1 places with the index, and the
// second call fills %2 and %3.
QString tableRowsText(const CalibrationTable& t) {
    QString text = QStringLiteral("标定数量 %1\n").arg(t.count);
    for (int i = 0; i < t.count && i < int(t.pressure.size()); ++i)
        text += QStringLiteral("压力%1 %2\t流量%1 %3\n")
                    .arg(i)
                    .arg(formatShortest(t.pressure[i]), QString::number(t.flow[i], 'f', 4));
    return text;
}
}  // namespace

// Lines are a label, a tab and a value, ready to paste into a spreadsheet. The as-left heading is
// printed even when nothing was measured after calibration, leaving a table with only its column
// titles.
QString certificateText(const CalibrationResult& result, const QString& tool) {
    QString text = QStringLiteral("流量标定证书\n\n");
    text += QStringLiteral("设备\t%1 地址 %2\n").arg(result.device.port).arg(result.device.address);
    text += QStringLiteral("支路\t%1\n").arg(branchLabel(result.branch));
    text += QStringLiteral("参考\t%1\n").arg(result.referenceName);
    text += QStringLiteral("标定点数\t%1\n").arg(result.asFound.size());
    text += QStringLiteral("时间\t%1\n").arg(result.startedAt.toString(Qt::ISODate));
    text += QStringLiteral("工具\t%1\n").arg(tool);
    text += QStringLiteral("结果\t%1\n")
                .arg(result.completed
                         ? (result.burned ? QStringLiteral("已写入并烧录") : QStringLiteral("已写入，未烧录"))
                         : QStringLiteral("未完成：%1").arg(result.failure));
    if (const auto worst = result.worstAsLeft())
        text += QStringLiteral("标定后最大误差\t%1 %\n").arg(QString::number(*worst, 'f', 2));
    text += QStringLiteral("\n标定前（as found）\n") + readingRows(result.asFound);
    text += QStringLiteral("\n标定后（as left，含中点）\n") + readingRows(result.asLeft);
    text += QStringLiteral("\n原标定表\n") + tableRowsText(result.oldTable);
    if (result.newTable)
        text += QStringLiteral("\n新标定表\n") + tableRowsText(*result.newTable);
    if (!result.backupPath.isEmpty())
        text += QStringLiteral("\n原标定表备份\t%1\n").arg(result.backupPath);
    return text;
}

}  // namespace checks
