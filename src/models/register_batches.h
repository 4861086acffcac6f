#pragma once

// The request engine behind the pages' "读取", "写入" and "烧录", as display-free coroutines over the link
// and the catalogue. A batch is a list of requests and a policy: when to give up (the first request left
// unanswered, or N in a row), whether a write is read back. Each request is judged by its own record's
// outcome (answered, refused by the device, dropped, discarded), never by the register's shared `updated`
// flag, which another request for the same record may have set meanwhile. Each request is awaited before
// the next is queued, so the order on the wire is the order of the rows.
//
// Before anything is sent a batch is checked as a whole: the window's device address must be valid and
// the port open (linkRefusal), and a write must not contain a row whose field is in error. A batch that
// fails a check sends nothing and says why (`refusal`).

#include "models/define.h"
#include "models/link/device_ref.h"
#include "models/task.h"
#include "pages/kd71_registers.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SerialModel;
enum class RequestOutcome : std::uint8_t;

enum class RequestKind { Read, Write };

// One awaited request and how it ended; nothing when nothing could be queued (a write without data). A
// failure inside the link (an exception out of the waiting operation) is reported on the debug console
// and gives nothing, so nothing crosses into the caller. A read that was answered mends a register in
// error: its field shows the device's value again.
Task<std::optional<RequestOutcome>> awaitRequestOutcome(SerialModel& link, RegisterPtr reg, RequestKind kind);
// The same, true when the request was answered.
Task<bool> awaitRequest(SerialModel& link, RegisterPtr reg, RequestKind kind);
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
    // The device answered with an exception: it is there, but would not take the request.
    bool refused = false;
    std::uint8_t exceptionCode = 0;  // the exception's code when refused
};

// What a caller can do with a running batch: ask it to stop after the request on the wire, and hear
// how many requests are done. One control may follow a batch made of several (a page's groups), so the
// count is the control's, not a sub-batch's.
struct BatchControl {
    bool cancelRequested = false;
    std::size_t done = 0;
    std::function<void(std::size_t done)> onProgress;
    // Each request's outcome as it ends (read-backs included), before onProgress.
    std::function<void(const RegisterOutcome&)> onOutcome;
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
    // Nothing was sent, and why: the address, the closed port, or the rows in error (one line each,
    // "标况温度：150 超出范围 -50..100"). Empty when the batch ran.
    QString refusal;
    std::vector<RegisterPtr> refusedRows;  // the rows in error that made a write refuse
    // Changed rows whose field is empty: they hold no value and were not written.
    std::vector<RegisterPtr> leftEmpty;

    bool ended() const { return stopped || cancelled || isRefused(); }
    bool isRefused() const { return !refusal.isEmpty(); }

    void record(RegisterOutcome outcome);
    void append(const BatchResult& other);
    // A batch that sends nothing, for `why`.
    static BatchResult refused(QString why);
};

// The requests of a batch and how it runs them.
struct BatchRequest {
    RegisterPtr reg;
    RequestKind kind = RequestKind::Read;
    bool readBack = true;  // a write read back when the policy reads back
};
struct BatchPolicy {
    // Unanswered requests in a row after which the rest is not tried (each costs the link's full retry
    // time); 1 stops at the first.
    int giveUpAfter = 1;
    // A write is followed by a read of the same record, so the field shows what the device took.
    bool readBack = true;
    // The device the batch is for (a run's own); none: the address chosen in the window.
    std::optional<DeviceRef> device;
    // Reads that follow each other in the list go as block reads (see groupReads): a whole profile comes
    // in a few requests instead of one a register. A block the device refuses or leaves unanswered is
    // read register by register, and the link remembers which registers that device answers only
    // alone. Writes that follow each other are then sent one by one, in order, and read back together.
    // Off: one request a row, in the rows' order, each write followed by its read-back (the pages'
    // batches, whose order on the wire the user sees in the traffic view).
    bool blockReads = false;
};

// Runs `requests` in order under `policy`. Checks linkRefusal first (with a device: that its port is the
// open one). A cancel is taken after a read, never between a write and its read-back (with block reads:
// after any write, and what was written is read back all the same).
Task<BatchResult> runBatch(SerialModel& link, std::vector<BatchRequest> requests, BatchPolicy policy = {},
                           BatchControlPtr control = nullptr);

