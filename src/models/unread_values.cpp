/*
 * Keeps one mark time per register, keyed by its raw address; an answered read drops the mark at
 * once, a newer scope sample only when isUnread next looks at that row.
 */
#include "models/unread_values.h"

#include "models/device.h"
#include "models/register_batches.h"

bool isPortLost(const SerialModel& link) {
    return !link.isOpen() && link.isReconnecting();
}

void UnreadValues::mark(const std::vector<RegisterPtr>& rows, ChartClock::time_point since) {
    // Marking a row again replaces its earlier moment.
    for (const RegisterPtr& reg : rows)
        if (reg && reg->data)
            m_since[reg.get()] = since;
}

void UnreadValues::confirm(const BatchResult& result) {
    for (const RegisterOutcome& o : result.outcomes)
        if (o.kind == RequestKind::Read && o.answered && o.reg)
            m_since.erase(o.reg.get());
}

bool UnreadValues::isUnread(const RegisterPtr& reg) const {
    const auto it = m_since.find(reg.get());
    if (it == m_since.end())
        return false;
    const auto& stamps = reg->chartStampBuff;
    // Strictly later: a sample stamped exactly at the mark leaves the row unread.
    if (stamps && !stamps->empty() && stamps->back() > it->second) {
        // Until this runs, empty() still counts a row that only the scope has confirmed.
        m_since.erase(it);
        return false;
    }
    return true;
}
