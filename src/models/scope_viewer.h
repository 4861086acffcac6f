#pragma once

// A window that shows a recorded data file (.tvdata) in the scope's chart: paused, zoomable, with
// markers, legend and both exports. Non-modal; it deletes itself when closed.

#include "models/chart_view.h"
#include "models/tvdata_reader.h"

#include <QWidget>

class QLabel;
class ScopeChartView;

class ScopeDataViewer : public QWidget {
    Q_OBJECT
  public:
    ScopeDataViewer(const QString& path, TvdataContent content, QWidget* parent = nullptr);

    ScopeChartView* view() const { return m_view; }
    // The reader's findings (skipped lines, a cut last line, configuration entries).
    QLabel* notes() const { return m_notes; }

  private:
    ChartSnapshot m_snapshot;
    ScopeChartView* m_view = nullptr;
    QLabel* m_notes = nullptr;
};

// Reads `path` and shows it in a new viewer window; a file that cannot be read is reported in an error
// bar over `context`'s window and opens nothing.
ScopeDataViewer* openDataViewer(const QString& path, QWidget* context);
