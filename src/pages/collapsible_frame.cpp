/*
 * Builds a checkable header button above a body widget and lets the button's checked state alone
 * decide the arrow, the body's visibility and the remembered state.
 */
#include "pages/collapsible_frame.h"

#include "pages/kd71_registers.h"

#include <QToolButton>
#include <QVBoxLayout>

CollapsibleFrame::CollapsibleFrame(const QString& key, const QString& title, QWidget* parent)
    : QWidget(parent), m_key(key) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = new QToolButton(this);
    m_header->setText(title);
    m_header->setAccessibleName(title);
    m_header->setCheckable(true);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_header->setAutoRaise(true);
    QFont font = m_header->font();
    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    m_header->setFont(font);
    layout->addWidget(m_header);

    m_body = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(0);
    layout->addWidget(m_body);

    // A key with no entry starts closed, and find() looks it up without adding one to the map.
    const auto& status = expanderStatus();
    auto it = status.find(key);
    const bool open = it != status.end() && it->second;
    // Set before the connection below, so restoring the state does not write it back; arrow and
    // body are therefore set by hand here.
    m_header->setChecked(open);
    m_header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    m_body->setVisible(open);

    connect(m_header, &QToolButton::toggled, this, [this](bool checked) {
        expanderStatus()[m_key] = checked;
        m_header->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
        m_body->setVisible(checked);
    });
}

bool CollapsibleFrame::isExpanded() const {
    return m_header->isChecked();
}

void CollapsibleFrame::setExpanded(bool open) {
    // The toggled handler does the rest; asking for the state already shown emits nothing.
    m_header->setChecked(open);
}
