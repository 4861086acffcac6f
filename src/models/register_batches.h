#pragma once

// The batches behind the pages' "读取", "写入" and "烧录", as display-free coroutines over the link and
// the catalogue. A page awaits one, then shows its result; a command-line tool or another window can
// run the same batch without any widget. Each request is awaited before the next is queued, so the
// order on the wire is the order of the rows.

#include "models/define.h"
#include "models/task.h"
#include "pages/kd71_registers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SerialModel;
enum class RequestOutcome : std::uint8_t;

enum class RequestKind { Read, Write };

// One awaited request, judged by the record's `updated` flag right after the wait. A failure inside the
// link (an exception out of the waiting operation) is reported on the debug console and counts as an
// unanswered request, so nothing crosses into the caller and a batch carries on with its next register.
Task<bool> awaitRequest(SerialModel& link, RegisterPtr reg, RequestKind kind);
// The same, with how the request ended; nothing when nothing could be queued (a write without data).
Task<std::optional<RequestOutcome>> awaitRequestOutcome(SerialModel& link, RegisterPtr reg, RequestKind kind);
Task<bool> awaitRead(SerialModel& link, RegisterPtr reg);
Task<bool> awaitWrite(SerialModel& link, RegisterPtr reg);

// What became of one request of a batch.
struct RegisterOutcome {
    RegisterPtr reg;
    RequestKind kind = RequestKind::Read;
    bool answered = false;
    // False for a write's read-back: it only brings value and device value in step again, accepted or
    // not, and does not decide the batch's success.
    bool counts = true;
    // Left unanswered after every resend (or taken off by a close): the device is silent or gone.
    bool silent = false;
};

// What a caller can do with a running batch: ask it to stop after the request on the wire, and hear
// how many requests are done. One control may follow a batch made of several (a page's groups), so the
// count is the control's, not a sub-batch's.
struct BatchControl {
    bool cancelRequested = false;
    std::size_t done = 0;
    std::function<void(std::size_t done)> onProgress;
};
using BatchControlPtr = std::shared_ptr<BatchControl>;

// Counts one finished request on `control` (if any) and tells its listener.
void countRequest(const BatchControlPtr& control);

struct BatchResult {
    std::vector<RegisterOutcome> outcomes;  // in the order the requests were sent
    bool ok = true;                         // every request that counts was answered
    bool wrote = false;                     // at least one changed row was written
    // A request went unanswered, so the batch stopped there: the rest would only have waited out
    // their time-outs too.
    bool stopped = false;
    bool cancelled = false;  // stopped on the caller's request
    bool ended() const { return stopped || cancelled; }

    void record(RegisterOutcome outcome);
    void append(const BatchResult& other);
};

// Reads every row in order; ok when all answered. Stops at the first row left unanswered.
Task<BatchResult> readRows(SerialModel& link, RegisterList rows, BatchControlPtr control = nullptr);
// The rows whose value differs from the device's: what writeChangedRows would send. "烧录" has the
// device store its present configuration, so these are also the changes a burn now would leave out.
RegisterList pendingRows(const RegisterList& rows);
// Writes the rows whose value differs from the device's, each followed by its read-back. Stops at the
// first request left unanswered.
Task<BatchResult> writeChangedRows(SerialModel& link, RegisterList rows, BatchControlPtr control = nullptr);
// Sends one function command (a fresh record of register 6).
Task<BatchResult> sendFunctionCommand(SerialModel& link, FunctionCommand command);
// "烧录": the device keeps its configuration over a power cycle.
Task<BatchResult> burn(SerialModel& link);

// "先写入再烧录": a page's write batch, then the burn only when every write was answered; a burn after a
// failed write would store a configuration that is neither the old one nor what the fields show.
struct WriteThenBurnResult {
    BatchResult write;
    std::optional<BatchResult> burn;  // empty when the write failed and nothing was burnt
};
using WriteBatch = std::function<Task<BatchResult>()>;
// `write` is called once, at the start. Callers in a coroutine pass a named function object: a lambda
// made inside the co_await expression is a temporary that g++ 12 destroys twice across the suspension.
Task<WriteThenBurnResult> writeThenBurn(SerialModel& link, WriteBatch write);
