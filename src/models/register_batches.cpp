/*
 * Turns lists of register requests into ordered, awaited traffic on a serial link and judges each
 * request by the outcome in its own record. runBatch checks the link, splits the list into
 * stretches of one kind and hands them to a Runner, which sends them, records an outcome per
 * register and decides after each request whether to go on. Row reads, changed-row writes,
 * function commands and the checked burn are thin layers that build a request list and a policy
 * and await runBatch. The functions at the end turn a finished BatchResult into user text.
 * Coroutines here hold the link by reference across suspensions, so it must outlive the tasks.
 */
#include "models/register_batches.h"

#include "models/address_in_use.h"
#include "models/device.h"
#include "models/unread_values.h"
#include "models/value_parse.h"

#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <exception>

namespace {

// The request's own record once it ended; null when nothing could be queued or the link failed.
Task<DeviceComBuffPtr> awaitRequestRecord(SerialModel& link, RegisterPtr reg, RequestKind kind,
                                          std::optional<DeviceRef> device = std::nullopt) {
    // Stays null when the awaited call throws, so a failure in the link reaches callers as "no
    // record" and not as an exception.
    DeviceComBuffPtr request;
    try {
        // One co_await a statement: g++ 12 mishandles co_await inside a conditional expression.
        if (kind == RequestKind::Read && device) {
            request = co_await link.asyncReadRequestTo(reg, *device);
        } else if (kind == RequestKind::Read) {
            request = co_await link.asyncReadRequest(reg);
        } else if (device) {
            request = co_await link.asyncWriteRequestTo(reg, *device);
        } else {
            request = co_await link.asyncWriteRequest(reg);
        }
    } catch (const std::exception& e) {
        qWarning("request for %s failed: %s", qUtf8Printable(reg->name), e.what());
    } catch (...) {
        qWarning("request for %s failed", qUtf8Printable(reg->name));
    }
    // The device's value replaced the refused text's stand-in: the field shows it again.
    if (request && kind == RequestKind::Read && request->outcome == RequestOutcome::Answered)
        markEntryError(*reg, false, {});
    co_return request;
}

// The same for a block read of `members` (sorted by address).
Task<DeviceComBuffPtr> awaitBlockRecord(SerialModel& link, std::vector<RegisterPtr> members,
                                        std::optional<DeviceRef> device) {
    DeviceComBuffPtr request;
    try {
        // `members` is passed without a move because the log lines and the marking loop below
        // still need it. It must not be empty, since the handlers take front() for the name.
        request = co_await link.asyncReadBlock(members, device);
    } catch (const std::exception& e) {
        qWarning("block read from %s failed: %s", qUtf8Printable(members.front()->name), e.what());
    } catch (...) {
        qWarning("block read from %s failed", qUtf8Printable(members.front()->name));
    }
    // Error marks are lifted only when the whole block was answered. After a refusal or silence
    // they stand until a member's own read is answered.
    if (request && request->outcome == RequestOutcome::Answered) {
        for (const RegisterPtr& reg : members) markEntryError(*reg, false, {});
    }
    co_return request;
}

}  // namespace

Task<std::optional<RequestOutcome>> awaitRequestOutcome(SerialModel& link, RegisterPtr reg,
                                                        RequestKind kind) {
    const DeviceComBuffPtr request = co_await awaitRequestRecord(link, std::move(reg), kind);
    if (!request)
        co_return std::nullopt;
    co_return request->outcome;
}

Task<bool> awaitRequest(SerialModel& link, RegisterPtr reg, RequestKind kind) {
    // The pointer is copied into the coroutine's frame, so moving it on is fine; `link` stays a
    // reference.
    const auto outcome = co_await awaitRequestOutcome(link, std::move(reg), kind);
    // An empty optional compares unequal to any outcome, so a request that could not be queued
    // gives false here.
    co_return outcome == RequestOutcome::Answered;
}

Task<bool> awaitRead(SerialModel& link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Read);
}

Task<bool> awaitWrite(SerialModel& link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Write);
}

// Tolerates a null control. The count goes up before the listener is called, so the first finished
// request reports 1. Nothing here resets it, which lets one control run on through several
// batches.
void countRequest(const BatchControlPtr& control) {
    if (!control)
        return;
    ++control->done;
    if (control->onProgress)
        control->onProgress(control->done);
}

