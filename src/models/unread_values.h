#pragma once

// Values the window shows that the device has not confirmed since a moment: the status values read
// before the port was lost, or the values a custom list brought back from the store at start. They are
// shown marked ("未刷新", "未读取") until the device answers for them again: a read of the row (a batch's
// read or read-back), or a sample on the scope taken after that moment.

#include "models/define.h"

#include <map>

struct BatchResult;
class SerialModel;

// The port went away by itself (not closed by the user) and the link is trying to open it again.
bool isPortLost(const SerialModel& link);

class UnreadValues {
  public:
    // Marks `rows` as not confirmed since `since`.
    void mark(const std::vector<RegisterPtr>& rows, ChartClock::time_point since);
    // The reads of `result` that the device answered confirm their rows.
    void confirm(const BatchResult& result);
    // True while `reg` is marked and has no scope sample taken after its mark.
    bool isUnread(const RegisterPtr& reg) const;
    bool empty() const { return m_since.empty(); }

  private:
    mutable std::map<const RegisterInformation*, ChartClock::time_point> m_since;
};
