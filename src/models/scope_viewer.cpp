/*
 * Turns a parsed data file into a standalone chart window. openDataViewer reads the file, then
 * either reports the error and returns null or moves the content into a new viewer. The viewer
 * converts the series into a snapshot it keeps, which the chart fetches through a callback, and
 * puts the reader's findings in a label below.
 */
#include "models/scope_viewer.h"

#include "models/number_format.h"
#include "models/scope.h"
#include "widgets/common_widget.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// The file's seconds become the samples' stamps, counted from the clock's epoch: the seconds axis then
// reads the file's own times, and markers hold on to their round.
ChartSnapshot snapshotOf(const TvdataContent& content) {
    ChartSnapshot snapshot;
    for (const TvdataSeries& s : content.series) {
        std::vector<ChartClock::time_point> stamps;
        stamps.reserve(s.seconds.size());
        // Rounds to the nearest clock tick instead of truncating: with nanosecond ticks, 0.25 s
        // becomes 250000000 ticks after the epoch.
        for (double seconds : s.seconds)
            stamps.push_back(ChartClock::time_point{} + std::chrono::round<ChartClock::duration>(
                                                            std::chrono::duration<double>(seconds)));
        snapshot.series.push_back({s.name, s.index, s.value, std::move(stamps), {}});
    }
    return snapshot;
}

// One finding per line, problems first and configuration last; empty when there is nothing to
// tell, which keeps the label hidden.
QString notesOf(const TvdataContent& content) {
    QStringList lines;
    for (const QString& problem : content.problems) lines << problem;
    if (content.lastLineCut)
        lines << QStringLiteral("最后一行不完整, 已忽略其残缺部分");
    if (!content.config.empty()) {
        QStringList entries;
        for (const TvdataConfigEntry& e : content.config)
            entries << QStringLiteral("%1 = %2").arg(e.name, formatShortest(e.value));
        lines << QStringLiteral("配置项: ") + entries.join(QStringLiteral(", "));
    }
    return lines.join(u'\n');
}

}  // namespace

ScopeDataViewer::ScopeDataViewer(const QString& path, TvdataContent content, QWidget* parent)
    : QWidget(parent, Qt::Window), m_snapshot(snapshotOf(content)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("数据文件 - %1").arg(QFileInfo(path).fileName()));
    // The callback reads m_snapshot through this, so the snapshot must be filled before the first
    // refresh.
    m_view = new ScopeChartView([this] { return m_snapshot.charts(); }, this);
    m_view->setSecondsOrigin(ChartClock::time_point{});  // the seconds axis reads the file's times
    m_notes = new QLabel(notesOf(content), this);
    m_notes->setWordWrap(true);
    m_notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_notes->setVisible(!m_notes->text().isEmpty());
    auto* pathLabel = new QLabel(QDir::toNativeSeparators(path), this);
    pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(pathLabel);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_notes);
    resize(1000, 600);
    m_view->refresh();
}

ScopeDataViewer* openDataViewer(const QString& path, QWidget* context) {
    auto result = readTvdataFile(path);
    if (auto* error = std::get_if<QString>(&result)) {
        showInfoBar(context, QStringLiteral("无法打开数据文件"), *error, InfoBarSeverity::Error);
        return nullptr;
    }
    // Without a parent the window outlives context, and closing it deletes it, so the returned
    // pointer is valid only until then.
    auto* viewer = new ScopeDataViewer(path, std::move(std::get<TvdataContent>(result)));
    viewer->show();
    // isHidden() reflects the constructor's setVisible(false), whether or not the window is on
    // screen yet. The bar carries just the first line; the label holds the rest.
    if (!viewer->notes()->isHidden())
        showInfoBar(viewer, QStringLiteral("数据文件"), viewer->notes()->text().section(u'\n', 0, 0),
                    InfoBarSeverity::Info);
    return viewer;
}
