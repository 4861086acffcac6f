#pragma once

#include "models/define.h"
#include "models/frame_codec.h"
#include "models/link/link_event.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class SerialModel;

// Register names by table and address, to name what travels on the line.
class RegisterDirectory {
  public:
    // The first name given for a register stays: the catalogue is added before the user's lists.
    void add(RegisterType type, int address, const QString& name);
    void add(const std::vector<RegisterPtr>& registers);
    QString nameOf(RegisterType type, int address) const;  // empty when unknown
    std::size_t size() const { return m_names.size(); }

  private:
    std::map<std::pair<int, int>, QString> m_names;
};

// Every register of the built-in catalogue.
RegisterDirectory catalogueDirectory();

// The table a function works on: 3, 6 and 16 configuration, 4 status.
std::optional<RegisterType> registerTypeOf(int functionCode);

// What a request frame says: function, register address, quantity (reads) and value (writes).
struct RequestFields {
    int function = 0;
    int registerAddress = 0;
    int quantity = 1;
    std::optional<double> value;
};
std::optional<RequestFields> decodeRequestFrame(std::span<const std::uint8_t> frame);

// How a row of the traffic view ended, the categories its outcome filter offers.
enum class TrafficOutcome : std::uint8_t {
    Sent,
    Resent,
    Answered,
    Refused,    // exception reply
    Dropped,    // unanswered after the last resend
    Discarded,  // taken off the queue by a close
    CrcError,
    Mismatched,      // a good frame that does not fit the request
    BytesDiscarded,  // stray bytes, late repeats
    Port,            // opened, closed, lost
};
inline constexpr TrafficOutcome kAllTrafficOutcomes[] = {
    TrafficOutcome::Sent,     TrafficOutcome::Resent,     TrafficOutcome::Answered,
    TrafficOutcome::Refused,  TrafficOutcome::Dropped,    TrafficOutcome::Discarded,
    TrafficOutcome::CrcError, TrafficOutcome::Mismatched, TrafficOutcome::BytesDiscarded,
    TrafficOutcome::Port};
QString outcomeCategoryText(TrafficOutcome outcome);

// One row of the traffic view: one link event, decoded as far as the frames allow.
struct TrafficRow {
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint at{};
    LinkEventKind kind = LinkEventKind::Sent;
    TrafficOutcome outcome = TrafficOutcome::Sent;
    std::uint64_t requestId = 0;
    Bytes frame;
    std::uint32_t count = 0;  // event count: sending number, bytes discarded, exception code
    int function = 0;         // 0 when no request is known
    std::optional<int> registerAddress;
    QString registerName;
    std::optional<double> value;
    bool wholeValue = false;            // a single register: shown as a whole number
    std::optional<double> roundTripMs;  // answer: since the request's last sending
};

QString directionText(const TrafficRow& row);  // "发送", "接收" or empty
QString functionText(int function);            // "03 读配置"
QString outcomeText(const TrafficRow& row);  // "已应答", "丢弃 3 字节", "异常应答：非法数据地址"
QString valueText(const TrafficRow& row);
QString roundTripText(const TrafficRow& row);
QString hexText(std::span<const std::uint8_t> bytes);  // "01 03 00 03"
// The row's frame in hex; a frame longer than the event kept ends "…（共 255 字节）".
QString frameText(const TrafficRow& row);

// Turns link events into rows. A reply does not name its register, so the decoder keeps each request's
// frame and last sending until the request ends. Queued and received-chunk events make no row (the
// frame-hex trace has the raw chunks); every other event does.
class TrafficDecoder {
  public:
    explicit TrafficDecoder(const RegisterDirectory& names) : m_names(names) {}
    std::optional<TrafficRow> decode(const LinkEvent& event);
    void clear() { m_requests.clear(); }

  private:
    struct Request {
        Bytes frame;
        TrafficRow::TimePoint lastSentAt{};
    };
    void nameRegister(TrafficRow& row, const Request& request) const;
    // A read of several registers at once (a block: "流量0 等 21 个寄存器"), not of one value.
    bool holdsSeveral(const RequestFields& fields) const;

