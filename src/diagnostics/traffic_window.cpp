/*
 * Shows the decoded traffic of a device link as a live, filterable table with counters above it,
 * and saves the rows as text. While the window is shown, its log gathers decoded rows from the
 * link and a timer periodically copies the new ones that pass the filter into the table model. The
 * model remembers how far into the log it has read, so whatever empties or refills the log must
 * rebuild the model through setFilter afterwards. Pausing holds back only the periodic copying;
 * the log and the counters carry on. Showing the window starts a fresh log, and hiding it stops
 * the timer and the listening.
 */
#include "diagnostics/traffic_window.h"
#include "widgets/theme_colors.h"

#include "models/device.h"
#include "pages/custom_page.h"
#include "widgets/common_widget.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Rows the table shows: the newest ones. A fast line adds a few hundred rows a second; every row the view
// holds costs on each model change (the accessibility layer keeps an object per cell a client asked
// for, and walks them all when rows move), so the table stays short and is trimmed in batches, with one
// reset instead of a removal every refresh. With 2,000 rows a screen reader's walk of the window took
// about 10 s at 500 requests/s; with 300, under 2 s. The log keeps more (counters, saving); 暂停 holds
// the table still to read it.
constexpr std::size_t kShownRows = 500;
// The table may grow to kShownRows + kTrimBatch = 750 rows before it is cut back to 500. With 745
// rows shown, 5 more are inserted normally, while 6 more make 751 and cause a reset.
constexpr std::size_t kTrimBatch = 250;

// A missing figure shows as a dash, so that "no round trip yet" is not mistaken for 0.0 ms.
QString millisText(const std::optional<double>& ms) {
    return ms ? QString::number(*ms, 'f', 1) : QStringLiteral("–");
}

}  // namespace

TrafficTableModel::TrafficTableModel(const TrafficLog& log, QObject* parent)
    : QAbstractTableModel(parent), m_log(log) {}

// The table is flat: only the invisible root has rows, so a valid parent, which is a cell, reports
// none.
int TrafficTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TrafficTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Indexed by section, so the order must follow the Column enum, as must the cases in data().
    static const QString titles[] = {
        QStringLiteral("时间"), QStringLiteral("方向"),     QStringLiteral("帧"),
        QStringLiteral("功能"), QStringLiteral("地址"),     QStringLiteral("寄存器"),
        QStringLiteral("值"),   QStringLiteral("往返(ms)"), QStringLiteral("结果")};
    return section >= 0 && section < ColumnCount ? titles[section] : QString();
}

QVariant TrafficTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const TrafficRow& row = m_rows[std::size_t(index.row())];
    if (role == Qt::ForegroundRole) {
        const bool bad = row.outcome == TrafficOutcome::Dropped || row.outcome == TrafficOutcome::CrcError ||
                         row.outcome == TrafficOutcome::Refused || row.outcome == TrafficOutcome::Mismatched;
        // An empty QVariant leaves the text colour to the view's palette.
        return bad ? QVariant(QColor(0xA8, 0x00, 0x00)) : QVariant();
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case Time:
            return m_log.anchor().timeText(row.at);
        case Direction:
            return directionText(row);
        case Frame:
            return frameText(row);
        case Function:
            return functionText(row.function);
        case Address:
            return row.registerAddress ? QString::number(*row.registerAddress) : QString();
        case Register:
            return row.registerName;
        case Value:
            return valueText(row);
        case RoundTrip:
            return roundTripText(row);
        case Outcome:
            return outcomeText(row);
        default:
            return {};
    }
}