// How a stretch of reads goes on the wire: groups of rows, each sent as one block read (a group of one
// as a plain read). A group holds rows of one table whose registers follow each other without gap or
// overlap, sorted by address, at most kMaxReadWords words; rows for which `alone` holds (text
// registers, those the device answers only alone) get a group of their own. Groups come in the order
// of their first row in `rows`. Indexes into `rows`.
std::vector<std::vector<std::size_t>> groupReads(
    const std::vector<RegisterPtr>& rows, const std::function<bool(const RegisterInformation&)>& alone);

// The write rule, without the link: rows in error refuse the batch (named in `refusal` and
// `refusedRows`), changed rows without a value are left out (`leftEmpty`); the rest goes in `toWrite`.
struct WritePlan {
    RegisterList toWrite;
    BatchResult verdict;  // refused, or empty with `leftEmpty` filled
};
WritePlan planWrite(const RegisterList& rows);

// Reads every row in order; ok when all answered. Stops at the first row left unanswered.
Task<BatchResult> readRows(SerialModel& link, RegisterList rows, BatchControlPtr control = nullptr);
// The rows whose value differs from the device's: what writeChangedRows would send (rows in error and
// empty rows included: a write of them refuses or names them). "烧录" has the device store its present
// configuration, so these are also the changes a burn now would leave out.
RegisterList pendingRows(const RegisterList& rows);
// Writes the rows whose value differs from the device's, each followed by its read-back. Refuses the
// whole batch when a row is in error; leaves empty rows out. Stops at the first request left unanswered.
Task<BatchResult> writeChangedRows(SerialModel& link, RegisterList rows, BatchControlPtr control = nullptr);
// Sends one function command (a fresh record of register 6).
Task<BatchResult> sendFunctionCommand(SerialModel& link, FunctionCommand command);
// "烧录": the device keeps its configuration over a power cycle.
Task<BatchResult> burn(SerialModel& link);

// A burn judged by the device: the command alone is only "the device heard it". The device reports
// a failed store in its error code (register 0), so that code is read after the burn; a code standing
// from before is read and cleared first, so that it is not taken for the burn's.
struct BurnResult {
    BatchResult command;               // the burn command (refused, unanswered or answered)
    std::optional<int> clearedBefore;  // a code other than 0 that stood before and was cleared
    std::optional<int> errorCode;      // read after the burn; empty when that read went unanswered
    bool ok() const { return command.ok && !command.isRefused() && errorCode == 0; }
    // Why the burn is not confirmed, in one line ("烧录失败：设备错误码 2（配置存储器写入失败）"); empty
    // when it is.
    QString failure() const;
};
Task<BurnResult> burnAndCheck(SerialModel& link);
// The device's error codes by meaning; empty for a code whose meaning is not known.
QString deviceErrorMeaning(int code);
// "设备错误码 2（配置存储器写入失败）", or "设备错误码 N" when its meaning is not known.
QString deviceErrorText(int code);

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

// Runs `batch` and lets its answered reads confirm their rows in `marks` (kept alive by the batch).
class UnreadValues;
Task<BatchResult> confirmingReads(Task<BatchResult> batch, std::shared_ptr<UnreadValues> marks);

// The requests the device refused with an exception reply, one a line ("设备拒绝读取 流量（地址 23）：
// 非法数据地址"); empty when none was. Such a request was answered, so a time-out text would be wrong.
QString deviceRefusedText(const BatchResult& result);
// What a failed batch says: `timeoutText` when requests went unanswered, the refusals when the device
// refused some, both when both happened.
QString failureText(const BatchResult& result, const QString& timeoutText);

// The one refusal of a write with rows that cannot be written: "未写入任何寄存器：" and the rows, one a
// line; empty when `refusals` is.
QString writeRefusal(const QStringList& refusals);
// The words for what a batch did not do: "未写入（值为空）：标况温度、…" for rows left empty; empty when
// there are none.
QString leftEmptyText(const BatchResult& result);
// The rows a batch wrote and the device answered, named ("已写入：标况温度、气体种类"); "未写入任何寄存器"
// when none.
QString writtenText(const BatchResult& result);
// What a batch that ended early left unwritten: the changed rows of `rows` that were not answered,
// named ("未写入：标况温度、气体种类"); empty when every one was written.
QString unwrittenText(const RegisterList& rows, const BatchResult& result);
