/*
 * Builds the window's side pane and keeps its selection, sliding mark and port badge in step. Item
 * clicks and outside calls both go through setCurrentIndex(), which updates the check states,
 * moves the mark and then emits currentChanged. Footer buttons only pass their clicks on as
 * signals. The mark is a free child outside the layout, so placeMark() must set it again whenever
 * the items may have moved. The badge follows the link's port state through its own connection.
 */
#include "app/navigation_pane.h"
#include "widgets/theme_colors.h"

#include "models/config_page.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "widgets/accent_color.h"
#include "widgets/glyph_icon.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace {

constexpr int kItemHeight = 40;
constexpr int kMarkWidth = 3;
constexpr int kMarkHeight = 16;

// Returns the button it was given, so creation and styling fit in one expression and a BadgeButton
// passed in can be cast back.
QToolButton* paneButton(QToolButton* button, char32_t glyph, const QString& title) {
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(20, 20));
    button->setText(title);
    // The title stays reachable while the pane shows icons only.
    button->setToolTip(title);
    button->setAccessibleName(title);
    button->setFixedHeight(kItemHeight);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

void BadgeButton::setBadgeColor(const QColor& color) {
    if (m_badge == color)
        return;
    m_badge = color;
    update();
}

void BadgeButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    // A default-constructed colour is invalid, so no dot is drawn until a colour is set.
    if (!m_badge.isValid())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(m_badge);
    // On the icon's top right corner; the icon sits at the left in both pane widths.
    const int iconLeft = (NavigationPane::kCompactWidth - iconSize().width()) / 2;
    // With a 40-pixel button and a 20-pixel icon, iconLeft is (48 - 20) / 2 = 14 and the dot's
    // centre is (34, 11).
    const QPointF centre(iconLeft + iconSize().width(), (height() - iconSize().height()) / 2.0 + 1);
    painter.drawEllipse(centre, 4.5, 4.5);
}

NavigationPane::NavigationPane(const std::vector<ConfigPage>& pages, SerialModel& link, QWidget* parent)
    : QWidget(parent), m_link(link) {
    setFixedWidth(kCompactWidth);
    // The hover and checked rules weigh the same, so the later one wins: the selected item keeps
    // its checked background under the pointer.
    setStyleSheet(
        QStringLiteral(
            "QToolButton { border: none; border-radius: 4px; background: transparent; text-align: left;"
            " padding-left: 12px; }"
            "QToolButton:hover { background: %1; }"
            "QToolButton:checked { background: %2; }")
            .arg(themeColors().hoverOverlay, themeColors().checkOverlay));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 8);
    column->setSpacing(4);

    m_menu = paneButton(new QToolButton(this), Glyph::Menu, QStringLiteral("导航"));
    column->addWidget(m_menu);
    connect(m_menu, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });

    for (int i = 0; i < int(pages.size()); ++i) {
        QToolButton* item =
            paneButton(new QToolButton(this), pages[std::size_t(i)].icon, pages[std::size_t(i)].title);
        item->setCheckable(true);
        connect(item, &QToolButton::clicked, this, [this, i] { setCurrentIndex(i); });
        column->addWidget(item);
        m_items.append(item);
    }
    column->addStretch(1);

    m_profileAction = paneButton(new QToolButton(this), Glyph::Settings, QStringLiteral("配置文件"));
    column->addWidget(m_profileAction);
    connect(m_profileAction, &QToolButton::clicked, this, &NavigationPane::profileActionTriggered);
    m_stationAction = paneButton(new QToolButton(this), Glyph::Station, QStringLiteral("生产测试"));
    column->addWidget(m_stationAction);
    connect(m_stationAction, &QToolButton::clicked, this, &NavigationPane::stationActionTriggered);
    m_trafficAction = paneButton(new QToolButton(this), Glyph::Traffic, QStringLiteral("通信记录"));
    column->addWidget(m_trafficAction);
    connect(m_trafficAction, &QToolButton::clicked, this, &NavigationPane::trafficActionTriggered);

    m_portAction = static_cast<BadgeButton*>(
        paneButton(new BadgeButton(this), Glyph::SerialPort, QStringLiteral("串口号")));
    column->addWidget(m_portAction);
    connect(m_portAction, &QToolButton::clicked, this, &NavigationPane::portActionTriggered);

    m_mark = new QWidget(this);
    m_mark->setObjectName(QStringLiteral("selectionMark"));
    m_mark->setAttribute(Qt::WA_StyledBackground);
    m_mark->setStyleSheet(
        QStringLiteral("#selectionMark { background: %1; border-radius: 1px; }").arg(kAccentCss));
    m_mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_slide = new QPropertyAnimation(m_mark, "geometry", this);
    m_slide->setDuration(kSlideMs);
    m_slide->setEasingCurve(QEasingCurve::Linear);

    // setChecked() emits no clicked signal, so currentChanged is not sent for this first
    // selection; it matches m_current, which starts at 0.
    if (!m_items.isEmpty())
        m_items.first()->setChecked(true);

    // The badge listens to the link itself: opening or closing the port repaints only the badge.
    connect(&m_link, &SerialModel::portStateChanged, this, &NavigationPane::followPort);
    // The signal tells only of changes, so the starting colour is read here.
    followPort();
}

void NavigationPane::followPort() {
    m_portAction->setBadgeColor(QColor::fromRgba(m_link.isOpen() ? kOpenColor : kClosedColor));
}

void NavigationPane::setCurrentIndex(int index) {
    if (index < 0 || index >= m_items.size())
        return;
    // Runs even for the current entry: a click on a checkable button toggles it, so clicking the
    // selected item would otherwise leave it unchecked.
    for (int i = 0; i < m_items.size(); ++i) m_items[i]->setChecked(i == index);
    if (index == m_current)
        return;
    // Stored before the signal: the window's handler calls setCurrentIndex() again with the same
    // index, and the test above then ends the round trip.
    m_current = index;
    placeMark(true);
    emit currentChanged(index);
}

void NavigationPane::setExpanded(bool expanded) {
    m_expanded = expanded;
    setFixedWidth(expanded ? kExpandedWidth : kCompactWidth);
    const auto style = expanded ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly;
    m_menu->setToolButtonStyle(Qt::ToolButtonIconOnly);
    for (QToolButton* item : std::as_const(m_items)) item->setToolButtonStyle(style);
    m_portAction->setToolButtonStyle(style);
    m_profileAction->setToolButtonStyle(style);
    m_trafficAction->setToolButtonStyle(style);
    m_stationAction->setToolButtonStyle(style);
}

QRect NavigationPane::markGeometry(int index) const {
    const QRect item = m_items[index]->geometry();
    // center() rounds down, hence the + 1: an item over rows 48 to 87 has centre 67, so the mark
    // takes rows 60 to 75, with 12 free rows on either side.
    return QRect(item.left() + 1, item.center().y() - kMarkHeight / 2 + 1, kMarkWidth, kMarkHeight);
}

void NavigationPane::placeMark(bool animated) {
    if (m_items.isEmpty()) {
        m_mark->hide();
        return;
    }
    const QRect target = markGeometry(m_current);
    m_slide->stop();
    if (animated && isVisible()) {
        // Starts where the mark is now, so a new selection in mid-slide carries on from there
        // instead of jumping.
        m_slide->setStartValue(m_mark->geometry());
        m_slide->setEndValue(target);
        m_slide->start();
    } else {
        m_mark->setGeometry(target);
    }
    m_mark->raise();
    m_mark->show();
}

void NavigationPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeMark(false);
}

// A selection made while hidden may have used old item positions, so the mark is placed afresh.
void NavigationPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    placeMark(false);
}
