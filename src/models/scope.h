#pragma once

// The scope panel: a live chart of the chosen status registers with a record toggle and a clear button
// under it. The panel never reads the device; replies fill the registers' chart buffers and the panel
// turns them into series whenever it paints.

#include "models/chart_view.h"
#include "models/define.h"
#include "models/scope_painter.h"
#include "widgets/app_context.h"

#include <QAbstractButton>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class SerialModel;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

// State of one chart view. It lives as long as the view; the samples belong to the registers (or the
// opened file) and outlive it.
struct ScopeRegisterState {
    // Copy of SerialModel::isRecording(), refreshed at every rebuild; the link's state is the only truth.
    bool recording = false;
    // Where the read-out stands: the last position pressed or dragged in the chart, in the chart's own
    // pixel coordinates; none while the read-out is hidden. A click on the chart shows it and the next
    // click hides it; Esc, 清除标记, 全图, 清除数据 and the 读数 toggle hide it too. An exported picture
    // holds it only while it is shown.
    std::optional<QPointF> cursor;
    // Paused: the chart shows the samples as they were when paused while sampling and recording go on.
    bool paused = false;
    // Zoom and pan on the time axis.
    ChartViewRange range;
    // Series left out by their legend entry, by name (the register stays ticked).
    QSet<QString> hidden;
    // Markers A then B (at most two), each on its sample.
    std::vector<ChartMarker> markers;
    // Why a marker went away by itself (its sample left the buffer); shown in the read-out until the next
    // marker is placed or the markers are cleared.
    QString markerNote;
    // Sample numbers (as the pages count them) or seconds since the first sample.
    TimeAxis timeAxis = TimeAxis::SampleNumbers;
    // Each series on its own value range.
    bool scaleEach = false;
};

// An icon-only button with a hover tool tip and, when toggleEnable is set, a 15 x 3 status bar centred
// under the icon: blue while toggleStatus is true, grey otherwise. The tool tip doubles as the accessible
// name, so screen readers and UI automation find the button by what the tool tip says.
class ToggleTooltop : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int kIconSize = 23;
    static constexpr int kBarWidth = 15;
    static constexpr int kBarHeight = 3;

    ToggleTooltop(char16_t glyph, const QString& message, std::function<void()> onPressed,
                  std::optional<bool> toggleEnable = std::nullopt,
                  std::optional<bool> toggleStatus = std::nullopt, QWidget* parent = nullptr);

    char16_t glyph() const { return m_glyph; }
    bool toggleEnable() const { return m_toggleEnable.value_or(false); }
    bool toggleStatus() const { return m_toggleStatus.value_or(false); }
    void setToggleStatus(std::optional<bool> status);
    // The bar's colour as drawn: transparent when the bar is off.
    QColor barColor() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    char16_t m_glyph;
    std::optional<bool> m_toggleEnable;
    std::optional<bool> m_toggleStatus;
};

class ScopeChartView;

// The chart area: fills the space it is given and paints with a fresh ScopePainter each time. Series are
// taken from the view at paint time, never kept between paints: their spans look into buffers that the
// next reply may overwrite.
//   left press and drag: the read-out cursor; a click on a shown read-out hides it, as Esc does;
//   right click: a marker (A, then B, then A again);
//   wheel: zoom the time axis around the pointer; Shift + wheel, or a middle-button drag: pan (paused);
//   double click: the full view.
class Scope : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kChartMargin = 40;

    explicit Scope(ScopeChartView& view, QWidget* parent = nullptr);
    ScopeTextCache& textCache() { return m_textCache; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    ScopeChartView& m_view;
    ScopeTextCache m_textCache;
    std::optional<double> m_panFrom;  // x of the middle-button drag
    // A left press on a shown read-out: where, until the pointer moves away (a drag moves the read-out)
    // or is released (the click hides it).
    std::optional<QPointF> m_pressOnReadout;
};

// The chart with its legend, zoom and marker controls and the two exports; the live panel and the data
// file viewer both show one. `series` is called whenever the chart is drawn or exported; the spans it
// returns must stay valid until control returns to the event loop.
class ScopeChartView : public QWidget {
    Q_OBJECT
  public:
    using SeriesProvider = std::function<std::vector<ChartData>()>;
    // (parent, title, proposed file name, filter) -> chosen path, or an empty string on cancel.
    using FileDialog = std::function<QString(QWidget* parent, const QString& title,
                                             const QString& proposedName, const QString& filter)>;

    explicit ScopeChartView(SeriesProvider series, QWidget* parent = nullptr);

    ScopeRegisterState& state() { return m_state; }
    const ScopeRegisterState& state() const { return m_state; }
    // The series as the chart shows them: on the chosen time axis. In seconds the times are made here and
    // kept for the next few calls (the spans look into them).
    std::vector<ChartData> series() const;

