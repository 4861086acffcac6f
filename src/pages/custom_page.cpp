#include "pages/custom_page.h"

#include "models/define_json.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "models/scope.h"
#include "pages/kd71_registers.h"
#include "pages/page_requests.h"
#include "widgets/common_widget.h"
#include "widgets/editablelist_widget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

CustomPageData& customPageData() {
    static CustomPageData data;
    return data;
}

namespace custom_store {

std::unique_ptr<QSettings> openStore() {
    return std::make_unique<QSettings>(QStringLiteral("TORVA"), QStringLiteral("Flowdeck"));
}

QString listToJsonText(const std::vector<RegisterPtr>& registers) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const RegisterPtr& reg : registers) array.push_back(toJson(*reg));
    return QString::fromStdString(array.dump());
}

std::vector<RegisterPtr> listFromJsonText(const QString& text) {
    const nlohmann::ordered_json array = nlohmann::ordered_json::parse(text.toStdString());
    if (!array.is_array())
        throw std::runtime_error("not a JSON array");
    std::vector<RegisterPtr> registers;
    registers.reserve(array.size());
    for (const auto& element : array) {
        if (!element.is_object())
            throw std::runtime_error("an element is not a register object");
        registers.push_back(fromJson(element));
    }
    return registers;
}

namespace {

// One entry: nullopt when missing (or, for the configuration list, empty), the list when it reads,
// and a failure line when it does not.
std::optional<std::vector<RegisterPtr>> readEntry(QSettings& store, const char* key, bool emptyIsMissing,
                                                  QStringList& failures) {
    const QString name = QString::fromLatin1(key);
    if (!store.contains(name))
        return std::nullopt;
    const QVariant value = store.value(name);
    const QString text = value.toString();
    if (text.isEmpty() && emptyIsMissing)
        return std::nullopt;
    try {
        if (value.typeId() != QMetaType::QString)
            throw std::runtime_error("not a text");
        return listFromJsonText(text);
    } catch (const std::exception& e) {
        failures << QStringLiteral("%1: %2").arg(name, QString::fromUtf8(e.what()));
    }
    return std::nullopt;
}

}  // namespace

LoadOutcome loadLocalVars(CustomPageData& data) {
    LoadOutcome outcome;
    auto store = openStore();
    if (auto settings = readEntry(*store, kSettingListKey, true, outcome.failures)) {
        data.settingWidgets = std::move(*settings);
        outcome.settingLoaded = true;
    }
    if (auto status = readEntry(*store, kStatusListKey, false, outcome.failures)) {
        // Ticks are never stored; a record that is no longer listed must not stay on the scope.
        for (const RegisterPtr& reg : std::vector<RegisterPtr>(data.selectedStatusWidgets)) {
            if (std::find(status->begin(), status->end(), reg) == status->end()) {
                forgetSelection(reg, &data.selectedStatusWidgets);
            }
        }
        data.statusWidgets = std::move(*status);
        outcome.statusLoaded = true;
    }
    return outcome;
}

void saveWatchVarList(const CustomPageData& data) {
    auto store = openStore();
    store->setValue(QString::fromLatin1(kSettingListKey), listToJsonText(data.settingWidgets));
    store->setValue(QString::fromLatin1(kStatusListKey), listToJsonText(data.statusWidgets));
    store->sync();
    if (store->status() != QSettings::NoError)
        qWarning("custom page: the register lists could not be stored");
}

}  // namespace custom_store

namespace {

constexpr int kPaneWidth = 300;
constexpr int kButtonWidth = 120;
constexpr int kButtonHeight = 35;

QPushButton* actionButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(kButtonWidth, kButtonHeight);
    return button;
}

// Free width shared evenly before and between the two controls, a fixed 20 pixels after the second.
QHBoxLayout* buttonRow(QWidget* first, QWidget* second) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(first);
    row->addStretch(1);
    row->addWidget(second);
    row->addSpacing(20);
    return row;
}

}  // namespace

CustomPage::CustomPage(AppContext& ctx, QWidget* parent) : CustomPage(ctx, customPageData(), parent) {}

