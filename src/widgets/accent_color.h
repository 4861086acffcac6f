#pragma once

#include <QColor>
#include <QLatin1String>

// The program's one accent colour: selection marks, the focused row, informational bars, the dialogs'
// default button, the palette's highlight.
inline constexpr QRgb kAccentColor = 0xFF0078D4;

inline QColor accentColor() {
    return QColor::fromRgba(kAccentColor);
}

// The same colour for style sheets ("#0078D4").
inline constexpr QLatin1String kAccentCss("#0078D4");