    // Where the seconds axis counts from: the first shown sample unless set (the viewer sets the start
    // of the record, so the axis reads the file's own times).
    void setSecondsOrigin(std::optional<ChartClock::time_point> origin) { m_secondsOrigin = origin; }
    void setTimeAxis(TimeAxis axis);
    // Live views keep a zoomed window on the newest samples; paused views and files keep it in place.
    void setFollowLive(bool follow) { m_followLive = follow; }
    void setSaveFileDialog(FileDialog dialog) { m_saveFileDialog = std::move(dialog); }

    // The gestures' actions, in chart pixels.
    void zoomAt(double chartX, double factor);
    void panBy(double chartPixels);
    void showFullView();
    void placeMarker(double chartX);
    void clearMarkers();
    void setSeriesShown(const QString& name, bool shown);
    void setScaleEach(bool each);
    // Shows the read-out at a chart position / hides it.
    void setCursor(QPointF position);
    void hideReadout();
    // The 读数 toggle: hides a shown read-out, or shows it at the newest samples.
    void toggleReadout();

    // The exported picture: the legend above the chart (a swatch and the name of each shown series) and
    // a caption under it with the stretch of time shown.
    struct ExportLayout {
        QSize image;
        QRect chart;
        std::vector<QRectF> swatches;  // per shown series, in order
        std::vector<QPointF> names;    // where each name's text starts (its baseline)
        QRectF caption;
    };
    ExportLayout exportLayout(const std::vector<ChartData>& series, QSize chartSize) const;
    // The caption: what part of the time axis the chart shows ("序号 1000 – 1299 (31.2 s)").
    QString spanCaption(const std::vector<ChartData>& series, QSizeF chartSize) const;

    // Writes the chart as PNG / the plotted data as CSV; the reason when it fails.
    std::optional<QString> exportImage(const QString& path);
    std::optional<QString> exportCsv(const QString& path);

    // Brings the legend and the marker read-out up to date and repaints the chart.
    void refresh();

    // The painter for the current state at a size (also what the PNG export draws).
    ScopePainter painterFor(const std::vector<ChartData>& series, QSizeF size) const;
    // The time under a chart x position with the current view.
    double timeAt(double chartX) const;

    Scope* chart() const { return m_chart; }
    QWidget* legend() const { return m_legend; }
    QList<QToolButton*> legendEntries() const;
    QLabel* markerLabel() const { return m_markerLabel; }
    QPushButton* fullViewButton() const { return m_fullView; }
    QPushButton* clearMarkersButton() const { return m_clearMarkers; }
    QCheckBox* scaleEachBox() const { return m_scaleEach; }
    QPushButton* readoutButton() const { return m_readout; }
    QPushButton* exportImageButton() const { return m_exportImage; }
    QPushButton* exportCsvButton() const { return m_exportCsv; }
    QComboBox* timeAxisBox() const { return m_timeAxis; }
    // Where the owner adds its own buttons (left of the view's).
    QHBoxLayout* toolRow() const { return m_toolRow; }

  private:
    void rebuildLegend(const QStringList& names);
    void updateMarkerLabel(const std::vector<ChartData>& series);
    void exportWithDialog(bool image);
    TimeWindow dataWindow(const std::vector<ChartData>& series) const;
    std::vector<bool> hiddenFlags(const std::vector<ChartData>& series) const;
    // Drops the markers whose samples have left the buffers and says so in markerNote.
    void pruneMarkers(const std::vector<ChartData>& series);

    SeriesProvider m_series;
    std::optional<ChartClock::time_point> m_secondsOrigin;
    mutable std::deque<std::vector<std::vector<double>>> m_secondsStore;
    FileDialog m_saveFileDialog;
    ScopeRegisterState m_state;
    bool m_followLive = false;
    QStringList m_legendNames;
    Scope* m_chart = nullptr;
    QWidget* m_legend = nullptr;
    QHBoxLayout* m_legendLayout = nullptr;
    QLabel* m_markerLabel = nullptr;
    QPushButton* m_fullView = nullptr;
    QPushButton* m_clearMarkers = nullptr;
    QCheckBox* m_scaleEach = nullptr;
    QPushButton* m_readout = nullptr;
    QPushButton* m_exportImage = nullptr;
    QPushButton* m_exportCsv = nullptr;
    QComboBox* m_timeAxis = nullptr;
    QHBoxLayout* m_toolRow = nullptr;
};

// The panel that the tuning and custom pages embed. `registers` is called at every paint and must return
// the page's current list of registers to plot (shared records, in order).
class ScopeRegister : public QWidget {
    Q_OBJECT
  public:
    using RegisterProvider = std::function<std::vector<RegisterPtr>()>;
    using SaveFileDialog = ScopeChartView::FileDialog;

    static constexpr char16_t kSaveGlyph = 0xE74E;
    static constexpr char16_t kDeleteGlyph = 0xE74D;

