/*
 * Turns the TestRecord of a station run into JSON, a JUnit XML report and a printable HTML
 * certificate with response curves drawn as SVG, and saves them under one shared base name. judge
 * settles a measurement's outcome and marginal flag; the writers only format what the record
 * already holds, so judging has to come first. An optional figure that is absent becomes JSON
 * null, or spelt-out text on the certificate, so that it cannot be read as a zero. RecordFiles
 * fixes its base name from the serial and start time on construction, and prepare belongs before
 * the saves because it makes the folder and reports a destination problem.
 */
#include "station/test_record.h"

#include "models/nice_axis.h"
#include "models/number_format.h"
#include "models/safe_file.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace station {

using ordered_json = nlohmann::ordered_json;

namespace {

// The JSON library expects UTF-8 and by default throws from dump on malformed text, so strings are
// converted here rather than through a locale encoding.
std::string utf8(const QString& s) {
    return s.toUtf8().toStdString();
}

// The key stays in the record with null when there is no value, which keeps "not read" distinct
// from a real 0.
ordered_json numberOrNull(const std::optional<double>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

QString esc(const QString& s) {
    return s.toHtmlEscaped();
}

// A measured figure to four significant digits: more would only show the noise.
QString figure(double v) {
    // The 'g' format drops trailing zeros and switches to an exponent for large figures: 12.3456
    // gives 12.35, but 123456 gives 1.235e+05.
    return QString::number(v, 'g', 4);
}

// An open side is spelt out in words, so a one-sided limit does not look like a cell someone
// forgot to fill.
QString bound(const std::optional<double>& v, const QString& unit) {
    if (!v)
        return QStringLiteral("—（无此限）");
    return unit.isEmpty() ? figure(*v) : figure(*v) + QLatin1Char(' ') + unit;
}

ordered_json attachmentsJson(const std::vector<Attachment>& list) {
    ordered_json a = ordered_json::array();
    // The braced list of string-keyed pairs becomes one JSON object per attachment. Only the file
    // name is recorded, not the file's content.
    for (const Attachment& x : list)
        a.push_back({{"name", utf8(x.name)}, {"file", utf8(x.file)}, {"mediaType", utf8(x.mediaType)}});
    return a;
}

ordered_json measurementJson(const Measurement& m) {
    ordered_json j{{"name", utf8(m.name)},           {"unit", utf8(m.unit)},
                   {"lower", numberOrNull(m.lower)}, {"upper", numberOrNull(m.upper)},
                   {"value", numberOrNull(m.value)}, {"outcome", outcomeWord(m.outcome)},
                   {"marginal", m.marginal}};
    // The three texts are added only when set, whereas the numeric keys above are present even if
    // null. A reader must therefore accept that these keys can be missing.
    if (!m.valueText.isEmpty())
        j["valueText"] = utf8(m.valueText);
    if (!m.expectedText.isEmpty())
        j["expectedText"] = utf8(m.expectedText);
    if (!m.reason.isEmpty())
        j["reason"] = utf8(m.reason);
    return j;
}

// Builds one entry of the "steps" array. The response samples are not part of it: certificateHtml
// draws them straight from the StepOutcome.
ordered_json stepJson(const StepOutcome& s) {
    ordered_json measurements = ordered_json::array();
    for (const Measurement& m : s.measurements) measurements.push_back(measurementJson(m));
    ordered_json written = ordered_json::array();
    for (const auto& w : s.written)
        written.push_back({{"name", utf8(w.name)}, {"address", w.address}, {"value", utf8(w.text)}});
    return {{"name", utf8(s.name)},
            {"kind", utf8(s.kind)},
            {"outcome", outcomeWord(s.outcome)},
            {"reason", s.reason.isEmpty() ? ordered_json(nullptr) : ordered_json(utf8(s.reason))},
            {"start", utf8(isoWithOffset(s.start))},
            {"end", s.end.isValid() ? ordered_json(utf8(isoWithOffset(s.end))) : ordered_json(nullptr)},
            {"measurements", measurements},
            {"written", written},
            {"attachments", attachmentsJson(s.attachments)}};
}

// toHtmlEscaped handles the angle brackets, ampersand and double quote but leaves the apostrophe.
// The apostrophe is replaced afterwards, because doing it first would get the ampersand of its
// entity escaped a second time.
QString xmlEscape(const QString& s) {
    QString out = s.toHtmlEscaped();
    return out.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
}

// A step or run without a valid start or end counts as 0 seconds, so the reports still carry a
// number. 1500 ms between the two gives 1.5.
double seconds(const QDateTime& a, const QDateTime& b) {
    return a.isValid() && b.isValid() ? double(a.msecsTo(b)) / 1000.0 : 0.0;
}

// Green is for Pass alone; Fail, Error and Aborted share the red and are told apart by the word.
// The result is finished HTML, so callers must not pass it through esc.
QString outcomeCell(Outcome o) {
    const char* colour = o == Outcome::Pass ? "#1a7f37" : "#b42318";
    return QStringLiteral("<b style=\"color:%1\">%2</b>")
        .arg(QLatin1String(colour), QLatin1String(outcomeWord(o)));
}

QString identityTable(const TestRecord& r) {
    // Both cells are escaped here, so the calls below hand in plain text; escaping it beforehand
    // would show entities on the page.
    const auto row = [](const QString& k, const QString& v) {
        return QStringLiteral("<tr><th>%1</th><td>%2</td></tr>").arg(esc(k), esc(v));
    };
    QString html = QStringLiteral("<table class=\"id\">");
    html += row(QStringLiteral("序列号"), r.serial);
    html += row(QStringLiteral("端口 / 地址"), QStringLiteral("%1 / %2").arg(r.port).arg(r.address));
    for (const auto& [name, text] : r.identity) html += row(name, text);
    html += row(QStringLiteral("工具"), r.tool);
    html += row(QStringLiteral("配方"),
                QStringLiteral("%1（SHA-256 %2）").arg(r.recipeName, QString::fromLatin1(r.recipeSha256)));
    // An empty profile name stands for a recipe that writes no profile, and recordJson uses the
    // same test to write null.
    html += row(
        QStringLiteral("配置文件"),
        r.profileName.isEmpty()
            ? QStringLiteral("—（配方不写配置）")
            : QStringLiteral("%1（SHA-256 %2）").arg(r.profileName, QString::fromLatin1(r.profileSha256)));
    html += row(QStringLiteral("操作员"),
                r.operatorName.isEmpty() ? QStringLiteral("—（未填写）") : r.operatorName);
    html += row(QStringLiteral("工位"), r.station.isEmpty() ? QStringLiteral("—（未填写）") : r.station);
    html += row(QStringLiteral("开始"), isoWithOffset(r.start));
    html += row(QStringLiteral("结束"),
                r.end.isValid() ? isoWithOffset(r.end) : QStringLiteral("—（运行未结束）"));
    // An error code of 0 is a real reading and prints as "0"; only a code that was not read gets
    // the text.
    const auto code = [](const std::optional<int>& c) {
        return c ? QString::number(*c) : QStringLiteral("—（未读到）");
    };
    html += row(QStringLiteral("设备错误码（前 / 后）"),
                code(r.errorCodeBefore) + QStringLiteral(" / ") + code(r.errorCodeAfter));
    return html + QStringLiteral("</table>");
}

// Gives one six-cell row per measurement, matching the header that certificateHtml writes.
// Changing the columns means changing both places and the colspan below.
QString measurementRows(const StepOutcome& s) {
    QString html;
    for (const Measurement& m : s.measurements) {
        // A ready-made text wins over the limits. Equal limits collapse to one figure, so 5 and 5
        // with unit V read "5 V"; limits 4.5 and 5.5 read "4.5 V .. 5.5 V".
        const QString expected =
            !m.expectedText.isEmpty() ? m.expectedText
            : (m.lower && m.upper && *m.lower == *m.upper)
                ? bound(m.lower, m.unit)
                : QStringLiteral("%1 .. %2").arg(bound(m.lower, m.unit), bound(m.upper, m.unit));
        // Same precedence for the reading: the text first, then the number with its unit, and last
        // the reason why nothing was measured.
        QString actual =
            !m.valueText.isEmpty() ? m.valueText
            : m.value
                ? (m.unit.isEmpty() ? figure(*m.value) : figure(*m.value) + QLatin1Char(' ') + m.unit)
                : QStringLiteral("—（%1）").arg(m.reason.isEmpty() ? QStringLiteral("未测得") : m.reason);
        if (m.marginal)
            actual += QStringLiteral("（临界）");
        // The six texts go in through a single arg call, which substitutes them in one pass, so a
        // percent sign inside a name or value is not taken for a placeholder.
        html +=
            QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td></tr>")
                .arg(esc(s.name), esc(m.name), esc(expected), esc(actual),
                     esc(m.unit.isEmpty() ? QStringLiteral("—（无量纲）") : m.unit), outcomeCell(m.outcome));
    }
    // A step that measured nothing still gets a row. Its colspan of 4 fills columns two to five,
    // which keeps the outcome under the sixth heading.
    if (s.measurements.empty())
        html += QStringLiteral("<tr><td>%1</td><td colspan=\"4\">—（%2）</td><td>%3</td></tr>")
                    .arg(esc(s.name), esc(s.reason.isEmpty() ? QStringLiteral("此步无测量值") : s.reason),
                         outcomeCell(s.outcome));
    return html;
}

}  // namespace

// These words go into the JSON, the JUnit report and the certificate, so changing one changes what
// readers of saved records must match. A value outside the enumerators gives an empty string.
const char* outcomeWord(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass:
            return "PASS";
        case Outcome::Fail:
            return "FAIL";
        case Outcome::Error:
            return "ERROR";
        case Outcome::Aborted:
            return "ABORTED";
    }
    return "";
}

