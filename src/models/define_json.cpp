/*
 * Converts a register record to its stored JSON object and back. On reading, a lookup helper finds
 * the key, `required` or `optionalOf` decides what its absence means, and a typed reader checks
 * the value's kind before converting it; the first failure throws with the key's name. `fromJson`
 * parses every value into locals before it makes the record. The key names are spelled out
 * separately in `toJson` and `fromJson`, so a change to one must be made in the other.
 */
#include "models/define_json.h"

#include <cmath>
#include <limits>

using nlohmann::ordered_json;

RegisterJsonError::RegisterJsonError(const std::string& key, const std::string& problem)
    : std::runtime_error("register JSON: \"" + key + "\" " + problem), m_key(key) {}

namespace {

// An empty optional becomes an explicit null, so its key is still written.
template <typename T>
ordered_json optionalToJson(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// A null value counts as absent, which matches how empty optionals are written. The pointer looks
// into `object` and must not outlive it.
const ordered_json* find(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const ordered_json& required(const ordered_json& object, const char* key) {
    const ordered_json* value = find(object, key);
    if (!value)
        throw RegisterJsonError(key, "is missing or null");
    return *value;
}

QString textOf(const ordered_json& value, const char* key) {
    if (!value.is_string())
        throw RegisterJsonError(key, "must be text");
    return QString::fromStdString(value.get<std::string>());
}

// Integers pass too: a stored 5 is read as 5.0.
double numberOf(const ordered_json& value, const char* key) {
    if (!value.is_number())
        throw RegisterJsonError(key, "must be a number");
    return value.get<double>();
}

bool booleanOf(const ordered_json& value, const char* key) {
    if (!value.is_boolean())
        throw RegisterJsonError(key, "must be true or false");
    return value.get<bool>();
}

template <typename E>
E enumOf(const ordered_json& value, const char* key, std::optional<E> (*parse)(std::string_view)) {
    if (!value.is_string())
        throw RegisterJsonError(key, "must be a value name");
    auto parsed = parse(value.get_ref<const std::string&>());
    if (!parsed)
        throw RegisterJsonError(key, "holds an unknown name \"" + value.get<std::string>() + "\"");
    return *parsed;
}

// The fraction is cut toward zero, so 12.9 gives 12. The range is checked before the cast because
// converting a double that does not fit an int is undefined behaviour.
int addressOf(const ordered_json& value) {
    double number = numberOf(value, "address");
    double whole = std::trunc(number);
    if (!std::isfinite(whole) || whole < std::numeric_limits<int>::min() ||
        whole > std::numeric_limits<int>::max()) {
        throw RegisterJsonError("address", "is out of range");
    }
    return static_cast<int>(whole);
}

// Only an absent or null key gives nullopt; a present value of the wrong kind still throws from
// `read`.
template <typename T, typename Read>
std::optional<T> optionalOf(const ordered_json& object, const char* key, Read read) {
    const ordered_json* value = find(object, key);
    if (!value)
        return std::nullopt;
    return read(*value, key);
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// stored keys.
ordered_json toJson(const RegisterInformation& reg) {
    ordered_json json = ordered_json::object();
    json["name"] = utf8(reg.name);
    json["registerType"] = std::string(valueName(reg.registerType));
    json["address"] = reg.address;
    json["dataType"] = std::string(valueName(reg.dataType));
    json["data"] = optionalToJson(reg.data);
    json["dataBuff"] = optionalToJson(reg.dataBuff);
    json["chartIndexBuff"] = reg.chartIndexBuff;
    json["displayChart"] = optionalToJson(reg.displayChart);
    json["description"] = reg.description ? ordered_json(utf8(*reg.description)) : ordered_json(nullptr);
    json["error"] = reg.error;
    json["updated"] = reg.updated;
    json["iconStates"] =
        reg.iconStates ? ordered_json(std::string(valueName(*reg.iconStates))) : ordered_json(nullptr);
    return json;
}

RegisterPtr fromJson(const ordered_json& object) {
    if (!object.is_object())
        throw RegisterJsonError("(register)", "must be an object");

    QString name = textOf(required(object, "name"), "name");
    auto registerType = enumOf(required(object, "registerType"), "registerType", &registerTypeFromName);
    int address = addressOf(required(object, "address"));
    auto dataType = enumOf(required(object, "dataType"), "dataType", &dataTypeFromName);
    double chartIndex = numberOf(required(object, "chartIndexBuff"), "chartIndexBuff");
    bool updated = booleanOf(required(object, "updated"), "updated");

    // Records without this key load as not in error, unlike `updated`, which must be present.
    bool error = optionalOf<bool>(object, "error", booleanOf).value_or(false);
    auto description = optionalOf<QString>(object, "description", textOf);
    auto data = optionalOf<double>(object, "data", numberOf);
    auto dataBuff = optionalOf<double>(object, "dataBuff", numberOf);
    auto displayChart = optionalOf<bool>(object, "displayChart", booleanOf);
    // `enumOf` needs the name parser as a third argument, while `optionalOf` passes two; the
    // lambda supplies it.
    auto iconStates = optionalOf<StateIconStates>(
        object, "iconStates",
        [](const ordered_json& v, const char* k) { return enumOf(v, k, &stateIconStatesFromName); });

    auto reg = makeRegister(std::move(name), registerType, address, dataType, error, std::move(description),
                            data, displayChart);
    // The constructor has no parameters for these four. Keeping `dataBuff` apart from `data`
    // preserves a pending edit: with 5 in `data` and 3 here, `isChanged()` is still true after
    // loading.
    reg->dataBuff = dataBuff;
    reg->chartIndexBuff = chartIndex;
    reg->updated = updated;
    reg->iconStates = iconStates;
    return reg;
}