    const RegisterDirectory& m_names;
    std::unordered_map<std::uint64_t, Request> m_requests;
};

// Figures over a stretch of traffic.
struct TrafficCounts {
    int requests = 0;  // first sendings
    int answers = 0;
    int resends = 0;
    int drops = 0;
    int crcErrors = 0;
    int refusals = 0;
    std::uint64_t discardedBytes = 0;
    double requestsPerSecond = 0.0;
    std::optional<double> medianRoundTripMs;
    std::optional<double> p95RoundTripMs;
};

// Counters over the session (since the view started listening or was cleared) and over a recent
// window. The session's round trips go into a histogram of 0.1 ms steps, so an hours-long session keeps
// a fixed size; the window keeps its rows.
class TrafficStats {
  public:
    using TimePoint = TrafficRow::TimePoint;
    explicit TrafficStats(std::chrono::seconds window = std::chrono::seconds(10)) : m_window(window) {}

    void add(const TrafficRow& row);
    void clear();
    TrafficCounts session() const;
    TrafficCounts recent(TimePoint now) const;
    std::chrono::seconds window() const { return m_window; }

  private:
    struct Entry {
        TimePoint at;
        TrafficOutcome outcome;
        std::uint32_t discarded;
        std::optional<double> roundTripMs;
    };
    static void count(TrafficCounts& counts, const Entry& entry);

    std::chrono::seconds m_window;
    TrafficCounts m_session;
    std::optional<TimePoint> m_first;
    TimePoint m_last{};
    static constexpr double kBinMs = 0.1;
    std::vector<std::uint32_t> m_histogram = std::vector<std::uint32_t>(20000);  // up to 2 s
    std::vector<double> m_slow;  // round trips beyond the histogram
    std::uint64_t m_roundTrips = 0;
    std::deque<Entry> m_recent;
};

// Nearest-rank percentile (0 < p <= 100) of the values; nothing for none.
std::optional<double> percentile(std::vector<double> values, double p);

// What the row filter of the traffic view lets through: a register (by name part or address) and an
// outcome category.
struct TrafficFilter {
    QString registerText;
    std::optional<TrafficOutcome> outcome;
    bool accepts(const TrafficRow& row) const;
};

// Steady-clock stamps shown as the local time of day: the wall clock and the steady clock read once,
// side by side.
struct ClockAnchor {
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
    QDateTime wall = QDateTime::currentDateTime();
    QString timeText(std::chrono::steady_clock::time_point at) const;  // "14:03:27.125"
};

// The decoded traffic of one link: rows (the newest `capacity`), counters and the decoder. Listens
// only while attached; attaching first takes in the events the link's ring still holds.
class TrafficLog : public LinkObserver {
  public:
    explicit TrafficLog(std::size_t capacity = 10000) : m_capacity(capacity), m_decoder(m_names) {}
    ~TrafficLog() override;

    // Names come from `names` (the catalogue and the user's lists) for rows decoded from now on.
    void setNames(RegisterDirectory names) { m_names = std::move(names); }
    void attach(SerialModel& link);
    void detach();

    void onLinkEvent(const LinkEvent& event) override;
    void clear();

    const std::deque<TrafficRow>& rows() const { return m_rows; }
    // Rows ever added (the oldest are dropped beyond the capacity).
    std::uint64_t totalRows() const { return m_total; }
    const TrafficStats& stats() const { return m_stats; }
    const ClockAnchor& anchor() const { return m_anchor; }

  private:
    std::size_t m_capacity;
    RegisterDirectory m_names;
    TrafficDecoder m_decoder;
    TrafficStats m_stats;
    ClockAnchor m_anchor;
    std::deque<TrafficRow> m_rows;
    std::uint64_t m_total = 0;
    SerialModel* m_link = nullptr;
};

// Writes rows as the versioned text file of the traffic view (format in README.md): a header line
// "flowdeck-traffic 1", a line of column names, one tab-separated line per row. Written to a temporary
// file and renamed. Returns the error text, empty on success.
QString writeTrafficText(const QString& path, const std::vector<const TrafficRow*>& rows,
                         const ClockAnchor& anchor);
