// The reply scanner against whatever a line can deliver, in two modes chosen by the first byte.
//
// FrameScanner on its own: a script of targets (the request at the head) and chunks (arbitrary bytes,
// good, damaged or refused answers, any split), fed to one scanner as scripted and to another one byte
// at a time. Rules: every frame found is a good answer (or refusal) for the target of the moment; when
// the scanner wants more, no complete answer is left among its bytes and fewer bytes than an answer are
// kept; both scanners find the same frames at the same places in the stream.
//
// The whole link: a script of requests queued, sendings, retry ticks, chunks of arbitrary bytes and
// well-formed (or slightly damaged) replies for the head, in any order and any split. Rules checked
// after every step:
//  - the receive buffer's read position stays inside the buffer, and no complete reply for the head is
//    left unscanned while the head is on the wire;
//  - nothing stays buffered while no request is on the wire, and an empty queue means an idle link;
//  - a request leaves the queue with its reply applied only when the bytes delivered after its first
//    sending hold a frame for it with a good CRC, the current device address, its function code and
//    length, and (for a read) exactly the value the register now holds; a write reply leaves the value;
//  - chart buffers stay paired and capped.
// The sanitizers watch every byte the scanner touches.
#include "fake_serial_port.h"
#include "fuzz_check.h"
#include "models/device.h"
#include "models/link/frame_scanner.h"
#include "widgets/crc16.h"

#include <QCoreApplication>

#include <algorithm>
#include <deque>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

using namespace std::chrono_literals;

// SerialModel with its clock in the script's hands: no 500 ms timer, no real pauses. Only what the link
// shows of itself is looked at.
class ScannerProbe : public SteppedSerialModel {
  public:
    using SteppedSerialModel::SteppedSerialModel;
    const std::deque<DeviceComBuffPtr>& queue() const { return requests(); }
    bool onTheWire() const { return state() == LinkState::WaitingForReply; }
    bool idle() const { return state() == LinkState::Idle; }
    // Answers the last request still owes may come: their bytes are scanned, not answers.
    bool settling() const { return state() == LinkState::Settling; }
    int sendings() const { return requests().empty() ? 0 : requests().front()->sendCount; }

    void checkBuffer() const {
        const std::size_t buffered = bufferedBytes();
        FUZZ_CHECK(!requests().empty() || idle() || settling());
        FUZZ_CHECK(!idle() || requests().empty());
        if (settling()) {
            FUZZ_CHECK(buffered < 32);
            return;
        }
        if (!onTheWire()) {
            FUZZ_CHECK(buffered == 0);
            return;
        }
        FUZZ_CHECK(!requests().empty());
        FUZZ_CHECK(requests().front()->sendCount >= 1);
        FUZZ_CHECK(buffered < std::size_t(requests().front()->replyLength));
    }
};

