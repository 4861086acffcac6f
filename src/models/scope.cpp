/*
 * Draws register samples as curves and handles zoom, pan, markers, read-out, export and recording.
 * Pointer, wheel and key events on Scope become calls on ScopeChartView, which keeps the state,
 * changes it and calls refresh() to bring legend, marker label and buttons in line and schedule a
 * paint. The paint then asks the provider for the series again. ScopeRegister supplies that
 * provider, live registers or a snapshot while paused, and its update() decides when new samples
 * are worth a repaint. The series are views into buffers held elsewhere, so they are fetched anew
 * for each use.
 */
#include "models/scope.h"

#include "widgets/accent_color.h"

#include "models/chart_csv.h"
#include "models/device.h"
#include "models/number_format.h"
#include "models/scope_painter.h"
#include "models/scope_viewer.h"
#include "widgets/common_widget.h"
#include "widgets/theme_colors.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

constexpr QRgb kBarOffColor = 0xFFA19F9D;
constexpr QRgb kGlyphColor = 0xFF484644;
constexpr int kButtonSize = 40;

// The icon font that carries these code points ships with Windows; elsewhere the style's own icon for the
// same meaning stands in.
std::optional<QString> iconFontFamily() {
    // Worked out on the first call and kept for the buttons that follow. The order of the names is
    // the order of preference where both fonts are installed.
    static const std::optional<QString> family = []() -> std::optional<QString> {
        const QStringList families = QFontDatabase::families();
        for (const QString& name :
             {QStringLiteral("Segoe Fluent Icons"), QStringLiteral("Segoe MDL2 Assets")}) {
            if (families.contains(name))
                return name;
        }
        return std::nullopt;
    }();
    return family;
}

// Knows two meanings: the delete glyph gets the trash icon and whatever else is passed gets the
// save icon, so a button with a new glyph needs a case of its own here.
QStyle::StandardPixmap fallbackIcon(char16_t glyph) {
    return glyph == ScopeRegister::kDeleteGlyph ? QStyle::SP_TrashIcon : QStyle::SP_DialogSaveButton;
}

}  // namespace

// ---- ToggleTooltop

ToggleTooltop::ToggleTooltop(char16_t glyph, const QString& message, std::function<void()> onPressed,
                             std::optional<bool> toggleEnable, std::optional<bool> toggleStatus,
                             QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph), m_toggleEnable(toggleEnable), m_toggleStatus(toggleStatus) {
    setToolTip(message);
    // The glyph says nothing to a screen reader, so the tooltip's text doubles as the accessible
    // name.
    setAccessibleName(message);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);  // repaint on enter and leave for the hover shade
    setFixedSize(kButtonSize, kButtonSize);
    // An empty function is not connected, since calling it would throw std::bad_function_call.
    if (onPressed)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(onPressed)] { action(); });
}

// The comparison covers the empty state too: going from no status to false is a change. An equal
// status asks for no repaint, so ScopeRegister::rebuild() can pass the present one each time.
void ToggleTooltop::setToggleStatus(std::optional<bool> status) {
    if (m_toggleStatus == status)
        return;
    m_toggleStatus = status;
    QWidget::update();
}

QColor ToggleTooltop::barColor() const {
    // paintEvent() fills the strip in either case, so a button that is no toggle gets an invisible
    // bar and keeps its icon at the same height as the others.
    if (!toggleEnable())
        return Qt::transparent;
    return QColor::fromRgba(toggleStatus() ? kAccentColor : kBarOffColor);
}

QSize ToggleTooltop::sizeHint() const {
    return {kButtonSize, kButtonSize};
}

void ToggleTooltop::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (isDown() || underMouse()) {
        p.setPen(Qt::NoPen);
        // Black with an alpha of 24 out of 255 when pressed and 12 when merely hovered, so it
        // darkens whatever colour lies beneath.
        p.setBrush(QColor(0, 0, 0, isDown() ? 0x18 : 0x0C));
        p.drawRoundedRect(rect(), 4, 4);
    }
    if (hasFocus()) {
        p.setPen(QPen(palette().highlight(), 1));
        p.setBrush(Qt::NoBrush);
        // Moved in by half a pixel, so that the line, one pixel wide, covers whole pixels and is
        // not cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    // Centred in the part above the bar, which is why the bar's height is taken off before
    // halving.
    const QRect iconRect((width() - kIconSize) / 2, (height() - kBarHeight - kIconSize) / 2, kIconSize,
                         kIconSize);
    if (auto family = iconFontFamily()) {
        QFont font(*family);
        font.setPixelSize(kIconSize);
        p.setFont(font);
        p.setPen(QColor::fromRgba(kGlyphColor));
        p.drawText(iconRect, Qt::AlignCenter, QString(QChar(m_glyph)));
    } else {
        style()->standardIcon(fallbackIcon(m_glyph), nullptr, this).paint(&p, iconRect);
    }
    p.fillRect(QRect((width() - kBarWidth) / 2, height() - kBarHeight, kBarWidth, kBarHeight), barColor());
}

// ---- Scope

namespace {

constexpr double kWheelStep = 0.8;  // one wheel notch shows 80 % of the window
constexpr int kMarkerLabelWidth = 190;

constexpr int kSwatchWidth = 24;
constexpr int kSwatchHeight = 12;

// A short stretch of the series' line: its colour, dashed when the line is.
void paintSwatch(QPainter& painter, QRectF box, std::size_t seriesIndex) {
    // Saved and restored because exportImage() goes on to draw the series' name with the same
    // painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    QPen pen = seriesPen(seriesIndex);
    // A flat cap ends the line at the edge of the box; a square or round one would reach beyond it
    // and lengthen the dashes at the cost of their gaps.
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    // The middle of a pixel row keeps a thin line sharp: a box 12 high at 0 has its centre at 6,
    // and the line goes to 6.5.
    const double y = std::floor(box.center().y()) + 0.5;
    painter.drawLine(QPointF(box.left(), y), QPointF(box.right(), y));
    painter.restore();
}

QIcon swatch(std::size_t seriesIndex) {
    QPixmap pixmap(kSwatchWidth, kSwatchHeight);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintSwatch(painter, QRectF(0, 0, kSwatchWidth, kSwatchHeight), seriesIndex);
    return QIcon(pixmap);
}

// The default dialog, which setSaveFileDialog() can replace. An empty string means that the user
// cancelled, and the callers test for it.
ScopeChartView::FileDialog qtSaveDialog() {
    return [](QWidget* parent, const QString& title, const QString& proposedName, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, proposedName, filter);
    };
}

