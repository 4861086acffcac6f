#pragma once

// The pneumatic checks' window ("气路检查"), one per tuning page, on the branch chosen in it: the leak
// test ("检漏") with its decay curve, the zero check ("零点检查") with the zeroing it offers, and the
// calibration wizard ("标定向导") against a reference meter on the line or readings typed in. The window
// only asks and shows: the runs are the display-free ones the command line uses, pinned to the device
// chosen when they start, and they put back what they changed however they end (closing the window
// stops a run the same way).

#include "checks/calibration.h"
#include "checks/leak_test.h"
#include "checks/zero_check.h"
#include "widgets/app_context.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QPlainTextEdit;

// A line chart of one curve (time in seconds across, value up), with its range written at the corners.
class CurveChart : public QWidget {
    Q_OBJECT
  public:
    explicit CurveChart(QWidget* parent = nullptr);
    void setCurve(std::vector<checks::Point> points, QString unit);
    void addPoint(checks::Point p);
    const std::vector<checks::Point>& curve() const { return m_points; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<checks::Point> m_points;
    QString m_unit;
};

class ChecksWindow : public QWidget {
    Q_OBJECT
  public:
    enum class Page { Leak = 0, Zero = 1, Calibration = 2 };
    ChecksWindow(AppContext& ctx, int branch, QWidget* parent = nullptr);
    ~ChecksWindow() override;

    void showPage(Page page);
    void setBranch(int branch);
    bool isRunning() const { return m_control != nullptr; }
    // Ends the running check (it restores what it changed).
    void stopRun();
    // The journal the runs are appended to (tests point it elsewhere).
    void setJournalPath(QString path) { m_journalPath = std::move(path); }
    // The last result line each page shows.
    QString resultText(Page page) const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* buildLeakPage();
    QWidget* buildZeroPage();
    QWidget* buildCalibrationPage();
    Task<> runLeak();
    Task<> runZero(bool zero);
    Task<> runCalibration();
    // Why a check cannot start now (the port closed, another run on the line); empty when it can.
    QString startRefusal() const;
    checks::CheckControlPtr startControl();
    void finishRun();
    void setRunning(bool running);
    void journal(const char* kind, const nlohmann::ordered_json& entry);
    void exportCurve();
    void saveCertificate();
    int branch() const;
    checks::ReferenceSource referenceSource();

    AppContext& m_ctx;
    QString m_journalPath;
    checks::CheckControlPtr m_control;
    QComboBox* m_branch = nullptr;
    QTabWidget* m_tabs = nullptr;
    std::vector<QPushButton*> m_startButtons;
    QPushButton* m_stop = nullptr;
    // 检漏
    QDoubleSpinBox* m_leakPressure = nullptr;
    QDoubleSpinBox* m_leakSettle = nullptr;
    QDoubleSpinBox* m_leakSeconds = nullptr;
    QDoubleSpinBox* m_leakLimit = nullptr;
    QCheckBox* m_leakRetest = nullptr;
    QLabel* m_leakResult = nullptr;
    CurveChart* m_leakChart = nullptr;
    QPushButton* m_leakExport = nullptr;
    // 零点检查
    QDoubleSpinBox* m_zeroSeconds = nullptr;
    QCheckBox* m_zeroOffer = nullptr;
    QLabel* m_zeroResult = nullptr;
    QPushButton* m_zeroNow = nullptr;  // "调零并复查": offered after a check beyond its limits
    // 标定向导
    QSpinBox* m_calPoints = nullptr;
    QComboBox* m_calReference = nullptr;
    QSpinBox* m_meterAddress = nullptr;
    QSpinBox* m_meterRegister = nullptr;
    QCheckBox* m_calBurn = nullptr;
    QPlainTextEdit* m_calReport = nullptr;
    QPushButton* m_certificateButton = nullptr;
    QString m_certificate;
};