// Severity is the numeric order of the Outcome enumerators: the larger one wins. Reordering them
// would silently change which outcome survives when several are combined.
Outcome worse(Outcome a, Outcome b) {
    return int(a) > int(b) ? a : b;
}

// Fills in the outcome and the marginal flag from the value and its limits, overwriting whatever
// they held. The reason is touched only when nothing was measured.
void judge(Measurement& m) {
    m.marginal = false;
    // Having no value is a failure, not a skip. A reason already set by the caller is more exact
    // than the default and is kept.
    if (!m.value) {
        m.outcome = Outcome::Fail;
        if (m.reason.isEmpty())
            m.reason = QStringLiteral("未测得");
        return;
    }
    const double v = *m.value;
    // Limits are inclusive and a missing one does not restrict: with lower 4 and upper 6, a value
    // of 6 passes. A NaN reading fails against any limit that is set, since its comparisons are
    // false.
    const bool inside = (!m.lower || v >= *m.lower) && (!m.upper || v <= *m.upper);
    m.outcome = inside ? Outcome::Pass : Outcome::Fail;
    if (!inside)
        return;
    // Close to a bound: a module that passes by a hair is worth a look before it ships.
    const double span = m.lower && m.upper ? *m.upper - *m.lower : std::fabs(m.lower ? *m.lower : *m.upper);
    // The margin is a tenth of the width between two limits, or of the size of a single one.
    // Limits 4 and 6 give 0.2, so 4.1 is marginal and 5 is not; a lower limit of 50 alone gives 5,
    // so 52 is marginal.
    const double margin = 0.1 * span;
    // Equal limits, or a single limit of 0, leave no width to take a tenth of, so such a pass
    // stays unmarked.
    if (span <= 0)
        return;
    m.marginal = (m.lower && v - *m.lower < margin) || (m.upper && *m.upper - v < margin);
}

