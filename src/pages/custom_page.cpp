#include "pages/custom_page.h"

#include "models/device.h"
#include "models/link_wakeup.h"
#include "models/log_notifier.h"
#include "models/real_time_sampler.h"
#include "models/register_batches.h"
#include "models/scope.h"
#include "models/unread_values.h"
#include "pages/page_controller.h"
#include "widgets/batch_progress.h"
#include "widgets/common_widget.h"
#include "widgets/editablelist_widget.h"
#include "widgets/page_actions.h"
#include "widgets/yielding_area.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kPaneWidth = 300;
}  // namespace

CustomPage::CustomPage(AppContext& ctx, QWidget* parent) : CustomPage(ctx, customPageData(), parent) {}

CustomPage::CustomPage(AppContext& ctx, CustomPageData& data, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_data(data) {
    // The tuning page's real time: rounds of the ticked rows, woken by the link's answers.
    CustomPageData* rows = &m_data;
    // A step test has the line to itself: its samples must keep the line's pace.
    m_realTimeLoop =
        new RealTimeLoop(ctx.serial, data.sampleIndex,
                         {[rows] { return rows->selectedStatusWidgets; }, [this] { refreshTick(); },
                          [this] { return !m_ctx.stepBench || !m_ctx.stepBench->isStepRunning(); }},
                         this);
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Left pane: the two lists scroll, the four buttons stay at the bottom.
    auto* pane = new QWidget(this);
    pane->setFixedWidth(kPaneWidth);
    auto* paneColumn = new QVBoxLayout(pane);
    paneColumn->setContentsMargins(0, 0, 0, 0);
    paneColumn->setSpacing(0);

    auto* scroll = new QScrollArea(pane);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* lists = new QWidget(scroll);
    auto* listColumn = new QVBoxLayout(lists);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);

    auto* header = new QLabel(QStringLiteral("自定义"), lists);
    QFont headerFont = header->font();
    headerFont.setPixelSize(30);
    headerFont.setBold(true);
    header->setFont(headerFont);
    header->setAlignment(Qt::AlignCenter);
    listColumn->addWidget(header);

    CustomPageData* store = &m_data;
    auto save = [store] { custom_store::saveWatchVarList(*store); };
    auto unread = [store](const RegisterPtr& reg) { return store->unread->isUnread(reg); };

    EditableListWidget::Options settingOptions;
    settingOptions.title = QStringLiteral("配置寄存器");
    settingOptions.registerType = RegisterType::Config;
    settingOptions.registers = &m_data.settingWidgets;
    settingOptions.listType = EdiableListWidgetType::ParameterTextWidget;
    settingOptions.dragTag = QStringLiteral("C");
    settingOptions.onChanged = save;
    settingOptions.unread = unread;
    m_settingList = new EditableListWidget(m_ctx.notifier, settingOptions, lists);
    listColumn->addWidget(m_settingList);

    EditableListWidget::Options statusOptions;
    statusOptions.title = QStringLiteral("状态寄存器");
    statusOptions.registerType = RegisterType::Status;
    statusOptions.registers = &m_data.statusWidgets;
    statusOptions.listType = EdiableListWidgetType::ListTitle;
    statusOptions.selectedRegisters = &m_data.selectedStatusWidgets;
    statusOptions.dragTag = QStringLiteral("S");
    statusOptions.onChanged = save;
    statusOptions.realTimeOn = [this] { return m_realTime; };
    statusOptions.linkOpen = [this] { return m_ctx.serial.isOpen(); };
    statusOptions.unread = unread;
    m_statusList = new EditableListWidget(m_ctx.notifier, statusOptions, lists);
    connect(&m_ctx.serial, &SerialModel::portStateChanged, m_statusList,
            [this] { m_statusList->refreshValues(); });
    // Values read before a lost line are not the device's present ones, even once it is back. Queued:
    // the link starts reopening a lost port only after it has told of the loss.
    connect(
        &m_ctx.serial, &SerialModel::portStateChanged, m_statusList,
        [this] {
            if (isPortLost(m_ctx.serial)) {
                m_data.unread->mark(m_data.statusWidgets, ChartClock::now());
                m_statusList->refreshValues();
            }
        },
        Qt::QueuedConnection);
    listColumn->addWidget(m_statusList);
    listColumn->addStretch(1);
    scroll->setWidget(lists);
    paneColumn->addWidget(scroll, 1);

    const PageActions actions = addPageActions(paneColumn, pane, true, RowEnd::FixedMargin);
    m_readButton = actions.read;
    m_writeButton = actions.write;
    m_burnButton = actions.burn;
    m_realTimeButton = actions.realTime;
    root->addWidget(pane);

    // Right: the scope, 30 pixels down.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 30, 0, 0);
    m_scope = new ScopeRegister(
        m_ctx, [store] { return store->selectedStatusWidgets; }, this);
    right->addWidget(new YieldingArea(m_scope, kScopeRoom, this), 1);
    root->addLayout(right, 1);

    // The lists may change while a batch waits (a row deleted meanwhile); a batch walks the rows as they
    // were when it started, and the records stay alive for it. Status registers are never written.
    SerialModel& link = m_ctx.serial;
    PageBatches batches;
    batches.read = [&link, store](BatchControlPtr control) {
        RegisterList rows = store->settingWidgets;
        rows.insert(rows.end(), store->statusWidgets.begin(), store->statusWidgets.end());
        return confirmingReads(readRows(link, std::move(rows), std::move(control)), store->unread);
    };
    batches.readCount = [store] { return store->settingWidgets.size() + store->statusWidgets.size(); };
    batches.write = [&link, store](BatchControlPtr control) {
        return confirmingReads(writeChangedRows(link, store->settingWidgets, std::move(control)),
                               store->unread);
    };
    batches.writeCount = [store] { return 2 * planWrite(store->settingWidgets).toWrite.size(); };
    batches.pending = [store] { return pendingRows(store->settingWidgets).size(); };
    batches.writeRows = [store] { return store->settingWidgets; };
    batches.refresh = [this] { refresh(); };
    PageTexts texts;
    texts.burnDone = QStringLiteral("指令下发成功");
    texts.burnTimeout = QStringLiteral("指令下发超时");
    m_controller = new PageController(this, link, actions, std::move(batches), std::move(texts));
    connect(m_realTimeButton, &QPushButton::toggled, this, [this](bool on) { setRealTime(on); });

    // A tap released anywhere on the page closes an open row menu.
    qApp->installEventFilter(this);

    startLoad();
}