CustomPage::CustomPage(AppContext& ctx, CustomPageData& data, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_data(data) {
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
    m_statusList = new EditableListWidget(m_ctx.notifier, statusOptions, lists);
    listColumn->addWidget(m_statusList);
    listColumn->addStretch(1);
    scroll->setWidget(lists);
    paneColumn->addWidget(scroll, 1);

    paneColumn->addSpacing(10);
    m_readButton = actionButton(QStringLiteral("读取"), pane);
    m_writeButton = actionButton(QStringLiteral("写入"), pane);
    paneColumn->addLayout(buttonRow(m_readButton, m_writeButton));
    paneColumn->addSpacing(3);
    m_burnButton = actionButton(QStringLiteral("烧录"), pane);
    m_realTimeButton = actionButton(QStringLiteral("实时"), pane);
    m_realTimeButton->setCheckable(true);
    paneColumn->addLayout(buttonRow(m_burnButton, m_realTimeButton));
    paneColumn->addSpacing(10);
    root->addWidget(pane);

    // Right: the scope, 30 pixels down.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 30, 0, 0);
    m_scope = new ScopeRegister(
        m_ctx, [store] { return store->selectedStatusWidgets; }, this);
    right->addWidget(m_scope, 1);
    root->addLayout(right, 1);

    connect(m_readButton, &QPushButton::clicked, this, [this] { detach(readAll()); });
    connect(m_writeButton, &QPushButton::clicked, this, [this] { detach(writeAll()); });
    connect(m_burnButton, &QPushButton::clicked, this, [this] { detach(burn()); });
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
    SerialModel* link = &m_ctx.serial;
    // The lists may change while the batch waits (a row deleted meanwhile); the batch walks the rows as
    // they were when it started, and the records stay alive for it.
    const std::vector<RegisterPtr> settings = m_data.settingWidgets;
    const std::vector<RegisterPtr> status = m_data.statusWidgets;
    bool success = true;
    for (const RegisterPtr& reg : settings) {
        if (!co_await awaitRead(link, reg))
            success = false;
    }
    for (const RegisterPtr& reg : status) {
        if (!co_await awaitRead(link, reg))
            success = false;
    }
    if (!self || !self->isShown())
        co_return;
    self->refresh();
    showResult(self, QStringLiteral("读取结果"), success, QStringLiteral("寄存器读取完成"),
               QStringLiteral("寄存器读取超时"));
}

Task<> CustomPage::writeAll() {
    QPointer<CustomPage> self(this);
    SerialModel* link = &m_ctx.serial;
    const std::vector<RegisterPtr> settings = m_data.settingWidgets;
    bool success = true;
    bool wrote = false;
    // Status registers are never written.
    for (const RegisterPtr& reg : settings) {
        if (!reg->isChanged())
            continue;
        wrote = true;
        if (!co_await awaitWrite(link, reg))
            success = false;
        // The read-back shows what the device took; it does not change the outcome.
        co_await awaitRead(link, reg);
    }
    if (!self || !self->isShown())
        co_return;
    self->refresh();
    if (wrote) {
        showResult(self, QStringLiteral("状态"), success, QStringLiteral("寄存器写入指令发送完成"),
                   QStringLiteral("寄存器写入指令发送超时"));
    } else {
        showInfoBar(self, QStringLiteral("状态"), QStringLiteral("当前没有数据需要写入"),
                    InfoBarSeverity::Info);
    }
}

Task<> CustomPage::burn() {
    QPointer<CustomPage> self(this);
    SerialModel* link = &m_ctx.serial;
    RegisterPtr command = makeFunctionCommandRegister(FunctionCommand::Burn);
    const bool ok = co_await awaitWrite(link, command);
    if (!self || !self->isShown())
        co_return;
    showResult(self, QStringLiteral("状态"), ok, QStringLiteral("指令下发成功"),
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
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(kRefreshPeriodMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &CustomPage::refreshTick);
    m_sampleTimer = new QTimer(this);
    m_sampleTimer->setInterval(kSamplePeriodMs);
    connect(m_sampleTimer, &QTimer::timeout, this, &CustomPage::sampleTick);
    m_refreshTimer->start();
    m_sampleTimer->start();
    refresh();
}

void CustomPage::stopTimers() {
    delete m_sampleTimer;
    m_sampleTimer = nullptr;
    delete m_refreshTimer;
    m_refreshTimer = nullptr;
}

void CustomPage::sampleTick() {
    // The counter moves at every tick, so the sample index measures time in 100 ms steps even while the
    // device is slow to answer.
    m_data.sampleIndex += 1;
    if (m_ctx.serial.queueLength() != 0)
        return;
    for (const RegisterPtr& reg : std::vector<RegisterPtr>(m_data.selectedStatusWidgets)) {
        reg->chartIndexBuff = m_data.sampleIndex;
        m_ctx.serial.readRegister(reg);
    }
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
