/*
 * Provides the three caption buttons and keeps the middle one in step with the window's state. The
 * clicks act on whatever window() returns at that moment. The icon is not changed by the click
 * itself: an event filter on the window sees the state change, whoever caused it, and
 * updateMaximizeButton then redraws the button.
 */
#include "app/window_buttons.h"
#include "widgets/theme_colors.h"

#include "widgets/glyph_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

namespace {

constexpr int kButtonWidth = 46;
// Equal to TitleBar::kHeight; the two constants are separate, so a new bar height has to be
// entered in both.
constexpr int kHeight = 40;

QToolButton* captionButton(char32_t glyph, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(kButtonWidth, kHeight);
    button->setToolTip(name);
    button->setAccessibleName(name);
    // A click on a caption button leaves the keyboard focus in the field that has it.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

WindowButtons::WindowButtons(QWidget* parent) : QWidget(parent) {
    setFixedSize(3 * kButtonWidth, kHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"
                                 "QToolButton:hover { background: %1; }"
                                 "QToolButton:pressed { background: %2; }"
                                 "QToolButton#close:hover { background: #C42B1C; }"
                                 "QToolButton#close:pressed { background: #B62D1F; }")
                      .arg(themeColors().hoverOverlay, themeColors().pressOverlay));

    m_minimize = captionButton(Glyph::Minimize, QStringLiteral("最小化"), this);
    m_maximize = captionButton(Glyph::Maximize, QStringLiteral("最大化"), this);
    m_close = captionButton(Glyph::Close, QStringLiteral("关闭"), this);
    // The #close rules in the style sheet above match this object name; without it the button
    // would get the general hover and pressed colours.
    m_close->setObjectName(QStringLiteral("close"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_minimize);
    row->addWidget(m_maximize);
    row->addWidget(m_close);

    connect(m_minimize, &QToolButton::clicked, this, [this] { window()->showMinimized(); });
    connect(m_maximize, &QToolButton::clicked, this, [this] {
        if (window()->isMaximized())
            window()->showNormal();
        else
            window()->showMaximized();
    });
    connect(m_close, &QToolButton::clicked, this, [this] { window()->close(); });
}

void WindowButtons::showEvent(QShowEvent* event) {
    // The window is known only once the buttons sit in it; follow its maximised state from then on.
    if (m_watched != window()) {
        if (m_watched)
            m_watched->removeEventFilter(this);
        m_watched = window();
        m_watched->installEventFilter(this);
    }
    // The window may have been maximised before the filter was installed, so the state is also
    // read at each show.
    updateMaximizeButton();
    QWidget::showEvent(event);
}

bool WindowButtons::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_watched && event->type() == QEvent::WindowStateChange)
        updateMaximizeButton();
    // The base returns false, so the window still receives the event that was looked at here.
    return QWidget::eventFilter(watched, event);
}

void WindowButtons::updateMaximizeButton() {
    const bool maximized = window()->isMaximized();
    const QString name = maximized ? QStringLiteral("还原") : QStringLiteral("最大化");
    m_maximize->setIcon(glyphIcon(maximized ? Glyph::Restore : Glyph::Maximize));
    m_maximize->setToolTip(name);
    m_maximize->setAccessibleName(name);
}
