#include "models/register_batches.h"

#include "models/device.h"

#include <QtGlobal>

#include <exception>

Task<std::optional<RequestOutcome>> awaitRequestOutcome(SerialModel& link, RegisterPtr reg,
                                                        RequestKind kind) {
    DeviceComBuffPtr request;
    try {
        if (kind == RequestKind::Read) {
            request = co_await link.asyncReadRequest(reg);
        } else {
            request = co_await link.asyncWriteRequest(reg);
        }
    } catch (const std::exception& e) {
        qWarning("request for %s failed: %s", qUtf8Printable(reg->name), e.what());
        reg->updated = false;
    } catch (...) {
        qWarning("request for %s failed", qUtf8Printable(reg->name));
        reg->updated = false;
    }
    if (!request)
        co_return std::nullopt;
    co_return request->outcome;
}

Task<bool> awaitRequest(SerialModel& link, RegisterPtr reg, RequestKind kind) {
    co_await awaitRequestOutcome(link, reg, kind);
    co_return reg->updated;
}

namespace {

bool silent(const std::optional<RequestOutcome>& outcome) {
    return outcome == RequestOutcome::Dropped || outcome == RequestOutcome::Discarded;
}

// Where a cancelled batch may stop: after any read, but never between a write and its read-back, so a
// written row always shows what the device took.
enum class CancelPoint { Here, NotHere };

// One request of a batch, recorded; false when the batch must stop after it.
Task<bool> step(SerialModel& link, const RegisterPtr& reg, RequestKind kind, bool counts, BatchResult& result,
                const BatchControlPtr& control, CancelPoint cancelPoint = CancelPoint::Here) {
    const auto outcome = co_await awaitRequestOutcome(link, reg, kind);
    result.record({reg, kind, reg->updated, counts, silent(outcome)});
    countRequest(control);
    if (silent(outcome)) {
        result.stopped = true;
    } else if (cancelPoint == CancelPoint::Here && control && control->cancelRequested) {
        result.cancelled = true;
    }
    co_return !result.ended();
}

}  // namespace

void countRequest(const BatchControlPtr& control) {
    if (!control)
        return;
    ++control->done;
    if (control->onProgress)
        control->onProgress(control->done);
}

Task<bool> awaitRead(SerialModel& link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Read);
}

Task<bool> awaitWrite(SerialModel& link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Write);
}

void BatchResult::record(RegisterOutcome outcome) {
    if (outcome.counts && !outcome.answered)
        ok = false;
    outcomes.push_back(std::move(outcome));
}

void BatchResult::append(const BatchResult& other) {
    outcomes.insert(outcomes.end(), other.outcomes.begin(), other.outcomes.end());
    ok = ok && other.ok;
    wrote = wrote || other.wrote;
    stopped = stopped || other.stopped;
    cancelled = cancelled || other.cancelled;
}

Task<BatchResult> readRows(SerialModel& link, RegisterList rows, BatchControlPtr control) {
    BatchResult result;
    for (const RegisterPtr& reg : rows) {
        if (!co_await step(link, reg, RequestKind::Read, true, result, control))
            break;
    }
    co_return result;
}

RegisterList pendingRows(const RegisterList& rows) {
    RegisterList pending;
    for (const RegisterPtr& reg : rows) {
        if (reg->isChanged())
            pending.push_back(reg);
    }
    return pending;
}

Task<BatchResult> writeChangedRows(SerialModel& link, RegisterList rows, BatchControlPtr control) {
    BatchResult result;
    for (const RegisterPtr& reg : rows) {
        if (!reg->isChanged())
            continue;
        result.wrote = true;
        if (!co_await step(link, reg, RequestKind::Write, true, result, control, CancelPoint::NotHere))
            break;
        if (!co_await step(link, reg, RequestKind::Read, false, result, control))
            break;
    }
    co_return result;
}

Task<BatchResult> sendFunctionCommand(SerialModel& link, FunctionCommand command) {
    BatchResult result;
    RegisterPtr reg = makeFunctionCommandRegister(command);
    const bool answered = co_await awaitWrite(link, reg);
    result.record({reg, RequestKind::Write, answered});
    co_return result;
}

Task<BatchResult> burn(SerialModel& link) {
    return sendFunctionCommand(link, FunctionCommand::Burn);
}

Task<WriteThenBurnResult> writeThenBurn(SerialModel& link, WriteBatch write) {
    WriteThenBurnResult result;
    result.write = co_await write();
    if (result.write.ok)
        result.burn = co_await burn(link);
    co_return result;
}
