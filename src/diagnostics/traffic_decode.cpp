/*
 * Turns the raw events of a serial link into readable rows, statistics and a text export.
 * TrafficLog receives the events, has TrafficDecoder make a row of each one worth showing, adds it
 * to TrafficStats and keeps the latest rows up to a capacity. The decoder remembers the frames of
 * open requests, because a read reply doesn't say which register it answers; names come from a
 * RegisterDirectory. The free text functions format single columns of a row, and
 * writeTrafficText() joins them for saving.
 */
#include "diagnostics/traffic_decode.h"

#include "models/device.h"
#include "models/number_format.h"
#include "models/safe_file.h"
#include "pages/kd71_registers.h"

#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <charconv>
#include <cmath>

// The first name given for a type and address wins; later ones are ignored. Empty names are not
// stored, so an empty result from nameOf() reliably means that no name is known.
void RegisterDirectory::add(RegisterType type, int address, const QString& name) {
    if (!name.isEmpty())
        m_names.try_emplace({int(type), address}, name);
}

// Null entries in the list are skipped.
void RegisterDirectory::add(const std::vector<RegisterPtr>& registers) {
    for (const RegisterPtr& reg : registers) {
        if (reg)
            add(reg->registerType, reg->address, reg->name);
    }
}

QString RegisterDirectory::nameOf(RegisterType type, int address) const {
    const auto found = m_names.find({int(type), address});
    return found == m_names.end() ? QString() : found->second;
}

// Since the first name wins, the order here is a ranking: the two fixed entries at the end only
// fill addresses the register tables left unnamed.
RegisterDirectory catalogueDirectory() {
    RegisterDirectory names;
    names.add(tunningStatusRegisters());
    for (const BranchTables* tables : {&controlSwitchRegisters(), &targetRegisters(), &pidTunningRegisters(),
                                       &filterRegisters(), &calibrationRegisters()}) {
        for (const RegisterList& list : *tables) names.add(list);
    }
    names.add({precolumnModeRegister()});
    for (const RegisterPtr& reg : settingRegisters()) names.add({reg});
    names.add(RegisterType::Config, 0, QStringLiteral("错误码"));
    names.add(RegisterType::Config, kFunctionCommandAddress, QStringLiteral("功能"));
    return names;
}

// The type is part of the directory key, because the same address can mean one register in the
// config space and another in the status space. Both write functions act on config registers.
std::optional<RegisterType> registerTypeOf(int functionCode) {
    switch (functionCode) {
        case fc::kReadConfig:
        case fc::kWriteSingle:
        case fc::kWriteMultiple:
            return RegisterType::Config;
        case fc::kReadStatus:
            return RegisterType::Status;
        default:
            return std::nullopt;
    }
}

// Reads a request, not a reply, and doesn't check its CRC. Eight bytes is the shortest request
// handled: address, function, two 16-bit fields and the CRC. The fields are big-endian, so 01 2C
// is register 300.
std::optional<RequestFields> decodeRequestFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 8)
        return std::nullopt;
    RequestFields fields;
    fields.function = frame[1];
    fields.registerAddress = (frame[2] << 8) | frame[3];
    switch (fields.function) {
        case fc::kReadConfig:
        case fc::kReadStatus:
            fields.quantity = (frame[4] << 8) | frame[5];
            break;
        case fc::kWriteSingle:
            // The register is taken as unsigned: FF FF gives 65535, not -1.
            fields.value = double((frame[4] << 8) | frame[5]);
            break;
        case fc::kWriteMultiple:
            // The value bytes are at index 7 to 10. Dropping the first four bytes moves them to
            // index 3, where decodeFloatValue() also finds them in a 9-byte read reply. Writes
            // with another byte count keep their quantity but get no value.
            fields.quantity = (frame[4] << 8) | frame[5];
            // address, function, register (2), quantity (2), byte count, four value bytes, CRC (2)
            if (frame.size() >= 13 && frame[6] == 4) {
                // The value bytes sit where a read reply's do, two bytes later.
                fields.value = decodeFloatValue(frame.subspan(4));
            }
            break;
        default:
            return std::nullopt;
    }
    return fields;
}