// Why recording into `path` cannot start, checked before the link is switched on; the file itself is
// only created by the first sample written.
std::optional<QString> recordFolderProblem(const QString& path) {
    // Goes from the folder to the file and reports the first obstacle; nullopt means that none was
    // found. A file that does not exist yet is no obstacle, so its own permission is asked about
    // only when it exists.
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    if (!folder.exists() || !folder.isDir())
        return QStringLiteral("文件夹不存在: %1").arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
    if (!folder.isWritable())
        return QStringLiteral("文件夹不可写: %1").arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
    if (file.exists() && !file.isWritable())
        return QStringLiteral("文件不可写: %1").arg(QDir::toNativeSeparators(file.absoluteFilePath()));
    return std::nullopt;
}

}  // namespace

Scope::Scope(ScopeChartView& view, QWidget* parent) : QWidget(parent), m_view(view) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(200, 120);
    setAccessibleName(QStringLiteral("曲线图"));
    // The chart fills every pixel itself, mixing its background with the window colour beneath, so the
    // widgets under it need no repaint when it changes.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A click gives it the keyboard, so Esc hides the read-out it just placed.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleDescription(
        QStringLiteral("单击显示读数, 再次单击或 Esc 隐藏; 按下拖动移动读数; 右键放置标记; "
                       "滚轮缩放; Shift+滚轮或中键拖动平移; 双击显示全部"));
}

void Scope::paintEvent(QPaintEvent*) {
    // Series are made here, at paint time, so that their spans never outlive the buffers they look into.
    ScopePainter painter = m_view.painterFor(m_view.series(), QSizeF(size()));
    // The cache belongs to the widget and lasts from paint to paint, while the painter is made
    // anew each time.
    painter.textCache = &m_textCache;
    painter.backdrop = palette().color(QPalette::Window);
    QPainter canvas(this);
    painter.paint(canvas, QSizeF(size()));
}

// With no read-out on screen a left press places one at once. With one shown the press is only
// remembered in m_pressOnReadout, and the move and release handlers settle what it was.
void Scope::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        m_view.placeMarker(event->position().x());
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        m_panFrom = event->position().x();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    // A shown read-out stays put until the press turns out to be a drag (it moves) or a click (it goes).
    if (m_view.state().cursor) {
        m_pressOnReadout = event->position();
        return;
    }
    m_view.setCursor(event->position());
}

void Scope::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::MiddleButton) && m_panFrom) {
        // Pans by the step since the last event and then starts from the new position: a drag from
        // 300 to 290 pans by 10 pixels, and on to 285 by 5 more. Without the update the first 10
        // would be counted twice.
        m_view.panBy(*m_panFrom - event->position().x());
        m_panFrom = event->position().x();
        return;
    }
    // Without mouse tracking, move events only arrive while a button is held: a drag, not a hover.
    if (!(event->buttons() & Qt::LeftButton))
        return;
    // Jitter below the system's drag distance still counts as a click. Once it is passed,
    // m_pressOnReadout is cleared, so the read-out follows the later moves and the release does
    // not hide it.
    if (m_pressOnReadout &&
        (event->position() - *m_pressOnReadout).manhattanLength() < QApplication::startDragDistance())
        return;
    m_pressOnReadout.reset();
    m_view.setCursor(event->position());
}

// Hides the read-out only if the press began with one shown and did not become a drag. After a
// press that has just placed a read-out m_pressOnReadout is empty, so that one stays.
void Scope::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_pressOnReadout)
        m_view.hideReadout();
    m_pressOnReadout.reset();
}