// `ok` can only fall here, never rise again. A request that the device refused or that could not
// be queued clears it just as silence does; an unanswered read-back has `counts` false and leaves
// it alone.
void BatchResult::record(RegisterOutcome outcome) {
    if (outcome.counts && !outcome.answered)
        ok = false;
    outcomes.push_back(std::move(outcome));
}

// Merges a later batch into this one: successes are and-ed, flags or-ed, lists joined in order.
// Two refusals become two lines; an empty one adds no blank line.
void BatchResult::append(const BatchResult& other) {
    outcomes.insert(outcomes.end(), other.outcomes.begin(), other.outcomes.end());
    ok = ok && other.ok;
    wrote = wrote || other.wrote;
    stopped = stopped || other.stopped;
    cancelled = cancelled || other.cancelled;
    if (!other.refusal.isEmpty())
        refusal = refusal.isEmpty() ? other.refusal : refusal + QLatin1Char('\n') + other.refusal;
    refusedRows.insert(refusedRows.end(), other.refusedRows.begin(), other.refusedRows.end());
    leftEmpty.insert(leftEmpty.end(), other.leftEmpty.begin(), other.leftEmpty.end());
}

// `ok` is cleared as well as the text set, so callers that test just one of them still see the
// failure. isRefused() looks at the text alone, so `why` must not be empty.
BatchResult BatchResult::refused(QString why) {
    BatchResult result;
    result.ok = false;
    result.refusal = std::move(why);
    return result;
}

std::vector<std::vector<std::size_t>> groupReads(
    const std::vector<RegisterPtr>& rows, const std::function<bool(const RegisterInformation&)>& alone) {
    // Indexes are sorted instead of rows, because callers get indexes back and the last step needs
    // the original positions.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) order[i] = i;
    // Sorting by table, then address, puts registers that could share a block next to each other.
    // The stable sort keeps rows with the same address in their input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(int(rows[a]->registerType), rows[a]->address) <
               std::pair(int(rows[b]->registerType), rows[b]->address);
    });
    // Text registers are tested first, so `alone` is not asked about them.
    const auto single = [&](std::size_t i) {
        return rows[i]->dataType == DataType::String || alone(*rows[i]);
    };
    std::vector<std::vector<std::size_t>> groups;
    int end = 0;  // the address after the open group's last register
    for (const std::size_t i : order) {
        const RegisterInformation& reg = *rows[i];
        const int words = registerCount(reg.dataType);
        // A row joins when it starts exactly where the open group ends and the span stays within
        // the limit. With a group from address 10 and `end` at 14, a two-word row at 14 joins if
        // 14 + 2 - 10 = 6 words are allowed. A row at 15 leaves a gap and a second row at 12
        // overlaps, so both open a new group. Testing the group's front for `single` is enough,
        // since such a row is never joined by another.
        const bool joins = !groups.empty() && !single(i) && !single(groups.back().front()) &&
                           rows[groups.back().front()]->registerType == reg.registerType &&
                           reg.address == end &&
                           end + words - rows[groups.back().front()]->address <= kMaxReadWords;
        if (joins)
            groups.back().push_back(i);
        else
            groups.push_back({i});
        end = reg.address + words;
    }
    // Restores the caller's order between groups, while members stay sorted by address. If row 0
    // is at 12, row 1 a two-word register at 10 and row 2 at 40, the groups are {1, 0} and {2}.
    // Each group has at least one index, so min_element always has something to point at.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return *std::min_element(a.begin(), a.end()) < *std::min_element(b.begin(), b.end());
    });
    return groups;
}

namespace {

// An empty outcome is not silence: nothing was queued, so no time-out was waited out.
bool isSilent(const std::optional<RequestOutcome>& outcome) {
    return outcome == RequestOutcome::Dropped || outcome == RequestOutcome::Discarded;
}

// Where a cancelled batch may stop: after any read or write, but never inside the read-back of what
// was written, so a written row always shows what the device took.
enum class CancelPoint { Here, NotHere };

// The state of one run. It lives in runBatch's frame, and its suspended steps work on it through
// `this`. `silentInARow` carries over from one stretch to the next, so silence at the end of the
// reads adds to silence at the start of the writes. The bool results of the steps mean "go on";
// the reason for stopping is left in `result`.
struct Runner {
    SerialModel& link;
    BatchPolicy policy;
    BatchControlPtr control;
    BatchResult result;
    int silentInARow = 0;

