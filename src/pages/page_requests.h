#pragma once

#include "models/define.h"
#include "models/log_notifier.h"
#include "models/device.h"
#include "models/task.h"

#include <QtGlobal>

#include <exception>

// One awaited request of a page's batch action. The batch judges the outcome by the record's `updated`
// flag right after the wait, as every batch does; a failure inside the link (an exception out of the
// waiting operation) is reported on the debug console and counts as an unanswered request, so nothing
// crosses into the page and the batch carries on with its next register.
enum class RequestKind { Read, Write };

inline Task<bool> awaitRequest(SerialModel* link, RegisterPtr reg, RequestKind kind) {
    try {
        if (kind == RequestKind::Read) {
            co_await link->asyncReadRegister(reg);
        } else {
            co_await link->asyncWriteRegister(reg);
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

inline Task<bool> awaitRead(SerialModel* link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Read);
}
inline Task<bool> awaitWrite(SerialModel* link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Write);
}
