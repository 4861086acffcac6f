#pragma once

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

// How a register's value travels. Float and String both take two 16-bit registers; String exists only as
// the input kind of a text field.
enum class DataType { Int, Float, String };

// Which table of the device a register lives in; chooses the read function code.
enum class RegisterType { Status, Config };

// The small mark beside a field: edited and not yet written, or text that is not a number.
enum class StateIconStates { Changed, Error };

// What the register edit dialog does with the record it builds.
enum class EditParaMode { Add, Insert, Edit };

// How an editable list shows its registers.
enum class EdiableListWidgetType { ListTitle, ParameterTextWidget };

// Bare value names, as stored in JSON ("int", "status", "changed", ...).
std::string_view valueName(DataType v);
std::string_view valueName(RegisterType v);
std::string_view valueName(StateIconStates v);
std::string_view valueName(EditParaMode v);
std::string_view valueName(EdiableListWidgetType v);

// "Enum.value" forms ("DataType.int", "RegisterType.config"), for diagnostics.
QString toString(DataType v);
QString toString(RegisterType v);
QString toString(StateIconStates v);
QString toString(EditParaMode v);
QString toString(EdiableListWidgetType v);

std::optional<DataType> dataTypeFromName(std::string_view name);
std::optional<RegisterType> registerTypeFromName(std::string_view name);
std::optional<StateIconStates> stateIconStatesFromName(std::string_view name);

// Read function code of a register table: status registers are read with 4, configuration with 3.
int readFunctionCode(RegisterType type);
// Number of 16-bit device registers a value occupies.
int registerCount(DataType type);

// Samples kept per plotted register; older ones are dropped so hours of plotting stay bounded.
inline constexpr std::size_t kChartBufferLimit = 300;

// The newest kChartBufferLimit values of a chart series, oldest first. A ring whose every value is
// stored twice (at i and i + limit), so the kept values always lie side by side in memory: the chart
// looks at them through one span, and a sample costs two stores instead of moving the whole buffer
// down once it is full. Reads like a vector (size, front, back, [], iteration, == a vector).
template <typename T>
class ChartRing {
  public:
    ChartRing() = default;
    // From plain values (tests, value_or): keeps the newest kChartBufferLimit of them.
    ChartRing(const std::vector<T>& values) {  // NOLINT(google-explicit-constructor): reads as a vector
        for (const T& v : values) push_back(v);
    }

    void push_back(T value) {
        if (m_store.empty())
            m_store.resize(2 * kChartBufferLimit);
        const std::size_t slot = (m_start + m_size) % kChartBufferLimit;
        m_store[slot] = value;
        m_store[slot + kChartBufferLimit] = value;
        if (m_size < kChartBufferLimit)
            ++m_size;
        else
            m_start = (m_start + 1) % kChartBufferLimit;
    }
    void clear() {
        m_start = 0;
        m_size = 0;
    }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const T* data() const { return m_store.data() + m_start; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T& at(std::size_t i) const { return i < m_size ? data()[i] : throwOutOfRange(); }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[m_size - 1]; }
    std::span<const T> view() const { return {data(), m_size}; }
    std::vector<T> toVector() const { return {begin(), end()}; }

    friend bool operator==(const ChartRing& a, const ChartRing& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ChartRing& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    [[noreturn]] static const T& throwOutOfRange();

    std::vector<T> m_store;  // 2 * kChartBufferLimit once the first value arrived
    std::size_t m_start = 0;
    std::size_t m_size = 0;
};

template <typename T>
const T& ChartRing<T>::throwOutOfRange() {
    throw std::out_of_range("ChartRing::at");
}

using ChartBuffer = ChartRing<double>;
using ChartClock = std::chrono::steady_clock;

// One device register as the whole program sees it. Records are shared, never copied: the catalogue, a
// page, a queued request and the scope all hold the same object, and a reply updates it in place.
// Identity is pointer identity.
struct RegisterInformation {
    RegisterInformation(QString name, RegisterType registerType, int address, DataType dataType,
                        bool error = false, std::optional<QString> description = std::nullopt,
                        std::optional<double> data = std::nullopt,
                        std::optional<bool> displayChart = std::nullopt);

    RegisterInformation(const RegisterInformation&) = delete;
    RegisterInformation& operator=(const RegisterInformation&) = delete;

    QString name;
    RegisterType registerType;
    int address;
    DataType dataType;
    std::optional<double> data;      // the working value: shown, edited, written
    std::optional<double> dataBuff;  // the value the device last reported
    double chartIndexBuff = 0.0;     // sample index stamped by the periodic status read
    std::optional<bool> displayChart;
    std::optional<QString> description;
    // The user's text for this register was refused: `data` is not what the field shows, so the register
    // is never written until a good entry or a read mends it. `errorText` names the text and what the
    // register takes ("标况温度：150 超出范围 -50..100"); `errorInput` is the text as typed, for a field
    // built again while the register is in error.
    bool error = false;
    QString errorText;
    QString errorInput;
    bool updated = false;  // hand-shake with the device link
    std::optional<StateIconStates> iconStates;
    std::optional<ChartBuffer> chartTimeBuff;   // sample indexes (chartIndexBuff at each sample)
    std::optional<ChartBuffer> chartValueBuff;  // sample values
    // When each sample arrived (steady clock), beside the index: real elapsed time for exports.
    std::optional<ChartRing<ChartClock::time_point>> chartStampBuff;
    // 1 where a sample starts a new segment of the chart (the first after a reconnect, a port switch or
    // an address change), 0 elsewhere, beside the index: no line joins two devices or two sessions.
    std::optional<ChartRing<std::uint8_t>> chartSegmentBuff;
    // The chart session (chartSession()) the newest sample was taken in.
    std::uint64_t chartSessionOfLastSample = 0;

    // True when the user edited the value and it differs from what the device reported. A value the
    // device reported as not a number is what it holds: shown as such, never an edit to write back.
    bool isChanged() const {
        if (data && dataBuff && std::isnan(*data) && std::isnan(*dataBuff))
            return false;
        return data != dataBuff;
    }

    // Appends one scope sample to the chart buffers (creating them), stamped now, and keeps the newest
    // kChartBufferLimit samples. The first sample after startNewChartSegment() starts a new segment.
    void appendChartSample(double x, double y);
    void appendChartSample(double x, double y, ChartClock::time_point arrived);
    // Empties the chart buffers (they stay present).
    void clearChart();
};

using RegisterPtr = std::shared_ptr<RegisterInformation>;

// The link's session changed (a reconnect after a loss, another port, another device address): every
// register's next chart sample starts a new segment, drawn apart from the samples before it and kept
// apart in exports. Registers without samples start afresh anyway. Cheap and idempotent until the next
// sample: call it whenever the session may have changed.
void startNewChartSegment();
// Counts the sessions begun by startNewChartSegment(); starts at 0.
std::uint64_t chartSession();

template <typename... Args>
RegisterPtr makeRegister(Args&&... args) {
    return std::make_shared<RegisterInformation>(std::forward<Args>(args)...);
}

// One series for the chart. The spans look into the register's own buffers: valid until the register's
// buffers change, which only happens on the GUI thread between two paints.
struct ChartData {
    std::span<const double> time;
    std::span<const double> data;
    QString name;
    // Arrival of each sample; empty when unknown (then exports leave the elapsed time out).
    std::span<const ChartClock::time_point> stamps;
    // Non-zero where a sample starts a new segment (not joined to the one before); empty when the series
    // is one segment.
    std::span<const std::uint8_t> segmentStarts = {};

    static ChartData fromRegister(const RegisterInformation& reg);
};