void Scope::keyPressEvent(QKeyEvent* event) {
    // Esc is taken only while there is a read-out to hide. Otherwise the base class passes it on,
    // so that a dialog around the chart can still close on it.
    if (event->key() == Qt::Key_Escape && m_view.state().cursor) {
        m_view.hideReadout();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Qt sends a press and a release before the double click, so the first click has already placed or
// hidden a read-out; showFullView() clears it together with the zoom.
void Scope::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_view.showFullView();
}

void Scope::wheelEvent(QWheelEvent* event) {
    const QPoint angle = event->angleDelta();
    const bool pan = (event->modifiers() & Qt::ShiftModifier) || std::abs(angle.x()) > std::abs(angle.y());
    // angleDelta counts 120 for one notch; finer wheels and touchpads send parts of it, 30 being a
    // quarter. With Shift held a plain wheel may still report its turn in y, so x is used for
    // panning only when it holds something.
    const double notches = double(pan && angle.x() != 0 ? angle.x() : angle.y()) / 120.0;
    if (notches == 0)
        return;
    // One notch pans by a tenth of the width, 80 pixels at 800. Zooming multiplies per notch, so
    // that steps undo one another: one notch forward gives 0.8, one back gives 1 / 0.8 = 1.25.
    if (pan)
        m_view.panBy(-notches * width() / 10);
    else
        m_view.zoomAt(event->position().x(), std::pow(kWheelStep, notches));
    event->accept();
}

// ---- ScopeChartView

ScopeChartView::ScopeChartView(SeriesProvider series, QWidget* parent)
    : QWidget(parent), m_series(std::move(series)), m_saveFileDialog(qtSaveDialog()) {
    m_legend = new QWidget(this);
    m_legendLayout = new QHBoxLayout(m_legend);
    // The 20 is the axisGap that painterFor() sets and panBy() subtracts; the three have to change
    // together.
    m_legendLayout->setContentsMargins(int(Scope::kChartMargin) + 20, 0, 0, 0);
    m_legendLayout->setSpacing(4);
    // This stretch stays last: rebuildLegend() inserts each entry at its own index in front of it,
    // which keeps the entries to the left.
    m_legendLayout->addStretch(1);

    m_chart = new Scope(*this, this);
    m_markerLabel = new QLabel(this);
    m_markerLabel->setFixedWidth(kMarkerLabelWidth);
    m_markerLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_markerLabel->setWordWrap(true);
    m_markerLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Its room is kept while it is hidden: a chart that narrowed when the first marker appeared would move
    // every sample under the pointer.
    // Nor does its text change the chart's height: the label takes the height the chart has.
    QSizePolicy labelPolicy = m_markerLabel->sizePolicy();
    labelPolicy.setRetainSizeWhenHidden(true);
    labelPolicy.setVerticalPolicy(QSizePolicy::Ignored);
    m_markerLabel->setSizePolicy(labelPolicy);
    m_markerLabel->hide();

    m_fullView = new QPushButton(QStringLiteral("全图"), this);
    m_fullView->setToolTip(QStringLiteral("显示全部数据 (双击曲线图)"));
    m_clearMarkers = new QPushButton(QStringLiteral("清除标记"), this);
    m_clearMarkers->setToolTip(QStringLiteral("右键单击曲线图放置标记 A、B"));
    m_scaleEach = new QCheckBox(QStringLiteral("分别缩放"), this);
    m_scaleEach->setToolTip(QStringLiteral("每条曲线按自己的范围显示"));
    m_readout = new QPushButton(QStringLiteral("读数"), this);
    m_readout->setCheckable(true);
    m_readout->setToolTip(QStringLiteral("显示或隐藏读数框 (单击曲线图放置, 再次单击或 Esc 隐藏)"));
    m_exportImage = new QPushButton(QStringLiteral("导出图片"), this);
    m_exportCsv = new QPushButton(QStringLiteral("导出CSV"), this);
    m_timeAxis = new QComboBox(this);
    m_timeAxis->addItem(QStringLiteral("序号"));
    m_timeAxis->addItem(QStringLiteral("秒"));
    m_timeAxis->setToolTip(QStringLiteral("横轴: 采样序号, 或自第一个样本起的秒数 (采样中断处留空)"));
    auto* timeAxisLabel = new QLabel(QStringLiteral("时间轴"), this);
    timeAxisLabel->setBuddy(m_timeAxis);
    connect(m_timeAxis, &QComboBox::currentIndexChanged, this,
            [this](int index) { setTimeAxis(index == 1 ? TimeAxis::Seconds : TimeAxis::SampleNumbers); });
    connect(m_fullView, &QPushButton::clicked, this, [this] { showFullView(); });
    connect(m_clearMarkers, &QPushButton::clicked, this, [this] { clearMarkers(); });
    connect(m_scaleEach, &QCheckBox::toggled, this, [this](bool on) { setScaleEach(on); });
    // Bound to clicked and not to toggled: refresh() sets this button's check mark to match the
    // read-out, and toggled would fire on that and flip the read-out again.
    connect(m_readout, &QPushButton::clicked, this, [this] { toggleReadout(); });
    connect(m_exportImage, &QPushButton::clicked, this, [this] { exportWithDialog(true); });
    connect(m_exportCsv, &QPushButton::clicked, this, [this] { exportWithDialog(false); });

    m_toolRow = new QHBoxLayout;
    m_toolRow->setContentsMargins(0, 0, 0, 0);
    m_toolRow->setSpacing(6);
    // Pushes the tools to the right. ScopeRegister inserts its own buttons ahead of this stretch,
    // so they end up at the left.
    m_toolRow->addStretch(1);
    for (QWidget* w :
         std::initializer_list<QWidget*>{timeAxisLabel, m_timeAxis, m_readout, m_fullView, m_clearMarkers,
                                         m_scaleEach, m_exportImage, m_exportCsv})
        m_toolRow->addWidget(w);

    auto* chartRow = new QHBoxLayout;
    chartRow->setContentsMargins(0, 0, 0, 0);
    chartRow->setSpacing(0);
    chartRow->addWidget(m_chart, 1);
    chartRow->addWidget(m_markerLabel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_legend);
    layout->addLayout(chartRow, 1);
    layout->addLayout(m_toolRow);
}

// For the sample axis the provider's series pass through as they are. For seconds, each time span
// is swapped for elapsed seconds computed here and held in m_secondsStore, so the result must not
// be kept beyond the life of the buffers behind it.
std::vector<ChartData> ScopeChartView::series() const {
    std::vector<ChartData> raw = m_series ? m_series() : std::vector<ChartData>{};
    if (m_state.timeAxis != TimeAxis::Seconds)
        return raw;
    // One origin serves all the series, the fixed one where it is set or else the earliest stamp
    // among them, so that their points stay comparable in time.
    const std::optional<ChartClock::time_point> origin =
        m_secondsOrigin ? m_secondsOrigin : earliestStamp(raw);
    std::vector<std::vector<double>> store;
    store.reserve(raw.size());
    for (const ChartData& s : raw) store.push_back(origin ? secondsSince(s, *origin) : std::vector<double>{});
    // Callers may hold the series of an earlier call while asking again (a gesture works out the data
    // span and then the time under the pointer): the newest few stay alive.
    m_secondsStore.push_back(std::move(store));
    while (m_secondsStore.size() > 4) m_secondsStore.pop_front();
    // With four sets kept, a caller's seconds survive three further calls of series() on this
    // axis; the fourth drops them. A gesture that needs more nested calls needs a larger store.
    const std::vector<std::vector<double>>& seconds = m_secondsStore.back();
    // The spans are cut to the number of seconds, so that index i means the same sample in each of
    // them. Without an origin that number is 0 and the series comes out empty.
    for (std::size_t m = 0; m < raw.size(); ++m) {
        raw[m].time = seconds[m];
        raw[m].data = raw[m].data.first(std::min(raw[m].data.size(), seconds[m].size()));
        raw[m].stamps = raw[m].stamps.first(std::min(raw[m].stamps.size(), seconds[m].size()));
        raw[m].segmentStarts =
            raw[m].segmentStarts.first(std::min(raw[m].segmentStarts.size(), seconds[m].size()));
    }
    return raw;
}

// Reached from the combo box and from code alike. The box is brought in line first, with its
// signal blocked so that it does not call back in here, and an axis that is already set ends the
// call.
void ScopeChartView::setTimeAxis(TimeAxis axis) {
    if (m_timeAxis->currentIndex() != (axis == TimeAxis::Seconds ? 1 : 0)) {
        const QSignalBlocker block(m_timeAxis);
        m_timeAxis->setCurrentIndex(axis == TimeAxis::Seconds ? 1 : 0);
    }
    if (m_state.timeAxis == axis)
        return;
    m_state.timeAxis = axis;
    // The zoom is in the other axis's units; markers without stamps cannot be found on the new axis.
    m_state.range.reset();
    std::erase_if(m_state.markers, [](const ChartMarker& m) { return !m.stamp; });
    refresh();  // markers find their samples by stamp on the new axis
}

// One flag per series, in the order of the vector. Hiding is remembered by name and not by index,
// so it holds when series are added or reordered; two with the same name are hidden together.
std::vector<bool> ScopeChartView::hiddenFlags(const std::vector<ChartData>& series) const {
    std::vector<bool> hidden;
    hidden.reserve(series.size());
    for (const ChartData& s : series) hidden.push_back(m_state.hidden.contains(s.name));
    return hidden;
}

// Finds the sample of each marker again and stores its present time along with the old stamp. A
// marker that is not found is dropped with a line in markerNote, which adds up over several calls
// until placeMarker() or clearMarkers() empties it.
void ScopeChartView::pruneMarkers(const std::vector<ChartData>& series) {
    const std::vector<bool> hidden = hiddenFlags(series);
    std::vector<ChartMarker> kept;
    for (std::size_t k = 0; k < m_state.markers.size(); ++k) {
        const ChartMarker& marker = m_state.markers[k];
        if (auto at = markerTime(series, hidden, marker)) {
            kept.push_back({*at, marker.stamp});
            continue;
        }
        // The letter comes from the position before the removal: index 0 is A, index 1 is B. When
        // A goes while B stays, B moves to the front and is called A from then on, which the added
        // remark tells the user.
        m_state.markerNote +=
            QStringLiteral("标记 %1 的样本已移出缓冲区, 标记已移除").arg(QChar(u'A' + int(k)));
        if (k == 0 && m_state.markers.size() > 1)
            m_state.markerNote += QStringLiteral(" (标记 B 现为 A)");
        m_state.markerNote += u'\n';
    }
    m_state.markers = std::move(kept);
}

QList<QToolButton*> ScopeChartView::legendEntries() const {
    // The widget tree itself is the list of entries, so there is no second one to keep in step
    // when rebuildLegend() deletes them.
    return m_legend->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly);
}

