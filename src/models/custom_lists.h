#pragma once

// The custom page's program-wide state and its stored form: two lists of the user's own registers kept
// in the per-user settings store as JSON text, read once per run and written after every change of rows.

#include "models/define.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QSettings;

// Program-wide state of the custom page. It outlives the page (which is built anew each time its
// navigation entry is chosen), so leaving the page and coming back shows the same lists, values and ticks.
struct CustomPageData {
    std::vector<RegisterPtr> settingWidgets;         // the configuration list, in order
    std::vector<RegisterPtr> statusWidgets;          // the status list, in order
    std::vector<RegisterPtr> selectedStatusWidgets;  // ticked status records, in tick order; never stored
    bool localVarsLoaded = false;                    // the store has been read in this run
    double sampleIndex = 0;                          // this page's own sample counter (100 ms steps)
};

// The one instance the page uses in the program.
CustomPageData& customPageData();

namespace custom_store {

inline constexpr const char* kSettingListKey = "WatchSettingList";
inline constexpr const char* kStatusListKey = "WatchStatusList";

// The per-user key-value store (organisation "TORVA", application "Flowdeck"): the registry on Windows,
// an ini file elsewhere.
std::unique_ptr<QSettings> openStore();

// The stored text of a list: a JSON array of the records' stored form, keys in their fixed order.
QString listToJsonText(const std::vector<RegisterPtr>& registers);
// Builds a list from its stored text. Throws (std::exception) when the text is not a JSON array of
// register objects; nothing is built then.
std::vector<RegisterPtr> listFromJsonText(const QString& text);

// What a load did, for the page's redraw and the log.
struct LoadOutcome {
    bool settingLoaded = false;  // "WatchSettingList" replaced the configuration list
    bool statusLoaded = false;   // "WatchStatusList" replaced the status list
    QStringList failures;        // one line per entry that could not be read (its list kept as it was)
};

// Reads both lists from the store into `data`. A missing entry (and an empty configuration text) leaves
// its list as it was; an entry that cannot be read leaves its list as it was and is named in `failures`.
// Each entry is read on its own: a bad configuration entry must not cost the user a good status list,
// which the next save would otherwise overwrite with an empty one.
LoadOutcome loadLocalVars(CustomPageData& data);

// Writes both entries from the current lists, "WatchSettingList" first.
void saveWatchVarList(const CustomPageData& data);

}  // namespace custom_store