    // Records first, then reports. The listener gets a reference into `result.outcomes`, which the
    // next record may move, so it must copy what it wants to keep.
    void tell(RegisterOutcome outcome) {
        result.record(std::move(outcome));
        if (control && control->onOutcome)
            control->onOutcome(result.outcomes.back());
        countRequest(control);
    }
    // Counts a request left unanswered; false when the batch must stop after it.
    bool carriesOn(bool silent) {
        // Whatever is not silent resets the count, a refusal included. With giveUpAfter 3, two
        // silences followed by an answer need three more silences to stop. The max() makes 0 or a
        // negative limit behave as 1.
        silentInARow = silent ? silentInARow + 1 : 0;
        if (silent && silentInARow >= std::max(1, policy.giveUpAfter)) {
            result.stopped = true;
            return false;
        }
        return true;
    }
    // The flag is looked at between requests, so one already on the wire is always awaited.
    // `cancelled` is set just when the cancel really takes effect.
    bool cancelledAt(CancelPoint cancelPoint) {
        if (cancelPoint == CancelPoint::Here && control && control->cancelRequested) {
            result.cancelled = true;
            return true;
        }
        return false;
    }

    // One request, recorded; false when the batch must stop after it.
    Task<bool> step(RegisterPtr reg, RequestKind kind, bool counts, CancelPoint cancelPoint) {
        const DeviceComBuffPtr request = co_await awaitRequestRecord(link, reg, kind, policy.device);
        const auto outcome = request ? std::optional(request->outcome) : std::nullopt;
        const bool silent = isSilent(outcome);
        const bool refused = outcome == RequestOutcome::Refused;
        // The outcome is recorded before any decision to stop, so the request that ends a batch is
        // in the result too. `refused` implies a record, which makes reading its exception code
        // valid.
        tell({reg, kind, outcome == RequestOutcome::Answered, counts, silent, refused,
              refused ? request->exceptionCode : std::uint8_t(0)});
        // Silence is judged before the cancel: when both apply, the result says `stopped` and not
        // `cancelled`.
        if (!carriesOn(silent))
            co_return false;
        co_return !cancelledAt(cancelPoint);
    }

    // The device that the link's per-device knowledge is looked up for. The requests themselves
    // get `policy.device`, which may be empty.
    DeviceRef device() const { return policy.device ? *policy.device : link.currentDevice(); }

    std::vector<std::vector<std::size_t>> readGroups(
        const std::vector<RegisterPtr>& rows, const std::function<bool(const RegisterInformation&)>& alone) {
        if (policy.blockReads)
            return groupReads(rows, alone);
        std::vector<std::vector<std::size_t>> one;
        for (std::size_t i = 0; i < rows.size(); ++i) one.push_back({i});
        return one;
    }

    // Reads that follow each other in the batch, in blocks; false when the batch must stop.
    Task<bool> readStretch(std::vector<RegisterPtr> rows, bool counts, CancelPoint cancelPoint) {
        const DeviceRef target = device();
        // Asked while the groups are formed, before the first read goes out. What blockStep notes
        // during this stretch therefore changes the grouping of later stretches, not of this one.
        const auto alone = [&](const RegisterInformation& reg) {
            return link.readsSingly(target, reg.registerType, reg.address);
        };
        for (const std::vector<std::size_t>& group : readGroups(rows, alone)) {
            std::vector<RegisterPtr> members;
            for (const std::size_t i : group) members.push_back(rows[i]);
            bool goOn = true;
            if (members.size() == 1)
                goOn = co_await step(members.front(), RequestKind::Read, counts, cancelPoint);
            else
                goOn = co_await blockStep(std::move(members), counts, cancelPoint);
            if (!goOn)
                co_return false;
        }
        co_return true;
    }