QString isoWithOffset(const QDateTime& t) {
    // Qt writes "Z" for UTC; a quality system's reader wants the offset spelt out every time.
    const int offset = t.offsetFromUtc();
    // The sign is dropped here and written separately below, because dividing a negative offset
    // would put a minus into the hours and minutes. An offset of -12600 s becomes 210 minutes and
    // prints as -03:30.
    const int minutes = std::abs(offset) / 60;
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QStringLiteral("%1%2:%3")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// ordered_json keeps keys in the order they are inserted, so the order written here is the order
// in the file.
ordered_json recordJson(const TestRecord& r) {
    ordered_json steps = ordered_json::array();
    for (const StepOutcome& s : r.steps) steps.push_back(stepJson(s));
    ordered_json identity = ordered_json::object();
    // Names serve as object keys, so a repeated name keeps its first position but ends up with the
    // last value. The gains below behave the same way.
    for (const auto& [name, text] : r.identity) identity[utf8(name)] = utf8(text);
    ordered_json gains = ordered_json::object();
    for (const auto& [name, value] : r.gains) gains[utf8(name)] = numberOrNull(value);
    const auto code = [](const std::optional<int>& c) {
        return c ? ordered_json(*c) : ordered_json(nullptr);
    };
    // The hashes are copied as they stand and so must already be text, not raw digest bytes. Only
    // the restored flag is written here; restoreNote appears on the certificate alone. An
    // unfinished run can be written too, with "end" as null.
    return {{"format", kRecordFormat},
            {"version", kRecordVersion},
            {"tool", utf8(r.tool)},
            {"recipe", {{"name", utf8(r.recipeName)}, {"sha256", r.recipeSha256.toStdString()}}},
            {"profile", r.profileName.isEmpty() ? ordered_json(nullptr)
                                                : ordered_json{{"name", utf8(r.profileName)},
                                                               {"sha256", r.profileSha256.toStdString()}}},
            {"serial", utf8(r.serial)},
            {"operator", utf8(r.operatorName)},
            {"station", utf8(r.station)},
            {"port", utf8(r.port)},
            {"address", r.address},
            {"start", utf8(isoWithOffset(r.start))},
            {"end", r.end.isValid() ? ordered_json(utf8(isoWithOffset(r.end))) : ordered_json(nullptr)},
            {"outcome", outcomeWord(r.outcome)},
            {"reason", r.reason.isEmpty() ? ordered_json(nullptr) : ordered_json(utf8(r.reason))},
            {"errorCodeBefore", code(r.errorCodeBefore)},
            {"errorCodeAfter", code(r.errorCodeAfter)},
            {"identity", identity},
            {"gains", gains},
            {"restored", r.restored},
            {"steps", steps},
            {"attachments", attachmentsJson(r.attachments)}};
}

QByteArray recordJsonText(const TestRecord& record) {
    return QByteArray::fromStdString(recordJson(record).dump(2)) + '\n';
}

// Maps the run to one testsuite with a testcase per step. The outcome of the whole run has no
// place of its own in that layout, so it travels as a property.
QByteArray junitXml(const TestRecord& r) {
    int failures = 0;
    int errors = 0;
    for (const StepOutcome& s : r.steps) {
        failures += s.outcome == Outcome::Fail;
        // JUnit knows only failures and errors, so an aborted step counts as an error; the type
        // attribute further down keeps the two apart.
        errors += s.outcome == Outcome::Error || s.outcome == Outcome::Aborted;
    }
    const QString suite = QStringLiteral("%1 %2").arg(r.recipeName, r.serial);
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    xml += QStringLiteral(
               "<testsuites>\n<testsuite name=\"%1\" tests=\"%2\" failures=\"%3\" errors=\"%4\" "
               "timestamp=\"%5\" time=\"%6\" hostname=\"%7\">\n")
               .arg(xmlEscape(suite))
               .arg(r.steps.size())
               .arg(failures)
               .arg(errors)
               .arg(xmlEscape(isoWithOffset(r.start)))
               .arg(seconds(r.start, r.end), 0, 'f', 3)
               .arg(xmlEscape(r.station));
    xml +=
        QStringLiteral(
            "<properties><property name=\"serial\" value=\"%1\"/><property name=\"operator\" value=\"%2\"/>"
            "<property name=\"outcome\" value=\"%3\"/></properties>\n")
            .arg(xmlEscape(r.serial), xmlEscape(r.operatorName), QLatin1String(outcomeWord(r.outcome)));
    for (const StepOutcome& s : r.steps) {
        xml += QStringLiteral("<testcase classname=\"%1\" name=\"%2\" time=\"%3\">")
                   .arg(xmlEscape(r.serial), xmlEscape(s.name))
                   .arg(seconds(s.start, s.end), 0, 'f', 3);
        // A passed step gets no child element, which is how JUnit readers recognise a pass.
        if (s.outcome == Outcome::Fail)
            xml += QStringLiteral("<failure message=\"%1\"/>").arg(xmlEscape(s.reason));
        else if (s.outcome != Outcome::Pass)
            xml += QStringLiteral("<error type=\"%1\" message=\"%2\"/>")
                       .arg(QLatin1String(outcomeWord(s.outcome)), xmlEscape(s.reason));
        xml += QStringLiteral("</testcase>\n");
    }
    xml += QStringLiteral("</testsuite>\n</testsuites>\n");
    return xml.toUtf8();
}

// Draws one step response as a standalone SVG fragment: value range first, then axes, then the
// shapes. Later shapes cover earlier ones, so the order is band, grid, target line, curve.
QString responseSvg(const StepOutcome::Response& response, const QString& title) {
    // The margins leave a plot of 426 by 226 units. The wide right margin holds the legend and the
    // left one the tick labels and axis title.
    constexpr double W = 640, H = 300, left = 64, right = 150, top = 28, bottom = 46;
    const double plotW = W - left - right, plotH = H - top - bottom;
    double tMax = 0.0;
    // Starting from both ends of the step keeps them in view even if the samples never reach the
    // target, or there are none.
    double lo = std::min(response.from, response.to), hi = std::max(response.from, response.to);
    for (const step::Sample& s : response.samples) {
        tMax = std::max(tMax, s.t);
        lo = std::min(lo, s.value);
        hi = std::max(hi, s.value);
    }
    // The band is 2 % of the step height, not of the target: a step from 20 to 70 gives 1, so it
    // spans 69 to 71. The range is then widened so the whole band fits.
    const double band = 0.02 * std::fabs(response.to - response.from);
    hi = std::max(hi, response.to + band);
    lo = std::min(lo, response.to - band);
    const double pad = 0.05 * (hi - lo);
    const NiceTicks yTicks = niceTicks(lo - pad, hi + pad, 6);
    // At least half a second is shown, which keeps the time axis from having zero length when
    // there are no samples or only one at t = 0.
    const NiceTicks xTicks = niceTicks(0, std::max(tMax, 0.5), 8);
    // The axes end on ticks, so no label sits beyond the plot and none is cut off.
    const double yLo = std::floor((lo - pad) / yTicks.step) * yTicks.step;
    // With a padded top of 53.55 and a tick step of 10, the axis ends at 60; the lower end is
    // rounded down in the same way.
    const double yHi = std::ceil((hi + pad) / yTicks.step) * yTicks.step;
    const double xHi = std::ceil(std::max(tMax, 0.5) / xTicks.step) * xTicks.step;
    const auto X = [&](double t) { return left + plotW * t / xHi; };
    // SVG counts y downwards, so the value is measured from the top: yHi lands at 28 and yLo at
    // 254.
    const auto Y = [&](double v) { return top + plotH * (yHi - v) / (yHi - yLo); };
    QString svg =
        QStringLiteral(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
            "font-family=\"sans-serif\" font-size=\"11\">")
            .arg(W)
            .arg(H);
    svg += QStringLiteral("<text x=\"%1\" y=\"16\" font-size=\"13\">%2</text>").arg(left).arg(esc(title));
    // The rectangle is anchored at its upper edge, which is the larger value, and its height is
    // lower edge minus upper edge in pixels, hence positive.
    svg += QStringLiteral(
               "<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#2e7d32\" fill-opacity=\"0.12\"/>")
               .arg(left)
               .arg(Y(response.to + band))
               .arg(plotW)
               .arg(Y(response.to - band) - Y(response.to + band));
    // Adding the step repeatedly builds up rounding error; the half-step allowance keeps the last
    // tick from being lost. The time axis does the same.
    for (double v = yLo; v <= yHi + yTicks.step / 2; v += yTicks.step) {
        svg += QStringLiteral(
                   "<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" stroke=\"#ddd\"/>"
                   "<text x=\"%4\" y=\"%5\" text-anchor=\"end\">%6</text>")
                   .arg(left)
                   .arg(left + plotW)
                   .arg(Y(v))
                   .arg(left - 6)
                   .arg(Y(v) + 4)
                   .arg(niceTickLabel(v, yTicks.step));
    }
    for (double t = 0; t <= xHi + xTicks.step / 2; t += xTicks.step) {
        svg += QStringLiteral(
                   "<line x1=\"%1\" x2=\"%1\" y1=\"%2\" y2=\"%3\" stroke=\"#ddd\"/>"
                   "<text x=\"%1\" y=\"%4\" text-anchor=\"middle\">%5</text>")
                   .arg(X(t))
                   .arg(top)
                   .arg(top + plotH)
                   .arg(top + plotH + 15)
                   .arg(niceTickLabel(t, xTicks.step));
    }
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">时间 (s)</text>")
               .arg(left + plotW / 2)
               .arg(H - 8);
    svg += QStringLiteral("<text transform=\"translate(14 %1) rotate(-90)\" text-anchor=\"middle\">%2</text>")
               .arg(top + plotH / 2)
               .arg(esc(QStringLiteral("%1 (%2)").arg(
                   response.quantity.isEmpty() ? QStringLiteral("值") : response.quantity,
                   response.unit.isEmpty() ? QStringLiteral("—") : response.unit)));
    svg += QStringLiteral(
               "<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" stroke=\"#c62828\" stroke-dasharray=\"6 4\"/>")
               .arg(left)
               .arg(left + plotW)
               .arg(Y(response.to));
    // One decimal of a plot unit is finer than the eye can see and keeps the embedded curve short.
    QString points;
    for (const step::Sample& s : response.samples)
        points += QStringLiteral("%1,%2 ").arg(X(s.t), 0, 'f', 1).arg(Y(s.value), 0, 'f', 1);
    svg += QStringLiteral("<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.5\" points=\"%1\"/>")
               .arg(points.trimmed());
    const double lx = left + plotW + 12;
    svg += QStringLiteral(
               "<line x1=\"%1\" x2=\"%2\" y1=\"40\" y2=\"40\" stroke=\"#1565c0\" stroke-width=\"2\"/><text "
               "x=\"%3\" y=\"44\">测量值</text>")
               .arg(lx)
               .arg(lx + 20)
               .arg(lx + 26);
    svg += QStringLiteral(
               "<line x1=\"%1\" x2=\"%2\" y1=\"60\" y2=\"60\" stroke=\"#c62828\" stroke-dasharray=\"6 "
               "4\"/><text x=\"%3\" y=\"64\">设定值 %4</text>")
               .arg(lx)
               .arg(lx + 20)
               .arg(lx + 26)
               .arg(response.to);
    svg += QStringLiteral(
               "<rect x=\"%1\" y=\"74\" width=\"20\" height=\"10\" fill=\"#2e7d32\" "
               "fill-opacity=\"0.25\"/><text x=\"%2\" y=\"83\">±2 % 带</text>")
               .arg(lx)
               .arg(lx + 26);
    return svg + QStringLiteral("</svg>");
}

