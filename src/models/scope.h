#pragma once

// The scope panel: a live chart of the chosen status registers with a record toggle and a clear button
// under it. The panel never reads the device; replies fill the registers' chart buffers and the panel
// turns them into series whenever it paints.

#include "app/app_context.h"
#include "models/define.h"

#include <QAbstractButton>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class SerialModel;

// State of one panel. It lives as long as the panel; the samples belong to the registers and outlive it.
struct ScopeRegisterState {
    // Copy of SerialModel::isRecording(), refreshed at every rebuild; the link's state is the only truth.
    bool recording = false;
    // The last position pressed or dragged in the chart, in the chart's own pixel coordinates. Never
    // cleared, so the read-out stays where the user left it.
    std::optional<QPointF> cursor;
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

class ScopeRegister;

// The chart area: fills the space it is given and paints with a fresh ScopePainter each time. Series are
// taken from the registers at paint time, never kept between paints: their spans look into buffers that
// the next reply may reallocate.
class Scope : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kChartMargin = 40;

    explicit Scope(ScopeRegister& panel, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    ScopeRegister& m_panel;
};

// The panel that the tuning and custom pages embed. `registers` is called at every paint and must return
// the page's current list of registers to plot (shared records, in order).
class ScopeRegister : public QWidget {
    Q_OBJECT
  public:
    using RegisterProvider = std::function<std::vector<RegisterPtr>()>;
    // (parent, title, proposed file name, filter) -> chosen path, or an empty string on cancel.
    using SaveFileDialog = std::function<QString(QWidget* parent, const QString& title,
                                                 const QString& proposedName, const QString& filter)>;

    static constexpr char16_t kSaveGlyph = 0xE74E;
    static constexpr char16_t kDeleteGlyph = 0xE74D;

    ScopeRegister(AppContext& context, RegisterProvider registers, QWidget* parent = nullptr);

    // Rebuilds and redraws the panel: takes the link's recording state and repaints the chart with the
    // registers' current samples. Does nothing while the panel is not on screen, so a page's timer may
    // call it after the panel has gone from view. The pages call this every 10 ms; the chart is only
    // repainted when its picture can have changed (a new sample, another set of plotted registers, a
    // clear), since a full paint costs several milliseconds of a laptop's CPU.
    // (Hides QWidget::update(); the other overloads remain.)
    void update();
    using QWidget::update;

    ScopeRegisterState& state() { return m_state; }
    const ScopeRegisterState& state() const { return m_state; }
    std::vector<RegisterPtr> registers() const;

    // The save-file dialog used by the record toggle; QFileDialog::getSaveFileName unless replaced
    // (tests replace it so that nothing modal opens).
    void setSaveFileDialog(SaveFileDialog dialog) { m_saveFileDialog = std::move(dialog); }

    // The two buttons' actions, also reachable without a click.
    // Record toggle: stops a running record; otherwise asks for a "tvdata" file and records to it.
    void toggleRecord();
    // Gives every plotted register new empty chart buffers. chartIndexBuff is kept, so new samples go on
    // along the same time axis. Requests no redraw.
    void clearData();

    Scope* chart() const { return m_chart; }
    ToggleTooltop* saveButton() const { return m_saveButton; }
    ToggleTooltop* clearButton() const { return m_clearButton; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    friend class Scope;
    void rebuild();
    void setChartCursor(QPointF position);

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
    std::vector<SeriesMark> m_paintedMarks;

    SerialModel& m_serial;
    RegisterProvider m_registers;
    SaveFileDialog m_saveFileDialog;
    ScopeRegisterState m_state;
    Scope* m_chart = nullptr;
    ToggleTooltop* m_saveButton = nullptr;
    ToggleTooltop* m_clearButton = nullptr;
};
