#pragma once

#include <QPalette>

#include "widgets/app_context.h"

#include <memory>
#include <optional>

class EnterKey;
class LogNotifier;
class MyHomePage;
class QApplication;
class SerialModel;

// The application root: owns the three models the window shares, each created the first time something
// looks it up, and the main window. The window goes before the models, so nothing in it outlives them.
class MyApp {
  public:
    MyApp();
    ~MyApp();
    MyApp(const MyApp&) = delete;
    MyApp& operator=(const MyApp&) = delete;

    ParameterNotifier& parameterNotifier();
    SerialModel& serialModel();
    LogNotifier& logNotifier();
    // All three models, in their order of creation.
    AppContext& context();

    // Light theme, or dark where the platform is in dark mode, with the blue accent and the CJK font.
    static void applyTheme(QApplication& app);
    // The window's palette: light, or dark where the platform reports dark mode (a dark platform
    // palette), with the same accent either way. FLOWDECK_THEME=dark|light overrides the platform.
    static QPalette themePalette(bool dark);
    static bool platformPrefersDark(const QPalette& platform);

    // Builds the main window, sized 1400 × 750 (at least 800 × 400) and centred on its screen, and shows
    // it. Returns the window, which the root keeps.
    MyHomePage* run();
    MyHomePage* window() const { return m_window.get(); }

  private:
    std::unique_ptr<ParameterNotifier> m_parameterNotifier;
    std::unique_ptr<SerialModel> m_serialModel;
    std::unique_ptr<LogNotifier> m_logNotifier;
    std::optional<AppContext> m_context;
    std::unique_ptr<EnterKey> m_enterKey;
    std::unique_ptr<MyHomePage> m_window;
};
