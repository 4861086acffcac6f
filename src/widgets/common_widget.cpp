/*
 * Builds the notification bars that float over the bottom of a window, stacked upwards with the
 * newest lowest. A request resolves its context to the top-level window, creates a bar as that
 * window's child, shows it and then lays out the whole stack. No list of bars is kept: each layout
 * finds them again among the window's direct children and orders them by creation number. A bar's
 * own timer ends it, and the remaining bars then close the gap; a resize of the window runs the
 * same layout.
 */
#include "widgets/common_widget.h"
#include "widgets/theme_colors.h"

#include "widgets/accent_color.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kBottomMargin = 24;
constexpr int kSpacing = 8;
constexpr int kMaxWidth = 560;

// Holds views, not copies, of the colour texts, so each must point to a string that outlives the
// palette, as the literals used here do.
struct Palette {
    QLatin1String background;
    QLatin1String border;
    QLatin1String accent;
};

Palette paletteFor(InfoBarSeverity severity, bool whiteBackground) {
    // The dark theme's bars: tinted backgrounds, lighter marks so that they stand out on a dark window.
    if (isDarkTheme()) {
        // A white background in the dark theme becomes a neutral dark grey; only the tint is
        // dropped, and border and accent still show the severity.
        const auto background = [whiteBackground](const char* tinted) {
            return QLatin1String(whiteBackground ? "#2B2B2B" : tinted);
        };
        switch (severity) {
            case InfoBarSeverity::Success:
                return {background("#393D1B"), QLatin1String("#6CCB5F"), QLatin1String("#6CCB5F")};
            case InfoBarSeverity::Error:
                return {background("#442726"), QLatin1String("#FF99A4"), QLatin1String("#FF99A4")};
            case InfoBarSeverity::Info:
                break;
        }
        return {background("#1F2F3F"), kAccentCss, kAccentCss};
    }
    // Info leaves the switch and takes the return below it, so a severity without a case of its
    // own would also look informational.
    switch (severity) {
        case InfoBarSeverity::Success:
            return {QLatin1String(whiteBackground ? "#FFFFFF" : "#DFF6DD"), QLatin1String("#107C10"),
                    QLatin1String("#107C10")};
        case InfoBarSeverity::Error:
            return {QLatin1String(whiteBackground ? "#FFFFFF" : "#FDE7E9"), QLatin1String("#A80000"),
                    QLatin1String("#A80000")};
        case InfoBarSeverity::Info:
            break;
    }
    return {QLatin1String(whiteBackground ? "#FFFFFF" : "#E8F1FB"), kAccentCss, kAccentCss};
}

QString glyphFor(InfoBarSeverity severity) {
    switch (severity) {
        case InfoBarSeverity::Success:
            return QStringLiteral("\u2714");  // heavy check mark
        case InfoBarSeverity::Error:
            return QStringLiteral("\u2716");  // heavy multiplication x
        case InfoBarSeverity::Info:
            break;
    }
    return QStringLiteral("\u2139");  // information source
}

}  // namespace