// Works from the log's running total rather than its size, because a full log keeps the same size
// while rows pass through it. Rows already copied stay in the table even after the log has dropped
// them.
void TrafficTableModel::refresh() {
    const auto& rows = m_log.rows();
    // Capped by what the log still holds: with m_seen at 100, a total of 15,100 and 10,000 rows
    // held, 15,000 rows are new but only 10,000 can be read. The subtraction is unsigned, so the
    // total must not fall below m_seen; hence the setFilter call after each clearing of the log.
    const std::uint64_t fresh = std::min<std::uint64_t>(m_log.totalRows() - m_seen, rows.size());
    // Moved on even when no row passes, so that rejected rows are not tested again at the next
    // refresh.
    m_seen = m_log.totalRows();
    std::vector<TrafficRow> passing;
    // The log's newest rows are at its end, so the unread ones are its last `fresh` entries.
    for (auto it = rows.end() - std::ptrdiff_t(fresh); it != rows.end(); ++it) {
        if (m_filter.accepts(*it))
            passing.push_back(*it);
    }
    if (passing.empty())
        return;
    // Also covers a burst larger than the table itself: whatever arrives, the newest 500 remain.
    // The condition guarantees more than 500 rows after appending, so the erase range below is
    // valid.
    if (m_rows.size() + passing.size() > kShownRows + kTrimBatch) {
        beginResetModel();
        std::move(passing.begin(), passing.end(), std::back_inserter(m_rows));
        m_rows.erase(m_rows.begin(), m_rows.end() - std::ptrdiff_t(kShownRows));
        endResetModel();
        return;
    }
    // The last index is inclusive: 5 rows added to 100 are announced as 100 to 104. The early
    // return for an empty batch keeps the range from ending before it begins.
    beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + passing.size()) - 1);
    std::move(passing.begin(), passing.end(), std::back_inserter(m_rows));
    endInsertRows();
}

// Rebuilds the table from the whole log, so rows an earlier filter rejected can come back. It also
// serves to resynchronise after the log was cleared, when callers pass in the model's own current
// filter; taking the parameter by value keeps that from being a move of m_filter onto itself.
void TrafficTableModel::setFilter(TrafficFilter filter) {
    beginResetModel();
    m_filter = std::move(filter);
    m_rows.clear();
    for (const TrafficRow& row : m_log.rows()) {
        if (m_filter.accepts(row))
            m_rows.push_back(row);
    }
    // Without the size check, a shorter table would make the end of the erase range lie before its
    // beginning.
    if (m_rows.size() > kShownRows)
        m_rows.erase(m_rows.begin(), m_rows.end() - std::ptrdiff_t(kShownRows));
    // Everything in the log has now been considered; leaving the old mark would make the next
    // refresh add the same rows twice.
    m_seen = m_log.totalRows();
    endResetModel();
}

// Returns a reference to one function shared by all windows, so assigning to it replaces the
// dialog for every later save.
TrafficWindow::SaveDialog& TrafficWindow::saveDialog() {
    static SaveDialog dialog = [](QWidget* parent, const QString& title, const QString& proposed) {
        return QFileDialog::getSaveFileName(parent, title, proposed, QStringLiteral("文本文件 (*.txt)"));
    };
    return dialog;
}

