/*
 * Keeps one error bar over the window while the serial port is lost and replaces it with a short
 * success notice once the port is open again. Each state change queues a call to follow(), which
 * goes by the link's state at that moment, so repeated signals add no second bar.
 */
#include "app/link_lost_notice.h"

#include "models/device.h"
#include "models/unread_values.h"
#include "widgets/common_widget.h"

#include <QWidget>

LinkLostNotice::LinkLostNotice(SerialModel& link, QWidget* window)
    : QObject(window), m_link(link), m_window(window) {
    // Queued: the link starts trying to reopen a lost port only after it has told of the loss.
    connect(&m_link, &SerialModel::portStateChanged, this, &LinkLostNotice::follow, Qt::QueuedConnection);
}

void LinkLostNotice::follow() {
    if (isPortLost(m_link)) {
        if (!m_bar) {
            m_bar =
                showInfoBar(m_window, QStringLiteral("串口已断开"),
                            QStringLiteral("%1 连接中断，正在尝试重新连接。实时已暂停，显示的数值未刷新。")
                                .arg(m_link.portName()),
                            InfoBarSeverity::Error);
            m_bar->keep();
        }
        return;
    }
    // Without a bar no loss was on show, so an ordinary opening or closing gets no notice.
    if (!m_bar)
        return;
    m_bar->dismiss();
    m_bar = nullptr;
    if (m_link.isOpen())
        showInfoBar(m_window, QStringLiteral("串口"), QStringLiteral("%1 连接已恢复").arg(m_link.portName()),
                    InfoBarSeverity::Success);
}
