/*
 * Lays out the common frame of the modal dialogs: a heading, a body column that starts with the
 * optional text, and a button row that addButton() fills from left to right. A press closes the
 * dialog before its callback runs, so a callback can open another dialog without this one in the
 * way.
 */
#include "widgets/content_dialog.h"

#include "widgets/accent_color.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ContentDialog::ContentDialog(QWidget* parent, const QString& title, const QString& text) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setWindowTitle(title);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 20);
    outer->setSpacing(16);

    auto* heading = new QLabel(title, this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    outer->addWidget(heading);

    m_content = new QVBoxLayout;
    m_content->setSpacing(8);
    if (!text.isEmpty()) {
        auto* body = new QLabel(text, this);
        body->setWordWrap(true);
        m_content->addWidget(body);
    }
    outer->addLayout(m_content, 1);

    m_buttons = new QHBoxLayout;
    m_buttons->setSpacing(8);
    // Takes the spare width, so the buttons appended after it gather at the right.
    m_buttons->addStretch(1);
    outer->addLayout(m_buttons);
    setMinimumWidth(320);
}

QPushButton* ContentDialog::addButton(const QString& text, bool accent, std::function<void()> onClick) {
    auto* button = new QPushButton(text, this);
    button->setAutoDefault(false);
    button->setMinimumWidth(96);
    if (accent) {
        makeAccent(button);
        button->setDefault(true);
    }
    // close() hides the dialog but leaves its deletion to the event loop, so the stored callback
    // still exists when it is called.
    connect(button, &QPushButton::clicked, this, [this, onClick = std::move(onClick)] {
        close();
        if (onClick)
            onClick();
    });
    m_buttons->addWidget(button);
    return button;
}

void ContentDialog::makeAccent(QPushButton* button) {
    button->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border: 1px solid #0067B8; border-radius: 4px;"
            " padding: 5px 14px; }"
            "QPushButton:hover { background: #1A86D9; }"
            "QPushButton:pressed { background: #006CBE; }")
            .arg(kAccentCss));
}