// Builds the widgets only. Listening and the refresh timer start in showEvent, so a window that
// was never shown has an empty log.
TrafficWindow::TrafficWindow(SerialModel& link, NameSource names, QWidget* parent)
    : QWidget(parent, Qt::Window), m_link(link), m_names(std::move(names)) {
    setWindowTitle(QStringLiteral("通信记录"));
    resize(1100, 640);

    auto* column = new QVBoxLayout(this);

    auto* tools = new QHBoxLayout;
    m_pause = new QPushButton(QStringLiteral("暂停"), this);
    m_pause->setCheckable(true);
    m_pause->setToolTip(QStringLiteral("暂停显示新的通信；计数照常进行"));
    auto* clear = new QPushButton(QStringLiteral("清除"), this);
    auto* save = new QPushButton(QStringLiteral("保存"), this);
    auto* registerLabel = new QLabel(QStringLiteral("寄存器"), this);
    m_registerFilter = new QLineEdit(this);
    m_registerFilter->setPlaceholderText(QStringLiteral("名称或地址"));
    m_registerFilter->setClearButtonEnabled(true);
    registerLabel->setBuddy(m_registerFilter);
    auto* outcomeLabel = new QLabel(QStringLiteral("结果"), this);
    m_outcomeFilter = new QComboBox(this);
    // Carries no item data, which applyFilter reads as "no outcome filter"; the items after it
    // carry their enum value.
    m_outcomeFilter->addItem(QStringLiteral("全部"));
    for (TrafficOutcome outcome : kAllTrafficOutcomes)
        m_outcomeFilter->addItem(outcomeCategoryText(outcome), int(outcome));
    outcomeLabel->setBuddy(m_outcomeFilter);
    for (QWidget* w : std::initializer_list<QWidget*>{m_pause, clear, save}) tools->addWidget(w);
    tools->addSpacing(24);
    tools->addWidget(registerLabel);
    tools->addWidget(m_registerFilter);
    tools->addWidget(outcomeLabel);
    tools->addWidget(m_outcomeFilter);
    tools->addStretch(1);
    column->addLayout(tools);

    auto* counters = new QGridLayout;
    buildCounters(counters);
    column->addLayout(counters);

    m_model = new TrafficTableModel(m_log, this);
    m_table = new QTableView(this);
    m_table->setModel(m_model);
    m_table->setAccessibleName(QStringLiteral("通信记录"));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(22);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setWordWrap(false);
    // Eight widths for nine columns: the last one, the outcome, takes the remaining space.
    const int widths[] = {96, 44, 250, 80, 48, 130, 90, 70};
    for (int c = 0; c < int(std::size(widths)); ++c) m_table->setColumnWidth(c, widths[c]);
    column->addWidget(m_table, 1);

    m_refresh = new QTimer(this);
    m_refresh->setInterval(kRefreshMs);
    connect(m_refresh, &QTimer::timeout, this, &TrafficWindow::refreshNow);
    connect(m_pause, &QPushButton::toggled, this, [this](bool paused) {
        m_pause->setText(paused ? QStringLiteral("继续") : QStringLiteral("暂停"));
        // Catches up at once with what arrived during the pause, instead of at the next tick.
        if (!paused)
            refreshNow();
    });
    connect(clear, &QPushButton::clicked, this, [this] {
        // The log goes first: setFilter then rebuilds from the emptied log and resets the model's
        // read mark. This empties the table during a pause too.
        m_log.clear();
        m_model->setFilter(m_model->filter());
        showCounters();
    });
    connect(save, &QPushButton::clicked, this, &TrafficWindow::save);
    // Connected only now because adding the first item to the combo box already changes its
    // current index, which would call applyFilter before m_model exists.
    connect(m_registerFilter, &QLineEdit::textChanged, this, &TrafficWindow::applyFilter);
    connect(m_outcomeFilter, &QComboBox::currentIndexChanged, this, &TrafficWindow::applyFilter);
}

TrafficWindow::~TrafficWindow() {
    m_log.detach();
}

// Row 0 holds the captions and column 0 the names of the two spans, so values start at row 1,
// column 1. The captions are matched to the figures in showCounters by position alone; a new
// counter needs an entry at the same place in both. The text for the recent span is fixed and
// relies on the 10 second default window of TrafficStats.
void TrafficWindow::buildCounters(QGridLayout* grid) {
    const QString captions[] = {
        QStringLiteral("请求/秒"),  QStringLiteral("应答"),           QStringLiteral("重发"),
        QStringLiteral("放弃"),     QStringLiteral("CRC错误"),        QStringLiteral("异常应答"),
        QStringLiteral("丢弃字节"), QStringLiteral("往返中位数(ms)"), QStringLiteral("往返P95(ms)")};
    const QString spans[] = {QStringLiteral("本次会话"), QStringLiteral("最近 10 秒")};
    grid->setHorizontalSpacing(18);
    for (int c = 0; c < int(std::size(captions)); ++c) {
        auto* caption = new QLabel(captions[c], this);
        caption->setStyleSheet(QStringLiteral("color: %1;").arg(themeColors().secondaryText));
        grid->addWidget(caption, 0, c + 1);
    }
    for (int r = 0; r < 2; ++r) {
        grid->addWidget(new QLabel(spans[r], this), r + 1, 0);
        for (int c = 0; c < int(std::size(captions)); ++c) {
            auto* value = new QLabel(QStringLiteral("0"), this);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            grid->addWidget(value, r + 1, c + 1);
            m_counterLabels[r].push_back(value);
        }
    }
    // An empty column after the last counter takes the spare width, keeping the figures together
    // on the left.
    grid->setColumnStretch(int(std::size(captions)) + 1, 1);
}

