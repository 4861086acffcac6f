#pragma once

// The calibration wizard's run ("标定向导"), without a display: a capillary or purge branch derives its
// flow from its pressure through its table ("标定数量" points of "压力N" → "流量N"). At N points over the
// table's pressure range the branch is held at the pressure under its loop until settled, and the flow
// the device reports is set against a reference flow (a Modbus reference meter on the same line, read
// at its own address, or a reading the user types): the "as found" errors. The new table corrects the
// old one by those errors at the same pressures (pressures and flows rising, as the device requires),
// is written after a backup of the old one and read back, and the same points and the midpoints between
// them are measured again: the "as left" errors. The device's zero offset stays in what it reports, so
// the table is built for the flow reported now (zero the sensors first). Nothing is burnt unless asked;
// set-point, control switch and valve mode go back on every end.

#include "checks/check_link.h"

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace checks {

inline constexpr int kMinCalibrationPoints = 2;
inline constexpr int kMaxCalibrationPoints = 5;

// A device's calibration table as it holds it.
struct CalibrationTable {
    int count = 0;
    std::vector<double> pressure;  // kPa, five entries
    std::vector<double> flow;      // mL/min, five entries
    // The first `count` points rise in both pressure and flow (otherwise the device ignores the table).
    bool usable() const;
    // The device's rule: piecewise linear through the points, flat beyond the ends.
    double flowAt(double pressure) const;
};

// What the point asks the reference for.
struct ReferenceAsk {
    int point = 0;          // from 0
    int points = 0;         // how many in this measurement
    double pressure = 0.0;  // kPa, the set-point
    double deviceFlow = 0;  // mL/min, what the device reports there
    bool asLeft = false;
};
// The reference flow at a point (mL/min), or none: the reading failed or the user gave up.
using ReferenceSource = std::function<Task<std::optional<double>>(ReferenceAsk)>;

// A Modbus reference meter on the line: its flow register (an input register) read at its own address,
// `reads` times, averaged.
struct ReferenceMeter {
    DeviceRef device;
    int address = 1;  // the register
    DataType type = DataType::Float;
};
ReferenceSource meterSource(SerialModel& link, ReferenceMeter meter, int reads = 5);
// "PORT:ADDRESS:REGISTER:TYPE" (TYPE float or int); none with `error` set.
std::optional<ReferenceMeter> parseReferenceMeter(const QString& text, QString* error);

struct CalibrationPlan {
    int branch = kCapillaryBranch;
    int points = 5;
    double settleSeconds = 3.0;   // the least hold at each pressure before it is measured
    double averageSeconds = 2.0;  // how long the device's flow is averaged at each point
    QString referenceName;        // how the certificate names the reference
    ReferenceSource reference;
    QString backupFolder;     // where the old table is kept before the new one is written
    bool burn = false;        // store the new table in the device's memory (功能 4)
    bool verifyOnly = false;  // measure as found and stop there: no table is written
};
QString calibrationPlanProblem(const CalibrationPlan& plan);

// The pressures to calibrate at: `points` from 0 to the end of the table's range (its last usable
// pressure; the branch's default range when it has none).
std::vector<double> calibrationPressures(int branch, const CalibrationTable& table, int points);

struct PointReading {
    double pressure = 0.0;  // kPa, the set-point
    double reportedPressure = 0.0;
    double deviceFlow = 0.0;     // mL/min, the mean of what the device reported
    double referenceFlow = 0.0;  // mL/min
    double error() const { return deviceFlow - referenceFlow; }
    // Percent of the reference's reading; none where it reads (almost) nothing.
    std::optional<double> errorPercent() const;
};

// The new table from the old one and the as-found readings: at each reading's pressure the old table's
// flow corrected by its error. None with `error` set when its flows would not rise.
std::optional<CalibrationTable> correctedTable(const CalibrationTable& old,
                                               const std::vector<PointReading>& found, QString* error);

struct CalibrationResult {
    QString id;
    QDateTime startedAt;
    DeviceRef device;
    int branch = 0;
    QString referenceName;
    CalibrationTable oldTable;
    std::optional<CalibrationTable> newTable;
    std::vector<PointReading> asFound;
    std::vector<PointReading> asLeft;  // the points and the midpoints, rising
    QString backupPath;
    bool written = false;  // the new table was written and read back
    bool burned = false;
    bool completed = false;
    QString failure;
    Restorer restorer;
    // The worst as-left error in percent of reading (none before as-left was measured).
    std::optional<double> worstAsLeft() const;
};

// The calibration on the pinned device, callable from a window, the command line or a station's recipe.
Task<CalibrationResult> runCalibration(SerialModel& link, DeviceRef device, CalibrationPlan plan,
                                       CheckControlPtr control);

nlohmann::ordered_json calibrationJson(const CalibrationResult& result);
// The certificate: device, branch, reference, time and tool, the as-found and as-left tables, the old
// and new tables.
QString certificateText(const CalibrationResult& result, const QString& tool);

}  // namespace checks
