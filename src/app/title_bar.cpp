/*
 * Lays out the top bar and turns mouse input on its free area into window moves and maximise
 * toggles. A left press stores its position, and a later move compares against it before the drag
 * is handed to the window system. The caption buttons and the address field are child widgets with
 * their own behaviour.
 */
#include "app/title_bar.h"

#include "app/device_address.h"
#include "app/window_buttons.h"
#include "widgets/parameter_widget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>

TitleBar::TitleBar(SerialModel& link, QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);

    m_title = new QLabel(QStringLiteral("TORVA Flowdeck"), this);
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Presses on the title reach the bar, which moves the window.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* addressBox = new QWidget(this);
    addressBox->setFixedWidth(230);
    auto* addressLayout = new QHBoxLayout(addressBox);
    addressLayout->setContentsMargins(0, 0, 0, 0);
    m_address = createDeviceAddressField(link, addressBox);
    addressLayout->addWidget(m_address, 0, Qt::AlignVCenter);

    m_buttons = new WindowButtons(this);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 0, 0);
    row->setSpacing(8);
    // The title takes the spare width, which keeps the address box and the buttons at the right
    // edge.
    row->addWidget(m_title, 1);
    row->addWidget(addressBox);
    row->addWidget(m_buttons);
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        m_pressPos = event->position().toPoint();
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    // The move starts only once the pointer has really moved, so that a double click still arrives here
    // instead of being taken by the window manager's move.
    if (m_pressed &&
        (event->position().toPoint() - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        // Cleared before the hand-over, so one press starts one system move and the release may go
        // to the window system instead. With a drag distance of 10, a pointer 6 right and 4 down
        // of the press gets here.
        m_pressed = false;
        if (QWindow* handle = window()->windowHandle())
            handle->startSystemMove();
    }
    QWidget::mouseMoveEvent(event);
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
    m_pressed = false;
    QWidget::mouseReleaseEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    m_pressed = false;
    if (event->button() == Qt::LeftButton) {
        if (window()->isMaximized())
            window()->showNormal();
        else
            window()->showMaximized();
    }
    QWidget::mouseDoubleClickEvent(event);
}
