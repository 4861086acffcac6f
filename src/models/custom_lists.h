#pragma once

// The custom page's program-wide state and its stored form: two lists of the user's own registers kept
// in the per-user settings store as JSON text, read once per run and written after every change of rows.

#include "models/define.h"
#include "models/unread_values.h"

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
    double sampleIndex = 0;                          // this page's own sample counter (one per round)
    // Values brought back from the store, or read before the port was lost, that the device has not
    // confirmed since.
    std::shared_ptr<UnreadValues> unread = std::make_shared<UnreadValues>();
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

// A stored list read entry by entry: every entry that reads is kept, in order; an entry that does not
// (not a register object, a field missing or of the wrong kind, an address that is not a whole number
// in 0..0xFFFF) is left out and named in `skipped` ("第 3 项：address 65536 不在 0..65535 内"). A text
// cut off inside the array keeps the entries before the cut. `whole` is false when anything was left
// out or the text could not be read as an array at all.
struct ListRead {
    std::vector<RegisterPtr> registers;
    QStringList skipped;
    bool whole = true;
    bool isArray = true;  // false: nothing in the text could be taken for a list
};
ListRead readListText(const QString& text);

// What a load did, for the page's redraw and the log.
struct LoadOutcome {
    bool settingLoaded = false;  // "WatchSettingList" replaced the configuration list
    bool statusLoaded = false;   // "WatchStatusList" replaced the status list
    QStringList failures;        // one line per list entry left out, or per stored list not read
    // The stored texts of lists that did not load whole were copied here before anything could rewrite
    // them (one file per list, named in `failures`).
    QStringList backups;
};

// Reads both lists from the store into `data`, each entry on its own (readListText): the entries that
// read are loaded, the others are named in `failures`. A missing store key (and an empty configuration
// text) leaves its list as it was, and so does a text that is no list at all. A list that did not load whole
// has its stored text copied to a backup file first (in `backupFolder`; by default "backups" in the
// application data folder, beside the profile window's backups), since the next change of rows rewrites
// the store with only what loaded.
LoadOutcome loadLocalVars(CustomPageData& data, const QString& backupFolder = {});

// Writes both entries from the current lists, "WatchSettingList" first.
void saveWatchVarList(const CustomPageData& data);

}  // namespace custom_store