// Spans the shown series alone, so hiding a long one shortens the full view. With nothing to
// measure it returns 0 to 1, which gives zoom and pan a width above zero to work with.
TimeWindow ScopeChartView::dataWindow(const std::vector<ChartData>& series) const {
    std::vector<ChartData> shown;
    for (const ChartData& s : series) {
        if (!m_state.hidden.contains(s.name))
            shown.push_back(s);
    }
    return dataSpan(shown).value_or(TimeWindow{0, 1});
}

// The view's state becomes a painter here for the screen, the export and the conversion from
// pixels to time, so that these agree on margins, hidden series and ranges.
ScopePainter ScopeChartView::painterFor(const std::vector<ChartData>& series, QSizeF) const {
    ScopePainter painter;
    painter.series = series;
    painter.chartMargin = Scope::kChartMargin;
    painter.axisGap = 20;
    painter.cursor = m_state.cursor;
    painter.colors = isDarkTheme(palette()) ? scope::kDarkChart : scope::kLightChart;
    painter.scaleEach = m_state.scaleEach;
    painter.secondsAxis = m_state.timeAxis == TimeAxis::Seconds;
    painter.hidden = hiddenFlags(series);
    for (const ChartMarker& marker : m_state.markers) {
        if (auto at = markerTime(series, painter.hidden, marker))
            painter.markers.push_back(*at);
    }
    // Without a zoom the window stays unset and the range is left to the painter.
    if (m_state.range.zoomed())
        painter.window = m_state.range.visible(dataWindow(series), m_followLive);
    return painter;
}

// Turns the drawing round: it sets up the painter and the geometry for the chart's present size
// and asks which time lies at the pixel. A margin or gap changed in painterFor() is thereby picked
// up here as well.
double ScopeChartView::timeAt(double chartX) const {
    const std::vector<ChartData> s = series();
    const ScopePainter painter = painterFor(s, QSizeF(m_chart->size()));
    const scope::Geometry g{double(m_chart->width()), double(m_chart->height()), painter.chartMargin,
                            painter.axisGap};
    return g.timeAt(painter.ranges(), chartX);
}

void ScopeChartView::zoomAt(double chartX, double factor) {
    const std::vector<ChartData> s = series();
    // timeAt() is evaluated before zoom() runs, so the time under the pointer still comes from the
    // range on screen. It calls series() again, which `s` outlives thanks to the sets kept there.
    m_state.range.zoom(dataWindow(s), m_followLive, timeAt(chartX), factor);
    refresh();
}

void ScopeChartView::panBy(double chartPixels) {
    const std::vector<ChartData> s = series();
    const TimeWindow data = dataWindow(s);
    const TimeWindow shown = m_state.range.visible(data, m_followLive);
    // Pixels become axis units by the share of the plot they cover: on a plot 600 pixels wide that
    // shows 300 samples, 60 pixels are a tenth and pan by 30 samples. A chart too narrow to have a
    // plot does not pan, which also avoids dividing by zero.
    const double plotWidth = m_chart->width() - 2 * Scope::kChartMargin - 20;
    if (plotWidth > 0)
        m_state.range.pan(data, chartPixels / plotWidth * shown.width());
    refresh();
}

// Drops the zoom and the read-out; markers, hidden series and scaling stay as they are.
void ScopeChartView::showFullView() {
    m_state.range.reset();
    m_state.cursor.reset();
    refresh();
}