    // One block read; a refused or unanswered block is read member by member (and the members that
    // then answer are read alone from now on). False when the batch must stop.
    Task<bool> blockStep(std::vector<RegisterPtr> members, bool counts, CancelPoint cancelPoint) {
        // The block has no outcome of its own in the result; outcomes are per register, so
        // progress counts registers whether or not they shared a request.
        const DeviceComBuffPtr request = co_await awaitBlockRecord(link, members, policy.device);
        const auto outcome = request ? std::optional(request->outcome) : std::nullopt;
        if (outcome == RequestOutcome::Answered) {
            for (const RegisterPtr& reg : members) tell({reg, RequestKind::Read, true, counts});
            // Called for its reset of the silence count; with false it cannot ask for a stop, so
            // the result is ignored.
            carriesOn(false);
            co_return !cancelledAt(cancelPoint);
        }
        // Silence from a device never heard on this port is no refusal of blocks: it is not there, and
        // reading its registers one by one would only wait out more time-outs.
        const bool silent = isSilent(outcome);
        // carriesOn must come first, because it also does the counting. A silent block counts as
        // one silence, whatever its size. With giveUpAfter 2 and a device heard before, a silent
        // block counts 1 and the members are tried singly; if the first is silent too, the count
        // is 2 and the batch stops there.
        if (!carriesOn(silent) || (silent && !link.answerTiming(device().address).known())) {
            for (const RegisterPtr& reg : members) tell({reg, RequestKind::Read, false, counts, true});
            // False when the silence limit was reached; true when the block was merely skipped
            // because the device has not been heard, so the next group is still tried.
            co_return !result.stopped;
        }
        for (const RegisterPtr& reg : members) {
            // step adds exactly one outcome, so the size taken before it is the index of the
            // outcome it adds. Taking a reference instead would be unsound, as the vector may
            // move.
            const std::size_t at = result.outcomes.size();
            if (!co_await step(reg, RequestKind::Read, counts, cancelPoint))
                co_return false;
            // Either reply shows that the device reacts to this register alone although the block
            // failed. A silent member proves nothing and is not noted.
            if (result.outcomes[at].answered || result.outcomes[at].refused)
                link.noteReadsSingly(device(), reg->registerType, reg->address);
        }
        co_return true;
    }

    // One write and its read-back; false when the batch must stop.
    Task<bool> writeAndReadBack(const BatchRequest& write) {
        // Both the policy and the request must want the read-back.
        const bool readBack = policy.readBack && write.readBack;
        const std::size_t at = result.outcomes.size();
        // A cancel is held back here when a read-back follows, and takes effect after that read.
        if (!co_await step(write.reg, RequestKind::Write, true,
                           readBack ? CancelPoint::NotHere : CancelPoint::Here))
            co_return false;
        // A write left unanswered is not read back: the read would only wait out its time-out too.
        if (!readBack || result.outcomes[at].silent)
            co_return true;
        // `counts` is false, so a failed read-back leaves `ok` as the write set it. Its silence
        // still goes into the count and can stop the batch. A write the device refused is read
        // back as well, which brings the field back to the device's value.
        co_return co_await step(write.reg, RequestKind::Read, false, CancelPoint::Here);
    }

    // Writes that follow each other, in order. With block reads, the read-back of those the device heard
    // comes after the last, in blocks: a cancel or a silence stops the writing, never the read-back.
    // False when the batch must stop.
    Task<bool> writeStretch(std::vector<BatchRequest> writes) {
        result.wrote = true;
        if (!policy.blockReads) {
            for (const BatchRequest& write : writes) {
                if (!co_await writeAndReadBack(write))
                    co_return false;
            }
            co_return true;
        }
        // Collects the writes worth reading back. If A and B are answered and C is silent with
        // giveUpAfter 1, the loop ends at C, A and B are read back in blocks, and the result is
        // still false.
        std::vector<RegisterPtr> readBack;
        bool goOn = true;
        for (const BatchRequest& write : writes) {
            const std::size_t at = result.outcomes.size();
            // A cancel may take effect after any write here, since the read-back below runs
            // regardless.
            goOn = co_await step(write.reg, RequestKind::Write, true, CancelPoint::Here);
            // A write left unanswered is not read back: the read would only wait out its time-out too.
            if (policy.readBack && write.readBack && !result.outcomes[at].silent)
                readBack.push_back(write.reg);
            if (!goOn)
                break;
        }
        if (readBack.empty())
            co_return goOn;
        // NotHere keeps a pending cancel from cutting the read-back short. The reads do not count
        // towards `ok`.
        const bool readAll = co_await readStretch(std::move(readBack), false, CancelPoint::NotHere);
        // A read-back that ran through does not undo an earlier stop of the writing, so both must
        // hold.
        const bool carryOn = goOn && readAll;
        co_return carryOn;
    }
};

}  // namespace

