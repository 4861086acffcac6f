#pragma once

// The scope's plotted data as CSV text, and the safe way to put any exported text on disk.
//
// Format "flowdeck-chart-csv", version 2 (UTF-8 after a byte-order mark, lines end with \n):
//   line 1: # flowdeck-chart-csv 2
//   line 2: index,elapsed_s,segment,<series name>,...  (names quoted as CSV when they hold , " or a line
//   break)
//   then one row per sample index, ascending: the index, the seconds since the first exported sample
//   arrived (steady clock; empty when the samples carry no arrival time), the segment the row belongs to
//   (1 for the first; a row holding a sample that starts a new segment, after a reconnect, a port switch
//   or an address change, begins the next: values of two segments may come from two devices), and each
//   series' value at that index (empty when that series has no sample there). Version 1 had no segment
//   column. Numbers are the shortest text that reads back
//   as the same double ("300.0", "0.1", "1e-7", "NaN").

#include "models/define.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <span>

inline constexpr int kChartCsvVersion = 2;

QString chartCsv(std::span<const ChartData> series);

// What a CSV file of ours holds: the text in UTF-8 after a byte-order mark. Excel opens a CSV file
// without one in the system's code page (GBK on a Chinese Windows) and garbles the register names; the
// mark costs other readers nothing (Python's "utf-8-sig", LibreOffice, R take it).
QByteArray csvFileBytes(const QString& text);

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a failure never leaves
// half a file. Returns the reason when it fails.
std::optional<QString> saveFileAtomically(const QString& path, const QByteArray& bytes);