QString outcomeCategoryText(TrafficOutcome outcome) {
    switch (outcome) {
        case TrafficOutcome::Sent:
            return QStringLiteral("发送");
        case TrafficOutcome::Resent:
            return QStringLiteral("重发");
        case TrafficOutcome::Answered:
            return QStringLiteral("已应答");
        case TrafficOutcome::Refused:
            return QStringLiteral("异常应答");
        case TrafficOutcome::Dropped:
            return QStringLiteral("重发后放弃");
        case TrafficOutcome::Discarded:
            return QStringLiteral("已取消");
        case TrafficOutcome::CrcError:
            return QStringLiteral("CRC错误");
        case TrafficOutcome::Mismatched:
            return QStringLiteral("应答不符");
        case TrafficOutcome::BytesDiscarded:
            return QStringLiteral("丢弃字节");
        case TrafficOutcome::Port:
            return QStringLiteral("串口");
    }
    return {};
}

namespace {

// Maps the detailed link events to the coarser outcomes used for filtering and counting. Queued
// and received-chunk events give nothing, which makes decode() skip them, so they never become
// rows.
std::optional<TrafficOutcome> outcomeOf(LinkEventKind kind) {
    using K = LinkEventKind;
    switch (kind) {
        case K::Sent:
            return TrafficOutcome::Sent;
        case K::Resent:
            return TrafficOutcome::Resent;
        case K::Answered:
            return TrafficOutcome::Answered;
        case K::ExceptionReply:
            return TrafficOutcome::Refused;
        case K::Dropped:
            return TrafficOutcome::Dropped;
        case K::Discarded:
            return TrafficOutcome::Discarded;
        case K::CrcError:
            return TrafficOutcome::CrcError;
        case K::MismatchedReply:
            return TrafficOutcome::Mismatched;
        case K::StrayBytesDiscarded:
        case K::LateRepeatDiscarded:
            return TrafficOutcome::BytesDiscarded;
        case K::PortOpened:
        case K::PortClosed:
        case K::PortLost:
            return TrafficOutcome::Port;
        case K::Queued:
        case K::ChunkReceived:
            break;
    }
    return std::nullopt;
}

bool isReceived(LinkEventKind kind) {
    using K = LinkEventKind;
    return kind == K::Answered || kind == K::ExceptionReply || kind == K::CrcError ||
           kind == K::MismatchedReply || kind == K::StrayBytesDiscarded || kind == K::LateRepeatDiscarded;
}

// CRC errors and mismatched replies are left out on purpose: the request stays known, so a resend
// or a later good reply can still be matched to it.
bool endsRequest(LinkEventKind kind) {
    using K = LinkEventKind;
    return kind == K::Answered || kind == K::ExceptionReply || kind == K::Dropped || kind == K::Discarded;
}

// A request that never ends (its end fell out of the ring before the log attached) must not be kept
// for ever.
constexpr std::size_t kMaxOpenRequests = 4096;

}  // namespace

// Works from the stored request frame, whatever the event itself carries. If the frame can't be
// decoded, the row keeps its function, address and name unset.
void TrafficDecoder::nameRegister(TrafficRow& row, const Request& request) const {
    const auto fields = decodeRequestFrame(request.frame);
    if (!fields)
        return;
    row.function = fields->function;
    row.registerAddress = fields->registerAddress;
    const auto type = registerTypeOf(fields->function);
    if (!type)
        return;
    row.registerName = m_names.nameOf(*type, fields->registerAddress);
    // A read of 10 registers starting at a named one is shown as that name plus the count 10;
    // without a name for the first register nothing is added.
    if (!row.registerName.isEmpty() && holdsSeveral(*fields))
        row.registerName = QStringLiteral("%1 等 %2 个寄存器").arg(row.registerName).arg(fields->quantity);
}

// Tells whether a read returns more than one value. Three registers or more do; two do only if the
// second has a name of its own in the directory. Writes count as one here.
bool TrafficDecoder::holdsSeveral(const RequestFields& fields) const {
    const auto type = registerTypeOf(fields.function);
    if (!type || (fields.function != fc::kReadConfig && fields.function != fc::kReadStatus))
        return false;
    // Two registers are one float unless the second is a register of its own (two ints read at once).
    return fields.quantity > 2 ||
           (fields.quantity == 2 && !m_names.nameOf(*type, fields.registerAddress + 1).isEmpty());
}