Task<BatchResult> runBatch(SerialModel& link, std::vector<BatchRequest> requests, BatchPolicy policy,
                           BatchControlPtr control) {
    // A batch for a given device is checked against that device's port; the check of the window's
    // address and port applies only to batches without one. Both come before the Runner exists, so
    // a refused batch has no outcomes.
    if (policy.device && !link.reaches(*policy.device))
        co_return BatchResult::refused(QStringLiteral("串口未打开"));
    if (auto why = policy.device ? std::nullopt : linkRefusal(link))
        co_return BatchResult::refused(*why);
    Runner runner{link, policy, std::move(control), {}};
    // Cuts the list into runs of one kind: read, read, write, write, read makes three stretches,
    // sent in that order. `end` moves past at least the request at `i`, so the loop advances each
    // time. An empty list gives a result with `ok` true and no outcomes.
    for (std::size_t i = 0; i < requests.size();) {
        const RequestKind kind = requests[i].kind;
        std::size_t end = i;
        while (end < requests.size() && requests[end].kind == kind) ++end;
        bool goOn = true;
        if (kind == RequestKind::Read) {
            std::vector<RegisterPtr> rows;
            for (std::size_t k = i; k < end; ++k) rows.push_back(requests[k].reg);
            goOn = co_await runner.readStretch(std::move(rows), true, CancelPoint::Here);
        } else {
            goOn = co_await runner.writeStretch(
                {requests.begin() + std::ptrdiff_t(i), requests.begin() + std::ptrdiff_t(end)});
        }
        if (!goOn)
            break;
        i = end;
    }
    // Reached after an early stop as well; the flags in the result tell the two endings apart.
    co_return std::move(runner.result);
}

// Sorts rows into three lists; unchanged rows without an error fall in none. The error test comes
// first, so a changed, empty row in error is refused and not reported as left empty.
WritePlan planWrite(const RegisterList& rows) {
    WritePlan plan;
    QStringList refusals;
    for (const RegisterPtr& reg : rows) {
        if (reg->error) {
            plan.verdict.refusedRows.push_back(reg);
            refusals << (reg->errorText.isEmpty() ? QStringLiteral("%1：输入错误").arg(reg->name)
                                                  : reg->errorText);
        } else if (reg->isChanged() && !reg->data) {
            plan.verdict.leftEmpty.push_back(reg);
        } else if (reg->isChanged()) {
            plan.toWrite.push_back(reg);
        }
    }
    // One row in error empties `toWrite`, so a write is all or nothing. `leftEmpty` is kept beside
    // the refusal.
    if (!refusals.isEmpty()) {
        plan.verdict.ok = false;
        plan.verdict.refusal = writeRefusal(refusals);
        plan.toWrite.clear();
    }
    return plan;
}

Task<BatchResult> readRows(SerialModel& link, RegisterList rows, BatchControlPtr control) {
    std::vector<BatchRequest> requests;
    for (const RegisterPtr& reg : rows) requests.push_back({reg, RequestKind::Read});
    Task<BatchResult> batch = runBatch(link, std::move(requests), BatchPolicy(), std::move(control));
    co_return co_await batch;
}

// Rows in error are kept even when their value does not count as changed, because what the field
// shows has not reached the device.
RegisterList pendingRows(const RegisterList& rows) {
    RegisterList pending;
    for (const RegisterPtr& reg : rows) {
        if (reg->isChanged() || reg->error)
            pending.push_back(reg);
    }
    return pending;
}

Task<BatchResult> writeChangedRows(SerialModel& link, RegisterList rows, BatchControlPtr control) {
    WritePlan plan = planWrite(rows);
    // With nothing to write this returns before runBatch, so the link is not checked and `ok`
    // stays true; `leftEmpty` may still name rows.
    if (plan.verdict.isRefused() || plan.toWrite.empty())
        co_return std::move(plan.verdict);
    std::vector<BatchRequest> requests;
    for (const RegisterPtr& reg : plan.toWrite) requests.push_back({reg, RequestKind::Write});
    Task<BatchResult> batch = runBatch(link, std::move(requests), BatchPolicy(), std::move(control));
    BatchResult result = co_await batch;
    // runBatch starts from a result of its own and knows nothing of the rows left out, so they are
    // put back here.
    result.leftEmpty = std::move(plan.verdict.leftEmpty);
    co_return result;
}

