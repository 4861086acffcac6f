/*
 * Wraps a widget in a frameless scroll area that can shrink to the given minimum size.
 */
#include "widgets/yielding_area.h"

YieldingArea::YieldingArea(QWidget* content, QSize minimum, QWidget* parent)
    : QScrollArea(parent), m_minimum(minimum) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setWidget(content);
    viewport()->setAutoFillBackground(false);
    setMinimumSize(m_minimum);
}
