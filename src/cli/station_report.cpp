/*
 * Builds one self-contained HTML page from the finished device reports and saves it. The page
 * opens with the worst result over the devices, then gives one table row per device, then a
 * section for each in the same order. A section is put together from whichever keys the report's
 * JSON details hold, so reports of different shapes go through the same code. Step response data,
 * if present, is drawn as inline SVG. Nothing is kept between calls: each function returns a piece
 * of markup that its caller appends.
 */
#include "cli/station_report.h"

#include "models/number_format.h"
#include "models/safe_file.h"
#include "profiles/profile.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

// Apply this once, to plain text and not to finished markup: a second pass would turn "&amp;lt;"
// into visible text.
QString esc(const QString& text) {
    return text.toHtmlEscaped();
}

// Gives plain text, not HTML, so the result still needs escaping before it goes into the page.
QString jsonText(const ordered_json& v) {
    if (v.is_null())
        return QStringLiteral("—");
    // Strings are taken out before the fallback at the end, since dump() would put quotes around
    // them.
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_boolean())
        return v.get<bool>() ? QStringLiteral("是") : QStringLiteral("否");
    // Integers also count as numbers, so they are tested first. 1234567 prints in full here, where
    // the six-digit format below would make it 1.23457e+06.
    if (v.is_number_integer())
        return QString::number(v.get<std::int64_t>());
    if (v.is_number())
        return QString::number(v.get<double>(), 'g', 6);
    return QString::fromStdString(v.dump());
}

// A table of the objects in `rows`, the columns given as (key, heading).
QString table(const ordered_json& rows, const std::vector<std::pair<const char*, QString>>& columns) {
    // No rows means no table at all, not a lone header row; a heading the caller has already added
    // stays.
    if (!rows.is_array() || rows.empty())
        return {};
    QString html = QStringLiteral("<table><tr>");
    for (const auto& [key, heading] : columns) html += QStringLiteral("<th>%1</th>").arg(esc(heading));
    html += QStringLiteral("</tr>\n");
    for (const auto& row : rows) {
        html += QStringLiteral("<tr>");
        for (const auto& [key, heading] : columns) {
            // Rows need not have every column: a missing key becomes null and shows as a dash,
            // where at() alone would throw.
            const ordered_json value = row.contains(key) ? row.at(key) : ordered_json(nullptr);
            QString cell = esc(jsonText(value));
            // The coloured markup replaces the cell after escaping, otherwise its tags would show
            // as text. A "pass" that is not a boolean, such as null, keeps its plain form.
            if (value.is_boolean() && std::string(key) == "pass")
                cell = value.get<bool>() ? QStringLiteral("<b class=pass>PASS</b>")
                                         : QStringLiteral("<b class=fail>FAIL</b>");
            html += QStringLiteral("<td>%1</td>").arg(cell);
        }
        html += QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</table>\n");
}

// Each block appears if its key is present, and details that are not a JSON object have no keys,
// so such a device still gets its heading and summary.
QString deviceSection(const StationDevice& d) {
    const ordered_json& x = d.report.details;
    QString html = QStringLiteral("<section><h2>%1 地址 %2：%3</h2>\n")
                       .arg(esc(d.device.port))
                       .arg(d.device.address)
                       .arg(esc(outcomeText(d.report.code)));
    if (!d.report.summary.isEmpty())
        html += QStringLiteral("<p>%1</p>\n").arg(esc(d.report.summary));
    if (x.contains("error"))
        html += QStringLiteral("<p class=fail>%1</p>\n").arg(esc(jsonText(x.at("error"))));
    if (x.contains("differences")) {
        html += QStringLiteral("<h3>差异（%1 项）</h3>\n").arg(x.at("differences").size());
        html += table(x.at("differences"), {{"name", QStringLiteral("寄存器")},
                                            {"address", QStringLiteral("地址")},
                                            {"device", QStringLiteral("设备原值")},
                                            {"file", QStringLiteral("配置文件")}});
    }
    if (x.contains("values")) {
        html += QStringLiteral("<h3>寄存器</h3>\n");
        html += table(x.at("values"), {{"name", QStringLiteral("寄存器")},
                                       {"address", QStringLiteral("地址")},
                                       {"value", QStringLiteral("值")},
                                       {"outcome", QStringLiteral("结果")}});
    }
    if (x.contains("burned"))
        html += QStringLiteral("<p>烧录：%1</p>\n").arg(jsonText(x.at("burned")));
    if (x.contains("steps")) {
        html += QStringLiteral("<h3>阶跃测试（%1）</h3>\n")
                    .arg(esc(jsonText(x.value("controlled", ordered_json()))));
        // The table reads flat rows, so each step's metrics are copied and a label is added under
        // "step". A step from 20 to 50 is labelled "20→50".
        ordered_json rows = ordered_json::array();
        for (const auto& s : x.at("steps")) {
            ordered_json row = s.at("metrics");
            row["step"] = utf8(QStringLiteral("%1→%2").arg(jsonText(s.at("from")), jsonText(s.at("to"))));
            rows.push_back(row);
        }
        html += table(rows, {{"step", QStringLiteral("阶跃")},
                             {"deadTime", QStringLiteral("死区时间 s")},
                             {"riseTime", QStringLiteral("上升时间 s")},
                             {"overshoot", QStringLiteral("超调 %")},
                             {"settlingTime", QStringLiteral("调节时间 s")},
                             {"steadyStateError", QStringLiteral("稳态误差")},
                             {"noiseSigma", QStringLiteral("噪声")},
                             {"iae", QStringLiteral("IAE")}});
    }
    if (x.contains("limits")) {
        html += QStringLiteral("<h3>限值</h3>\n");
        html += table(x.at("limits"), {{"step", QStringLiteral("阶跃")},
                                       {"name", QStringLiteral("指标")},
                                       {"limit", QStringLiteral("上限")},
                                       {"value", QStringLiteral("实测")},
                                       {"pass", QStringLiteral("结论")}});
    }
    // The plot comes from reportOnly, not from the details, and is added unescaped because it is
    // already markup. It is an empty string when there is nothing to draw.
    if (d.report.reportOnly.contains("plot"))
        html += stepPlotSvg(d.report.reportOnly.at("plot"));
    return html + QStringLiteral("</section>\n");
}

}  // namespace