Task<BatchResult> sendFunctionCommand(SerialModel& link, FunctionCommand command) {
    // Named first: g++ 12 mishandles braced lists inside a co_await expression.
    std::vector<BatchRequest> requests{{makeFunctionCommandRegister(command), RequestKind::Write}};
    BatchPolicy policy;
    // Without a read-back the write's own outcome is the single one in the result.
    policy.readBack = false;
    Task<BatchResult> batch = runBatch(link, std::move(requests), policy);
    co_return co_await batch;
}

Task<BatchResult> burn(SerialModel& link) {
    return sendFunctionCommand(link, FunctionCommand::Burn);
}

namespace {
// Readers and the clearing write each make their own record, so a value set for one request is not
// mistaken for the answer to another.
RegisterPtr errorCodeRegister() {
    return makeRegister(QStringLiteral("错误码"), RegisterType::Config, 0, DataType::Int);
}

// The error code as the device holds it, or none when it did not answer.
Task<std::optional<int>> readErrorCode(SerialModel& link) {
    const RegisterPtr reg = errorCodeRegister();
    std::vector<BatchRequest> requests{{reg, RequestKind::Read}};
    Task<BatchResult> batch = runBatch(link, std::move(requests));
    const BatchResult result = co_await batch;
    // The test of `data` guards the dereference below. A read the device refused also gives none,
    // since `ok` is false then.
    if (!result.ok || result.isRefused() || !reg->data)
        co_return std::nullopt;
    co_return static_cast<int>(*reg->data);
}

Task<bool> clearErrorCode(SerialModel& link) {
    const RegisterPtr reg = errorCodeRegister();
    // 0 is the value burnAndCheck and BurnResult take for "no error".
    reg->data = 0;
    std::vector<BatchRequest> requests{{reg, RequestKind::Write}};
    BatchPolicy policy;
    policy.readBack = false;
    Task<BatchResult> batch = runBatch(link, std::move(requests), policy);
    const BatchResult result = co_await batch;
    co_return result.ok && !result.isRefused();
}
}  // namespace

// Also empty for 0, so deviceErrorText falls back to the bare number for any code outside 1 to 5.
QString deviceErrorMeaning(int code) {
    switch (code) {
        case 1:
            return QStringLiteral("未知命令");
        case 2:
            return QStringLiteral("配置存储器写入失败");
        case 3:
            return QStringLiteral("配置存储器读取失败");
        case 4:
            return QStringLiteral("毛细校准表不可用");
        case 5:
            return QStringLiteral("吹扫校准表不可用");
        default:
            return {};
    }
}

QString deviceErrorText(int code) {
    const QString meaning = deviceErrorMeaning(code);
    return meaning.isEmpty() ? QStringLiteral("设备错误码 %1").arg(code)
                             : QStringLiteral("设备错误码 %1（%2）").arg(code).arg(meaning);
}

// The tests follow the order of the burn's steps, and the first that fails gives the text. A
// refused command has `ok` false too, so the refusal must be tested before `ok` or its reason
// would be lost.
QString BurnResult::failure() const {
    if (command.isRefused())
        return command.refusal;
    if (!command.ok)
        return QStringLiteral("烧录失败：设备无应答");
    if (!errorCode)
        return QStringLiteral("烧录未确认：烧录后读取错误码无应答");
    if (*errorCode != 0)
        return QStringLiteral("烧录失败：%1").arg(deviceErrorText(*errorCode));
    return {};
}

// Reads the code, clears it if needed, burns, then reads again; the order is what ties the last
// code to this burn. If 3 stood before and was cleared, `clearedBefore` is 3, and a 0 read
// afterwards confirms the burn.
Task<BurnResult> burnAndCheck(SerialModel& link) {
    BurnResult result;
    Task<std::optional<int>> before = readErrorCode(link);
    const std::optional<int> standing = co_await before;
    if (standing && *standing != 0) {
        Task<bool> clearing = clearErrorCode(link);
        // `clearedBefore` is filled only when the clear was answered. The burn is sent in either
        // case, as it is when the first read brought no code.
        if (co_await clearing)
            result.clearedBefore = standing;
    }
    Task<BatchResult> burning = burn(link);
    result.command = co_await burning;
    // Without an answered command there is no burn to judge, so `errorCode` stays empty and
    // failure() reports the command instead.
    if (result.command.ok && !result.command.isRefused()) {
        Task<std::optional<int>> after = readErrorCode(link);
        result.errorCode = co_await after;
    }
    co_return result;
}