void ScopeChartView::placeMarker(double chartX) {
    const double time = timeAt(chartX);
    const std::vector<ChartData> s = series();
    const std::optional<ChartMarker> marker = markerAt(s, hiddenFlags(s), time);
    if (!marker)
        return;
    // Two markers at most, and a third pushes out the older one: with A at 10 and B at 20, a new
    // one at 30 leaves 20 as A and 30 as B.
    if (m_state.markers.size() >= 2)
        m_state.markers = {m_state.markers[1]};
    m_state.markers.push_back(*marker);
    m_state.markerNote.clear();
    refresh();
}

// Takes the note and the read-out along, so one call from clearData() removes whatever pointed at
// the old samples.
void ScopeChartView::clearMarkers() {
    m_state.markers.clear();
    m_state.markerNote.clear();
    m_state.cursor.reset();
    refresh();
}

// The name need not be plotted at the moment: hiding it is remembered and applies once a series of
// that name appears.
void ScopeChartView::setSeriesShown(const QString& name, bool shown) {
    if (shown)
        m_state.hidden.remove(name);
    else
        m_state.hidden.insert(name);
    refresh();
}

void ScopeChartView::setScaleEach(bool each) {
    m_state.scaleEach = each;
    // setChecked() fires toggled, which calls this method once more. By then box and value agree,
    // so the nested call only refreshes and the recursion ends there.
    if (m_scaleEach->isChecked() != each)
        m_scaleEach->setChecked(each);
    refresh();
}

void ScopeChartView::setCursor(QPointF position) {
    // Kept in chart pixels and not as a time, so the read-out stays in its place while a live
    // chart moves on beneath it.
    m_state.cursor = position;
    refresh();
}

void ScopeChartView::hideReadout() {
    m_state.cursor.reset();
    refresh();
}

void ScopeChartView::toggleReadout() {
    if (m_state.cursor) {
        hideReadout();
        return;
    }
    // At the newest samples, halfway up: where a live chart's values are read.
    const double plotRight = m_chart->width() - Scope::kChartMargin - 1;
    // max() keeps the position from turning negative on a chart narrower than its margin.
    setCursor(QPointF(std::max(0.0, plotRight), m_chart->height() / 2.0));
}

void ScopeChartView::rebuildLegend(const QStringList& names) {
    // Runs with each refresh(), so unchanged names end it here. A click on an entry needs that
    // too: setSeriesShown() gets here while the clicked button is still sending its signal, and
    // the button must not be deleted then.
    if (names == m_legendNames)
        return;
    m_legendNames = names;
    for (QToolButton* entry : legendEntries()) delete entry;
    for (int m = 0; m < names.size(); ++m) {
        auto* entry = new QToolButton(m_legend);
        entry->setText(names[m]);
        // The index picks the pen, hidden series counted in, just as in the exported legend. An
        // entry therefore keeps its colour when another one is hidden.
        entry->setIcon(swatch(std::size_t(m)));
        entry->setIconSize(QSize(kSwatchWidth, kSwatchHeight));
        entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        entry->setAutoRaise(true);
        entry->setCheckable(true);
        // Set before the connection below, so that it does not call setSeriesShown() and start
        // another refresh() from within this one.
        entry->setChecked(!m_state.hidden.contains(names[m]));
        entry->setToolTip(QStringLiteral("显示或隐藏 %1").arg(names[m]));
        connect(entry, &QToolButton::toggled, this,
                [this, name = names[m]](bool on) { setSeriesShown(name, on); });
        m_legendLayout->insertWidget(m, entry);
    }
}

void ScopeChartView::updateMarkerLabel(const std::vector<ChartData>& series) {
    if (m_state.markers.empty() && m_state.markerNote.isEmpty()) {
        m_markerLabel->hide();
        return;
    }
    const std::vector<bool> hidden = hiddenFlags(series);
    // The note about lost markers comes first and keeps the label on screen even when no marker is
    // left.
    QString text = m_state.markerNote;
    if (m_state.markers.size() == 1) {
        text += QStringLiteral("标记 A 已放置\n右键单击放置标记 B");
    } else if (m_state.markers.size() == 2) {
        if (auto c = compareMarkers(series, hidden, m_state.markers[0].time, m_state.markers[1].time))
            text += markerText(*c);
        else
            text += QStringLiteral("标记处没有数据");
    }
    m_markerLabel->setText(text);
    m_markerLabel->setAccessibleName(QStringLiteral("标记差值"));
    m_markerLabel->show();
}

// Brings the widgets in line with m_state after a change of state or data. Markers are pruned
// first, because the label is written from those that remain. The chart is only marked for
// repaint: Qt merges several such requests into one paint, and paintEvent() fetches the series
// again.
void ScopeChartView::refresh() {
    const std::vector<ChartData> s = series();
    pruneMarkers(s);
    QStringList names;
    for (const ChartData& c : s) names << c.name;
    rebuildLegend(names);
    for (QToolButton* entry : legendEntries()) {
        const bool shown = !m_state.hidden.contains(entry->text());
        if (entry->isChecked() != shown) {
            // Blocked, since toggled would call setSeriesShown() and start another refresh()
            // inside this one.
            const QSignalBlocker block(entry);
            entry->setChecked(shown);
        }
    }
    updateMarkerLabel(s);
    if (m_readout->isChecked() != m_state.cursor.has_value())
        m_readout->setChecked(m_state.cursor.has_value());
    m_chart->update();
}

