#include "models/register_batches.h"

#include "models/device.h"

#include <QtGlobal>

#include <exception>

Task<bool> awaitRequest(SerialModel& link, RegisterPtr reg, RequestKind kind) {
    try {
        if (kind == RequestKind::Read) {
            co_await link.asyncReadRegister(reg);
        } else {
            co_await link.asyncWriteRegister(reg);
        }
    } catch (const std::exception& e) {
        qWarning("request for %s failed: %s", qUtf8Printable(reg->name), e.what());
        reg->updated = false;
    } catch (...) {
        qWarning("request for %s failed", qUtf8Printable(reg->name));
        reg->updated = false;
    }
    co_return reg->updated;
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
}

Task<BatchResult> readRows(SerialModel& link, RegisterList rows) {
    BatchResult result;
    for (const RegisterPtr& reg : rows) {
        const bool answered = co_await awaitRead(link, reg);
        result.record({reg, RequestKind::Read, answered});
    }
    co_return result;
}

Task<BatchResult> writeChangedRows(SerialModel& link, RegisterList rows) {
    BatchResult result;
    for (const RegisterPtr& reg : rows) {
        if (!reg->isChanged())
            continue;
        result.wrote = true;
        const bool written = co_await awaitWrite(link, reg);
        result.record({reg, RequestKind::Write, written});
        const bool readBack = co_await awaitRead(link, reg);
        result.record({reg, RequestKind::Read, readBack, false});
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