// `write` is taken by value and so lives in this frame until the task ends, together with whatever
// the function object holds. A write batch that had nothing to send comes back ok, and the burn
// still follows.
Task<WriteThenBurnResult> writeThenBurn(SerialModel& link, WriteBatch write) {
    WriteThenBurnResult result;
    result.write = co_await write();
    if (result.write.ok && !result.write.isRefused())
        result.burn = co_await burn(link);
    co_return result;
}

namespace {
QString names(const RegisterList& rows) {
    QStringList list;
    for (const RegisterPtr& reg : rows) list << reg->name;
    return list.join(QStringLiteral("、"));
}
}  // namespace

Task<BatchResult> confirmingReads(Task<BatchResult> batch, std::shared_ptr<UnreadValues> marks) {
    BatchResult result = co_await batch;
    // A null `marks` makes this a plain pass-through.
    if (marks)
        marks->confirm(result);
    co_return result;
}

QString deviceRefusedText(const BatchResult& result) {
    QStringList lines;
    for (const RegisterOutcome& o : result.outcomes) {
        // Refused read-backs are left out, as they do not decide the batch. Each arg() fills the
        // lowest markers left: the pair takes %1 and %2, then the address %3 and the exception
        // text %4, so the calls cannot be reordered.
        if (o.counts && o.refused)
            lines << QStringLiteral("设备拒绝%1 %2（地址 %3）：%4")
                         .arg(o.kind == RequestKind::Read ? QStringLiteral("读取") : QStringLiteral("写入"),
                              o.reg->name)
                         .arg(o.reg->address)
                         .arg(modbusExceptionText(o.exceptionCode));
    }
    return lines.join(QLatin1Char('\n'));
}

// Without a refusal the time-out text is returned unconditionally, so call this for failed batches
// only.
QString failureText(const BatchResult& result, const QString& timeoutText) {
    const QString refused = deviceRefusedText(result);
    if (refused.isEmpty())
        return timeoutText;
    const bool silentToo = std::any_of(result.outcomes.begin(), result.outcomes.end(),
                                       [](const RegisterOutcome& o) { return o.counts && o.silent; });
    return silentToo ? timeoutText + QLatin1Char('\n') + refused : refused;
}

QString writeRefusal(const QStringList& refusals) {
    if (refusals.isEmpty())
        return {};
    return QStringLiteral("未写入任何寄存器：\n%1").arg(refusals.join(QLatin1Char('\n')));
}

QString leftEmptyText(const BatchResult& result) {
    if (result.leftEmpty.empty())
        return {};
    return QStringLiteral("未写入（值为空）：%1").arg(names(result.leftEmpty));
}

// Takes counted, answered writes in the order they were sent.
QString writtenText(const BatchResult& result) {
    RegisterList written;
    for (const RegisterOutcome& o : result.outcomes) {
        if (o.kind == RequestKind::Write && o.counts && o.answered)
            written.push_back(o.reg);
    }
    if (written.empty())
        return QStringLiteral("未写入任何寄存器");
    return QStringLiteral("已写入：%1").arg(names(written));
}

// Rows are matched by pointer, so `rows` must hold the same records the batch was given; a copy
// with the same address would be listed as unwritten. The function does not test isChanged(), so
// the caller decides which rows belong in the list.
QString unwrittenText(const RegisterList& rows, const BatchResult& result) {
    RegisterList unwritten;
    for (const RegisterPtr& reg : rows) {
        const bool written =
            std::any_of(result.outcomes.begin(), result.outcomes.end(), [&](const RegisterOutcome& o) {
                return o.reg == reg && o.kind == RequestKind::Write && o.answered;
            });
        if (!written)
            unwritten.push_back(reg);
    }
    if (unwritten.empty())
        return {};
    return QStringLiteral("未写入：%1").arg(names(unwritten));
}