// Builds one self-contained page, with styles and curves inline, so it can be printed or moved
// without companion files. Record texts are escaped on the way in, while outcomeCell,
// measurementRows and responseSvg return finished markup.
QString certificateHtml(const TestRecord& r) {
    // arg treats a percent sign followed by a digit as a placeholder. Style rules in this string
    // must keep something else after it, as in "100%;".
    QString html =
        QStringLiteral(
            "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>测试证书 %1</title><style>"
            "@page{size:A4;margin:15mm}body{font-family:sans-serif;font-size:12px;max-width:180mm;margin:"
            "auto}"
            "table{border-collapse:collapse;width:100%;margin:8px 0}th,td{border:1px solid #999;padding:3px "
            "6px;text-align:left}"
            "table.id th{width:35%;background:#f3f3f3}.big{font-size:28px}.sign{margin-top:40px}"
            "figure{page-break-inside:avoid;margin:8px 0}</style></head><body>")
            .arg(esc(r.serial));
    html += QStringLiteral("<h1>测试证书</h1><p class=\"big\">%1 %2</p>")
                .arg(esc(r.serial), outcomeCell(r.outcome));
    if (r.outcome != Outcome::Pass)
        html += QStringLiteral("<p><b>说明：</b>%1</p>")
                    .arg(esc(r.reason.isEmpty() ? QStringLiteral("未通过") : r.reason));
    // Independent of the verdict: a module that passed but could not be put back to its former
    // state still shows this line.
    if (!r.restored)
        html += QStringLiteral("<p><b>设备未能恢复：</b>%1</p>").arg(esc(r.restoreNote));
    html += identityTable(r);
    html += QStringLiteral(
        "<h2>结果</h2><table><tr><th>步骤</th><th>项目</th><th>期望</th><th>实测</th><th>单位</th><th>结果</"
        "th></tr>");
    for (const StepOutcome& s : r.steps) html += measurementRows(s);
    html += QStringLiteral("</table>");
    // The table is opened at the first written value and closed only if it was opened, so a run
    // that wrote nothing shows no empty heading.
    bool anyWritten = false;
    for (const StepOutcome& s : r.steps) {
        for (const auto& w : s.written) {
            if (!anyWritten)
                html += QStringLiteral(
                    "<h2>写入的值</h2><table><tr><th>寄存器</th><th>地址</th><th>值</th></tr>");
            anyWritten = true;
            html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>")
                        .arg(esc(w.name))
                        .arg(w.address)
                        .arg(esc(w.text));
        }
    }
    if (anyWritten)
        html += QStringLiteral("</table>");
    if (!r.gains.empty()) {
        html += QStringLiteral("<h2>增益</h2><table>");
        for (const auto& [name, value] : r.gains)
            html += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>")
                        .arg(esc(name), value ? formatShortest(*value) : QStringLiteral("—（未读到）"));
        html += QStringLiteral("</table>");
    }
    for (const StepOutcome& s : r.steps) {
        for (const auto& resp : s.responses) {
            const QString title = QStringLiteral("%1：%2 → %3").arg(s.name).arg(resp.from).arg(resp.to);
            html += QStringLiteral("<figure>%1</figure>").arg(responseSvg(resp, title));
        }
    }
    html += QStringLiteral(
        "<p class=\"sign\">检验员签字：______________________ 日期：______________</p></body></html>\n");
    return html;
}

