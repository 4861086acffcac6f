/*
 * Owns the application's shared models and its main window, and sets up its look. The model
 * accessors build on first use, and context() bundles the models into one AppContext that the
 * window keeps by reference, so run() brings all of them into being through that one call. Theming
 * stands apart in static functions: applyTheme() feeds the dark-or-light decision into
 * themePalette(). Teardown runs from the window back to the models.
 */
#include "app/my_app.h"

#include "app/my_home_page.h"
#include "app/pages_list.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "widgets/accent_color.h"
#include "widgets/enter_key.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>

namespace {
constexpr QSize kWindowSize(1400, 750);
constexpr QSize kMinimumSize(800, 400);
}  // namespace

MyApp::MyApp() = default;

MyApp::~MyApp() {
    // The window and its pages hold references to the models: it goes first.
    m_window.reset();
    if (m_serialModel)
        m_serialModel->dispose();
}

ParameterNotifier& MyApp::parameterNotifier() {
    if (!m_parameterNotifier)
        m_parameterNotifier = std::make_unique<ParameterNotifier>();
    return *m_parameterNotifier;
}

SerialModel& MyApp::serialModel() {
    if (!m_serialModel)
        m_serialModel = std::make_unique<SerialModel>();
    return *m_serialModel;
}

LogNotifier& MyApp::logNotifier() {
    if (!m_logNotifier)
        m_logNotifier = std::make_unique<LogNotifier>();
    return *m_logNotifier;
}

AppContext& MyApp::context() {
    // Braced initialisation evaluates left to right, so the serial model is created first, then
    // the log, then the parameters, unless an accessor was called earlier. The object is emplaced
    // once: the window holds a reference to it, so it must not be rebuilt while the window lives.
    if (!m_context)
        m_context.emplace(AppContext{serialModel(), logNotifier(), parameterNotifier()});
    return *m_context;
}

bool MyApp::platformPrefersDark(const QPalette& platform) {
    // Only the exact lower-case values count; an unset variable or any other value falls through
    // to the palette test.
    const QString forced = qEnvironmentVariable("FLOWDECK_THEME");
    if (forced == QLatin1String("dark"))
        return true;
    if (forced == QLatin1String("light"))
        return false;
    // Qt 6.4 has no colour-scheme query; a platform in dark mode hands out a palette with light text on
    // a dark window.
    return platform.color(QPalette::Window).lightness() < platform.color(QPalette::WindowText).lightness();
}

QPalette MyApp::themePalette(bool dark) {
    struct Colours {
        QColor window, text, base, alternateBase, button, disabled;
    };
    const Colours c =
        dark ? Colours{QColor(0x20, 0x20, 0x20), QColor(0xF0, 0xF0, 0xF0), QColor(0x2B, 0x2B, 0x2B),
                       QColor(0x32, 0x32, 0x32), QColor(0x2D, 0x2D, 0x2D), QColor(0x78, 0x78, 0x78)}
             : Colours{QColor(0xF3, 0xF3, 0xF3), QColor(0x1F, 0x1F, 0x1F), Qt::white,
                       QColor(0xF7, 0xF7, 0xF7), QColor(0xFB, 0xFB, 0xFB), QColor(0xA0, 0xA0, 0xA0)};
    QPalette palette;
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.base);
    palette.setColor(QPalette::AlternateBase, c.alternateBase);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.button);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::ToolTipBase, c.base);
    palette.setColor(QPalette::ToolTipText, c.text);
    palette.setColor(QPalette::Highlight, accentColor());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accentColor());
    palette.setColor(QPalette::PlaceholderText, c.disabled);
    // Setting a role without a group fills all groups, so the disabled shades must come after the
    // general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, c.disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, c.disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, c.disabled);
    return palette;
}

void MyApp::applyTheme(QApplication& app) {
    // Taken before our style replaces it: the platform's own palette says whether it is in dark mode.
    const bool dark = platformPrefersDark(QGuiApplication::palette());
    // Fusion draws the same on every platform, so both themes look as designed everywhere.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app.setStyle(fusion);
    app.setPalette(themePalette(dark));

    // Microsoft YaHei where it exists (Windows); elsewhere the system's CJK font takes its place.
    QFont font = app.font();
    font.setFamilies({QStringLiteral("MSYH"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Source Han Sans SC")});
    app.setFont(font);
}

MyHomePage* MyApp::run() {
    // A later call skips the setup and just shows the existing window, keeping the size and place
    // it has by then.
    if (!m_window) {
        m_enterKey = std::make_unique<EnterKey>();
        m_window = std::make_unique<MyHomePage>(context(), configPages());
        m_window->resize(kWindowSize);
        m_window->setMinimumSize(kMinimumSize);
        if (QScreen* screen = m_window->screen()) {
            const QRect available = screen->availableGeometry();
            // The minimum is applied last and wins over the screen: 1366 × 728 available gives
            // 1366 × 728, but 700 × 380 gives 800 × 400.
            QSize size = kWindowSize.boundedTo(available.size()).expandedTo(kMinimumSize);
            m_window->resize(size);
            // On a 1920 × 1040 area at the origin, center() is (959, 519), so a 1400 × 750 window
            // lands at (259, 144).
            m_window->move(available.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    m_window->show();
    return m_window.get();
}
