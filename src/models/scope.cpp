#include "models/scope.h"

#include "widgets/accent_color.h"

#include "models/chart_csv.h"
#include "models/device.h"
#include "models/scope_painter.h"
#include "models/scope_viewer.h"
#include "widgets/common_widget.h"
#include "widgets/theme_colors.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr QRgb kBarOffColor = 0xFFA19F9D;
constexpr QRgb kGlyphColor = 0xFF484644;
constexpr int kButtonSize = 40;

// The icon font that carries these code points ships with Windows; elsewhere the style's own icon for the
// same meaning stands in.
std::optional<QString> iconFontFamily() {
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
    setAccessibleName(message);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);  // repaint on enter and leave for the hover shade
    setFixedSize(kButtonSize, kButtonSize);
    if (onPressed)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(onPressed)] { action(); });
}

void ToggleTooltop::setToggleStatus(std::optional<bool> status) {
    if (m_toggleStatus == status)
        return;
    m_toggleStatus = status;
    QWidget::update();
}

QColor ToggleTooltop::barColor() const {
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
        p.setBrush(QColor(0, 0, 0, isDown() ? 0x18 : 0x0C));
        p.drawRoundedRect(rect(), 4, 4);
    }
    if (hasFocus()) {
        p.setPen(QPen(palette().highlight(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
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

QIcon swatch(QRgb color) {
    QPixmap pixmap(12, 12);
    pixmap.fill(QColor::fromRgba(color));
    return QIcon(pixmap);
}

ScopeChartView::FileDialog qtSaveDialog() {
    return [](QWidget* parent, const QString& title, const QString& proposedName, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, proposedName, filter);
    };
}

// Why recording into `path` cannot start, checked before the link is switched on; the file itself is
// only created by the first sample written.
std::optional<QString> recordFolderProblem(const QString& path) {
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

// When the record now running began, as far as this program saw it start.
struct RecordingClock {
    QString path;
    std::chrono::steady_clock::time_point since;
};
std::optional<RecordingClock>& recordingClock() {
    static std::optional<RecordingClock> clock;
    return clock;
}

}  // namespace

Scope::Scope(ScopeChartView& view, QWidget* parent) : QWidget(parent), m_view(view) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(200, 120);
    setAccessibleName(QStringLiteral("曲线图"));
    // The chart fills every pixel itself, mixing its background with the window colour beneath, so the
    // widgets under it need no repaint when it changes.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleDescription(
        QStringLiteral("按下拖动显示读数; 右键放置标记; 滚轮缩放; Shift+滚轮或中键拖动平移; 双击显示全部"));
}

void Scope::paintEvent(QPaintEvent*) {
    // Series are made here, at paint time, so that their spans never outlive the buffers they look into.
    ScopePainter painter = m_view.painterFor(m_view.series(), QSizeF(size()));
    painter.textCache = &m_textCache;
    painter.backdrop = palette().color(QPalette::Window);
    QPainter canvas(this);
    painter.paint(canvas, QSizeF(size()));
}

void Scope::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        m_view.placeMarker(event->position().x());
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        m_panFrom = event->position().x();
        return;
    }
    m_view.setCursor(event->position());
}

void Scope::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::MiddleButton) && m_panFrom) {
        m_view.panBy(*m_panFrom - event->position().x());
        m_panFrom = event->position().x();
        return;
    }
    // Without mouse tracking, move events only arrive while a button is held: a drag, not a hover.
    if (event->buttons() & Qt::LeftButton)
        m_view.setCursor(event->position());
}

void Scope::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_view.showFullView();
}

