/*
 * Writes values back to devices and holds those that did not get through in m_owed until a later
 * write is answered. A failed put adds an entry; settle and the port-state signal both retry
 * through writeEntry, which removes an entry once all its rows are answered. These coroutines
 * share m_owed, which can change at any co_await, so entries are found again by id after a wait
 * and no pointer or iterator is kept across one.
 */
#include "stepbench/owed_restores.h"

#include "models/log_notifier.h"

#include <algorithm>

namespace step {

namespace {

// Values are not compared, so a restore with new values for the same registers matches the old
// one. Length and order count: rows A, B match neither A alone nor B, A.
bool sameRows(const std::vector<RegisterPtr>& a, const std::vector<RegisterPtr>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RegisterPtr& x, const RegisterPtr& y) {
        return x->registerType == y->registerType && x->address == y->address;
    });
}

}  // namespace

OwedRestores& OwedRestores::of(SerialModel& link) {
    if (auto* ledger = link.findChild<OwedRestores*>(QString(), Qt::FindDirectChildrenOnly))
        return *ledger;
    return *new OwedRestores(link);
}

OwedRestores::OwedRestores(SerialModel& link) : QObject(&link), m_link(link) {
    connect(&m_link, &SerialModel::portStateChanged, this, &OwedRestores::onPortStateChanged);
}

void OwedRestores::note(const Restore& restore, const QString& text) {
    // One stamped line each, like the link's own warnings, so that lines never run together.
    if (restore.log && !text.isEmpty())
        restore.log->addMessage(QStringLiteral("%1 %2\n").arg(logTimeStamp(), text));
}

Task<bool> OwedRestores::writeRows(Restore restore) {
    co_await bindTo(this);
    for (const RegisterPtr& row : restore.rows) {
        const DeviceComBuffPtr request = co_await m_link.asyncWriteRequestTo(row, restore.device);
        // Rows before the failed one stay written; a retry starts again from the first row.
        if (!request || request->outcome != RequestOutcome::Answered)
            co_return false;
    }
    co_return true;
}

Task<std::uint64_t> OwedRestores::put(Restore restore) {
    co_await bindTo(this);
    // A port closed and opened again while the write was out ended it unsent: the device is there
    // again, so it is written now rather than left for an open that already happened.
    for (int attempt = 0; attempt < 2 && m_link.reaches(restore.device); ++attempt) {
        const std::uint64_t session = m_link.session();
        if (co_await writeRows(restore)) {
            note(restore, restore.writtenNote);
            co_return 0;
        }
        // An unchanged session means the port was not reopened meanwhile, so a second attempt has
        // no reason to fare better.
        if (m_link.session() == session)
            break;
    }
    // The newer values replace an entry for the same rows, whose handle then finds nothing in
    // owed().
    std::erase_if(m_owed, [&](const Entry& e) {
        return e.restore.device == restore.device && sameRows(e.restore.rows, restore.rows);
    });
    // Ids start at 1, which leaves 0 free to mean that nothing is owed.
    const std::uint64_t id = m_nextId++;
    m_owed.push_back({id, restore});
    note(restore, m_link.reaches(restore.device) ? restore.failedNote : restore.owedNote);
    co_return id;
}

Task<bool> OwedRestores::writeEntry(std::uint64_t id) {
    co_await bindTo(this);
    const Restore* entry = owed(id);
    if (!entry)
        co_return true;
    // A copy, because the entry may be erased or moved while the write is out.
    const Restore restore = *entry;
    if (!co_await writeRows(restore))
        co_return false;
    // Another caller may have settled the entry during the write; the check keeps the written note
    // from being logged twice.
    if (owed(id)) {
        forget(id);
        note(restore, restore.writtenNote);
    }
    co_return true;
}

Task<bool> OwedRestores::settle(SerialModel::DeviceRef device) {
    co_await bindTo(this);
    std::vector<std::uint64_t> ids;
    for (const Entry& e : m_owed) {
        if (e.restore.device == device)
            ids.push_back(e.id);
    }
    for (const std::uint64_t id : ids) {
        if (!m_link.reaches(device))
            break;
        // A failure does not stop the loop; the entry stays in m_owed, where the final check sees
        // it.
        co_await writeEntry(id);
    }
    co_return !owes(device);
}

bool OwedRestores::owes(const SerialModel::DeviceRef& device) const {
    return std::any_of(m_owed.begin(), m_owed.end(),
                       [&](const Entry& e) { return e.restore.device == device; });
}

const Restore* OwedRestores::owed(std::uint64_t handle) const {
    const auto it =
        std::find_if(m_owed.begin(), m_owed.end(), [&](const Entry& e) { return e.id == handle; });
    return it == m_owed.end() ? nullptr : &it->restore;
}

void OwedRestores::forget(std::uint64_t id) {
    std::erase_if(m_owed, [&](const Entry& e) { return e.id == id; });
}

void OwedRestores::onPortStateChanged() {
    // Any open counts: after a loss, or after the user or the bus scan closed the port and opened it.
    std::vector<std::uint64_t> due;
    for (const Entry& e : m_owed) {
        if (m_link.reaches(e.restore.device))
            due.push_back(e.id);
    }
    for (const std::uint64_t id : due) detach(writeEntry(id));
}

}  // namespace step
