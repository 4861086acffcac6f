/*
 * Builds the whole panel in its constructor, stacking heading, optional body and stretch in one
 * column.
 */
#include "widgets/setting_widget.h"

#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

SettingWidget::SettingWidget(const QString& title, double height, QWidget* content, QWidget* parent)
    : QWidget(parent), m_title(title), m_height(height), m_content(content) {
    // Rounds to whole pixels: 120.5 becomes 121, while panelHeight() still returns 120.5.
    setFixedHeight(static_cast<int>(std::lround(height)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* heading = new QLabel(title, this);
    QFont font = heading->font();
    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(heading);

    // A null body leaves just the heading; otherwise the panel, as parent, deletes the body with
    // itself.
    if (content) {
        content->setParent(this);
        layout->addWidget(content);
    }
    // Absorbs spare height, keeping heading and body at the top.
    layout->addStretch(1);
}