// Makes one row of an event, or none for kinds that aren't shown. The order matters: a sending is
// stored first, then looked up like any other event, and the request is forgotten only after its
// last event has used it.
std::optional<TrafficRow> TrafficDecoder::decode(const LinkEvent& event) {
    const auto outcome = outcomeOf(event.kind);
    if (!outcome)
        return std::nullopt;
    TrafficRow row;
    row.at = event.at;
    row.kind = event.kind;
    row.outcome = *outcome;
    row.requestId = event.requestId;
    row.count = event.count;
    const auto frame = event.frame();
    row.frame.assign(frame.begin(), frame.end());

    const bool sending = event.kind == LinkEventKind::Sent || event.kind == LinkEventKind::Resent;
    // Request id 0 stands for no request, so such events are neither stored nor looked up.
    if (sending && event.requestId != 0) {
        // At the limit the whole table is dropped rather than the oldest entry. Requests still
        // open then lose their register name and round trip, but their replies still become rows.
        if (m_requests.size() >= kMaxOpenRequests)
            m_requests.clear();
        Request& request = m_requests[event.requestId];
        request.frame = row.frame;
        // A resend overwrites the time, so the round trip runs from the latest sending: sent at 0
        // ms, resent at 500 ms and answered at 530 ms gives 30 ms.
        request.lastSentAt = event.at;
    }
    const auto known = m_requests.find(event.requestId);
    if (event.requestId != 0 && known != m_requests.end()) {
        nameRegister(row, known->second);
        if (sending) {
            if (const auto fields = decodeRequestFrame(row.frame))
                row.value = fields->value;
        }
        // Single-register writes carry an integer, which valueText() prints as a whole number
        // instead of as a single.
        row.wholeValue = row.function == fc::kWriteSingle;
        // An exception reply is timed as well, since the device did respond.
        const bool answer =
            event.kind == LinkEventKind::Answered || event.kind == LinkEventKind::ExceptionReply;
        if (answer)
            row.roundTripMs =
                std::chrono::duration<double, std::milli>(event.at - known->second.lastSentAt).count();
        // A read reply carries the value: one register unsigned, two a single in wire word order. A read of
        // several registers at once carries several values: none is the row's.
        const auto asked = decodeRequestFrame(known->second.frame);
        // Only a normal reply to a read of one value qualifies. The row's function comes from the
        // stored request, set by nameRegister() above.
        const bool readReply = event.kind == LinkEventKind::Answered &&
                               (row.function == fc::kReadConfig || row.function == fc::kReadStatus) &&
                               !(asked && holdsSeveral(*asked));
        // A read reply has five bytes around its data: address, function, byte count and two for
        // the CRC. So 7 bytes hold one register and 9 bytes hold two.
        if (readReply && frame.size() == 7) {
            row.value = decodeIntValue(frame);
            row.wholeValue = true;
        } else if (readReply && frame.size() == 9)
            row.value = decodeFloatValue(frame);
        else if (event.kind == LinkEventKind::Answered) {
            // Reads of several registers also end up here; their request has no value, so the row
            // stays without one.
            if (const auto fields = decodeRequestFrame(known->second.frame))
                row.value = fields->value;  // a write's reply echoes it, or only the quantity
        }
    } else if (frame.size() >= 2 && event.kind != LinkEventKind::CrcError) {
        // The mask removes the bit that marks an exception reply, so 0x83 is shown as function 3.
        // Frames with a CRC error are left out because their function byte may be damaged.
        row.function = frame[1] & 0x7F;  // a request the decoder never saw go out
    }
    // Must stay behind the last use of `known`, which this erase invalidates. Erasing an id that
    // isn't stored does nothing.
    if (endsRequest(event.kind))
        m_requests.erase(event.requestId);
    return row;
}

// Empty for events without a direction on the wire, such as an abandoned request or a port change.
QString directionText(const TrafficRow& row) {
    if (row.kind == LinkEventKind::Sent || row.kind == LinkEventKind::Resent)
        return QStringLiteral("发送");
    if (isReceived(row.kind))
        return QStringLiteral("接收");
    return {};
}