void Scope::wheelEvent(QWheelEvent* event) {
    const QPoint angle = event->angleDelta();
    const bool pan = (event->modifiers() & Qt::ShiftModifier) || std::abs(angle.x()) > std::abs(angle.y());
    const double notches = double(pan && angle.x() != 0 ? angle.x() : angle.y()) / 120.0;
    if (notches == 0)
        return;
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
    m_legendLayout->setContentsMargins(int(Scope::kChartMargin) + 20, 0, 0, 0);
    m_legendLayout->setSpacing(4);
    m_legendLayout->addStretch(1);

    m_chart = new Scope(*this, this);
    m_markerLabel = new QLabel(this);
    m_markerLabel->setFixedWidth(kMarkerLabelWidth);
    m_markerLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_markerLabel->setWordWrap(true);
    m_markerLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_markerLabel->hide();

    m_fullView = new QPushButton(QStringLiteral("全图"), this);
    m_fullView->setToolTip(QStringLiteral("显示全部数据 (双击曲线图)"));
    m_clearMarkers = new QPushButton(QStringLiteral("清除标记"), this);
    m_clearMarkers->setToolTip(QStringLiteral("右键单击曲线图放置标记 A、B"));
    m_scaleEach = new QCheckBox(QStringLiteral("分别缩放"), this);
    m_scaleEach->setToolTip(QStringLiteral("每条曲线按自己的范围显示"));
    m_exportImage = new QPushButton(QStringLiteral("导出图片"), this);
    m_exportCsv = new QPushButton(QStringLiteral("导出CSV"), this);
    connect(m_fullView, &QPushButton::clicked, this, [this] { showFullView(); });
    connect(m_clearMarkers, &QPushButton::clicked, this, [this] { clearMarkers(); });
    connect(m_scaleEach, &QCheckBox::toggled, this, [this](bool on) { setScaleEach(on); });
    connect(m_exportImage, &QPushButton::clicked, this, [this] { exportWithDialog(true); });
    connect(m_exportCsv, &QPushButton::clicked, this, [this] { exportWithDialog(false); });

    m_toolRow = new QHBoxLayout;
    m_toolRow->setContentsMargins(0, 0, 0, 0);
    m_toolRow->setSpacing(6);
    m_toolRow->addStretch(1);
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_fullView, m_clearMarkers, m_scaleEach, m_exportImage, m_exportCsv})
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

QList<QToolButton*> ScopeChartView::legendEntries() const {
    return m_legend->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly);
}

TimeWindow ScopeChartView::dataWindow(const std::vector<ChartData>& series) const {
    std::vector<ChartData> shown;
    for (const ChartData& s : series) {
        if (!m_state.hidden.contains(s.name))
            shown.push_back(s);
    }
    return dataSpan(shown).value_or(TimeWindow{0, 1});
}

ScopePainter ScopeChartView::painterFor(const std::vector<ChartData>& series, QSizeF) const {
    ScopePainter painter;
    painter.series = series;
    painter.chartMargin = Scope::kChartMargin;
    painter.axisGap = 20;
    painter.cursor = m_state.cursor;
    painter.colors = isDarkTheme(palette()) ? scope::kDarkChart : scope::kLightChart;
    painter.scaleEach = m_state.scaleEach;
    painter.markers = m_state.markers;
    for (const ChartData& s : series) painter.hidden.push_back(m_state.hidden.contains(s.name));
    if (m_state.range.zoomed())
        painter.window = m_state.range.visible(dataWindow(series), m_followLive);
    return painter;
}

double ScopeChartView::timeAt(double chartX) const {
    const std::vector<ChartData> s = series();
    const ScopePainter painter = painterFor(s, QSizeF(m_chart->size()));
    const scope::Geometry g{double(m_chart->width()), double(m_chart->height()), painter.chartMargin,
                            painter.axisGap};
    return g.timeAt(painter.ranges(), chartX);
}

void ScopeChartView::zoomAt(double chartX, double factor) {
    const std::vector<ChartData> s = series();
    m_state.range.zoom(dataWindow(s), m_followLive, timeAt(chartX), factor);
    refresh();
}

void ScopeChartView::panBy(double chartPixels) {
    const std::vector<ChartData> s = series();
    const TimeWindow data = dataWindow(s);
    const TimeWindow shown = m_state.range.visible(data, m_followLive);
    const double plotWidth = m_chart->width() - 2 * Scope::kChartMargin - 20;
    if (plotWidth > 0)
        m_state.range.pan(data, chartPixels / plotWidth * shown.width());
    refresh();
}

void ScopeChartView::showFullView() {
    m_state.range.reset();
    refresh();
}

