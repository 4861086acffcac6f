/*
 * Builds the folding side bar: a strip with the toggle button, and beside it a content widget that
 * exists only while the bar is open. Clicks and changes of window width both go through
 * setShowContent, which creates or deletes the content and then updates the button. The user's
 * choice in a wide window is remembered apart from the current state, so that a narrow spell does
 * not overwrite it.
 */
#include "app/message_bar.h"
#include "widgets/theme_colors.h"

#include "app/message_bar_content.h"
#include "widgets/glyph_icon.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QFrame* stripLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedWidth(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(themeColors().separator));
    return line;
}

}  // namespace

MessageBar::MessageBar(AppContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* strip = new QWidget(this);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(2, 12, 2, 12);
    stripLayout->setSpacing(6);
    m_toggle = new QToolButton(strip);
    m_toggle->setAutoRaise(true);
    m_toggle->setIconSize(QSize(14, 14));
    m_toggle->setCursor(Qt::PointingHandCursor);
    stripLayout->addWidget(stripLine(strip), 1, Qt::AlignHCenter);
    stripLayout->addWidget(m_toggle, 0, Qt::AlignHCenter);
    stripLayout->addWidget(stripLine(strip), 1, Qt::AlignHCenter);
    row->addWidget(strip);
    connect(m_toggle, &QToolButton::clicked, this, [this] {
        setShowContent(!m_showContent);
        if (!m_narrow)
            m_wideChoice = m_showContent;
    });

    // The flag starts false with no content, so this call passes the early return and builds it.
    // The row layout and the toggle have to exist by now.
    setShowContent(true);
}

void MessageBar::setShowContent(bool show) {
    // The pointer is checked as well as the flag: if the content was destroyed elsewhere, asking
    // to show it again builds a new one.
    if (show == m_showContent && (show == bool(m_content)))
        return;
    m_showContent = show;
    if (show) {
        m_content = new MessageBarContent(m_ctx, this);
        layout()->addWidget(m_content);
    } else if (m_content) {
        // Dropped at once: a pending error-code action sees it gone and draws nothing more.
        delete m_content;
    }
    updateToggle();
}

void MessageBar::setNarrow(bool narrow) {
    if (narrow == m_narrow)
        return;
    m_narrow = narrow;
    // Leaves m_wideChoice alone. Folded while wide, then opened while narrow, the bar folds again
    // when the window widens.
    setShowContent(narrow ? false : m_wideChoice);
}

MessageBarContent* MessageBar::content() const {
    return m_content;
}

void MessageBar::updateToggle() {
    const QString name = m_showContent ? QStringLiteral("收起") : QStringLiteral("展开");
    m_toggle->setIcon(glyphIcon(m_showContent ? Glyph::ChevronRight : Glyph::ChevronLeft));
    m_toggle->setToolTip(name);
    m_toggle->setAccessibleName(name);
}