// The code is written in decimal with two digits, so 3 becomes 03 and 16 stays 16. Function 0
// means that none was decoded and gives an empty cell.
QString functionText(int function) {
    const QString code = QStringLiteral("%1").arg(function, 2, 10, QLatin1Char('0'));
    switch (function) {
        case fc::kReadConfig:
            return code + QStringLiteral(" 读配置");
        case fc::kReadStatus:
            return code + QStringLiteral(" 读状态");
        case fc::kWriteSingle:
            return code + QStringLiteral(" 写单个");
        case fc::kWriteMultiple:
            return code + QStringLiteral(" 写多个");
        case 0:
            return {};
        default:
            return code;
    }
}

// The row's count changes its meaning with the kind: the number of the sending for a resend, the
// exception code for a refusal, a byte count for discarded bytes. Kinds without a special wording
// use the category text.
QString outcomeText(const TrafficRow& row) {
    using K = LinkEventKind;
    switch (row.kind) {
        case K::Resent:
            return QStringLiteral("重发（第 %1 次发送）").arg(row.count);
        case K::ExceptionReply:
            return QStringLiteral("异常应答：%1").arg(modbusExceptionText(int(row.count)));
        case K::Dropped:
            return QStringLiteral("最后一次重发后放弃");
        case K::Discarded:
            return QStringLiteral("已取消（串口关闭）");
        case K::StrayBytesDiscarded:
            return QStringLiteral("丢弃 %1 字节").arg(row.count);
        case K::LateRepeatDiscarded:
            return QStringLiteral("丢弃 %1 字节（迟到的应答）").arg(row.count);
        case K::PortOpened:
            return QStringLiteral("串口已打开");
        case K::PortClosed:
            return QStringLiteral("串口已关闭");
        case K::PortLost:
            return QStringLiteral("串口连接中断");
        default:
            return outcomeCategoryText(row.outcome);
    }
}

QString valueText(const TrafficRow& row) {
    if (!row.value)
        return {};
    if (row.wholeValue)
        return formatWhole(*row.value);
    // The device sends singles: the shortest text that gives the single back, not the widened double's.
    char text[32];
    // Narrowing to float first lets a single of 0.1 print as 0.1 rather than 0.10000000149011612.
    // The buffer has room for the shortest form of any float.
    const auto end = std::to_chars(text, text + sizeof text, float(*row.value)).ptr;
    return QString::fromLatin1(text, int(end - text));
}

QString roundTripText(const TrafficRow& row) {
    return row.roundTripMs ? QString::number(*row.roundTripMs, 'f', 1) : QString();
}

QString hexText(std::span<const std::uint8_t> bytes) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
            .toHex(' ')
            .toUpper());
}

// The stored bytes can be fewer than were received; with 64 stored and a count of 80, the text
// ends with a note of 80 bytes. Kinds whose count means something else must stay out of the check.
QString frameText(const TrafficRow& row) {
    using K = LinkEventKind;
    // Where the count is the frame's length, a frame longer than an event holds says so.
    const bool countIsLength = row.kind == K::Answered || row.kind == K::CrcError ||
                               row.kind == K::MismatchedReply || row.kind == K::LateRepeatDiscarded;
    QString text = hexText(row.frame);
    if (countIsLength && !row.frame.empty() && row.count > row.frame.size())
        text += QStringLiteral(" …（共 %1 字节）").arg(row.count);
    return text;
}

// Takes the nearest rank without interpolating, so the result is a value that occurred: the 50th
// percentile of 10, 20, 30, 40 has rank 2 and gives 20. The list is passed by value because
// nth_element reorders it.
std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty())
        return std::nullopt;
    const std::size_t rank = std::size_t(std::ceil(p / 100.0 * double(values.size())));
    // The clamp keeps p = 0 at the smallest value and rounding above 100 percent at the largest.
    const std::size_t index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
    return values[index];
}

