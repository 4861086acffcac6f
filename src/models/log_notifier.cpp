/*
 * Appends text to a length-limited log, signalling once the text is final, and formats local-time
 * stamps with a millisecond or microsecond fraction.
 */
#include "models/log_notifier.h"

#include <QDateTime>

#include <chrono>

void LogNotifier::addMessage(const QString& text) {
    m_message += text;
    if (m_message.size() > kMaxLength) {
        // Whole steps of kTrimStep, oldest first, until the log fits.
        const qsizetype excess = m_message.size() - kMaxLength;
        // Rounds up: at 2003 characters the excess is 3, which makes one step, so 5 characters go
        // and 1998 stay.
        const qsizetype steps = (excess + kTrimStep - 1) / kTrimStep;
        m_message.remove(0, steps * kTrimStep);
    }
    emit changed();
}

void LogNotifier::cleanMessage() {
    m_message.clear();
    emit changed();
}

QString logTimeStamp() {
    using namespace std::chrono;
    // One clock reading feeds both the date text and the fraction, so they cannot disagree across
    // a second boundary.
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        duration_cast<milliseconds>(now.time_since_epoch()).count(), Qt::LocalTime);
    QString stamp = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const int millis = int(micros / 1000);
    const int microPart = int(micros % 1000);
    stamp += QStringLiteral(".%1").arg(millis, 3, 10, QLatin1Char('0'));
    if (microPart != 0)
        stamp += QStringLiteral("%1").arg(microPart, 3, 10, QLatin1Char('0'));
    return stamp;
}
