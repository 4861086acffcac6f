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
Task<DeviceComBuffPtr> awaitRequestRecord(SerialModel& link, RegisterPtr reg, RequestKind kind) {
    DeviceComBuffPtr request;
    try {
        if (kind == RequestKind::Read) {
            request = co_await link.asyncReadRequest(reg);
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

}  // namespace

Task<std::optional<RequestOutcome>> awaitRequestOutcome(SerialModel& link, RegisterPtr reg,
                                                        RequestKind kind) {
    const DeviceComBuffPtr request = co_await awaitRequestRecord(link, std::move(reg), kind);
    if (!request)
        co_return std::nullopt;
    co_return request->outcome;
}

Task<bool> awaitRequest(SerialModel& link, RegisterPtr reg, RequestKind kind) {
    const auto outcome = co_await awaitRequestOutcome(link, std::move(reg), kind);
    co_return outcome == RequestOutcome::Answered;
}

Task<bool> awaitRead(SerialModel& link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Read);
}

Task<bool> awaitWrite(SerialModel& link, RegisterPtr reg) {
    return awaitRequest(link, std::move(reg), RequestKind::Write);
}

void countRequest(const BatchControlPtr& control) {
    if (!control)
        return;
    ++control->done;
    if (control->onProgress)
        control->onProgress(control->done);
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
    if (!other.refusal.isEmpty())
        refusal = refusal.isEmpty() ? other.refusal : refusal + QLatin1Char('\n') + other.refusal;
    refusedRows.insert(refusedRows.end(), other.refusedRows.begin(), other.refusedRows.end());
    leftEmpty.insert(leftEmpty.end(), other.leftEmpty.begin(), other.leftEmpty.end());
}

BatchResult BatchResult::refused(QString why) {
    BatchResult result;
    result.ok = false;
    result.refusal = std::move(why);
    return result;
}

namespace {

bool isSilent(const std::optional<RequestOutcome>& outcome) {
    return outcome == RequestOutcome::Dropped || outcome == RequestOutcome::Discarded;
}

// Where a cancelled batch may stop: after any read, but never between a write and its read-back, so a
// written row always shows what the device took.
enum class CancelPoint { Here, NotHere };

struct Runner {
    SerialModel& link;
    BatchPolicy policy;
    BatchControlPtr control;
    BatchResult result;
    int silentInARow = 0;

    // One request, recorded; false when the batch must stop after it.
    Task<bool> step(RegisterPtr reg, RequestKind kind, bool counts, CancelPoint cancelPoint) {
        const DeviceComBuffPtr request = co_await awaitRequestRecord(link, reg, kind);
        const auto outcome = request ? std::optional(request->outcome) : std::nullopt;
        const bool silent = isSilent(outcome);
        const bool refused = outcome == RequestOutcome::Refused;
        result.record({reg, kind, outcome == RequestOutcome::Answered, counts, silent, refused,
                       refused ? request->exceptionCode : std::uint8_t(0)});
        if (control && control->onOutcome)
            control->onOutcome(result.outcomes.back());
        countRequest(control);
        silentInARow = silent ? silentInARow + 1 : 0;
        if (silent && silentInARow >= std::max(1, policy.giveUpAfter)) {
            result.stopped = true;
            co_return false;
        }
        // A write left unanswered is not read back: the read would only wait out its time-out too.
        if (silent && kind == RequestKind::Write)
            co_return true;
        if (cancelPoint == CancelPoint::Here && control && control->cancelRequested) {
            result.cancelled = true;
            co_return false;
        }
        co_return true;
    }
};

}  // namespace

Task<BatchResult> runBatch(SerialModel& link, std::vector<BatchRequest> requests, BatchPolicy policy,
                           BatchControlPtr control) {
    if (auto why = linkRefusal(link))
        co_return BatchResult::refused(*why);
    Runner runner{link, policy, std::move(control), {}};
    for (const BatchRequest& request : requests) {
        if (request.kind == RequestKind::Read) {
            if (!co_await runner.step(request.reg, RequestKind::Read, true, CancelPoint::Here))
                break;
            continue;
        }
        runner.result.wrote = true;
        const bool readBack = policy.readBack && request.readBack;
        const std::size_t before = runner.result.outcomes.size();
        if (!co_await runner.step(request.reg, RequestKind::Write, true,
                                  readBack ? CancelPoint::NotHere : CancelPoint::Here))
            break;
        if (!readBack || runner.result.outcomes[before].silent)
            continue;
        if (!co_await runner.step(request.reg, RequestKind::Read, false, CancelPoint::Here))
            break;
    }
    co_return std::move(runner.result);
}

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
    if (plan.verdict.isRefused() || plan.toWrite.empty())
        co_return std::move(plan.verdict);
    std::vector<BatchRequest> requests;
    for (const RegisterPtr& reg : plan.toWrite) requests.push_back({reg, RequestKind::Write});
    Task<BatchResult> batch = runBatch(link, std::move(requests), BatchPolicy(), std::move(control));
    BatchResult result = co_await batch;
    result.leftEmpty = std::move(plan.verdict.leftEmpty);
    co_return result;
}

