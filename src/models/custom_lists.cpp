#include "models/custom_lists.h"

#include "models/define_json.h"
#include "models/plot_selection.h"

#include <QSettings>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

CustomPageData& customPageData() {
    static CustomPageData data;
    return data;
}

namespace custom_store {

std::unique_ptr<QSettings> openStore() {
    return std::make_unique<QSettings>(QStringLiteral("TORVA"), QStringLiteral("Flowdeck"));
}

QString listToJsonText(const std::vector<RegisterPtr>& registers) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const RegisterPtr& reg : registers) array.push_back(toJson(*reg));
    return QString::fromStdString(array.dump());
}

std::vector<RegisterPtr> listFromJsonText(const QString& text) {
    const nlohmann::ordered_json array = nlohmann::ordered_json::parse(text.toStdString());
    if (!array.is_array())
        throw std::runtime_error("not a JSON array");
    std::vector<RegisterPtr> registers;
    registers.reserve(array.size());
    for (const auto& element : array) {
        if (!element.is_object())
            throw std::runtime_error("an element is not a register object");
        registers.push_back(fromJson(element));
    }
    return registers;
}

namespace {

// One entry: nullopt when missing (or, for the configuration list, empty), the list when it reads,
// and a failure line when it does not.
std::optional<std::vector<RegisterPtr>> readEntry(QSettings& store, const char* key, bool emptyIsMissing,
                                                  QStringList& failures) {
    const QString name = QString::fromLatin1(key);
    if (!store.contains(name))
        return std::nullopt;
    const QVariant value = store.value(name);
    const QString text = value.toString();
    if (text.isEmpty() && emptyIsMissing)
        return std::nullopt;
    try {
        if (value.typeId() != QMetaType::QString)
            throw std::runtime_error("not a text");
        return listFromJsonText(text);
    } catch (const std::exception& e) {
        failures << QStringLiteral("%1: %2").arg(name, QString::fromUtf8(e.what()));
    }
    return std::nullopt;
}

}  // namespace

LoadOutcome loadLocalVars(CustomPageData& data) {
    LoadOutcome outcome;
    auto store = openStore();
    if (auto settings = readEntry(*store, kSettingListKey, true, outcome.failures)) {
        data.settingWidgets = std::move(*settings);
        outcome.settingLoaded = true;
    }
    if (auto status = readEntry(*store, kStatusListKey, false, outcome.failures)) {
        // Ticks are never stored; a record that is no longer listed must not stay on the scope.
        for (const RegisterPtr& reg : std::vector<RegisterPtr>(data.selectedStatusWidgets)) {
            if (std::find(status->begin(), status->end(), reg) == status->end()) {
                forgetSelection(reg, &data.selectedStatusWidgets);
            }
        }
        data.statusWidgets = std::move(*status);
        outcome.statusLoaded = true;
    }
    return outcome;
}

void saveWatchVarList(const CustomPageData& data) {
    auto store = openStore();
    store->setValue(QString::fromLatin1(kSettingListKey), listToJsonText(data.settingWidgets));
    store->setValue(QString::fromLatin1(kStatusListKey), listToJsonText(data.statusWidgets));
    store->sync();
    if (store->status() != QSettings::NoError)
        qWarning("custom page: the register lists could not be stored");
}

}  // namespace custom_store