// Shared by the session totals and the recent window, so both count alike. Cancelled requests,
// mismatched replies and port events change no counter.
void TrafficStats::count(TrafficCounts& counts, const Entry& entry) {
    switch (entry.outcome) {
        case TrafficOutcome::Sent:
            ++counts.requests;
            break;
        case TrafficOutcome::Resent:
            ++counts.resends;
            break;
        case TrafficOutcome::Answered:
            ++counts.answers;
            break;
        case TrafficOutcome::Refused:
            ++counts.refusals;
            break;
        case TrafficOutcome::Dropped:
            ++counts.drops;
            break;
        case TrafficOutcome::CrcError:
            ++counts.crcErrors;
            break;
        case TrafficOutcome::BytesDiscarded:
            counts.discardedBytes += entry.discarded;
            break;
        default:
            break;
    }
}

void TrafficStats::add(const TrafficRow& row) {
    // The count is a number of bytes only for this outcome; elsewhere it would add resend numbers
    // or exception codes to the byte total.
    const Entry entry{row.at, row.outcome, row.outcome == TrafficOutcome::BytesDiscarded ? row.count : 0u,
                      row.roundTripMs};
    count(m_session, entry);
    if (!m_first)
        m_first = row.at;
    // An event with an older time stamp must not move the end of the session back.
    m_last = std::max(m_last, row.at);
    if (entry.roundTripMs) {
        ++m_roundTrips;
        // With steps of 0.1 ms, 12.34 ms falls into bin 123; a negative time counts as 0. Times
        // beyond the last bin are kept exactly in m_slow, so histogram and m_slow together hold
        // m_roundTrips values.
        const auto bin = std::size_t(std::max(0.0, *entry.roundTripMs) / kBinMs);
        if (bin < m_histogram.size())
            ++m_histogram[bin];
        else
            m_slow.push_back(*entry.roundTripMs);
    }
    // Old entries are dropped against the latest event rather than the current time, which is why
    // recent() checks the times again.
    m_recent.push_back(entry);
    while (!m_recent.empty() && m_recent.front().at < m_last - m_window) m_recent.pop_front();
}

// Starts over with a new object but keeps the configured window length.
void TrafficStats::clear() {
    *this = TrafficStats(m_window);
}

TrafficCounts TrafficStats::session() const {
    TrafficCounts counts = m_session;
    // A rate needs some elapsed time; with a single event, or all at the same instant, it keeps
    // its initial value.
    if (m_first && m_last > *m_first) {
        const double seconds = std::chrono::duration<double>(m_last - *m_first).count();
        counts.requestsPerSecond = counts.requests / seconds;
    }
    // The histogram's quantile, to its 0.1 ms step (the upper edge of the step that holds it).
    const auto quantile = [this](double p) -> std::optional<double> {
        if (m_roundTrips == 0)
            return std::nullopt;
        const auto rank = std::uint64_t(std::ceil(p / 100.0 * double(m_roundTrips)));
        std::uint64_t seen = 0;
        // Adds up the bins until the wanted rank is reached. With three times in bin 4 and one in
        // bin 9, the median has rank 2 and gives 0.5 ms, and the 95th percentile has rank 4 and
        // gives 1.0 ms.
        for (std::size_t bin = 0; bin < m_histogram.size(); ++bin) {
            seen += m_histogram[bin];
            if (seen >= std::max<std::uint64_t>(rank, 1))
                return (double(bin) + 1.0) * kBinMs;
        }
        // Reached only when the rank lies beyond all histogram entries, so `rank - seen` is at
        // least 1 and m_slow isn't empty. With 90 times in the histogram and 10 slow ones, rank 95
        // is the fifth slowest-list entry in ascending order. A copy is sorted because this method
        // is const.
        std::vector<double> slow = m_slow;
        std::sort(slow.begin(), slow.end());
        return slow[std::min<std::size_t>(std::size_t(rank - seen) - 1, slow.size() - 1)];
    };
    counts.medianRoundTripMs = quantile(50);
    counts.p95RoundTripMs = quantile(95);
    return counts;
}