CustomPage::~CustomPage() {
    // Removed first, so that no application event enters eventFilter() while the page is being
    // taken apart.
    qApp->removeEventFilter(this);
    // The loop is a child object and is deleted only after this body, so it is stopped while its
    // callbacks into the page are still valid.
    stopTimers();
}

void CustomPage::startLoad() {
    if (m_data.localVarsLoaded)
        return;
    // At most once per run, even if this page goes before the load has run; the load does not hold up
    // building the page.
    m_data.localVarsLoaded = true;
    QPointer<CustomPage> self(this);
    CustomPageData* data = &m_data;
    LogNotifier* log = &m_ctx.log;
    QPointer<LogNotifier> logGuard(log);
    QTimer::singleShot(0, qApp, [self, data, logGuard] {
        const custom_store::LoadOutcome outcome = custom_store::loadLocalVars(*data);
        // What the store brought is what the device held at the last edit of the lists, not now.
        data->unread->mark(data->settingWidgets, ChartClock::now());
        data->unread->mark(data->statusWidgets, ChartClock::now());
        for (const QString& failure : outcome.failures) {
            qWarning("custom page: stored list: %s", qUtf8Printable(failure));
            if (logGuard) {
                logGuard->addMessage(QStringLiteral("%1 [警告]自定义：已保存的寄存器列表未能全部载入 (%2)\n")
                                         .arg(logTimeStamp(), failure));
            }
        }
        if ((outcome.settingLoaded || outcome.statusLoaded) && self && self->isShown())
            self->refresh();
    });
}

void CustomPage::refresh() {
    m_settingList->refreshValues();
    m_statusList->refreshValues();
    m_scope->update();
}

void CustomPage::closeRowMenu() {
    QMenu* menu = m_ctx.notifier.menuController;
    if (menu && menu->isVisible())
        menu->close();
}

void CustomPage::setRealTime(bool on) {
    if (on == m_realTime)
        return;
    if (on) {
        // A refusal leaves m_realTime false. The button was already checked by the click, so it is
        // put back with its signals blocked and no further toggled signal goes out.
        if (const auto why = realTimeRefusal(m_ctx.serial)) {
            showResult(this, QStringLiteral("实时"), false, {}, *why);
            const QSignalBlocker block(m_realTimeButton);
            m_realTimeButton->setChecked(false);
            return;
        }
        // The notice only informs; sampling starts all the same.
        if (const QString notice = realTimeNotice(m_data.selectedStatusWidgets); !notice.isEmpty())
            showInfoBar(this, QStringLiteral("实时"), notice, InfoBarSeverity::Info);
    }
    // The status list reads this flag through realTimeOn, so it changes before either refresh
    // below.
    m_realTime = on;
    // The two differ when the change came from code, such as hideEvent(), and not from a click.
    if (m_realTimeButton->isChecked() != on) {
        const QSignalBlocker block(m_realTimeButton);
        m_realTimeButton->setChecked(on);
    }
    if (!on) {
        stopTimers();
        refresh();
        return;
    }
    m_realTimeLoop->start();
    refresh();
}

// Leaves m_realTime and the button as they are. setRealTime() updates those itself, and the
// destructor needs only the loop to stop.
void CustomPage::stopTimers() {
    if (m_realTimeLoop)
        m_realTimeLoop->stop();
}

bool CustomPage::sampleTick() {
    return m_realTimeLoop->sample();
}

// Redraws the scope and the status list, which show the sampled rows; the configuration list is
// left out, unlike in refresh().
void CustomPage::refreshTick() {
    m_scope->update();
    m_statusList->refreshValues();
}

void CustomPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A load that finished before the page was on screen shows now.
    m_settingList->refreshValues();
    m_statusList->refreshValues();
}

void CustomPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the page ends real-time sampling; a minimised window does not.
    if (!event->spontaneous())
        setRealTime(false);
}

bool CustomPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // The filter is installed on the application, so releases on other pages and windows
        // arrive here too. isAncestorOf() is false across windows, so a release inside the popup
        // menu itself does not close it from here.
        if (widget == this || isAncestorOf(widget)) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton)
                closeRowMenu();
        }
    }
    // The base class returns false, so the release still goes on to the widget it was meant for.
    return QWidget::eventFilter(watched, event);
}

QTimer* CustomPage::refreshTimer() const {
    return m_realTimeLoop->wakeup()->timer();
}
