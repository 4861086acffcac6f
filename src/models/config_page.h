#pragma once

#include <QString>

#include <functional>

class QWidget;
struct AppContext;

// One entry of the navigation pane: its label, its glyph and how to build the page it opens. The page is
// built anew each time the entry is selected and dropped when another entry is selected, so a page's
// timers and pending reports end with it.
struct ConfigPage {
    using Factory = std::function<QWidget*(AppContext& ctx, QWidget* parent)>;

    QString title;
    // Code point of the pane's icon set (see widgets/glyph_icon.h); kept as a number so this entry
    // needs nothing from the widget toolkit.
    char32_t icon = 0;
    Factory body;
};
