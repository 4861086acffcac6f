#pragma once

#include <QString>

// Shortest text that reads back as the same double. Whole numbers keep ".0" (300.0); magnitudes below
// 1e-6 or from 1e21 up use an exponent with a signed power ("1e-7", "1.5e+21"). This is how values
// appear in the record file, the scope's y labels and the fields.
QString formatShortest(double value);

// The same for a value that a single-precision register holds: the shortest text that reads back as the
// same float (1.0848476886749268 read from the device prints as "1.08485"). Step runs and auto-tune
// results show gains so; a double outside a float's range prints as formatShortest does.
QString formatShortestSingle(double value);

// Exactly eight significant digits (12.5 -> "12.500000"); an exponent form for magnitudes below 1e-6 or
// with more than eight integer digits ("1.2345679e+8"). Used by the scope read-out and status texts.
QString formatPrecision8(double value);

// The whole-number part, truncated toward zero ("17" for 17.9, "-2" for -2.5).
QString formatWhole(double value);
