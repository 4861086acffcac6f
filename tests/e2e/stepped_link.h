#pragma once

#include "models/device.h"

#include <memory>
#include <set>

// The real link on a real port with its retry tick in the test's hands: the test ticks it when a reply
// is overdue, so drops are recovered in a fraction of the real 2 s. Pauses and reconnects run in real
// time.
class SteppedLink : public SerialModel {
  public:
    SteppedLink()
        : SerialModel(makeSystemSerialPort,
                      std::make_shared<SystemLinkClock>(std::set{LinkClock::Role::Retry})) {}
};