// Stacks legend, chart and caption. With a font 16 high a legend row takes 20, so one row makes
// the legend 8 + 20 = 28 high; a chart of 800 by 400 then starts at 28, its caption, 24 high, at
// 428, and the picture measures 800 by 452.
ScopeChartView::ExportLayout ScopeChartView::exportLayout(const std::vector<ChartData>& series,
                                                          QSize chartSize) const {
    constexpr int kPadding = 8;
    constexpr int kEntryGap = 16;
    const QFontMetrics fm(font());
    const int rowHeight = std::max(kSwatchHeight, fm.height()) + 4;
    ExportLayout layout;
    // The legend's entries flow left to right and wrap at the picture's width.
    double x = kPadding;
    int row = 0;
    for (const ChartData& s : series) {
        if (m_state.hidden.contains(s.name))
            continue;
        const double width = kSwatchWidth + 6 + fm.horizontalAdvance(s.name);
        // The first entry of a row is not wrapped, or a name wider than the picture would leave an
        // empty row above it.
        if (x > kPadding && x + width > chartSize.width() - kPadding) {
            x = kPadding;
            ++row;
        }
        const double top = kPadding + row * rowHeight;
        // Swatches and names are added in pairs and for shown series only, so their index is not
        // the index of the series; exportImage() counts them separately.
        layout.swatches.emplace_back(x, top + (rowHeight - kSwatchHeight) / 2.0, kSwatchWidth, kSwatchHeight);
        layout.names.emplace_back(x + kSwatchWidth + 6, top + (rowHeight - fm.height()) / 2.0 + fm.ascent());
        x += width + kEntryGap;
    }
    const int legendHeight = layout.swatches.empty() ? 0 : kPadding + (row + 1) * rowHeight;
    layout.chart = QRect(QPoint(0, legendHeight), chartSize);
    layout.caption = QRectF(kPadding, legendHeight + chartSize.height(), chartSize.width() - 2 * kPadding,
                            fm.height() + kPadding);
    layout.image = QSize(chartSize.width(), int(std::ceil(layout.caption.bottom())));
    return layout;
}

QString ScopeChartView::spanCaption(const std::vector<ChartData>& series, QSizeF chartSize) const {
    const scope::Ranges r = painterFor(series, chartSize).ranges();
    // The time between the first and the last sample shown, from their arrival stamps.
    std::optional<ChartClock::time_point> first, last;
    const std::vector<bool> hidden = hiddenFlags(series);
    for (std::size_t m = 0; m < series.size(); ++m) {
        const ChartData& s = series[m];
        // A series with fewer stamps than samples is left out, because its stamps cannot be
        // matched to samples by index.
        if (hidden[m] || s.stamps.size() < std::min(s.time.size(), s.data.size()))
            continue;
        for (std::size_t i = 0; i < std::min(s.time.size(), s.data.size()); ++i) {
            if (s.time[i] < r.xMin || s.time[i] > r.xMax)
                continue;
            // Compared over all the series, since one may begin earlier and another end later
            // within the window.
            if (!first || s.stamps[i] < *first)
                first = s.stamps[i];
            if (!last || s.stamps[i] > *last)
                last = s.stamps[i];
        }
    }
    // On this axis the range is a time already, so the stamps add nothing.
    if (m_state.timeAxis == TimeAxis::Seconds)
        return QStringLiteral("时间 %1 s – %2 s").arg(formatPrecision8(r.xMin), formatPrecision8(r.xMax));
    QString text = QStringLiteral("序号 %1 – %2").arg(scope::xLabelText(r.xMin), scope::xLabelText(r.xMax));
    if (first && last)
        text += QStringLiteral(" (%1 s)").arg(
            formatPrecision8(std::chrono::duration<double>(*last - *first).count()));
    return text;
}

std::optional<QString> ScopeChartView::exportImage(const QString& path) {
    const std::vector<ChartData> s = series();
    // The picture takes the chart's size on screen, because the read-out's position is held in
    // pixels of that chart and would point elsewhere at another size.
    const ExportLayout layout = exportLayout(s, m_chart->size());
    QImage image(layout.image, QImage::Format_ARGB32_Premultiplied);
    const QColor window = palette().color(QPalette::Window);
    image.fill(window);
    QPainter canvas(&image);
    ScopePainter painter = painterFor(s, QSizeF(layout.chart.size()));
    painter.backdrop = window;
    canvas.save();
    canvas.translate(layout.chart.topLeft());
    painter.paint(canvas, QSizeF(layout.chart.size()));
    canvas.restore();
    // The legend: the same swatches (colour, dashes) and names as beside the live chart.
    canvas.setFont(font());
    canvas.setPen(palette().color(QPalette::WindowText));
    std::size_t entry = 0;
    // `m` counts all the series and picks the pen, `entry` counts the shown ones and picks the
    // place: with the first of three hidden, the second is drawn with pen 1 at place 0.
    for (std::size_t m = 0; m < s.size(); ++m) {
        if (m_state.hidden.contains(s[m].name))
            continue;
        paintSwatch(canvas, layout.swatches[entry], m);
        canvas.setPen(palette().color(QPalette::WindowText));
        canvas.drawText(layout.names[entry], s[m].name);
        ++entry;
    }
    canvas.drawText(layout.caption, Qt::AlignLeft | Qt::AlignVCenter,
                    spanCaption(s, QSizeF(layout.chart.size())));
    canvas.end();
    // Encoded in memory first, so that a failure to make the picture leaves the file at the path
    // untouched.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QStringLiteral("无法生成图片");
    return saveFileAtomically(path, bytes);
}

std::optional<QString> ScopeChartView::exportCsv(const QString& path) {
    // The file has its own columns for both axes (index and elapsed seconds): always the sample numbers.
    std::vector<ChartData> shown;
    // Asks the provider directly, past series() and its conversion to seconds. The zoom plays no
    // part: the shown series are handed on at full length.
    for (const ChartData& c : m_series ? m_series() : std::vector<ChartData>{}) {
        if (!m_state.hidden.contains(c.name))
            shown.push_back(c);
    }
    return saveFileAtomically(path, csvFileBytes(chartCsv(shown)));
}

void ScopeChartView::exportWithDialog(bool image) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString path =
        image ? m_saveFileDialog(this, QStringLiteral("导出图片"), QStringLiteral("scope-%1.png").arg(stamp),
                                 QStringLiteral("PNG (*.png)"))
              : m_saveFileDialog(this, QStringLiteral("导出CSV"), QStringLiteral("scope-%1.csv").arg(stamp),
                                 QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // Both exports return nothing on success and the reason otherwise.
    const std::optional<QString> problem = image ? exportImage(path) : exportCsv(path);
    if (problem)
        showInfoBar(this, QStringLiteral("导出失败"),
                    QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), *problem),
                    InfoBarSeverity::Error);
    else
        showInfoBar(this, QStringLiteral("导出完成"), QDir::toNativeSeparators(path),
                    InfoBarSeverity::Success);
}

// ---- ScopeRegister

