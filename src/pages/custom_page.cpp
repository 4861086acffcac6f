#include "pages/custom_page.h"

#include "models/device.h"
#include "models/link_wakeup.h"
#include "models/log_notifier.h"
#include "models/real_time_sampler.h"
#include "models/register_batches.h"
#include "models/scope.h"
#include "widgets/batch_progress.h"
#include "widgets/common_widget.h"
#include "widgets/editablelist_widget.h"
#include "widgets/page_actions.h"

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
    : QWidget(parent),
      m_ctx(ctx),
      m_data(data),
      m_sampler(std::make_unique<RealTimeSampler>(ctx.serial, data.sampleIndex,
                                                  RealTimeSampler::Counting::PerTick)) {
    m_wakeup = new LinkWakeup(
        ctx.serial, std::chrono::milliseconds(kRefreshPeriodMs), [this] { refreshTick(); }, this);
    // The chart shows a sampling round once it is whole; the values follow it.
    m_wakeup->setOnlyWhenQueueEnds(true);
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

    EditableListWidget::Options settingOptions;
    settingOptions.title = QStringLiteral("配置寄存器");
    settingOptions.registerType = RegisterType::Config;
    settingOptions.registers = &m_data.settingWidgets;
    settingOptions.listType = EdiableListWidgetType::ParameterTextWidget;
    settingOptions.dragTag = QStringLiteral("C");
    settingOptions.onChanged = save;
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
    m_statusList = new EditableListWidget(m_ctx.notifier, statusOptions, lists);
    connect(&m_ctx.serial, &SerialModel::portStateChanged, m_statusList,
            [this] { m_statusList->refreshValues(); });
    listColumn->addWidget(m_statusList);
    listColumn->addStretch(1);
    scroll->setWidget(lists);
    paneColumn->addWidget(scroll, 1);

    const PageActions actions = addPageActions(paneColumn, pane, true, RowEnd::FixedMargin);
    m_readButton = actions.read;
    m_writeButton = actions.write;
    m_burnButton = actions.burn;
    m_realTimeButton = actions.realTime;
    m_progress = actions.progress;
    root->addWidget(pane);

    // Right: the scope, 30 pixels down.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 30, 0, 0);
    m_scope = new ScopeRegister(
        m_ctx, [store] { return store->selectedStatusWidgets; }, this);
    right->addWidget(m_scope, 1);
    root->addLayout(right, 1);

    connect(m_readButton, &QPushButton::clicked, this,
            [this] { m_readGate.run([this] { return readAll(); }); });
    connect(m_writeButton, &QPushButton::clicked, this,
            [this] { m_writeGate.run([this] { return writeAll(); }); });
    connect(m_burnButton, &QPushButton::clicked, this, [this] {
        pressBurn(this, pendingRows(m_data.settingWidgets).size(),
                  {m_burnGate, m_writeGate, [this] { return burn(); }, [this] { return writeThenBurn(); }});
    });
    connect(m_realTimeButton, &QPushButton::toggled, this, [this](bool on) { setRealTime(on); });

    // A tap released anywhere on the page closes an open row menu.
    qApp->installEventFilter(this);

    startLoad();
}

CustomPage::~CustomPage() {
    qApp->removeEventFilter(this);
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
        for (const QString& failure : outcome.failures) {
            qWarning("custom page: stored list not loaded: %s", qUtf8Printable(failure));
            if (logGuard) {
                logGuard->addMessage(QStringLiteral("%1 [警告]自定义：已保存的寄存器列表无法读取 (%2)\n")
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

Task<> CustomPage::readAll() {
    QPointer<CustomPage> self(this);
    // The lists may change while the batch waits (a row deleted meanwhile); the batch walks the rows as
    // they were when it started, and the records stay alive for it.
    RegisterList rows = m_data.settingWidgets;
    rows.insert(rows.end(), m_data.statusWidgets.begin(), m_data.statusWidgets.end());
    SerialModel& link = m_ctx.serial;
    const std::size_t total = rows.size();
    Task<BatchResult> batch = runWithProgress(m_progress, RequestKind::Read, total,
                                              [&link, rows = std::move(rows)](BatchControlPtr control) {
                                                  return readRows(link, rows, std::move(control));
                                              });
    const BatchResult result = co_await batch;
    if (!self || !self->isShown())
        co_return;
    self->refresh();
    if (result.cancelled) {
        showCancelled(self, QStringLiteral("读取结果"), RequestKind::Read, result);
        co_return;
    }
    showResult(self, QStringLiteral("读取结果"), result.ok, QStringLiteral("寄存器读取完成"),
               QStringLiteral("寄存器读取超时"));
}

Task<> CustomPage::writeAll() {
    QPointer<CustomPage> self(this);
    // Status registers are never written.
    SerialModel& link = m_ctx.serial;
    Task<BatchResult> batch =
        runWithProgress(m_progress, RequestKind::Write, 2 * pendingRows(m_data.settingWidgets).size(),
                        [&link, rows = m_data.settingWidgets](BatchControlPtr control) {
                            return writeChangedRows(link, rows, std::move(control));
                        });
    const BatchResult result = co_await batch;
    if (!self || !self->isShown())
        co_return;
    if (result.cancelled) {
        self->refresh();
        showCancelled(self, QStringLiteral("状态"), RequestKind::Write, result);
        co_return;
    }
    self->showWritten(result);
}

Task<> CustomPage::burn() {
    QPointer<CustomPage> self(this);
    const BatchResult result = co_await ::burn(m_ctx.serial);
    if (!self || !self->isShown())
        co_return;
    self->showBurnt(result);
}

Task<> CustomPage::writeThenBurn() {
    QPointer<CustomPage> self(this);
    SerialModel& link = m_ctx.serial;
    const WriteBatch write = [&link, rows = m_data.settingWidgets] { return writeChangedRows(link, rows); };
    const WriteThenBurnResult result = co_await ::writeThenBurn(link, write);
    if (!self || !self->isShown())
        co_return;
    self->showWritten(result.write);
    if (result.burn)
        self->showBurnt(*result.burn);
}

void CustomPage::showWritten(const BatchResult& result) {
    refresh();
    showWriteResult(this, result);
}

void CustomPage::showBurnt(const BatchResult& result) {
    showResult(this, QStringLiteral("状态"), result.ok, QStringLiteral("指令下发成功"),
               QStringLiteral("指令下发超时"));
}

void CustomPage::setRealTime(bool on) {
    if (on == m_realTime)
        return;
    m_realTime = on;
    if (m_realTimeButton->isChecked() != on) {
        const QSignalBlocker block(m_realTimeButton);
        m_realTimeButton->setChecked(on);
    }
    if (!on) {
        stopTimers();
        refresh();
        return;
    }
    m_sampleTimer = new QTimer(this);
    m_sampleTimer->setInterval(kSamplePeriodMs);
    connect(m_sampleTimer, &QTimer::timeout, this, &CustomPage::sampleTick);
    m_wakeup->start();
    m_sampleTimer->start();
    refresh();
}

void CustomPage::stopTimers() {
    delete m_sampleTimer;
    m_sampleTimer = nullptr;
    if (m_wakeup)
        m_wakeup->stop();
}

void CustomPage::sampleTick() {
    m_sampler->tick(m_data.selectedStatusWidgets);
    // Shows at least every sampling period what changed without an answer (a recording's clock).
    m_wakeup->wakeAtNextPoint();
}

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
        if (widget == this || isAncestorOf(widget)) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton)
                closeRowMenu();
        }
    }
    return QWidget::eventFilter(watched, event);
}

QTimer* CustomPage::refreshTimer() const {
    return m_wakeup->timer();
}
