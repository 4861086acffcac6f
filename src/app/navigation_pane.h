#pragma once

#include <QColor>
#include <QList>
#include <QToolButton>
#include <QWidget>

class QPropertyAnimation;
class SerialModel;
struct ConfigPage;

// The footer action of the pane with its badge: a dot on the icon's corner in the badge colour.
class BadgeButton : public QToolButton {
    Q_OBJECT
  public:
    using QToolButton::QToolButton;

    QColor badgeColor() const { return m_badge; }
    void setBadgeColor(const QColor& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor m_badge;
};

// The compact navigation pane: one icon per page (its title shows as tool tip, and beside the icon when
// the pane is expanded), a selection mark that slides to the selected entry, the "通信记录" footer
// action that opens the traffic view, and the "串口号" footer action whose badge shows whether the port
// is open.
class NavigationPane : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kCompactWidth = 48;
    static constexpr int kExpandedWidth = 200;
    static constexpr int kSlideMs = 500;
    static constexpr QRgb kOpenColor = 0xFF107C10;
    static constexpr QRgb kClosedColor = 0xFFA80000;

    NavigationPane(const std::vector<ConfigPage>& pages, SerialModel& link, QWidget* parent = nullptr);

    int currentIndex() const { return m_current; }
    // Selects an entry (the mark slides to it) and emits currentChanged when the index changes.
    void setCurrentIndex(int index);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    const QList<QToolButton*>& items() const { return m_items; }
    BadgeButton* portAction() const { return m_portAction; }
    QToolButton* profileAction() const { return m_profileAction; }
    QToolButton* trafficAction() const { return m_trafficAction; }
    QToolButton* stationAction() const { return m_stationAction; }
    QWidget* selectionMark() const { return m_mark; }
    QPropertyAnimation* slideAnimation() const { return m_slide; }

  signals:
    void currentChanged(int index);
    void portActionTriggered();
    void profileActionTriggered();
    void trafficActionTriggered();
    void stationActionTriggered();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    QRect markGeometry(int index) const;
    void placeMark(bool animated);
    void followPort();

    SerialModel& m_link;
    QToolButton* m_menu = nullptr;
    QList<QToolButton*> m_items;
    BadgeButton* m_portAction = nullptr;
    QToolButton* m_profileAction = nullptr;
    QToolButton* m_trafficAction = nullptr;
    QToolButton* m_stationAction = nullptr;
    QWidget* m_mark = nullptr;
    QPropertyAnimation* m_slide = nullptr;
    int m_current = 0;
    bool m_expanded = false;
};