ScopeRegister::ScopeRegister(AppContext& context, RegisterProvider registers, QWidget* parent)
    : QWidget(parent), m_serial(context.serial), m_registers(std::move(registers)) {
    m_saveFileDialog = qtSaveDialog();
    m_openFileDialog = [](QWidget* parentWidget, const QString& title, const QString&,
                          const QString& filter) {
        return QFileDialog::getOpenFileName(parentWidget, title, QString(), filter);
    };
    // The time of one screen refresh in whole milliseconds, rounded down: 16 at 60 Hz.
    // kShortestRepaintInterval is the floor for faster screens, and a rate of 1 or less leaves the
    // interval as it was.
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() > 1)
        m_repaintInterval =
            std::max(kShortestRepaintInterval, std::chrono::milliseconds(int(1000 / screen->refreshRate())));

    // The source is chosen at each call, so pausing and resuming only have to set or drop
    // m_snapshot and the view's next request follows.
    m_view = new ScopeChartView([this] { return m_snapshot ? m_snapshot->charts() : liveSeries(); }, this);
    m_view->setFollowLive(true);
    ScopeRegisterState& state = m_view->state();
    // Recording is a state of the link and may already be on when this panel is built.
    state.recording = m_serial.isRecording();
    m_saveButton = new ToggleTooltop(
        kSaveGlyph, QStringLiteral("保存数据"), [this] { toggleRecord(); }, true, state.recording, this);
    m_clearButton = new ToggleTooltop(
        kDeleteGlyph, QStringLiteral("清除数据"), [this] { clearData(); }, std::nullopt, std::nullopt, this);
    m_pauseButton = new QPushButton(QStringLiteral("暂停"), this);
    m_pauseButton->setCheckable(true);
    m_pauseButton->setToolTip(QStringLiteral("冻结曲线图, 采样和记录继续"));
    connect(m_pauseButton, &QPushButton::toggled, this, [this](bool on) { setPaused(on); });
    m_openFileButton = new QPushButton(QStringLiteral("打开数据文件"), this);
    connect(m_openFileButton, &QPushButton::clicked, this, [this] { openDataFile(); });
    m_recordLabel = new QLabel(this);
    m_recordLabel->hide();

    QHBoxLayout* tools = m_view->toolRow();
    tools->insertWidget(0, m_pauseButton);
    tools->insertWidget(1, m_openFileButton);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(m_saveButton);
    buttons->addWidget(m_clearButton);
    buttons->addWidget(m_recordLabel);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_view, 1);
    layout->addLayout(buttons);

    m_deferredRepaint = new QTimer(this);
    m_deferredRepaint->setSingleShot(true);
    // Goes through update() and not straight to rebuild(), so a panel hidden or paused in the
    // meantime does not repaint for nothing.
    connect(m_deferredRepaint, &QTimer::timeout, this, [this] { update(); });
}

void ScopeRegister::setSaveFileDialog(SaveFileDialog dialog) {
    // The copy has to come before the move, which may leave `dialog` empty. One function serves
    // the recording here and the exports of the view.
    m_saveFileDialog = dialog;
    m_view->setSaveFileDialog(std::move(dialog));
}

std::vector<RegisterPtr> ScopeRegister::registers() const {
    // The provider is asked each time, so a changed selection is noticed at the next update().
    return m_registers ? m_registers() : std::vector<RegisterPtr>{};
}

std::vector<ChartData> ScopeRegister::liveSeries() const {
    std::vector<ChartData> series;
    // Null entries are left out here, while seriesMarks() keeps them as marks without samples.
    for (const RegisterPtr& reg : registers()) {
        if (reg)
            series.push_back(ChartData::fromRegister(*reg));
    }
    return series;
}

// Refreshes without the waiting that update() does, and records what is now on screen: the marks,
// the time, no round waiting, no timer pending. The next update() measures against these, so
// without them it would show the same samples again.
void ScopeRegister::rebuild() {
    ScopeRegisterState& state = m_view->state();
    state.recording = m_serial.isRecording();
    m_saveButton->setToggleStatus(state.recording);
    updateRecordLabel();
    m_paintedMarks = seriesMarks();
    m_unshownSince.reset();
    m_deferredRepaint->stop();
    m_lastRepaint = std::chrono::steady_clock::now();
    if (m_onRepaint)
        m_onRepaint();
    m_view->refresh();
}

// Hides QWidget::update() under the same name and refreshes only when there is something new to
// show, so it may be called often. A hidden panel does nothing here, since showEvent() catches up.
void ScopeRegister::update() {
    if (!isVisible())
        return;
    updateRecordLabel();
    const bool recording = m_serial.isRecording();
    // The view's state holds what the button shows. When the link has started or stopped recording
    // since, the panel follows at once, without waiting for samples.
    if (recording != state().recording) {
        rebuild();
        return;
    }
    // A paused chart shows its snapshot: new samples change nothing on screen.
    const std::vector<SeriesMark> marks = seriesMarks();
    if (state().paused || marks == m_paintedMarks) {
        m_unshownSince.reset();
        return;
    }
    // The answers of a sampling round come one by one, some 40 a second at 9600 baud and hundreds on a
    // fast line, while the chart only moves on once per round (every series gains its point at the same
    // index). So the chart is shown once per round: when every plotted series holds a sample of a round
    // newer than the one on screen. A round that cannot become whole (a read dropped or refused, a row
    // ticked that has no sample yet) is shown kLongestRoundWait after its first answer arrived. And never
    // more often than the screen refreshes.
    const auto now = std::chrono::steady_clock::now();
    // Set by the first update() that finds unseen samples and kept until they are shown, so that
    // further answers do not push the deadline back.
    if (!m_unshownSince)
        m_unshownSince = now;
    // A different selection has nothing to do with rounds and does not wait for one. The form of
    // equal() with four iterators also takes lists of different length as unequal.
    const bool otherRegisters =
        !std::equal(marks.begin(), marks.end(), m_paintedMarks.begin(), m_paintedMarks.end(),
                    [](const SeriesMark& a, const SeriesMark& b) { return a.reg == b.reg; });
    const bool showNow = otherRegisters || wholeRound(marks) > wholeRound(m_paintedMarks);
    // The later of two limits counts. With a repaint interval of 16 ms and the last repaint 10 ms
    // ago, a whole round waits 6 ms more; an incomplete one also waits until kLongestRoundWait has
    // passed since m_unshownSince.
    const auto shownAt =
        std::max(m_lastRepaint + m_repaintInterval, showNow ? now : *m_unshownSince + kLongestRoundWait);
    if (shownAt > now) {
        // Rounded up, because a timer set too short would fire before the time and find nothing to
        // do yet. One that is already running is left alone.
        if (!m_deferredRepaint->isActive())
            m_deferredRepaint->start(std::chrono::ceil<std::chrono::milliseconds>(shownAt - now));
        return;
    }
    rebuild();
}

