#pragma once

// The station report: one self-contained HTML page per flowdeck-cli run (devices, the differences a
// profile applied, the values read, step metrics with their limits and the step plot as inline SVG,
// tool version and time). No script, no style sheet or font from the network: it opens anywhere.

#include "cli/cli_session.h"

#include <QDateTime>

#include <vector>

struct StationDevice {
    CliDevice device;
    DeviceReport report;
    double elapsed = 0;
};

QString stationReportHtml(const CliOptions& options, const QDateTime& started,
                          const std::vector<StationDevice>& devices);
// Written to a temporary file and renamed; false with `error` set when that failed.
bool saveStationReport(const QString& path, const CliOptions& options, const QDateTime& started,
                       const std::vector<StationDevice>& devices, QString* error);
// The step plot of one device: each step's samples against time, as an SVG element.
QString stepPlotSvg(const ordered_json& plot);