// Gives the readable form of a register value. Registers are matched by their full name, so
// renaming one makes its value fall through to the plain number at the end.
QString registerValueText(const QString& name, double value, DataType type) {
    // Uses the value as an index into the texts and keeps the number beside the word, so 1 for the
    // memory function reads "开启（1）". A fraction or an index past the list, such as 1.5 or 2 there,
    // is shown as a plain number.
    const auto pick = [value](std::initializer_list<const char*> texts) {
        const int i = int(value);
        if (value == i && i >= 0 && i < int(texts.size()))
            return QStringLiteral("%1（%2）").arg(QString::fromUtf8(*(texts.begin() + i))).arg(i);
        return formatShortest(value);
    };
    // The register counts in hundreds: 1152 is shown as 115200.
    if (name == QStringLiteral("基础/波特率"))
        return QString::number(qint64(value) * 100);
    if (name == QStringLiteral("基础/阀全开/阀全关/闭环"))
        return pick({"阀全关", "阀全开", "闭环控制"});
    if (name == QStringLiteral("基础/记忆功能"))
        return pick({"关闭", "开启"});
    if (name == QStringLiteral("基础/质量/体积流量"))
        return pick({"质量流量", "体积流量"});
    if (name == QStringLiteral("毛细/分流模式"))
        return pick({"分流", "不分流", "分流比"});
    // Floats as the device stores them: single precision, shortest (0.01, not 0.009999999776482582).
    return type == DataType::Int ? formatWhole(value) : formatShortestSingle(value);
}