    ScopeRegister(AppContext& context, RegisterProvider registers, QWidget* parent = nullptr);

    // Rebuilds and redraws the panel: takes the link's recording state and repaints the chart with the
    // registers' current samples. Does nothing while the panel is not on screen, so a page's timer may
    // call it after the panel has gone from view. The pages call this as answers arrive; the chart is
    // only repainted when its picture can have changed (a new sample, another set of plotted registers,
    // a clear), for new samples once per sampling round (when every plotted series holds a sample of the
    // newest round, or kLongestRoundWait after a round's first answer when it stays incomplete), and at
    // most once per screen refresh: a user sees no more, and each paint costs CPU.
    // (Hides QWidget::update(); the other overloads remain.)
    void update();
    using QWidget::update;

    ScopeRegisterState& state() { return m_view->state(); }
    const ScopeRegisterState& state() const { return m_view->state(); }
    std::vector<RegisterPtr> registers() const;

    // The save-file dialog used by the record toggle and the exports; QFileDialog::getSaveFileName unless
    // replaced (tests replace it so that nothing modal opens). The open-file dialog likewise.
    void setSaveFileDialog(SaveFileDialog dialog);
    void setOpenFileDialog(SaveFileDialog dialog) { m_openFileDialog = std::move(dialog); }
    // Called whenever the chart is about to be repainted with new samples: a page shows its live values
    // then too, so both reach the screen in one paint and at the same rate.
    void setOnRepaint(std::function<void()> onRepaint) { m_onRepaint = std::move(onRepaint); }
    // Longest a new sample waits for the rest of its sampling round.
    static constexpr std::chrono::milliseconds kLongestRoundWait{250};
    // Shortest time between two repaints of the chart (one screen refresh unless set).
    void setMinimumRepaintInterval(std::chrono::milliseconds interval) { m_repaintInterval = interval; }
    // The single-shot timer that carries a repaint put off (tests look at it).
    QTimer* deferredRepaintTimer() const { return m_deferredRepaint; }

    // The buttons' actions, also reachable without a click.
    // Record toggle: stops a running record; otherwise asks for a "tvdata" file and records to it, after
    // checking that its folder exists and can be written.
    void toggleRecord();
    // Gives every plotted register new empty chart buffers and repaints. chartIndexBuff is kept, so new
    // samples go on along the same time axis.
    void clearData();
    // Freezes the chart (sampling and recording go on) / goes back to the live samples.
    void setPaused(bool paused);
    // Asks for a recorded data file and opens it in a viewer window.
    void openDataFile();

    ScopeChartView* view() const { return m_view; }
    Scope* chart() const { return m_view->chart(); }
    ToggleTooltop* saveButton() const { return m_saveButton; }
    ToggleTooltop* clearButton() const { return m_clearButton; }
    QPushButton* pauseButton() const { return m_pauseButton; }
    QPushButton* openFileButton() const { return m_openFileButton; }
    QLabel* recordLabel() const { return m_recordLabel; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    std::vector<ChartData> liveSeries() const;
    void rebuild();
    void updateRecordLabel();

    // What the chart's picture depends on, apart from the cursor and the size: per plotted register its
    // identity, sample count and newest sample.
    struct SeriesMark {
        const RegisterInformation* reg = nullptr;
        std::size_t samples = 0;
        double lastTime = 0.0;
        double lastValue = 0.0;
        bool operator==(const SeriesMark&) const = default;
    };
    std::vector<SeriesMark> seriesMarks() const;
    // The newest round (sample time) that every plotted series holds a sample of; minus infinity when
    // one has none.
    static double wholeRound(const std::vector<SeriesMark>& marks);
    std::vector<SeriesMark> m_paintedMarks;
    // When the first sample not yet on screen was seen.
    std::optional<std::chrono::steady_clock::time_point> m_unshownSince;

    SerialModel& m_serial;
    RegisterProvider m_registers;
    SaveFileDialog m_saveFileDialog;
    SaveFileDialog m_openFileDialog;
    std::function<void()> m_onRepaint;
    std::optional<ChartSnapshot> m_snapshot;  // the paused picture
    // A chart that moves on 30 times a second scrolls smoothly; each paint of eight full series costs
    // about a millisecond, and on a fast line the rounds come 40 times a second or more.
    static constexpr std::chrono::milliseconds kShortestRepaintInterval{33};
    std::chrono::milliseconds m_repaintInterval{kShortestRepaintInterval};
    std::chrono::steady_clock::time_point m_lastRepaint{};
    QTimer* m_deferredRepaint = nullptr;
    ScopeChartView* m_view = nullptr;
    ToggleTooltop* m_saveButton = nullptr;
    ToggleTooltop* m_clearButton = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_openFileButton = nullptr;
    QLabel* m_recordLabel = nullptr;
};
