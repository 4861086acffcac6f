#pragma once

// 生产测试: the station window an operator uses at the end of the line. Choose a recipe once, then for
// each module type or scan its serial (a scanner types it and presses Enter) and the run starts; each
// step's outcome shows as it ends, then PASS or FAIL in large letters with the failed step named, and
// where the record went. No engineering controls: the recipe decides everything. The same core as
// `flowdeck-cli station run`.
//
// The window remembers, in the per-user settings store, the recipe, the operator and the station: the
// same people run the same recipe all shift, and a restart must not make them type it again. The serial
// is never remembered: each module has its own. A serial scanned while a run goes on is kept in the field
// for the next module, never started on the module still under test.

#include "station/recipe.h"
#include "station/station_run.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class SerialModel;

class StationWindow : public QWidget {
    Q_OBJECT
  public:
    explicit StationWindow(SerialModel& link, QWidget* parent = nullptr);
    ~StationWindow() override;

    // The file dialog, replaceable so tests never block on it; it opens where the current recipe is.
    std::function<QString(QWidget*, const QString& startFolder)> askRecipePath;
    // Where records go when the recipe names no folder.
    QString defaultRecordFolder;

    QLineEdit* recipeField() const { return m_recipe; }
    QLineEdit* operatorField() const { return m_operator; }
    QLineEdit* stationField() const { return m_station; }
    QLineEdit* serialField() const { return m_serial; }
    // Whether the recipe in the field loads, and if not why ("未载入：…").
    QLabel* recipeStateLabel() const { return m_recipeState; }
    // What the window tells the operator beside the result: a scan it kept for the next module.
    QLabel* noticeLabel() const { return m_notice; }
    QPushButton* startButton() const { return m_start; }
    QPushButton* stopButton() const { return m_stop; }
    QLabel* resultLabel() const { return m_result; }
    QLabel* folderLabel() const { return m_folder; }
    QListWidget* stepList() const { return m_steps; }
    QListWidget* historyList() const { return m_history; }
    bool isRunning() const { return m_control != nullptr; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void start();
    Task<> run(station::RunSetup setup);
    void showOutcome(const station::RunResult& result);
    void showMessage(const QString& text, bool bad);
    void chooseRecipe();
    void checkRecipe();
    void showRecipeState(const station::RecipeParse& parsed);
    void refuseScanWhileRunning();
    void offerKeptScan();
    void remember() const;
    void restoreRemembered();

    SerialModel& m_link;
    QLineEdit* m_recipe = nullptr;
    QLineEdit* m_operator = nullptr;
    QLineEdit* m_station = nullptr;
    QLineEdit* m_serial = nullptr;
    QLabel* m_recipeState = nullptr;
    QLabel* m_notice = nullptr;
    QString m_runningSerial;
    QString m_refusedScan;  // the serial whose Enter came during the run
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QLabel* m_result = nullptr;  // the serial and its verdict, large
    QLabel* m_reason = nullptr;  // why it is not PASS: the step that failed and what it found
    QLabel* m_folder = nullptr;
    QListWidget* m_steps = nullptr;
    QListWidget* m_history = nullptr;
    station::RunControlPtr m_control;
};
