#pragma once

#include "widgets/theme_colors.h"

#include <QColor>
#include <QIcon>

// The program's line icons, drawn with QPainter so they stay crisp at every size and scale factor and
// carry no artwork of unclear origin. Each glyph is known by a code point, so a navigation entry can name
// its icon without depending on the widget toolkit.
namespace Glyph {
inline constexpr char32_t Tuning = 0xF3A5;      // gauge: the tuning page
inline constexpr char32_t Settings = 0xF2C7;    // gear: the basic configuration page
inline constexpr char32_t Edit = 0xE70F;        // pencil: the custom page
inline constexpr char32_t SerialPort = 0xF302;  // connector: the serial-port action
inline constexpr char32_t Traffic = 0xE9D9;     // a pulse: the traffic view
inline constexpr char32_t Station = 0xE9D5;     // a check list: the production station
inline constexpr char32_t Menu = 0xE700;        // three bars: expand or collapse the pane
inline constexpr char32_t ChevronLeft = 0xE76B;
inline constexpr char32_t ChevronRight = 0xE76C;
inline constexpr char32_t Refresh = 0xE72C;
inline constexpr char32_t Broom = 0xEA99;
inline constexpr char32_t Minimize = 0xE921;
inline constexpr char32_t Maximize = 0xE922;
inline constexpr char32_t Restore = 0xE923;
inline constexpr char32_t Close = 0xE8BB;
}  // namespace Glyph

// The default ink of icons on the light theme, and on the dark one.
inline constexpr QRgb kGlyphInk = 0xFF1F1F1F;
inline constexpr QRgb kDarkGlyphInk = 0xFFF0F0F0;

inline QColor glyphInk() {
    return QColor::fromRgba(isDarkTheme() ? kDarkGlyphInk : kGlyphInk);
}

// An icon that paints `codePoint` in `color` (grey when disabled). An unknown code point paints nothing.
QIcon glyphIcon(char32_t codePoint, QColor color = glyphInk());
