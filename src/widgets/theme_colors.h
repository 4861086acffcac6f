#pragma once

// Colours that style sheets and hand-painted parts use beside the palette, for the theme in force. The
// application palette tells which one that is (the main program sets it before any window is made):
// light text on a dark window is the dark theme. The accent colour is the same in both.

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QString>

inline bool isDarkTheme(const QPalette& palette = QGuiApplication::palette()) {
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

struct ThemeColors {
    QString pageBackground;  // the page area beside the navigation
    QString pageBorder;
    QString separator;      // thin lines between parts of the window
    QString hoverOverlay;   // over a flat button under the pointer
    QString pressOverlay;   // over a flat button held down
    QString checkOverlay;   // over a flat button that is checked
    QString secondaryText;  // captions, values under a name
    QColor selectedRow;     // a checked status row
    QColor hoveredRow;
};

inline ThemeColors themeColors(bool dark = isDarkTheme()) {
    if (dark) {
        return {QStringLiteral("#272727"),
                QStringLiteral("#3A3A3A"),
                QStringLiteral("#3F3F3F"),
                QStringLiteral("rgba(255, 255, 255, 0.06)"),
                QStringLiteral("rgba(255, 255, 255, 0.10)"),
                QStringLiteral("rgba(255, 255, 255, 0.09)"),
                QStringLiteral("#A8A8A8"),
                QColor(0x1F, 0x3A, 0x52),
                QColor(0x33, 0x33, 0x33)};
    }
    return {QStringLiteral("#FBFBFB"),
            QStringLiteral("#E5E5E5"),
            QStringLiteral("#D6D6D6"),
            QStringLiteral("rgba(0, 0, 0, 0.05)"),
            QStringLiteral("rgba(0, 0, 0, 0.10)"),
            QStringLiteral("rgba(0, 0, 0, 0.07)"),
            QStringLiteral("#606060"),
            QColor(0xE5, 0xF1, 0xFB),
            QColor(0xF3, 0xF3, 0xF3)};
}
