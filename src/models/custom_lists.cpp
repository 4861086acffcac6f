#include "models/custom_lists.h"

#include "models/define_json.h"
#include "models/plot_selection.h"
#include "models/safe_file.h"
#include "models/value_parse.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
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

// The top-level elements of a JSON array as texts, without parsing them: so that one bad element, or a
// text cut off after some good ones, costs only what is bad. False when the text is not an array; `cut`
// tells that the array never closed (its last element is then incomplete or missing).
bool splitArray(const std::string& text, std::vector<std::string>& elements, bool& cut) {
    std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos || text[i] != '[')
        return false;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    std::size_t start = i + 1;
    cut = true;
    for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0 && c == ']') {
                cut = false;
                break;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            elements.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string last = text.substr(start, i - start);
    if (last.find_first_not_of(" \t\r\n") != std::string::npos)
        elements.push_back(std::move(last));
    return true;
}

// Why a stored address is not a register address, or nothing.
std::optional<QString> addressProblem(const nlohmann::ordered_json& object) {
    const auto it = object.find("address");
    if (it == object.end() || !it->is_number())
        return std::nullopt;  // fromJson names a missing or non-numeric address itself
    const double address = it->get<double>();
    if (address != std::trunc(address))
        return QStringLiteral("address %1 不是整数").arg(address);
    if (address < 0 || address > kRegisterAddressMax)
        return QStringLiteral("address %1 不在 0..%2 内").arg(address).arg(kRegisterAddressMax);
    return std::nullopt;
}

}  // namespace

ListRead readListText(const QString& text) {
    ListRead read;
    std::vector<std::string> elements;
    bool cut = false;
    if (!splitArray(text.toStdString(), elements, cut)) {
        read.whole = false;
        read.isArray = false;
        read.skipped << QStringLiteral("不是 JSON 数组");
        return read;
    }
    if (cut) {
        read.whole = false;
        read.skipped << QStringLiteral("数组不完整（文本被截断）");
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const QString place = QStringLiteral("第 %1 项").arg(i + 1);
        try {
            const auto element = nlohmann::ordered_json::parse(elements[i]);
            if (!element.is_object())
                throw std::runtime_error("not a register object");
            if (const auto problem = addressProblem(element)) {
                read.whole = false;
                read.skipped << QStringLiteral("%1：%2").arg(place, *problem);
                continue;
            }
            RegisterPtr reg = fromJson(element);
            // The text the user typed is not stored: the field shows the stored value, so nothing is in
            // error.
            reg->error = false;
            read.registers.push_back(std::move(reg));
        } catch (const std::exception& e) {
            read.whole = false;
            read.skipped << QStringLiteral("%1：%2").arg(place, QString::fromUtf8(e.what()));
        }
    }
    return read;
}

namespace {

// Copies a stored list's text to a file of its own before anything may rewrite it; the file's path, or
// an empty string when it could not be written.
QString keepText(const QString& folder, const QString& key, const QString& text) {
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(
        QStringLiteral("%1-%2.bak.json")
            .arg(key, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
    return saveFileSafely(path, text.toUtf8(), nullptr, ExistingFile::Keep) ? path : QString();
}

// One entry: nullopt when missing (or, for the configuration list, empty), else what of it reads. Lines
// for what did not, naming the key, go to `outcome`.
std::optional<std::vector<RegisterPtr>> readEntry(QSettings& store, const char* key, bool emptyIsMissing,
                                                  const QString& backupFolder, LoadOutcome& outcome) {
    const QString name = QString::fromLatin1(key);
    if (!store.contains(name))
        return std::nullopt;
    const QVariant value = store.value(name);
    const QString text = value.toString();
    if (text.isEmpty() && emptyIsMissing)
        return std::nullopt;
    ListRead read;
    if (value.typeId() != QMetaType::QString) {
        read.whole = false;
        read.isArray = false;
        read.skipped << QStringLiteral("不是文本");
    } else {
        read = readListText(text);
    }
    for (const QString& line : read.skipped) outcome.failures << QStringLiteral("%1: %2").arg(name, line);
    // An empty text holds nothing to lose.
    if (!read.whole && !text.isEmpty()) {
        // Beside the profile window's backups, not beside the store: on Windows the store is the registry.
        const QString folder = backupFolder.isEmpty()
                                   ? QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                         .filePath(QStringLiteral("backups"))
                                   : backupFolder;
        const QString kept = keepText(folder, name, text);
        if (kept.isEmpty()) {
            outcome.failures
                << QStringLiteral("%1: 原文无法备份到 %2").arg(name, QDir::toNativeSeparators(folder));
        } else {
            outcome.backups << kept;
            outcome.failures
                << QStringLiteral("%1: 原文已备份到 %2").arg(name, QDir::toNativeSeparators(kept));
        }
    }
    if (!read.isArray)
        return std::nullopt;
    return std::move(read.registers);
}

}  // namespace

LoadOutcome loadLocalVars(CustomPageData& data, const QString& backupFolder) {
    LoadOutcome outcome;
    auto store = openStore();
    if (auto settings = readEntry(*store, kSettingListKey, true, backupFolder, outcome)) {
        data.settingWidgets = std::move(*settings);
        outcome.settingLoaded = true;
    }
    if (auto status = readEntry(*store, kStatusListKey, false, backupFolder, outcome)) {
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