// Takes an array of steps, each with "from", "to" and "samples" of [time, value] pairs. A first
// pass finds the common range and a second draws all steps over each other on one time axis that
// starts at 0.
QString stepPlotSvg(const ordered_json& plot) {
    constexpr double W = 640, H = 280, left = 56, right = 12, top = 12, bottom = 36;
    // The infinities let the first value set both ends, and they stay in place when the plot has
    // no steps, which the test after the loop catches.
    double tMax = 0, vMin = INFINITY, vMax = -INFINITY;
    for (const auto& step : plot) {
        // The start and target values widen the range too, so the dashed target line stays inside
        // the frame even if the response never gets there.
        vMin = std::min({vMin, step.at("from").get<double>(), step.at("to").get<double>()});
        vMax = std::max({vMax, step.at("from").get<double>(), step.at("to").get<double>()});
        for (const auto& s : step.at("samples")) {
            tMax = std::max(tMax, s.at(0).get<double>());
            vMin = std::min(vMin, s.at(1).get<double>());
            vMax = std::max(vMax, s.at(1).get<double>());
        }
    }
    // The scales below divide by tMax and by the value span, so a zero time range or a flat plot
    // has to leave here. The negated comparisons also reject NaN.
    if (!(tMax > 0) || !std::isfinite(vMin) || !(vMax > vMin))
        return {};
    // Worked out once before either end moves, so both get the same margin: values from 20 to 60
    // give 2, and the axis runs from 18 to 62.
    const double pad = (vMax - vMin) * 0.05;
    vMin -= pad;
    vMax += pad;
    // Time 0 lands on 56 and tMax on 628, the left and right edges of the frame.
    const auto x = [&](double t) { return left + t / tMax * (W - left - right); };
    // SVG's y grows downwards, so the value is subtracted from the maximum: vMax lands on 12 at
    // the top and vMin on 244 at the bottom.
    const auto y = [&](double v) { return top + (vMax - v) / (vMax - vMin) * (H - top - bottom); };
    // Each arg() call fills every place with the lowest number left, so width and viewBox share a
    // value and the calls must follow the numbering.
    QString svg =
        QStringLiteral(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
            "role=\"img\" aria-label=\"阶跃响应\">\n<rect x=\"%3\" y=\"%4\" width=\"%5\" height=\"%6\" "
            "fill=\"none\" stroke=\"#999\"/>\n")
            .arg(W)
            .arg(H)
            .arg(left)
            .arg(top)
            .arg(W - left - right)
            .arg(H - top - bottom);
    // Five labels per axis at equal quarters. The value labels include the margin, so an axis from
    // 18 to 62 reads 18, 29, 40, 51, 62.
    for (int i = 0; i <= 4; ++i) {
        const double v = vMin + (vMax - vMin) * i / 4;
        const double t = tMax * i / 4;
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"11\" text-anchor=\"end\">%3</text>\n")
                   .arg(left - 4)
                   .arg(y(v) + 4, 0, 'f', 1)
                   .arg(QString::number(v, 'g', 4));
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"11\" text-anchor=\"middle\">%3 s</text>\n")
                   .arg(x(t), 0, 'f', 1)
                   .arg(H - bottom + 16)
                   .arg(QString::number(t, 'g', 3));
    }
    const char* colours[] = {"#1f6fb4", "#d0651a"};
    int index = 0;
    for (const auto& step : plot) {
        // Two colours take turns, so the third step looks like the first; a step's target line and
        // curve share one colour.
        const QString colour = QLatin1String(colours[index++ % 2]);
        const double to = step.at("to").get<double>();
        svg += QStringLiteral(
                   "<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" stroke=\"%4\" stroke-dasharray=\"4 3\"/>\n")
                   .arg(left)
                   .arg(W - right)
                   .arg(y(to), 0, 'f', 1)
                   .arg(colour);
        QString points;
        for (const auto& s : step.at("samples"))
            points += QStringLiteral("%1,%2 ")
                          .arg(x(s.at(0).get<double>()), 0, 'f', 1)
                          .arg(y(s.at(1).get<double>()), 0, 'f', 1);
        svg += QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"1.5\" points=\"%2\"/>\n")
                   .arg(colour, points.trimmed());
    }
    return svg + QStringLiteral("</svg>\n");
}

