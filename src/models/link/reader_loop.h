#pragma once

// The one reader loop every port backend runs on its own thread. A backend says how its line waits and
// reads (a LineSource); the loop does the rest alike for all: it serves the exchange driver when the
// line has nothing for it, waits no longer than the driver's next deadline or the rest of an answer,
// gathers what comes into answers (the relay), and ends on a stop or on a line that failed, telling the
// owner after handing over what it held.

#include "models/link/serial_port.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <span>

namespace serial_port_detail {

class LineSource {
  public:
    struct Wake {
        enum class Kind { Input, Woken, TimedOut, Stop, Failed };
        Kind kind = Kind::TimedOut;
        QString message;  // Failed: why the line can no longer be read
    };

    virtual ~LineSource() = default;
    // Bytes wait in the system's queue now. Such bytes were on the line first: the driver hears of them
    // before its deadline counts (a request sent now would have them taken for its answer).
    virtual bool hasQueuedInput() const = 0;
    // Waits up to `timeout` for input, a wake, the stop or a failure.
    virtual Wake wait(std::chrono::nanoseconds timeout) = 0;
    // Reads what is waiting: the count, 0 when nothing came after all, or -1 with `error` set.
    virtual std::ptrdiff_t read(std::span<std::uint8_t> buffer, QString* error) = 0;
};

// Runs until the source says Stop or Failed. `idleWait` is the longest wait with nothing to do.
void runReaderLoop(LineSource& source, Relay& relay, const SerialPort::ChunkHandler* onChunk,
                   const SerialPort::ErrorHandler* onError, std::chrono::nanoseconds idleWait);

}  // namespace serial_port_detail
