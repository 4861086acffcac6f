#pragma once

#include "diagnostics/traffic_decode.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;
class SerialModel;

// The rows of a TrafficLog that pass the filter, as a table. Copies rows in as they come (refresh),
// so the log may drop its oldest rows without the table noticing.
class TrafficTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        Time,
        Direction,
        Frame,
        Function,
        Address,
        Register,
        Value,
        RoundTrip,
        Outcome,
        ColumnCount
    };

    TrafficTableModel(const TrafficLog& log, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Takes in the rows the log gained since the last refresh.
    void refresh();
    // Shows the log's rows anew through another filter.
    void setFilter(TrafficFilter filter);
    const TrafficFilter& filter() const { return m_filter; }
    const std::deque<TrafficRow>& shownRows() const { return m_rows; }

  private:
    const TrafficLog& m_log;
    TrafficFilter m_filter;
    std::deque<TrafficRow> m_rows;  // the newest rows that pass (at most a few thousand)
    std::uint64_t m_seen = 0;       // the log's totalRows() at the last refresh
};

// "通信记录": every request and every byte on the device link, decoded, with round trips and counters.
// Listens to the link only while shown; closing it only hides it.
class TrafficWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 250;

    // Where the names of registers come from when the window is shown (the catalogue, then the user's
    // lists).
    using NameSource = std::function<RegisterDirectory()>;
    TrafficWindow(SerialModel& link, NameSource names, QWidget* parent = nullptr);
    ~TrafficWindow() override;

    // The save-file dialog, replaceable so tests never block on a modal dialog.
    using SaveDialog = std::function<QString(QWidget* parent, const QString& title, const QString& proposed)>;
    static SaveDialog& saveDialog();

    TrafficTableModel* tableModel() const { return m_model; }
    const TrafficLog& log() const { return m_log; }
    QTableView* table() const { return m_table; }
    // Takes in what arrived now instead of at the next refresh tick.
    void refreshNow();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void buildCounters(class QGridLayout* grid);
    void showCounters();
    void applyFilter();
    void save();

    SerialModel& m_link;
    NameSource m_names;
    TrafficLog m_log;
    TrafficTableModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    QPushButton* m_pause = nullptr;
    QLineEdit* m_registerFilter = nullptr;
    QComboBox* m_outcomeFilter = nullptr;
    QTimer* m_refresh = nullptr;
    // Value labels of the counters: [0] the session, [1] the recent window.
    std::vector<QLabel*> m_counterLabels[2];
};

// Register names for the traffic view: the catalogue, then the custom page's two lists (as the page
// holds them, or as stored when the page has not been shown in this run).
RegisterDirectory knownRegisterNames();

// The traffic window of the main window holding `context`: made on first use, shown and raised.
TrafficWindow* showTrafficWindow(SerialModel& link, QWidget* context);