// Reads the script from the front of the input.
class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_pos >= m_size; }
    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::uint16_t word() { return std::uint16_t(byte() << 8 | byte()); }
    Bytes bytes(std::size_t n) {
        n = std::min(n, m_size - std::min(m_pos, m_size));
        Bytes out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

Bytes withCrc(Bytes body) {
    const auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

// The well-formed answer to a request, with the value bytes taken from the script.
Bytes replyFor(const DeviceComBuff& request, std::uint8_t address, Script& script) {
    Bytes body{address, std::uint8_t(request.functionCode)};
    if (request.functionCode == fc::kReadConfig || request.functionCode == fc::kReadStatus) {
        const std::size_t count = std::size_t(request.replyLength - 5);
        body.push_back(std::uint8_t(count));
        for (std::size_t i = 0; i < count; ++i) body.push_back(script.byte());
    } else {
        const auto reg = int2uint8(request.registerAddress);
        body.insert(body.end(), {reg[0], reg[1]});
        body.insert(body.end(), request.payload.begin(), request.payload.begin() + 2);
    }
    return withCrc(std::move(body));
}

bool sameValue(std::optional<double> a, double b) {
    return a && (std::memcmp(&*a, &b, sizeof b) == 0 || (std::isnan(*a) && std::isnan(b)));
}

// Whether the stream from `from` on holds a frame that may answer the request and gives the value.
bool answeredInStream(const Bytes& stream, std::size_t from, const DeviceComBuff& request,
                      std::uint8_t address, const RegisterInformation& reg) {
    const std::size_t need = std::size_t(request.replyLength);
    for (std::size_t at = from; at + need <= stream.size(); ++at) {
        const std::span<const std::uint8_t> frame(stream.data() + at, need);
        if (frame[0] != address || frame[1] != request.functionCode)
            continue;
        const auto crc = crc16Modbus(frame.first(need - 2));
        if (crc[0] != frame[need - 2] || crc[1] != frame[need - 1])
            continue;
        const bool read = request.functionCode == fc::kReadConfig || request.functionCode == fc::kReadStatus;
        if (!read || sameValue(reg.data, decodeValue(reg.dataType, frame)))
            return true;
    }
    return false;
}

void checkCharts(const std::vector<RegisterPtr>& registers) {
    for (const auto& reg : registers) {
        FUZZ_CHECK(reg->chartTimeBuff.has_value() == reg->chartValueBuff.has_value());
        if (reg->chartTimeBuff) {
            FUZZ_CHECK(reg->chartTimeBuff->size() == reg->chartValueBuff->size());
            FUZZ_CHECK(reg->chartTimeBuff->size() <= kChartBufferLimit);
        }
    }
}

// Requests that left the queue while bytes arrived were answered: check each against the stream.
void checkAnswers(const ScannerProbe& model, const std::deque<DeviceComBuffPtr>& before,
                  const std::vector<std::optional<double>>& values, const std::vector<RegisterPtr>& registers,
                  const Bytes& stream, const std::map<const DeviceComBuff*, std::size_t>& sentAt) {
    const auto& after = model.queue();
    FUZZ_CHECK(after.size() <= before.size());
    const std::size_t answered = before.size() - after.size();
    for (std::size_t i = 0; i < answered; ++i) {
        const DeviceComBuff& request = *before[i];
        const auto sent = sentAt.find(&request);
        FUZZ_CHECK(sent != sentAt.end());  // never answered before it went on the wire
        FUZZ_CHECK(request.target->updated);
        // Answered by the device it was last sent to (the address in its frame).
        FUZZ_CHECK(!request.frame.empty());
        FUZZ_CHECK(answeredInStream(stream, sent->second, request, request.frame[0], *request.target));
    }
    for (std::size_t r = 0; r < registers.size(); ++r) {
        const bool readAnswered = std::any_of(
            before.begin(), before.begin() + std::ptrdiff_t(answered), [&](const DeviceComBuffPtr& q) {
                return q->target == registers[r] &&
                       (q->functionCode == fc::kReadConfig || q->functionCode == fc::kReadStatus);
            });
        if (!readAnswered)
            FUZZ_CHECK(values[r] == registers[r]->data || (values[r] && std::isnan(*values[r])));
    }
}

// ---------------------------------------------------------------------------------------------------
// FrameScanner on its own

ScanTarget targetFrom(Script& script) {
    static constexpr std::uint8_t kFunctions[] = {fc::kReadConfig, fc::kReadStatus, fc::kWriteSingle,
                                                  fc::kWriteMultiple};
    ScanTarget target;
    target.deviceAddress = std::uint8_t(script.byte() % 4);
    target.functionCode = kFunctions[script.byte() % 4];
    target.registerAddress = script.word();
    const bool read = target.functionCode == fc::kReadConfig || target.functionCode == fc::kReadStatus;
    if (read) {
        target.replyLength = script.byte() & 1 ? 9 : 7;
    } else {
        target.firstWord = std::array<std::uint8_t, 2>{script.byte(), script.byte()};
        target.replyLength = 8;
    }
    return target;
}

Bytes answerFor(const ScanTarget& target, Script& script) {
    Bytes body{target.deviceAddress, target.functionCode};
    if (target.firstWord) {
        const auto reg = int2uint8(target.registerAddress);
        body.insert(body.end(), {reg[0], reg[1], (*target.firstWord)[0], (*target.firstWord)[1]});
    } else {
        const std::size_t count = target.replyLength - 5;
        body.push_back(std::uint8_t(count));
        for (std::size_t i = 0; i < count; ++i) body.push_back(script.byte());
    }
    return withCrc(std::move(body));
}

struct Found {
    FrameScanner::Verdict verdict;
    std::uint64_t at;  // where the frame starts in the stream
    Bytes frame;
    bool operator==(const Found&) const = default;
};

// One scanner, its place in the stream and the frames it found; the target moves on after each find,
// as the link's head does after an answer.
class ScannerRun {
  public:
    explicit ScannerRun(const std::vector<ScanTarget>& targets) : m_targets(targets) {}
    const ScanTarget& target() const { return m_targets[m_found.size() % m_targets.size()]; }

    void feed(std::span<const std::uint8_t> bytes) {
        m_scanner.append(bytes);
        m_appended += bytes.size();
        m_stream.insert(m_stream.end(), bytes.begin(), bytes.end());
        for (;;) {
            const ScanTarget current = target();
            const FrameScanner::Result result = m_scanner.scan(current);
            m_scanner.takePassedOver();
            FUZZ_CHECK(m_scanner.buffered() <= m_appended);
            if (result.verdict == FrameScanner::Verdict::NeedMore) {
                checkNothingLeft(current);
                return;
            }
            if (result.verdict == FrameScanner::Verdict::Reply) {
                FUZZ_CHECK(FrameScanner::checkBytesGood(result.frame));
                FUZZ_CHECK(FrameScanner::fitsTarget(result.frame, current));
            } else {
                FUZZ_CHECK(FrameScanner::isExceptionReply(result.frame, current));
            }
            const std::uint64_t at = m_appended - m_scanner.buffered();
            m_found.push_back({result.verdict, at, Bytes(result.frame.begin(), result.frame.end())});
            m_scanner.consume(result.frame.size());
        }
    }
    void discard() {
        m_scanner.discard();
        m_scanner.takePassedOver();
        FUZZ_CHECK(m_scanner.buffered() == 0);
    }
    const std::vector<Found>& found() const { return m_found; }

  private:
    // Wanting more, the scanner holds no complete answer and less than an answer's length.
    void checkNothingLeft(const ScanTarget& current) const {
        const std::size_t kept = m_scanner.buffered();
        const std::span<const std::uint8_t> tail(m_stream.data() + (m_stream.size() - kept), kept);
        FUZZ_CHECK(kept < std::max(current.replyLength, FrameScanner::kExceptionReplyLength));
        for (std::size_t at = 0; at < tail.size(); ++at) {
            const auto rest = tail.subspan(at);
            // A frame's start whose rest is still on its way is waited for: what lies behind it is looked
            // at once it is complete (or shown to be no frame). The wait ends with more bytes, or with the
            // retry rule's resend.
            if (!FrameScanner::isExceptionReply(rest, current) && rest.size() >= 2 &&
                rest[0] == current.deviceAddress && rest[1] == current.functionCode &&
                rest.size() < current.replyLength)
                break;
            FUZZ_CHECK(!FrameScanner::isExceptionReply(rest, current));
            if (rest.size() >= current.replyLength)
                FUZZ_CHECK(!(FrameScanner::checkBytesGood(rest.first(current.replyLength)) &&
                             FrameScanner::fitsTarget(rest.first(current.replyLength), current)));
        }
    }

    const std::vector<ScanTarget>& m_targets;
    FrameScanner m_scanner;
    std::uint64_t m_appended = 0;
    Bytes m_stream;
    std::vector<Found> m_found;
};

void runScannerAlone(Script& script) {
    std::vector<ScanTarget> targets;
    const int targetCount = 1 + script.byte() % 4;
    for (int i = 0; i < targetCount; ++i) targets.push_back(targetFrom(script));
    ScannerRun chunked(targets);
    ScannerRun byteByByte(targets);
    Bytes stream;
    int steps = 0;
    while (!script.done() && ++steps < 2000) {
        const std::uint8_t op = script.byte();
        Bytes chunk;
        switch (op % 5) {
            case 0:
                chunk = script.bytes(script.byte() % 48);
                break;
            case 1:
            case 2: {  // the current target's answer, perhaps damaged
                chunk = answerFor(chunked.target(), script);
                const std::uint8_t damage = script.byte();
                if (damage & 0x80)
                    chunk[damage % chunk.size()] ^= std::uint8_t(1 + script.byte() % 255);
                break;
            }
            case 3:  // a refusal
                chunk = withCrc({chunked.target().deviceAddress,
                                 std::uint8_t(chunked.target().functionCode | 0x80),
                                 std::uint8_t(script.byte() % 12)});
                break;
            case 4:
                chunked.discard();
                byteByByte.discard();
                continue;
        }
        // Cut where the script says; the other scanner sees the same bytes one by one.
        const std::size_t split = chunk.empty() ? 0 : script.byte() % (chunk.size() + 1);
        chunked.feed(std::span(chunk).first(split));
        chunked.feed(std::span(chunk).subspan(split));
        for (std::uint8_t byte : chunk) byteByByte.feed(std::span(&byte, 1));
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        FUZZ_CHECK(chunked.found() == byteByByte.found());
    }
    for (const Found& found : chunked.found()) {
        FUZZ_CHECK(found.at + found.frame.size() <= stream.size());
        FUZZ_CHECK(
            std::equal(found.frame.begin(), found.frame.end(), stream.begin() + std::ptrdiff_t(found.at)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0) {
        Script script(data + 1, size - 1);
        runScannerAlone(script);
        return 0;
    }
    Script script(data + 1, size - 1);
    FakeSerialLine line;
    auto model = std::make_unique<ScannerProbe>(line);
    model->setPortName(QStringLiteral("ttyFUZZ"));
    model->open();

    std::vector<RegisterPtr> registers = {
        makeRegister(QStringLiteral("int config"), RegisterType::Config, 4, DataType::Int),
        makeRegister(QStringLiteral("float config"), RegisterType::Config, 11, DataType::Float),
        makeRegister(QStringLiteral("float status"), RegisterType::Status, 1, DataType::Float),
        makeRegister(QStringLiteral("int status"), RegisterType::Status, 7, DataType::Int),
        makeRegister(QStringLiteral("text"), RegisterType::Config, 461, DataType::String),
    };
    registers[2]->displayChart = true;
    registers[3]->displayChart = true;

    Bytes stream;  // every byte delivered while the port was open
    std::map<const DeviceComBuff*, std::size_t>
        sentAt;  // where the stream stood at a request's first sending
    int steps = 0;

    while (!script.done() && ++steps < 4000) {
        const std::uint8_t op = script.byte();
        const auto before = model->queue();
        std::vector<std::optional<double>> values;
        for (const auto& reg : registers) values.push_back(reg->data);
        bool delivered = false;

        switch (op % 11) {
            case 0:
            case 1: {
                const auto& reg = registers[script.byte() % registers.size()];
                reg->chartIndexBuff = script.byte();
                model->readRegister(reg);
                break;
            }
            case 2: {
                const auto& reg = registers[script.byte() % registers.size()];
                reg->data = double(std::int16_t(script.word())) / (op & 0x80 ? 8.0 : 1.0);
                model->writeRegister(reg);
                break;
            }
            case 3:  // the pause ends, perhaps with bytes still on their way to the link
                line.unreadInput = (op & 0x80) != 0;
                model->firePause();
                break;
            case 4:
                model->pollTick();
                break;
            case 5:  // a settle period or a hold ends
                if (op & 0x80)
                    model->fireHold();
                else
                    model->fireSettle();
                break;
            case 6: {  // arbitrary bytes
                const Bytes chunk = script.bytes(script.byte() % 48);
                if (model->isOpen())
                    stream.insert(stream.end(), chunk.begin(), chunk.end());
                line.deliver(chunk);
                delivered = true;
                break;
            }
            case 7:
            case 8: {  // the head's answer, perhaps damaged, perhaps split
                if (model->queue().empty())
                    break;
                Bytes reply = replyFor(*model->queue().front(), std::uint8_t(model->deviceAddress()), script);
                const std::uint8_t damage = script.byte();
                if (damage & 0x80)
                    reply[damage % reply.size()] ^= std::uint8_t(1 + script.byte() % 255);
                const std::size_t split = script.byte() % (reply.size() + 1);
                for (auto part : {std::span(reply).first(split), std::span(reply).subspan(split)}) {
                    if (model->isOpen())
                        stream.insert(stream.end(), part.begin(), part.end());
                    line.deliver(part);
                    model->checkBuffer();
                }
                delivered = true;
                break;
            }
            case 9:
                model->setDeviceAddress(script.byte() % 4);
                break;
            case 10:
                if (script.byte() & 1) {
                    model->close();
                } else {
                    model->open();
                }
                break;
        }
        // The engine has one deadline: whichever step fired it may have sent a request the first time.
        // No bytes were delivered in such a step, so the stream stands where it stood at the sending.
        if (!delivered) {
            for (const DeviceComBuffPtr& q : model->queue()) {
                if (q->sendCount > 0 && !sentAt.count(q.get()))
                    sentAt[q.get()] = stream.size();
            }
        }
        model->checkBuffer();
        checkCharts(registers);
        if (delivered)
            checkAnswers(*model, before, values, registers, stream, sentAt);
        // Requests that left the queue (answered or dropped) no longer have a place in the stream.
        std::erase_if(sentAt, [&](const auto& entry) {
            return std::none_of(model->queue().begin(), model->queue().end(),
                                [&](const DeviceComBuffPtr& q) { return q.get() == entry.first; });
        });
    }
    model.reset();
    return 0;
}
