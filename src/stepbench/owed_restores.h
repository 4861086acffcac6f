#pragma once

// What runs still owe their devices. A run that changed a device's values (a step test's set-point, an
// auto-tune's gains and set-point) puts them back when it ends; when that write cannot reach the device
// (the port was lost, or closed by the user or by the bus scan) the values stay owed here and are written
// as soon as that device's port is open again, whoever opened it. A new run on a device writes what is
// owed to it before it reads anything, so it never takes a left-over target for the device's own value.
//
// One ledger per link, kept as the link's child: the bench, its auto-tune and the command line's runs
// on that link share it.

#include "models/device.h"
#include "models/task.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <vector>

class LogNotifier;

namespace step {

struct Restore {
    SerialModel::DeviceRef device;
    // Fresh records, each holding the value to put back, written in this order.
    std::vector<RegisterPtr> rows;
    // The log's lines: written, owed until the port is back, left unanswered with the port open.
    QString writtenNote;
    QString owedNote;
    QString failedNote;
    QPointer<LogNotifier> log;
};

class OwedRestores : public QObject {
    Q_OBJECT
  public:
    // The ledger of `link`, made on first use.
    static OwedRestores& of(SerialModel& link);

    // Writes `restore` now when its device is reachable; otherwise, or when a write went unanswered,
    // keeps it owed. 0 when every row was written, else the handle that names the entry while owed.
    Task<std::uint64_t> put(Restore restore);
    // Writes what is owed to `device` (one answered write each is enough, so a write another caller
    // has under way is simply sent once more). True when nothing is owed to it any more.
    Task<bool> settle(SerialModel::DeviceRef device);
    bool owes(const SerialModel::DeviceRef& device) const;
    // The rows of the entry `handle` while it is owed, else null.
    const Restore* owed(std::uint64_t handle) const;

  private:
    explicit OwedRestores(SerialModel& link);
    struct Entry {
        std::uint64_t id = 0;
        Restore restore;
    };
    void onPortStateChanged();
    Task<bool> writeRows(Restore restore);
    Task<bool> writeEntry(std::uint64_t id);
    void forget(std::uint64_t id);
    static void note(const Restore& restore, const QString& text);

    SerialModel& m_link;
    std::vector<Entry> m_owed;
    std::uint64_t m_nextId = 1;
};

}  // namespace step
