/*
 * Checks that MyApp recognises a dark platform by its palette, and that its own two palettes
 * contrast text with background and share one highlight colour.
 */
#include "app/my_app.h"

#include <gtest/gtest.h>

namespace {

TEST(Theme, DarkWhereThePlatformIsDarkWithTheSameAccent) {
    // A value inherited from the environment could override the palettes compared below.
    qunsetenv("FLOWDECK_THEME");
    QPalette platformDark;
    platformDark.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    platformDark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    QPalette platformLight;
    platformLight.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
    platformLight.setColor(QPalette::WindowText, Qt::black);
    EXPECT_TRUE(MyApp::platformPrefersDark(platformDark));
    EXPECT_FALSE(MyApp::platformPrefersDark(platformLight));

    const QPalette dark = MyApp::themePalette(true);
    const QPalette light = MyApp::themePalette(false);
    EXPECT_LT(dark.color(QPalette::Window).lightness(), dark.color(QPalette::WindowText).lightness());
    EXPECT_LT(dark.color(QPalette::Base).lightness(), dark.color(QPalette::Text).lightness());
    EXPECT_GT(light.color(QPalette::Window).lightness(), light.color(QPalette::WindowText).lightness());
    EXPECT_EQ(dark.color(QPalette::Highlight), light.color(QPalette::Highlight));

    // The variable wins over a light palette, and is removed again so that later tests in this
    // process do not see it.
    qputenv("FLOWDECK_THEME", "dark");
    EXPECT_TRUE(MyApp::platformPrefersDark(platformLight));
    qunsetenv("FLOWDECK_THEME");
}

}  // namespace
