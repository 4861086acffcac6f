#pragma once

#include <QScrollArea>

// Holds a part that needs more room than a small window leaves it (the scope with its tool row): the
// part keeps its own minimum size and scrolls inside this area, while the area itself asks its layout
// for little, so the page's buttons and fields keep their places and the part gives way instead.
// The least room a page leaves its scope: enough to see that it is there and scroll it.
inline constexpr QSize kScopeRoom{160, 120};

class YieldingArea : public QScrollArea {
    Q_OBJECT
  public:
    YieldingArea(QWidget* content, QSize minimum, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override { return m_minimum; }

  private:
    QSize m_minimum;
};
