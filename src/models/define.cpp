/*
 * Holds the name tables of the enumerations, the read code and width of registers, and the chart
 * samples of a record. Names read back from text are looked up in the same table that writes them,
 * so the two directions agree. Samples enter through appendChartSample, which keeps four parallel
 * buffers in step, and leave as the spans that ChartData::fromRegister takes from those buffers. A
 * program-wide session counter links the two chart halves: starting a segment touches no register,
 * and each record notices the new number at its own next sample.
 */
#include "models/define.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace {

// The match is exact and case-sensitive: "int" gives DataType::Int, while "Int" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view name) {
    for (const auto& [value, text] : names) {
        if (text == name)
            return value;
    }
    return std::nullopt;
}

// A value with no row yields an empty view. The returned views point at string literals, so
// callers may keep them.
template <typename E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
    for (const auto& [v, text] : names) {
        if (v == value)
            return text;
    }
    return {};
}

// A new enumerator needs a row here and a larger array size, or its name comes out empty and
// cannot be read back. Stored lists carry these spellings, so changing one makes existing entries
// unreadable.
constexpr std::array<std::pair<DataType, std::string_view>, 3> kDataTypeNames{
    {{DataType::Int, "int"}, {DataType::Float, "float"}, {DataType::String, "string"}}};
constexpr std::array<std::pair<RegisterType, std::string_view>, 2> kRegisterTypeNames{
    {{RegisterType::Status, "status"}, {RegisterType::Config, "config"}}};
constexpr std::array<std::pair<StateIconStates, std::string_view>, 2> kStateIconNames{
    {{StateIconStates::Changed, "changed"}, {StateIconStates::Error, "error"}}};
constexpr std::array<std::pair<EditParaMode, std::string_view>, 3> kEditModeNames{
    {{EditParaMode::Add, "add"}, {EditParaMode::Insert, "insert"}, {EditParaMode::Edit, "edit"}}};
constexpr std::array<std::pair<EdiableListWidgetType, std::string_view>, 2> kListTypeNames{
    {{EdiableListWidgetType::ListTitle, "listTitle"},
     {EdiableListWidgetType::ParameterTextWidget, "parameterTextWidget"}}};

QString dotted(const char* enumName, std::string_view value) {
    return QString::fromLatin1(enumName) + u'.' + QString::fromLatin1(value.data(), qsizetype(value.size()));
}

}  // namespace

std::string_view valueName(DataType v) {
    return nameOf(kDataTypeNames, v);
}
std::string_view valueName(RegisterType v) {
    return nameOf(kRegisterTypeNames, v);
}
std::string_view valueName(StateIconStates v) {
    return nameOf(kStateIconNames, v);
}
std::string_view valueName(EditParaMode v) {
    return nameOf(kEditModeNames, v);
}
std::string_view valueName(EdiableListWidgetType v) {
    return nameOf(kListTypeNames, v);
}

QString toString(DataType v) {
    return dotted("DataType", valueName(v));
}
QString toString(RegisterType v) {
    return dotted("RegisterType", valueName(v));
}
QString toString(StateIconStates v) {
    return dotted("StateIconStates", valueName(v));
}
QString toString(EditParaMode v) {
    return dotted("EditParaMode", valueName(v));
}
QString toString(EdiableListWidgetType v) {
    return dotted("EdiableListWidgetType", valueName(v));
}

std::optional<DataType> dataTypeFromName(std::string_view name) {
    return lookup(kDataTypeNames, name);
}
std::optional<RegisterType> registerTypeFromName(std::string_view name) {
    return lookup(kRegisterTypeNames, name);
}
std::optional<StateIconStates> stateIconStatesFromName(std::string_view name) {
    return lookup(kStateIconNames, name);
}

int readFunctionCode(RegisterType type) {
    return type == RegisterType::Status ? 4 : 3;
}

