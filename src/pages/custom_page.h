#pragma once

#include "app/app_context.h"
#include "models/define.h"
#include "models/task.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

class EditableListWidget;
class QPushButton;
class QSettings;
class QTimer;
class ScopeRegister;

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

// The "自定义" page: the user's own configuration and status registers, with read, write, burn and
// real-time sampling, and a scope of the ticked status registers.
class CustomPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSamplePeriodMs = 100;
    static constexpr int kRefreshPeriodMs = 10;

    explicit CustomPage(AppContext& ctx, QWidget* parent = nullptr);
    // With its own program-wide state (tests); `data` must outlive the page and any batch it starts.
    CustomPage(AppContext& ctx, CustomPageData& data, QWidget* parent = nullptr);
    ~CustomPage() override;

    // The batch actions behind the buttons. Each runs to its end even when the page goes away meanwhile;
    // it then neither redraws nor reports.
    Task<> readAll();
    Task<> writeAll();
    Task<> burn();

    // Real-time sampling: the "实时" toggle.
    bool isRealTime() const { return m_realTime; }
    void setRealTime(bool on);
    // One tick of each timer (the timers only call these).
    void sampleTick();
    void refreshTick();

    // Redraws the lists' values (rebuilding rows whose list changed) and the scope.
    void refresh();
    // Closes the row menu that a list opened, if it is the one on screen.
    void closeRowMenu();

    CustomPageData& data() const { return m_data; }
    EditableListWidget* settingList() const { return m_settingList; }
    EditableListWidget* statusList() const { return m_statusList; }
    ScopeRegister* scope() const { return m_scope; }
    QPushButton* readButton() const { return m_readButton; }
    QPushButton* writeButton() const { return m_writeButton; }
    QPushButton* burnButton() const { return m_burnButton; }
    QPushButton* realTimeButton() const { return m_realTimeButton; }
    QTimer* sampleTimer() const { return m_sampleTimer; }
    QTimer* refreshTimer() const { return m_refreshTimer; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void startLoad();
    void stopTimers();
    bool isShown() const { return isVisible(); }

    AppContext& m_ctx;
    CustomPageData& m_data;
    bool m_realTime = false;
    QTimer* m_refreshTimer = nullptr;
    QTimer* m_sampleTimer = nullptr;

    EditableListWidget* m_settingList = nullptr;
    EditableListWidget* m_statusList = nullptr;
    ScopeRegister* m_scope = nullptr;
    QPushButton* m_readButton = nullptr;
    QPushButton* m_writeButton = nullptr;
    QPushButton* m_burnButton = nullptr;
    QPushButton* m_realTimeButton = nullptr;
};
