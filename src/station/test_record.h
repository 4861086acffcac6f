#pragma once

// The test record a quality department files: one per device and run, format "flowdeck-test-record"
// version 1 (its JSON Schema ships in docs/station/). Beside it a JUnit XML file for line systems (one
// test case per step) and a certificate (self-contained HTML that prints on A4). The record is saved
// after every step, marked ERROR until the run ends, so a crash, a pulled adapter or Ctrl-C leaves a
// record that says so, never none.

#include "models/define.h"
#include "stepbench/step_metrics.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace station {

inline constexpr const char* kRecordFormat = "flowdeck-test-record";
inline constexpr int kRecordVersion = 1;

enum class Outcome { Pass, Fail, Error, Aborted };
const char* outcomeWord(Outcome outcome);  // "PASS", "FAIL", "ERROR", "ABORTED"
// The worse of two: ABORTED, then ERROR, FAIL, PASS.
Outcome worse(Outcome a, Outcome b);

struct Measurement {
    QString name;
    QString unit;
    std::optional<double> lower;
    std::optional<double> upper;
    std::optional<double> value;
    QString valueText;  // as the pages show it (9600, 闭环控制); empty: the number
    QString expectedText;
    Outcome outcome = Outcome::Fail;
    bool marginal = false;
    QString reason;  // why there is no value, or why it failed
};
// Judges `value` against the bounds: PASS within them; FAIL outside, or without a value (a limit never
// measured fails); marginal when within 10 % of the span (or of the bound's size, with one bound) of a
// bound it passed.
void judge(Measurement& m);

struct Attachment {
    QString name;
    QString file;  // beside the record, by file name
    QString mediaType;
};

struct StepOutcome {
    QString name;
    QString kind;
    Outcome outcome = Outcome::Pass;
    QString reason;  // empty on PASS
    QDateTime start;
    QDateTime end;
    std::vector<Measurement> measurements;
    std::vector<Attachment> attachments;
    // The step response as plotted: set-point from/to and samples [t, value], for the chart.
    struct Response {
        double from = 0;
        double to = 0;
        QString unit;
        std::vector<step::Sample> samples;
        QString quantity;  // what was sampled ("载气流量"); the value axis's title
    };
    std::vector<Response> responses;
    // What a step wrote: name, address, value as the pages show it.
    struct Written {
        QString name;
        int address = 0;
        QString text;
    };
    std::vector<Written> written;
};

struct TestRecord {
    QString tool;
    QString recipeName;
    QByteArray recipeSha256;
    QString profileName;
    QByteArray profileSha256;
    QString serial;
    QString operatorName;
    QString station;
    QString port;
    int address = 1;
    QDateTime start;
    QDateTime end;  // invalid while the run goes on
    Outcome outcome = Outcome::Error;
    QString reason;
    std::optional<int> errorCodeBefore;
    std::optional<int> errorCodeAfter;
    std::vector<std::pair<QString, QString>> identity;  // read from the device: name, text
    std::vector<std::pair<QString, std::optional<double>>> gains;
    std::vector<StepOutcome> steps;
    std::vector<Attachment> attachments;
    bool restored = true;
    QString restoreNote;
};

// "2026-12-30T21:18:41.250+08:00": always with the zone's offset.
QString isoWithOffset(const QDateTime& t);
nlohmann::ordered_json recordJson(const TestRecord& record);
QByteArray recordJsonText(const TestRecord& record);
QByteArray junitXml(const TestRecord& record);
QString certificateHtml(const TestRecord& record);
// One step response as an SVG chart: the samples, the set-point, the ±2 % band, axes with round ticks
// and units, a legend.
QString responseSvg(const StepOutcome::Response& response, const QString& title);

// A register's value as the pages show it: 波特率 in baud (the device keeps hundreds), the valve mode,
// the memory function and the flow kind by their names; the number otherwise.
QString registerValueText(const QString& qualifiedName, double value, DataType type);

// The files of one record, named after the serial and the start ("SN-20261230-211841"): .json, .xml,
// .html and the attachments, in `folder`. Each save replaces the file whole (written beside, synced,
// renamed), so the record on disk is always one complete state of the run.
class RecordFiles {
  public:
    RecordFiles(QString folder, const QString& serial, const QDateTime& start);
    QString recordPath() const { return m_base + QStringLiteral(".json"); }
    QString junitPath() const { return m_base + QStringLiteral(".xml"); }
    QString certificatePath() const { return m_base + QStringLiteral(".html"); }
    QString attachmentPath(const QString& suffix) const { return m_base + QLatin1Char('-') + suffix; }
    QString folder() const { return m_folder; }
    // Creates the folder; false with `error` when it cannot be written.
    bool prepare(QString* error) const;
    bool saveRecord(const TestRecord& record, QString* error) const;
    // The record, the JUnit file and the certificate.
    bool saveAll(const TestRecord& record, QString* error) const;

  private:
    QString m_folder;
    QString m_base;
};

}  // namespace station