// Recomputes the counts from the kept entries for the window ending at `now`, leaving out anything
// older or later.
TrafficCounts TrafficStats::recent(TimePoint now) const {
    TrafficCounts counts;
    std::vector<double> roundTrips;
    for (const Entry& entry : m_recent) {
        if (entry.at < now - m_window || entry.at > now)
            continue;
        count(counts, entry);
        if (entry.roundTripMs)
            roundTrips.push_back(*entry.roundTripMs);
    }
    // A session younger than the window is measured over its own length.
    double seconds = std::chrono::duration<double>(m_window).count();
    // Ten requests in the first 2 seconds of a longer window give 5 per second, instead of being
    // spread over time that hasn't passed yet.
    if (m_first && now - *m_first < m_window)
        seconds = std::chrono::duration<double>(now - *m_first).count();
    // Guards the division when `now` is at or before the first event.
    if (seconds > 0)
        counts.requestsPerSecond = counts.requests / seconds;
    // This call copies the list because the next one still needs it; only the last use may move
    // it.
    counts.medianRoundTripMs = percentile(roundTrips, 50);
    counts.p95RoundTripMs = percentile(std::move(roundTrips), 95);
    return counts;
}

// A row has to pass both conditions; an unset outcome or a blank text lets every row through that
// check.
bool TrafficFilter::accepts(const TrafficRow& row) const {
    if (outcome && row.outcome != *outcome)
        return false;
    const QString wanted = registerText.trimmed();
    if (wanted.isEmpty())
        return true;
    bool isNumber = false;
    const int address = wanted.toInt(&isNumber);
    // A number is compared with the whole address and never with the name: 12 finds register 12,
    // but not 120. Rows without an address don't match.
    if (isNumber)
        return row.registerAddress == address;
    return row.registerName.contains(wanted, Qt::CaseInsensitive);
}

// Events carry steady-clock times, which have no calendar meaning. The anchor pairs one steady
// time with a wall time, and the distance to it is added; events before the anchor have a negative
// distance and come out earlier.
QString ClockAnchor::timeText(std::chrono::steady_clock::time_point at) const {
    const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(at - steady);
    return wall.addMSecs(offset.count()).toString(QStringLiteral("HH:mm:ss.zzz"));
}

// The link must not keep a pointer to a destroyed observer.
TrafficLog::~TrafficLog() {
    detach();
}

// Replays the events the link still holds before observing new ones, so traffic from before the
// log was attached shows up too. Only a plain pointer to the link is kept, so detach() has to run
// before the link is destroyed.
void TrafficLog::attach(SerialModel& link) {
    detach();
    m_link = &link;
    const LinkEventRing& ring = link.events();
    for (std::size_t i = 0; i < ring.size(); ++i) onLinkEvent(ring[i]);
    link.addObserver(this);
}

void TrafficLog::detach() {
    if (m_link)
        m_link->removeObserver(this);
    m_link = nullptr;
}

void TrafficLog::onLinkEvent(const LinkEvent& event) {
    auto row = m_decoder.decode(event);
    if (!row)
        return;
    // Comes before the move below, which empties the row. The statistics therefore also cover rows
    // that the capacity limit later removes from the list.
    m_stats.add(*row);
    m_rows.push_back(std::move(*row));
    ++m_total;
    while (m_rows.size() > m_capacity) m_rows.pop_front();
}

// Leaves m_total and the decoder's open requests alone, so a reply arriving after the clear still
// gets its register name and round trip.
void TrafficLog::clear() {
    m_rows.clear();
    m_stats.clear();
}

// Returns an empty string on success and the error text otherwise.
QString writeTrafficText(const QString& path, const std::vector<const TrafficRow*>& rows,
                         const ClockAnchor& anchor) {
    // Lines end with LF on every system; the whole text is saved at once, never half of it.
    QString text = QStringLiteral("flowdeck-traffic 1\n");
    text += QStringLiteral("时间\t方向\t帧\t功能\t寄存器地址\t寄存器\t值\t往返(ms)\t结果\n");
    for (const TrafficRow* row : rows) {
        // These nine fields must stay in the order of the heading line above. Missing values
        // become empty cells, so the columns stay aligned.
        const QStringList fields = {anchor.timeText(row->at),
                                    directionText(*row),
                                    frameText(*row),
                                    functionText(row->function),
                                    row->registerAddress ? QString::number(*row->registerAddress) : QString(),
                                    row->registerName,
                                    valueText(*row),
                                    roundTripText(*row),
                                    outcomeText(*row)};
        text += fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    QString error;
    return saveFileSafely(path, text.toUtf8(), &error) ? QString() : error;
}
