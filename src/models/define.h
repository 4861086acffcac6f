#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <span>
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
    bool error = false;
    bool updated = false;  // hand-shake with the device link
    std::optional<StateIconStates> iconStates;
    std::optional<std::vector<double>> chartTimeBuff;
    std::optional<std::vector<double>> chartValueBuff;

    // True when the user edited the value and it differs from what the device reported.
    bool isChanged() const { return data != dataBuff; }

    // Appends one scope sample to both chart buffers (creating them) and keeps the newest
    // kChartBufferLimit samples.
    void appendChartSample(double x, double y);
    // Empties both chart buffers (they stay present).
    void clearChart();
};

using RegisterPtr = std::shared_ptr<RegisterInformation>;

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

    static ChartData fromRegister(const RegisterInformation& reg);
};
