/*
 * Runs the reader's loop: wait on the line, read what came, and pass it to the relay, which
 * gathers bytes into chunks and hands them over. Each round first lets the driver act if it is
 * due, then sleeps until input, a deadline or a wake-up. The loop ends only on a stop request or a
 * failure, and a failure is posted after the bytes still held.
 */
#include "models/link/reader_loop.h"

#include <algorithm>
#include <vector>

namespace serial_port_detail {

namespace {

using Clock = std::chrono::steady_clock;

// Until the next byte: long while nothing is held, else the rest of the quiet limit; never past the
// driver's deadline.
std::chrono::nanoseconds waitTime(const Relay& relay, Clock::time_point now, std::chrono::nanoseconds idle) {
    using std::chrono::nanoseconds;
    // With an idle wait of 100 ms and a deadline 3 ms away the result is 3 ms; a deadline already
    // passed gives a negative difference, raised to zero below.
    nanoseconds wait = idle;
    if (relay.gatherer().holding()) {
        wait = std::min(wait, nanoseconds(relay.gatherer().deadline() - now));
    } else if (const auto driverAt = relay.driverDeadline(); driverAt != ExchangeDriver::Stamp::max()) {
        wait = std::min(wait, nanoseconds(driverAt - now));
    }
    return std::max(nanoseconds::zero(), wait);
}

}  // namespace

void runReaderLoop(LineSource& source, Relay& relay, const SerialPort::ChunkHandler* onChunk,
                   const SerialPort::ErrorHandler* onError, std::chrono::nanoseconds idleWait) {
    using Kind = LineSource::Wake::Kind;
    std::vector<std::uint8_t> buffer(4096);
    const auto fail = [&](QString message) {
        // What the reader held still goes first.
        relay.handOverIfQuiet(SerialPort::ChunkStamp::max(), onChunk);
        relay.postError(std::move(message), onError);
    };
    for (;;) {
        const auto now = Clock::now();
        // Bytes held or waiting to be read may be the answer the driver is waiting for, so they
        // are dealt with before its deadline is acted on.
        if (!relay.gatherer().holding() && !source.hasQueuedInput())
            relay.serviceDriver(now);
        const LineSource::Wake wake = source.wait(waitTime(relay, now, idleWait));
        switch (wake.kind) {
            case Kind::Stop:
                return;
            case Kind::Woken:
                continue;  // the driver was resumed: its deadline is looked at again
            case Kind::TimedOut:
                relay.handOverIfQuiet(Clock::now(), onChunk);
                continue;
            case Kind::Failed:
                fail(wake.message);
                return;
            case Kind::Input:
                break;
        }
        relay.beginRead();
        QString error;
        const std::ptrdiff_t got = source.read(buffer, &error);
        if (got > 0) {
            relay.received(std::span(buffer).first(std::size_t(got)), Clock::now(), onChunk);
            continue;
        }
        // A read of zero bytes is no failure: the mark set by beginRead() is closed and the loop
        // waits again.
        relay.endEmptyRead();
        if (got < 0) {
            fail(error);
            return;
        }
    }
}

}  // namespace serial_port_detail