// The end time is read while the page is being built, so call this once all devices are done.
QString stationReportHtml(const CliOptions& options, const QDateTime& started,
                          const std::vector<StationDevice>& devices) {
    // Starting from kDone, an empty device list gives a passing headline.
    int worst = kDone;
    for (const StationDevice& d : devices) worst = worseExit(worst, d.report.code);
    QString html =
        QStringLiteral(
            "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">\n"
            "<title>Flowdeck 工位报告 %1</title>\n<style>\n"
            "body{font-family:sans-serif;margin:2em;color:#222}table{border-collapse:collapse;margin:.5em 0}"
            "th,td{border:1px solid #bbb;padding:2px 8px;text-align:left}th{background:#eee}"
            ".pass{color:#1a7f37}.fail{color:#c62828}section{margin-top:1.5em}\n"
            "</style></head><body>\n<h1>Flowdeck 工位报告</h1>\n")
            .arg(esc(started.toString(Qt::ISODate)));
    // The texts go in through one arg() call, so a "%1" typed in the command is not taken for a
    // placeholder. Any code other than kDone is shown in the fail colour.
    html +=
        QStringLiteral("<p>命令：%1　工具：Flowdeck %2　开始：%3　结束：%4　结果：<b class=%5>%6</b></p>\n")
            .arg(esc(options.command), esc(QCoreApplication::applicationVersion()),
                 esc(started.toString(Qt::ISODate)), esc(QDateTime::currentDateTime().toString(Qt::ISODate)),
                 worst == kDone ? QStringLiteral("pass") : QStringLiteral("fail"), esc(outcomeText(worst)));
    html += QStringLiteral(
        "<table><tr><th>端口</th><th>地址</th><th>结果</th><th>用时 s</th><th>说明</th></tr>\n");
    for (const StationDevice& d : devices) {
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>\n")
                    .arg(esc(d.device.port))
                    .arg(d.device.address)
                    .arg(esc(outcomeText(d.report.code)))
                    .arg(d.elapsed, 0, 'f', 1)
                    .arg(esc(d.report.summary));
    }
    html += QStringLiteral("</table>\n");
    for (const StationDevice& d : devices) html += deviceSection(d);
    return html + QStringLiteral("</body></html>\n");
}

// The whole page is built before the file is touched, and it is encoded as UTF-8 to match the
// charset its head declares. Success and the error text are those of saveFileSafely.
bool saveStationReport(const QString& path, const CliOptions& options, const QDateTime& started,
                       const std::vector<StationDevice>& devices, QString* error) {
    return saveFileSafely(path, stationReportHtml(options, started, devices).toUtf8(), error);
}