InfoBar::InfoBar(QWidget* window, const QString& title, const QString& text, InfoBarSeverity severity,
                 bool whiteBackground)
    : QFrame(window), m_severity(severity) {
    static quint64 created = 0;
    // Numbers bars in creation order across all windows; the stacking relies on this and not on
    // the order of the child list, which raise() changes.
    m_sequence = ++created;
    setObjectName(QStringLiteral("InfoBar"));
    setAttribute(Qt::WA_StyledBackground);
    // A bar only informs and floats over whatever lies at the window's bottom centre (the scope's
    // buttons among it): a click there is meant for that control, not for the bar.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(title);
    setAccessibleDescription(text);
    const Palette colours = paletteFor(severity, whiteBackground);
    // The #InfoBar selectors match the object name set above, so the two must change together. The
    // QLabel rule keeps the labels from painting over the bar's background.
    setStyleSheet(QStringLiteral("#InfoBar { background: %1; border: 1px solid %2; border-left: 4px solid %3;"
                                 " border-radius: 4px; }"
                                 "#InfoBar QLabel { background: transparent; border: none; }")
                      .arg(colours.background, colours.border, colours.accent));

    auto* glyph = new QLabel(glyphFor(severity), this);
    glyph->setStyleSheet(QStringLiteral("color: %1; font-size: 14pt;").arg(colours.accent));
    m_title = new QLabel(title, this);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_text = new QLabel(text, this);
    m_text->setWordWrap(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 16, 10);
    row->setSpacing(10);
    row->addWidget(glyph, 0, Qt::AlignTop);
    row->addWidget(m_title, 0, Qt::AlignTop);
    row->addWidget(m_text, 1, Qt::AlignTop);

    // The bar follows its window's size; the filter is removed with the bar.
    window->installEventFilter(this);

    m_expiry = new QTimer(this);
    m_expiry->setSingleShot(true);
    connect(m_expiry, &QTimer::timeout, this, &InfoBar::dismiss);
    m_expiry->start(kDisplayMs);
}

// Stops the expiry, so the bar stays until dismiss() is called or its window is destroyed.
void InfoBar::keep() {
    m_expiry->stop();
}

void InfoBar::dismiss() {
    QPointer<QWidget> owner = parentWidget();
    // Hiding must come before the layout: deleteLater() leaves the bar among the window's children
    // for now, and only its hidden state makes layoutBars() skip it.
    hide();
    deleteLater();
    if (owner)
        layoutBars(owner);
}

QString InfoBar::title() const {
    return m_title->text();
}
QString InfoBar::text() const {
    return m_text->text();
}

bool InfoBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        layoutBars(parentWidget());
    // The resize is only observed, never consumed, so the window still handles it.
    return QFrame::eventFilter(watched, event);
}

void InfoBar::layoutBars(QWidget* window) {
    QList<InfoBar*> bars = window->findChildren<InfoBar*>(Qt::FindDirectChildrenOnly);
    std::sort(bars.begin(), bars.end(),
              [](const InfoBar* a, const InfoBar* b) { return a->m_sequence < b->m_sequence; });
    // The newest bar sits lowest and older ones move up; all float above the window's content.
    int bottom = window->height() - kBottomMargin;
    for (auto it = bars.crbegin(); it != bars.crend(); ++it) {
        InfoBar* bar = *it;
        if (bar->isHidden())
            continue;
        // The window's width wins over the 240 minimum: at 200 wide the limit is 180, so the bar
        // gets 180 and 10 stays free on each side.
        const int width = qMin(qMax(bar->sizeHint().width(), 240), qMin(kMaxWidth, window->width() - 20));
        const int height =
            bar->heightForWidth(width) > 0 ? bar->heightForWidth(width) : bar->sizeHint().height();
        bar->setGeometry((window->width() - width) / 2, bottom - height, width, height);
        // In a window 600 high the first bar ends at 576; if it is 44 high it starts at 532, and
        // the next older one ends at 524.
        bottom -= height + kSpacing;
    }
    // Raised from oldest to newest, so the newest ends on top where bars overlap.
    for (InfoBar* bar : std::as_const(bars)) bar->raise();
}

// Returns null without a context. The bar deletes itself after it expires, so a caller that keeps
// the pointer needs a QPointer.
InfoBar* showInfoBar(QWidget* context, const QString& title, const QString& text, InfoBarSeverity severity,
                     bool whiteBackground) {
    if (!context)
        return nullptr;
    QWidget* window = context->window();
    auto* bar = new InfoBar(window, title, text, severity, whiteBackground);
    bar->show();
    InfoBar::layoutBars(window);
    return bar;
}

void showResult(QWidget* context, const QString& title, bool success, const QString& successText,
                const QString& failureText) {
    showInfoBar(context, title, success ? successText : failureText,
                success ? InfoBarSeverity::Success : InfoBarSeverity::Error);
}
