#include "app/my_app.h"

#include "app/my_home_page.h"
#include "app/pages_list.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "widgets/accent_color.h"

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
    if (!m_context)
        m_context.emplace(AppContext{serialModel(), logNotifier(), parameterNotifier()});
    return *m_context;
}

void MyApp::applyTheme(QApplication& app) {
    // Fusion draws the same on every platform, so the light theme looks as designed everywhere.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app.setStyle(fusion);

    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xF3, 0xF3, 0xF3));
    palette.setColor(QPalette::WindowText, QColor(0x1F, 0x1F, 0x1F));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xF7, 0xF7, 0xF7));
    palette.setColor(QPalette::Text, QColor(0x1F, 0x1F, 0x1F));
    palette.setColor(QPalette::Button, QColor(0xFB, 0xFB, 0xFB));
    palette.setColor(QPalette::ButtonText, QColor(0x1F, 0x1F, 0x1F));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, QColor(0x1F, 0x1F, 0x1F));
    palette.setColor(QPalette::Highlight, accentColor());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accentColor());
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA0, 0xA0, 0xA0));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xA0, 0xA0, 0xA0));
    app.setPalette(palette);

    // Microsoft YaHei where it exists (Windows); elsewhere the system's CJK font takes its place.
    QFont font = app.font();
    font.setFamilies({QStringLiteral("MSYH"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Source Han Sans SC")});
    app.setFont(font);
}

MyHomePage* MyApp::run() {
    if (!m_window) {
        m_window = std::make_unique<MyHomePage>(context(), configPages());
        m_window->resize(kWindowSize);
        m_window->setMinimumSize(kMinimumSize);
        if (QScreen* screen = m_window->screen()) {
            const QRect available = screen->availableGeometry();
            QSize size = kWindowSize.boundedTo(available.size()).expandedTo(kMinimumSize);
            m_window->resize(size);
            m_window->move(available.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    m_window->show();
    return m_window.get();
}
