#pragma once

#include "diagnostics/bus_scan.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class SerialModel;

// "查找设备": probes the chosen addresses (all, 1..247, at first) at the chosen rates (all offered ones at
// first) on the chosen port and lists what answers.
// The scan runs on a link of its own, so nothing else is queued on the line meanwhile; the program's
// link closes its port for the scan (pages' sampling waits) and opens it again afterwards. Choosing a
// result sets the port, the rate and the address and opens the port.
class BusScanWindow : public QWidget {
    Q_OBJECT
  public:
    // `setAddress` puts an address into the top bar's "地址" field (which hands it to the link);
    // `context` is where the outcome of opening the port is shown.
    BusScanWindow(SerialModel& appLink, std::unique_ptr<SerialModel> scanLink, const QString& port,
                  std::function<void(int)> setAddress, QWidget* context);
    ~BusScanWindow() override;

    BusScanner& scanner() { return *m_scanner; }
    QPushButton* startButton() const { return m_start; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* connectButton() const { return m_connect; }
    QCheckBox* stopAtFirstBox() const { return m_stopAtFirst; }
    // One box per offered rate (in scan order) and the address range; all rates and 1..247 at first.
    const std::vector<QCheckBox*>& rateBoxes() const { return m_rateBoxes; }
    QSpinBox* firstAddressBox() const { return m_firstAddress; }
    QSpinBox* lastAddressBox() const { return m_lastAddress; }
    QTableWidget* results() const { return m_results; }
    QLabel* statusLabel() const { return m_status; }
    QProgressBar* progressBar() const { return m_progress; }

    // Sets the program's link to the result in row `row` and opens its port.
    void useResult(int row);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void start();
    // The plan the fields describe, or none with the reason (no rate, an empty range).
    std::optional<ScanPlan> chosenPlan(QString* refusal) const;
    void showEstimate();
    void addFinding(const ScanFinding& finding);
    void showProgress();
    void onFinished(ScanEnd end);

    SerialModel& m_appLink;
    std::unique_ptr<SerialModel> m_scanLink;
    std::unique_ptr<BusScanner> m_scanner;
    QString m_port;
    std::function<void(int)> m_setAddress;
    QPointer<QWidget> m_context;
    bool m_appLinkWasOpen = false;
    bool m_closeWhenDone = false;

    QLabel* m_portValue = nullptr;
    QCheckBox* m_stopAtFirst = nullptr;
    std::vector<QCheckBox*> m_rateBoxes;
    QSpinBox* m_firstAddress = nullptr;
    QSpinBox* m_lastAddress = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_cancel = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    QTableWidget* m_results = nullptr;
    QPushButton* m_connect = nullptr;
};

// Opens the scan window for `port` (non-modal) over the window holding `context`.
BusScanWindow* showBusScan(SerialModel& appLink, const QString& port, std::function<void(int)> setAddress,
                           QWidget* context);