Task<BatchResult> sendFunctionCommand(SerialModel& link, FunctionCommand command) {
    // Named first: g++ 12 mishandles braced lists inside a co_await expression.
    std::vector<BatchRequest> requests{{makeFunctionCommandRegister(command), RequestKind::Write}};
    BatchPolicy policy;
    policy.readBack = false;
    Task<BatchResult> batch = runBatch(link, std::move(requests), policy);
    co_return co_await batch;
}

Task<BatchResult> burn(SerialModel& link) {
    return sendFunctionCommand(link, FunctionCommand::Burn);
}

namespace {
RegisterPtr errorCodeRegister() {
    return makeRegister(QStringLiteral("错误码"), RegisterType::Config, 0, DataType::Int);
}

// The error code as the device holds it, or none when it did not answer.
Task<std::optional<int>> readErrorCode(SerialModel& link) {
    const RegisterPtr reg = errorCodeRegister();
    std::vector<BatchRequest> requests{{reg, RequestKind::Read}};
    Task<BatchResult> batch = runBatch(link, std::move(requests));
    const BatchResult result = co_await batch;
    if (!result.ok || result.isRefused() || !reg->data)
        co_return std::nullopt;
    co_return static_cast<int>(*reg->data);
}

Task<bool> clearErrorCode(SerialModel& link) {
    const RegisterPtr reg = errorCodeRegister();
    reg->data = 0;
    std::vector<BatchRequest> requests{{reg, RequestKind::Write}};
    BatchPolicy policy;
    policy.readBack = false;
    Task<BatchResult> batch = runBatch(link, std::move(requests), policy);
    const BatchResult result = co_await batch;
    co_return result.ok && !result.isRefused();
}
}  // namespace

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

Task<BurnResult> burnAndCheck(SerialModel& link) {
    BurnResult result;
    Task<std::optional<int>> before = readErrorCode(link);
    const std::optional<int> standing = co_await before;
    if (standing && *standing != 0) {
        Task<bool> clearing = clearErrorCode(link);
        if (co_await clearing)
            result.clearedBefore = standing;
    }
    Task<BatchResult> burning = burn(link);
    result.command = co_await burning;
    if (result.command.ok && !result.command.isRefused()) {
        Task<std::optional<int>> after = readErrorCode(link);
        result.errorCode = co_await after;
    }
    co_return result;
}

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
    if (marks)
        marks->confirm(result);
    co_return result;
}

QString deviceRefusedText(const BatchResult& result) {
    QStringList lines;
    for (const RegisterOutcome& o : result.outcomes) {
        if (o.counts && o.refused)
            lines << QStringLiteral("设备拒绝%1 %2（地址 %3）：%4")
                         .arg(o.kind == RequestKind::Read ? QStringLiteral("读取") : QStringLiteral("写入"),
                              o.reg->name)
                         .arg(o.reg->address)
                         .arg(modbusExceptionText(o.exceptionCode));
    }
    return lines.join(QLatin1Char('\n'));
}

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