int registerCount(DataType type) {
    // Block reads size themselves with this: a Float at 10 ending a block that starts at 4 gives
    // 10 + 2 - 4 = 8 words.
    return type == DataType::Int ? 1 : 2;
}

// dataBuff stays empty here, so a record built with a value counts as changed until dataBuff
// receives the same value.
RegisterInformation::RegisterInformation(QString name, RegisterType registerType, int address,
                                         DataType dataType, bool error, std::optional<QString> description,
                                         std::optional<double> data, std::optional<bool> displayChart)
    : name(std::move(name)),
      registerType(registerType),
      address(address),
      dataType(dataType),
      data(data),
      displayChart(displayChart),
      description(std::move(description)),
      error(error) {}

void RegisterInformation::appendChartSample(double x, double y) {
    appendChartSample(x, y, ChartClock::now());
}

void RegisterInformation::appendChartSample(double x, double y, ChartClock::time_point arrived) {
    if (!chartTimeBuff)
        chartTimeBuff.emplace();
    if (!chartValueBuff)
        chartValueBuff.emplace();
    // Stamps that fell out of step with the other two (someone emptied those alone) start over.
    if (!chartStampBuff || chartStampBuff->size() != chartTimeBuff->size())
        chartStampBuff.emplace();
    // Segment marks out of step are rebuilt as one segment, so a later start still lands on its sample.
    if (!chartSegmentBuff || chartSegmentBuff->size() != chartTimeBuff->size())
        chartSegmentBuff.emplace(std::vector<std::uint8_t>(chartTimeBuff->size(), 0));
    // Must be worked out before the pushes: the first sample in an empty buffer has nothing to be
    // joined to and gets 0. With the last sample in session 1 and the counter at 3, this sample is
    // marked 1 and the next one 0.
    const bool startsSegment = !chartTimeBuff->empty() && chartSessionOfLastSample != chartSession();
    // Recorded for unmarked samples too; otherwise the second sample after an empty start would
    // wrongly open a segment.
    chartSessionOfLastSample = chartSession();
    chartTimeBuff->push_back(x);
    chartValueBuff->push_back(y);
    chartStampBuff->push_back(arrived);
    chartSegmentBuff->push_back(startsSegment ? 1 : 0);
}

namespace {
// Relaxed ordering is enough because the number publishes no other data.
std::atomic<std::uint64_t> currentChartSession{0};
}  // namespace

void startNewChartSegment() {
    currentChartSession.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t chartSession() {
    return currentChartSession.load(std::memory_order_relaxed);
}

// The session of the last sample is left alone, since the next sample meets an empty time buffer
// and starts no segment.
void RegisterInformation::clearChart() {
    if (chartTimeBuff)
        chartTimeBuff->clear();
    if (chartValueBuff)
        chartValueBuff->clear();
    if (chartStampBuff)
        chartStampBuff->clear();
    if (chartSegmentBuff)
        chartSegmentBuff->clear();
}

ChartData ChartData::fromRegister(const RegisterInformation& reg) {
    ChartData chart;
    // Time is filled first because the stamps and marks below are accepted only at its length, so
    // one index means the same sample in each span.
    if (reg.chartTimeBuff)
        chart.time = reg.chartTimeBuff->view();
    if (reg.chartValueBuff)
        chart.data = reg.chartValueBuff->view();
    if (reg.chartStampBuff && reg.chartStampBuff->size() == chart.time.size())
        chart.stamps = reg.chartStampBuff->view();
    // Once the ring has dropped the only marked sample, the remaining marks are all 0 and the
    // series is reported as one segment.
    if (reg.chartSegmentBuff && reg.chartSegmentBuff->size() == chart.time.size() &&
        std::find(reg.chartSegmentBuff->begin(), reg.chartSegmentBuff->end(), 1) !=
            reg.chartSegmentBuff->end())
        chart.segmentStarts = reg.chartSegmentBuff->view();
    chart.name = reg.name;
    return chart;
}