void ScopeChartView::placeMarker(double chartX) {
    const double time = timeAt(chartX);
    if (m_state.markers.size() >= 2)
        m_state.markers = {m_state.markers[1]};
    m_state.markers.push_back(time);
    refresh();
}

void ScopeChartView::clearMarkers() {
    m_state.markers.clear();
    refresh();
}

void ScopeChartView::setSeriesShown(const QString& name, bool shown) {
    if (shown)
        m_state.hidden.remove(name);
    else
        m_state.hidden.insert(name);
    refresh();
}

void ScopeChartView::setScaleEach(bool each) {
    m_state.scaleEach = each;
    if (m_scaleEach->isChecked() != each)
        m_scaleEach->setChecked(each);
    refresh();
}

void ScopeChartView::setCursor(QPointF position) {
    m_state.cursor = position;
    refresh();
}

void ScopeChartView::rebuildLegend(const QStringList& names) {
    if (names == m_legendNames)
        return;
    m_legendNames = names;
    for (QToolButton* entry : legendEntries()) delete entry;
    for (int m = 0; m < names.size(); ++m) {
        auto* entry = new QToolButton(m_legend);
        entry->setText(names[m]);
        entry->setIcon(swatch(lineColor(std::size_t(m))));
        entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        entry->setAutoRaise(true);
        entry->setCheckable(true);
        entry->setChecked(!m_state.hidden.contains(names[m]));
        entry->setToolTip(QStringLiteral("显示或隐藏 %1").arg(names[m]));
        connect(entry, &QToolButton::toggled, this,
                [this, name = names[m]](bool on) { setSeriesShown(name, on); });
        m_legendLayout->insertWidget(m, entry);
    }
}

void ScopeChartView::updateMarkerLabel(const std::vector<ChartData>& series) {
    if (m_state.markers.empty()) {
        m_markerLabel->hide();
        return;
    }
    std::vector<bool> hidden;
    for (const ChartData& s : series) hidden.push_back(m_state.hidden.contains(s.name));
    QString text;
    if (m_state.markers.size() < 2) {
        text = QStringLiteral("标记 A 已放置\n右键单击放置标记 B");
    } else if (auto c = compareMarkers(series, hidden, m_state.markers[0], m_state.markers[1])) {
        text = markerText(*c);
    } else {
        text = QStringLiteral("标记处没有数据");
    }
    m_markerLabel->setText(text);
    m_markerLabel->setAccessibleName(QStringLiteral("标记差值"));
    m_markerLabel->show();
}

void ScopeChartView::refresh() {
    const std::vector<ChartData> s = series();
    QStringList names;
    for (const ChartData& c : s) names << c.name;
    rebuildLegend(names);
    for (QToolButton* entry : legendEntries()) {
        const bool shown = !m_state.hidden.contains(entry->text());
        if (entry->isChecked() != shown) {
            const QSignalBlocker block(entry);
            entry->setChecked(shown);
        }
    }
    updateMarkerLabel(s);
    m_chart->update();
}