// The newest index that all the series have reached: last times of 12, 12 and 11 give 11, and 12
// once the third has its sample. One series without samples gives minus infinity, so such a round
// does not count as whole.
double ScopeRegister::wholeRound(const std::vector<SeriesMark>& marks) {
    double whole = std::numeric_limits<double>::infinity();
    for (const SeriesMark& mark : marks) {
        if (mark.samples == 0)
            return -std::numeric_limits<double>::infinity();
        whole = std::min(whole, mark.lastTime);
    }
    return whole;
}

std::vector<ScopeRegister::SeriesMark> ScopeRegister::seriesMarks() const {
    std::vector<SeriesMark> marks;
    for (const RegisterPtr& reg : registers()) {
        SeriesMark mark;
        mark.reg = reg.get();
        if (reg && reg->chartTimeBuff && reg->chartValueBuff) {
            // Times and values sit in separate buffers, so the shorter one decides how many
            // samples are complete.
            mark.samples = std::min(reg->chartTimeBuff->size(), reg->chartValueBuff->size());
            if (mark.samples > 0) {
                // The last time and value are noted beside the count, because a buffer that drops
                // its oldest sample for each new one keeps its size.
                mark.lastTime = (*reg->chartTimeBuff)[mark.samples - 1];
                mark.lastValue = (*reg->chartValueBuff)[mark.samples - 1];
            }
        }
        marks.push_back(mark);
    }
    return marks;
}

void ScopeRegister::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // update() ignores a hidden panel, so whatever arrived in the meantime is shown here.
    rebuild();
}

void ScopeRegister::updateRecordLabel() {
    const std::optional<QString>& file = m_serial.recordFile();
    if (!m_serial.isRecording() || !file) {
        // isHidden() tells whether the label itself was hidden; isVisible() would also be false
        // while a parent is.
        if (!m_recordLabel->isHidden())
            m_recordLabel->hide();
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(m_serial.clock().now() - m_serial.recordStartedAt())
            .count();
    // 3725 seconds read 1:02:05. The hours are not padded and may pass 24.
    const QString text = QStringLiteral("记录中: %1  %2:%3:%4")
                             .arg(QFileInfo(*file).fileName())
                             .arg(seconds / 3600)
                             .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                             .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (m_recordLabel->text() != text) {
        m_recordLabel->setText(text);
        m_recordLabel->setToolTip(QDir::toNativeSeparators(*file));
    }
    if (m_recordLabel->isHidden())
        m_recordLabel->show();
}

void ScopeRegister::toggleRecord() {
    SerialModel& serial = m_serial;
    if (serial.isRecording()) {
        serial.stopRecord();
    } else {
        QPointer<ScopeRegister> self(this);
        const QString path =
            m_saveFileDialog(this, QStringLiteral("保存数据文件"),
                             SerialModel::proposedRecordFileName(QDateTime::currentDateTime()),
                             QStringLiteral("tvdata (*.tvdata)"));
        // The dialog is modal; the panel may have been taken down while it was open.
        if (!self)
            return;
        if (!path.isEmpty()) {
            if (const std::optional<QString> problem = recordFolderProblem(path)) {
                showInfoBar(this, QStringLiteral("无法开始记录"), *problem, InfoBarSeverity::Error);
            } else {
                // The path goes to the link exactly as the dialog returned it.
                serial.startRecord(path);
            }
        }
    }
    // Reached after a cancel or a refusal as well: the button shows what the link reports, not
    // what was asked for.
    rebuild();
}

void ScopeRegister::clearData() {
    for (const RegisterPtr& reg : registers()) {
        if (!reg)
            continue;
        // The three buffers of a register belong together by index, so they are replaced by empty
        // ones together.
        reg->chartTimeBuff.emplace();
        reg->chartValueBuff.emplace();
        reg->chartStampBuff.emplace();
    }
    // A paused chart shows its snapshot, which would keep the cleared curves on screen, so it is
    // taken again from the emptied buffers.
    if (m_snapshot)
        m_snapshot = ChartSnapshot::of(liveSeries());
    // The markers' samples went with the rest.
    m_view->clearMarkers();
    // The emptied chart shows at once, also while nothing else would repaint (real time off).
    rebuild();
}

void ScopeRegister::setPaused(bool paused) {
    ScopeRegisterState& state = m_view->state();
    // Only a real change takes or drops the snapshot: pausing a chart that is already paused must
    // not swap the frozen curves for newer ones.
    if (state.paused != paused) {
        state.paused = paused;
        if (paused) {
            m_snapshot = ChartSnapshot::of(liveSeries());
        } else {
            // Back to live: the newest samples, the whole buffer.
            m_snapshot.reset();
            state.range.reset();
        }
        m_view->setFollowLive(!paused);
    }
    if (m_pauseButton->isChecked() != paused) {
        // toggled is bound to this method, so it is blocked to keep the call from coming back in
        // here.
        const QSignalBlocker block(m_pauseButton);
        m_pauseButton->setChecked(paused);
    }
    m_pauseButton->setText(paused ? QStringLiteral("继续") : QStringLiteral("暂停"));
    rebuild();
}

void ScopeRegister::openDataFile() {
    const QString path = m_openFileDialog(this, QStringLiteral("打开数据文件"), QString(),
                                          QStringLiteral("tvdata (*.tvdata)"));
    if (path.isEmpty())
        return;
    // The file goes to a viewer and not into this panel's registers, so sampling and recording are
    // not touched here.
    openDataViewer(path, this);
}