RecordFiles::RecordFiles(QString folder, const QString& serial, const QDateTime& start)
    : m_folder(std::move(folder)) {
    // Only letters, digits, dash, underscore and dot survive, so a scanned serial cannot add a
    // folder level: "A/12 3" becomes "A_12_3". Only the file name changes; the record keeps the
    // serial as scanned.
    QString safe = serial;
    for (QChar& c : safe) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') ||
              c == QLatin1Char('.')))
            c = QLatin1Char('_');
    }
    // Reads m_folder because the folder parameter has already been moved from. The start time down
    // to the millisecond separates repeat runs of one serial, and also two serials that clean up
    // to the same text.
    m_base = QDir(m_folder).filePath(
        QStringLiteral("%1-%2").arg(safe, start.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
}

// Makes the folder, then asks whether the JSON path can be used; the JUnit and certificate paths
// are not asked about. The error text is set only when there is a problem, and the pointer must
// then be valid.
bool RecordFiles::prepare(QString* error) const {
    QDir().mkpath(m_folder);
    const QString problem = destinationProblem(recordPath());
    if (!problem.isEmpty())
        *error = problem;
    return problem.isEmpty();
}

// Writes the JSON alone, which also works for a run that has not ended.
bool RecordFiles::saveRecord(const TestRecord& record, QString* error) const {
    return saveFileSafely(recordPath(), recordJsonText(record), error);
}

// The JSON goes first and the chain stops at the first failure, so a failed certificate leaves the
// other two files in place. False therefore does not mean that nothing was saved.
bool RecordFiles::saveAll(const TestRecord& record, QString* error) const {
    return saveRecord(record, error) && saveFileSafely(junitPath(), junitXml(record), error) &&
           saveFileSafely(certificatePath(), certificateHtml(record).toUtf8(), error);
}

}  // namespace station