void TrafficWindow::showCounters() {
    // The recent figures are measured back from the link's clock, so they fall off with time even
    // when no new row arrives.
    const TrafficCounts counts[] = {m_log.stats().session(), m_log.stats().recent(m_link.clock().now())};
    for (int r = 0; r < 2; ++r) {
        const TrafficCounts& c = counts[r];
        const QString texts[] = {QString::number(c.requestsPerSecond, 'f', 1),
                                 QString::number(c.answers),
                                 QString::number(c.resends),
                                 QString::number(c.drops),
                                 QString::number(c.crcErrors),
                                 QString::number(c.refusals),
                                 QString::number(c.discardedBytes),
                                 millisText(c.medianRoundTripMs),
                                 millisText(c.p95RoundTripMs)};
        // There must be at least as many texts as labels, since the loop runs over the labels.
        for (std::size_t i = 0; i < m_counterLabels[r].size(); ++i) m_counterLabels[r][i]->setText(texts[i]);
    }
}

// Counters are updated before the pause check, so they keep running while the table stands still.
// Unpaused, each call scrolls to the newest row, whether or not one was added.
void TrafficWindow::refreshNow() {
    showCounters();
    if (m_pause->isChecked())
        return;
    m_model->refresh();
    m_table->scrollToBottom();
}

void TrafficWindow::applyFilter() {
    TrafficFilter filter;
    filter.registerText = m_registerFilter->text();
    const QVariant outcome = m_outcomeFilter->currentData();
    if (outcome.isValid())
        filter.outcome = TrafficOutcome(outcome.toInt());
    m_model->setFilter(std::move(filter));
}

void TrafficWindow::save() {
    const QString proposed =
        QStringLiteral("traffic-%1.txt")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    // An empty path means the dialog was cancelled. The rows are collected only after it returns,
    // because the log may change while it is open and pointers into its deque could then go stale.
    const QString path = saveDialog()(this, QStringLiteral("保存通信记录"), proposed);
    if (path.isEmpty())
        return;
    // Every row the log holds that passes the filter, not only the newest the table shows.
    std::vector<const TrafficRow*> rows;
    for (const TrafficRow& row : m_log.rows()) {
        if (m_model->filter().accepts(row))
            rows.push_back(&row);
    }
    const QString error = writeTrafficText(path, rows, m_log.anchor());
    showResult(this, QStringLiteral("保存"), error.isEmpty(), QStringLiteral("通信记录已保存"),
               QStringLiteral("通信记录保存失败：%1").arg(error));
}

void TrafficWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;  // restored from minimised: carry on
    // A fresh start from what the link's ring still holds: names as the user's lists are now.
    m_log.detach();
    m_log.clear();
    // Names must be set before attaching: attach decodes the events held in the ring, and a row
    // takes its register name when it is decoded. Without a name source the catalogue alone is
    // used.
    m_log.setNames(m_names ? m_names() : catalogueDirectory());
    m_log.attach(m_link);
    // Same filter, new log: fills the table with the rows attach has just taken in and sets the
    // read mark to match.
    m_model->setFilter(m_model->filter());
    m_table->scrollToBottom();
    showCounters();
    m_refresh->start();
}

void TrafficWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, such as minimising; the log keeps
    // listening, so the matching show can carry on without a restart.
    if (event->spontaneous())
        return;
    // Closed, the view costs the link nothing: no observer, no rows.
    m_refresh->stop();
    m_log.detach();
}

// The order decides which name wins, since the directory keeps the first one given: a user's name
// for a register the catalogue already has is ignored, and the setting list goes before the status
// list.
RegisterDirectory knownRegisterNames() {
    RegisterDirectory names = catalogueDirectory();
    const CustomPageData& page = customPageData();
    if (page.localVarsLoaded) {
        names.add(page.settingWidgets);
        names.add(page.statusWidgets);
    } else {
        // Loaded into a local object, so the page's own data and its loaded flag are left alone.
        CustomPageData stored;
        custom_store::loadLocalVars(stored);
        names.add(stored.settingWidgets);
        names.add(stored.statusWidgets);
    }
    return names;
}

// Finds an existing window among the direct children of the top-level widget, so there is one per
// main window and it is destroyed with its owner. An existing window keeps the link it was made
// with; `link` matters only on creation. Without a context there is no owner to search, and a new
// parentless window is made.
TrafficWindow* showTrafficWindow(SerialModel& link, QWidget* context) {
    QWidget* owner = context ? context->window() : nullptr;
    auto* window = owner ? owner->findChild<TrafficWindow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!window)
        window = new TrafficWindow(link, knownRegisterNames, owner);
    // Brings back a closed window through showEvent, which starts a fresh log; one already visible
    // is only raised and keeps its rows.
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}