std::optional<QString> ScopeChartView::exportImage(const QString& path) {
    const std::vector<ChartData> s = series();
    QImage image(m_chart->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(palette().color(QPalette::Window));
    QPainter canvas(&image);
    ScopePainter painter = painterFor(s, QSizeF(image.size()));
    painter.paint(canvas, QSizeF(image.size()));
    canvas.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QStringLiteral("无法生成图片");
    return saveFileAtomically(path, bytes);
}

std::optional<QString> ScopeChartView::exportCsv(const QString& path) {
    std::vector<ChartData> shown;
    for (const ChartData& c : series()) {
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
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() > 1)
        m_repaintInterval =
            std::max(kShortestRepaintInterval, std::chrono::milliseconds(int(1000 / screen->refreshRate())));

    m_view = new ScopeChartView([this] { return m_snapshot ? m_snapshot->charts() : liveSeries(); }, this);
    m_view->setFollowLive(true);
    ScopeRegisterState& state = m_view->state();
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
    connect(m_deferredRepaint, &QTimer::timeout, this, [this] { update(); });
}

void ScopeRegister::setSaveFileDialog(SaveFileDialog dialog) {
    m_saveFileDialog = dialog;
    m_view->setSaveFileDialog(std::move(dialog));
}

std::vector<RegisterPtr> ScopeRegister::registers() const {
    return m_registers ? m_registers() : std::vector<RegisterPtr>{};
}

std::vector<ChartData> ScopeRegister::liveSeries() const {
    std::vector<ChartData> series;
    for (const RegisterPtr& reg : registers()) {
        if (reg)
            series.push_back(ChartData::fromRegister(*reg));
    }
    return series;
}

void ScopeRegister::rebuild() {
    ScopeRegisterState& state = m_view->state();
    state.recording = m_serial.isRecording();
    m_saveButton->setToggleStatus(state.recording);
    updateRecordLabel();
    m_paintedMarks = seriesMarks();
    m_lastRepaint = std::chrono::steady_clock::now();
    if (m_onRepaint)
        m_onRepaint();
    m_view->refresh();
}

void ScopeRegister::update() {
    if (!isVisible())
        return;
    updateRecordLabel();
    const bool recording = m_serial.isRecording();
    // A paused chart shows its snapshot: new samples change nothing on screen.
    const bool samplesChanged = !state().paused && seriesMarks() != m_paintedMarks;
    if (recording == state().recording && !samplesChanged)
        return;
    if (recording != state().recording) {
        rebuild();
        return;
    }
    // The samplers queue one read per plotted register and the answers come one by one. While some are
    // still queued the chart waits for the rest of the round and then shows it in one paint (every series
    // gains its point in the same picture, as the chart only moves on once per round); a round that takes
    // longer than kLongestRoundWait is shown as it goes. At 9600 baud this is one paint per round of
    // eight instead of one per answer, and the screen still sees every step of the time axis.
    const auto sinceLast = std::chrono::steady_clock::now() - m_lastRepaint;
    std::chrono::steady_clock::duration wait = m_repaintInterval - sinceLast;
    if (m_serial.queueLength() > 0)
        wait = std::max(wait, kLongestRoundWait - sinceLast);
    if (wait > std::chrono::steady_clock::duration::zero()) {
        if (!m_deferredRepaint->isActive())
            m_deferredRepaint->start(std::chrono::ceil<std::chrono::milliseconds>(wait));
        return;
    }
    rebuild();
}

std::vector<ScopeRegister::SeriesMark> ScopeRegister::seriesMarks() const {
    std::vector<SeriesMark> marks;
    for (const RegisterPtr& reg : registers()) {
        SeriesMark mark;
        mark.reg = reg.get();
        if (reg && reg->chartTimeBuff && reg->chartValueBuff) {
            mark.samples = std::min(reg->chartTimeBuff->size(), reg->chartValueBuff->size());
            if (mark.samples > 0) {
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
    rebuild();
}

void ScopeRegister::updateRecordLabel() {
    const std::optional<QString>& file = m_serial.recordFile();
    if (!m_serial.isRecording() || !file) {
        if (!m_recordLabel->isHidden())
            m_recordLabel->hide();
        return;
    }
    std::optional<RecordingClock>& clock = recordingClock();
    if (!clock || clock->path != *file)
        clock = RecordingClock{*file, std::chrono::steady_clock::now()};
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - clock->since)
            .count();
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
                recordingClock() = RecordingClock{path, std::chrono::steady_clock::now()};
            }
        }
    }
    rebuild();
}

void ScopeRegister::clearData() {
    for (const RegisterPtr& reg : registers()) {
        if (!reg)
            continue;
        reg->chartTimeBuff.emplace();
        reg->chartValueBuff.emplace();
        reg->chartStampBuff.emplace();
    }
    if (m_snapshot)
        m_snapshot = ChartSnapshot::of(liveSeries());
    // The emptied chart shows at once, also while nothing else would repaint (real time off).
    rebuild();
}

void ScopeRegister::setPaused(bool paused) {
    ScopeRegisterState& state = m_view->state();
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
    openDataViewer(path, this);
}
