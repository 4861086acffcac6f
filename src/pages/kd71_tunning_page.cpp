#include "pages/kd71_tunning_page.h"

#include "checks/checks_window.h"

#include "models/device.h"
#include "models/link_wakeup.h"
#include "models/log_notifier.h"
#include "models/number_format.h"
#include "models/real_time_sampler.h"
#include "models/scope.h"
#include "models/unread_values.h"
#include "models/value_parse.h"
#include "pages/collapsible_frame.h"
#include "pages/page_controller.h"
#include "widgets/batch_progress.h"
#include "widgets/common_widget.h"
#include "widgets/page_actions.h"
#include "widgets/parameter_widget.h"
#include "widgets/tab_order.h"
#include "widgets/yielding_area.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tunning_detail {

namespace {

constexpr int kItemGap = 10;

// The status values read before the port was lost, for the whole run like the tables they mark.
const std::shared_ptr<UnreadValues>& lostStatusValues() {
    static const auto marks = std::make_shared<UnreadValues>();
    return marks;
}

// The layout every left-pane combo box shares ("控制模式", "支路选择", the control switches).
ParameterComboboxOptions comboOptions(const QString& label, std::vector<double> values, QStringList texts) {
    ParameterComboboxOptions options;
    options.label = label;
    options.values = std::move(values);
    options.displayOptions = std::move(texts);
    options.labelWidth = 70;
    options.fieldWidth = 130;
    options.markChanged = false;
    return options;
}

void discard(QWidget* widget) {
    // Fields may be replaced while one of their siblings' signals is being delivered; take them out of
    // the page at once and free them from the event loop.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// Edits of the set-point, PID, filter and calibration fields: an empty field means "no value", a number
// the register can hold becomes the value, anything else marks the field and the register and keeps the
// previous value (so a later "写入" never sends text the user did not mean as a number).
void applyDecimalText(const RegisterPtr& reg, ParameterTextController& controller, const QString& text) {
    if (!storeEntry(*reg, parseDecimalForRegister(reg->dataType, text), text)) {
        controller.iconState = StateIconStates::Error;
    }
}

// A list of value text fields over the rows that `rows` yields at each redraw. The fields are built anew
// only when the rows change (another branch or PID group); otherwise they re-read their registers.
class FieldsBody {
  public:
    using Rows = std::function<RegisterList()>;

    FieldsBody(QWidget* owner, QVBoxLayout* layout, Rows rows)
        : m_owner(owner), m_layout(layout), m_rows(std::move(rows)) {}

    // True when the fields were rebuilt.
    bool refresh() {
        RegisterList rows = m_rows();
        if (rows == m_shown) {
            for (auto* field : m_fields) {
                field->refresh();
            }
            return false;
        }
        for (auto* field : m_fields) {
            discard(field);
        }
        m_fields.clear();
        m_shown = rows;
        for (const auto& reg : rows) {
            ParameterTextOptions options;
            options.label = reg->name;
            // Every row is edited as a decimal, the calibration point counts included; what is written goes
            // out by the register's own type.
            options.dataType = DataType::Float;
            options.markChanged = true;
            options.markError = true;
            options.controller = std::make_shared<ParameterTextController>();
            auto controller = options.controller;
            auto* field = new ParameterTextWidget(
                reg, options,
                [reg, controller](const QString& text) { applyDecimalText(reg, *controller, text); },
                m_owner);
            m_layout->addWidget(field);
            m_fields.push_back(field);
        }
        return true;
    }

    bool isEmpty() const { return m_shown.empty(); }

  private:
    QWidget* m_owner;
    QVBoxLayout* m_layout;
    Rows m_rows;
    RegisterList m_shown;
    std::vector<ParameterTextWidget*> m_fields;
};

}  // namespace

// The interface the page uses to redraw a panel.
class Panel : public QWidget {
  public:
    using QWidget::QWidget;
    virtual void refresh() = 0;
};

// One combo box per control-switch row of the branch (none for the carrier gas): pressure or flow control.
class ControlSwitchWidget : public Panel {
  public:
    explicit ControlSwitchWidget(QWidget* parent) : Panel(parent) {
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(0);
    }

    void refresh() override {
        const RegisterList& rows = tunning::controlSwitchRows();
        if (rows == m_shown) {
            for (auto* field : m_fields) {
                field->refresh();
            }
            return;
        }
        for (auto* field : m_fields) {
            discard(field);
        }
        m_fields.clear();
        m_shown = rows;
        for (const auto& reg : rows) {
            auto* field = new ParameterComboboxWidget(
                reg,
                comboOptions(reg->name, {0, 1}, {QStringLiteral("压力控制"), QStringLiteral("流量控制")}),
                [this, reg](std::optional<double> value) {
                    reg->data = value.value_or(0.0);
                    refresh();
                },
                this);
            m_layout->addWidget(field);
            m_fields.push_back(field);
        }
        // The gap below the panel exists only when it shows a row.
        m_layout->setContentsMargins(0, 0, 0, rows.empty() ? 0 : kItemGap);
    }

  private:
    QVBoxLayout* m_layout;
    RegisterList m_shown;
    std::vector<ParameterComboboxWidget*> m_fields;
};

// Text fields without a frame: the set-point panel.
class TextFieldsPanel : public Panel {
  public:
    TextFieldsPanel(FieldsBody::Rows rows, QWidget* parent) : Panel(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, kItemGap);
        layout->setSpacing(0);
        m_body = std::make_unique<FieldsBody>(this, layout, std::move(rows));
    }
    void refresh() override { m_body->refresh(); }

  private:
    std::unique_ptr<FieldsBody> m_body;
};

// Text fields inside a collapsible frame: the PID, filter and calibration panels.
class FramedFieldsPanel : public Panel {
  public:
    FramedFieldsPanel(const QString& key, const QString& title, FieldsBody::Rows rows, QWidget* parent)
        : Panel(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, kItemGap);
        layout->setSpacing(0);
        m_frame = new CollapsibleFrame(key, title, this);
        layout->addWidget(m_frame);
        m_body = std::make_unique<FieldsBody>(m_frame->body(), m_frame->bodyLayout(), std::move(rows));
    }
    void refresh() override { m_body->refresh(); }

  private:
    CollapsibleFrame* m_frame;
    std::unique_ptr<FieldsBody> m_body;
};

// Paints a status row (the register's name, its value below) from text laid out once per string. The
// values change at every sample; the style's own item painting shapes and lays out both lines at every
// paint and the list measures every row again after each change, which cost as much as the scope. Every
// row has the height the style gives a two-line row, so the list never measures again.
class StatusRowDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The height follows the number of lines only (a row before its first refresh has one).
        const auto lines = lineCount(index);
        if (option.font != m_sizedFont) {
            m_sizedFont = option.font;
            m_rowSizes.clear();
        }
        auto it = m_rowSizes.find(lines);
        if (it == m_rowSizes.end())
            it = m_rowSizes.insert(lines, QStyledItemDelegate::sizeHint(option, index));
        return *it;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        painter->save();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
        const QVariant foreground = index.data(Qt::ForegroundRole);
        QColor color = opt.palette.color(QPalette::Text);
        if (opt.state & QStyle::State_Selected)
            color = opt.palette.color(QPalette::HighlightedText);
        else if (foreground.canConvert<QBrush>() && foreground.value<QBrush>().style() != Qt::NoBrush)
            color = foreground.value<QBrush>().color();
        painter->setPen(color);
        painter->setFont(opt.font);
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect box = opt.rect.adjusted(margin, 0, -margin, 0);
        const QStringList lines = index.data(Qt::DisplayRole).toString().split(QLatin1Char('\n'));
        const int lineHeight = QFontMetrics(opt.font).height();
        int y = box.top() + (box.height() - lineHeight * int(lines.size())) / 2;
        for (const QString& line : lines) {
            painter->drawStaticText(box.left(), y, text(line, opt.font, box.width()));
            y += lineHeight;
        }
        if (opt.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            focus.QStyleOption::operator=(opt);
            focus.rect = opt.rect;
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
        }
        painter->restore();
    }

  private:
    // A line that does not fit is cut with an ellipsis, as the style does.
    const QStaticText& text(const QString& line, const QFont& font, int width) const {
        if (font != m_textFont || width != m_textWidth || m_texts.size() > 256) {
            m_texts.clear();
            m_textFont = font;
            m_textWidth = width;
        }
        auto it = m_texts.find(line);
        if (it == m_texts.end()) {
            QStaticText laidOut = prepared(line, font);
            if (laidOut.size().width() > width) {
                laidOut = prepared(QFontMetrics(font).elidedText(line, Qt::ElideRight, width), font);
            }
            it = m_texts.insert(line, laidOut);
        }
        return *it;
    }

    static QStaticText prepared(const QString& line, const QFont& font) {
        QStaticText text(line);
        text.setTextFormat(Qt::PlainText);
        text.prepare(QTransform(), font);
        return text;
    }

    static qsizetype lineCount(const QModelIndex& index) {
        return index.data(Qt::DisplayRole).toString().count(QLatin1Char('\n')) + 1;
    }

    mutable QHash<qsizetype, QSize> m_rowSizes;
    mutable QFont m_sizedFont;
    mutable QFont m_textFont;
    mutable int m_textWidth = 0;
    mutable QHash<QString, QStaticText> m_texts;
};

// The status rows. QListView lays every row out again (a delayed relayout) whenever any item's data
// changes, which with a new value per sample cost as much as painting the list; the rows only need it
// when a row's height changes, and otherwise only the changed row is repainted.
class StatusList : public QListWidget {
  public:
    using QListWidget::QListWidget;

  protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override {
        const bool sameHeight = topLeft == bottomRight && topLeft.isValid() &&
                                visualRect(topLeft).height() == sizeHintForIndex(topLeft).height();
        if (sameHeight) {
            QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        } else {
            QListWidget::dataChanged(topLeft, bottomRight, roles);
        }
    }
};

// The eight live status values. Ticking a row puts its register on the scope; unticking takes it off
// and empties its series.
class WatchVariableWidget : public Panel {
  public:
    explicit WatchVariableWidget(QWidget* parent) : Panel(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, kItemGap);
        layout->setSpacing(0);
        auto* frame = new CollapsibleFrame(QStringLiteral("status"), QStringLiteral("状态监控"), this);
        layout->addWidget(frame);

        m_list = new StatusList(frame->body());
        m_list->setAccessibleName(QStringLiteral("状态监控"));
        m_list->setItemDelegate(new StatusRowDelegate(m_list));
        m_list->setUniformItemSizes(true);
        m_list->setSelectionMode(QAbstractItemView::MultiSelection);
        m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        for (const auto& reg : tunningStatusRegisters()) {
            auto* item = new QListWidgetItem(m_list);
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(reg.get())));
        }
        frame->bodyLayout()->addWidget(m_list);
        connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { onSelectionChanged(); });
        refresh();
        int height = 2 * m_list->frameWidth();
        for (int row = 0; row < m_list->count(); ++row) {
            height += m_list->sizeHintForRow(row);
        }
        m_list->setFixedHeight(height);
        m_liveTimer.setSingleShot(true);
        m_liveTimer.setInterval(kLiveValuePeriod);
        connect(&m_liveTimer, &QTimer::timeout, this, [this] {
            if (m_livePending) {
                m_livePending = false;
                refresh();
                m_liveTimer.start();
            }
        });
    }

    // In real time the values change with every answer, dozens of times a second on a fast line: more
    // than anyone can read, and the rows' repaints then cost as much as the chart. They are shown at
    // most every kLiveValuePeriod; a change within it shows at its end, so the last value always does.
    void refreshLive() {
        if (m_liveTimer.isActive()) {
            m_livePending = true;
            return;
        }
        refresh();
        m_liveTimer.start();
    }

    void refresh() override {
        const RegisterList& rows = tunningStatusRegisters();
        const RegisterList& selected = tunning::selectedStatusWidgets();
        m_syncing = true;
        for (int row = 0; row < m_list->count(); ++row) {
            const RegisterPtr& reg = rows[static_cast<std::size_t>(row)];
            QListWidgetItem* item = m_list->item(row);
            const QString value = reg->data ? formatShortest(*reg->data) : QStringLiteral("null");
            const QString text = reg->name + QLatin1Char('\n') + value;
            const bool isSelected = std::find(selected.begin(), selected.end(), reg) != selected.end();
            // In real time only ticked rows are sampled: an unticked row's value is left from an earlier
            // read. Without real time every row shows what the last "读取" brought.
            const bool stale = statusValueStale(reg->data.has_value(), !m_linkOpen || m_linkOpen(),
                                                m_realTimeOn && m_realTimeOn(), isSelected) ||
                               lostStatusValues()->isUnread(reg);
            if (item->text() != text) {
                item->setText(text);
            }
            // A screen reader names the row by its register and reads the changing value as its
            // description, instead of re-reading a new name at every sample.
            if (item->data(Qt::AccessibleTextRole).toString() != reg->name) {
                item->setData(Qt::AccessibleTextRole, reg->name);
            }
            const QString description = stale ? value + QStringLiteral(" (未刷新)") : value;
            if (item->data(Qt::AccessibleDescriptionRole).toString() != description) {
                item->setData(Qt::AccessibleDescriptionRole, description);
            }
            const QBrush foreground =
                stale ? m_list->palette().brush(QPalette::Disabled, QPalette::Text) : QBrush();
            if (item->foreground() != foreground) {
                item->setForeground(foreground);
            }
            if (item->isSelected() != isSelected) {
                item->setSelected(isSelected);
            }
        }
        m_syncing = false;
    }

    QListWidget* list() const { return m_list; }
    void setRealTimeQuery(std::function<bool()> realTimeOn) { m_realTimeOn = std::move(realTimeOn); }
    void setLinkQuery(std::function<bool()> linkOpen) { m_linkOpen = std::move(linkOpen); }

  private:
    static constexpr std::chrono::milliseconds kLiveValuePeriod{100};

    std::function<bool()> m_realTimeOn;
    std::function<bool()> m_linkOpen;
    QTimer m_liveTimer;
    bool m_livePending = false;

    void onSelectionChanged() {
        if (m_syncing) {
            return;
        }
        const RegisterList& rows = tunningStatusRegisters();
        const RegisterList& selected = tunning::selectedStatusWidgets();
        for (int row = 0; row < m_list->count(); ++row) {
            const RegisterPtr& reg = rows[static_cast<std::size_t>(row)];
            const bool wanted = m_list->item(row)->isSelected();
            const bool present = std::find(selected.begin(), selected.end(), reg) != selected.end();
            if (wanted != present) {
                tunning::setStatusSelected(reg, wanted);
            }
        }
        refresh();
    }

    QListWidget* m_list;
    bool m_syncing = false;
};

// The four zeroing commands.
class FuncWidget : public Panel {
  public:
    FuncWidget(KD71TunningPage* page, QWidget* parent) : Panel(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* frame = new CollapsibleFrame(QStringLiteral("func"), QStringLiteral("功能选项"), this);
        layout->addWidget(frame);

        struct Command {
            const char* text;
            FunctionCommand command;
            const char* success;
            const char* failure;
        };
        static const Command commands[] = {
            {"流量调零", FunctionCommand::FlowZeroing, "流量调零指令发送完成", "流量调零烧录指令发送超时"},
            {"柱前压调零", FunctionCommand::ColumnPressureZeroing, "柱前压调零指令发送完成",
             "柱前压调零指令发送超时"},
            {"吹扫压力调零", FunctionCommand::PurgePressureZeroing, "吹扫压力调零指令发送完成",
             "吹扫压力调零烧录指令发送超时"},
            {"累计流量调零", FunctionCommand::AccumulatedFlowZeroing, "累计流量调零指令发送完成",
             "累计流量调零指令发送超时"},
        };
        QHBoxLayout* row = nullptr;
        for (int i = 0; i < 4; ++i) {
            if (i % 2 == 0) {
                row = new QHBoxLayout;
                row->setContentsMargins(0, 5, 0, 5);
                row->addStretch(1);
                frame->bodyLayout()->addLayout(row);
            }
            const Command& c = commands[i];
            auto* button = new QPushButton(QString::fromUtf8(c.text), frame->body());
            button->setFixedSize(110, 35);
            connect(button, &QPushButton::clicked, page, [page, c] {
                detach(page->sendFunction(c.command, QString::fromUtf8(c.success),
                                          QString::fromUtf8(c.failure)));
            });
            row->addWidget(button);
            row->addStretch(1);
        }
    }
    void refresh() override {}
};

}  // namespace tunning_detail

using namespace tunning_detail;

namespace {

const std::vector<double> kAllBranches{kCarrierBranch, kCapillaryBranch, kPurgeBranch};
const std::vector<double> kSplitlessBranches{kCapillaryBranch, kPurgeBranch};

QStringList branchTexts(bool splitless) {
    QStringList texts;
    if (!splitless) {
        texts << QStringLiteral("载气流量");
    }
    texts << QStringLiteral("毛细") << QStringLiteral("吹扫");
    return texts;
}

}  // namespace

KD71TunningPage::KD71TunningPage(AppContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    tunning::recomputePidGroup();
    // A step test owns the line while it runs: its samples must come back to back.
    m_realTimeLoop =
        new RealTimeLoop(m_ctx.serial, tunning::sampleIndex,
                         {[] { return tunning::selectedStatusWidgets(); }, [this] { refreshTick(); },
                          [this] { return !m_ctx.stepBench || !m_ctx.stepBench->isStepRunning(); }},
                         this);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Left pane: the scrolling items, then the fixed action rows.
    auto* left = new QWidget(this);
    left->setFixedWidth(310);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    root->addWidget(left);

    auto* scroll = new QScrollArea(left);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    leftLayout->addWidget(scroll, 1);

    auto* items = new QWidget(scroll);
    auto* itemsLayout = new QVBoxLayout(items);
    itemsLayout->setContentsMargins(5, 0, 5, 0);
    itemsLayout->setSpacing(0);
    scroll->setWidget(items);

    auto* header = new QLabel(QStringLiteral("首页"), items);
    QFont headerFont = header->font();
    headerFont.setPixelSize(30);
    headerFont.setBold(true);
    header->setFont(headerFont);
    header->setAlignment(Qt::AlignCenter);
    itemsLayout->addWidget(header);

    FieldSource modeSource;
    modeSource.value = [] { return precolumnModeRegister()->data; };
    modeSource.deviceValue = modeSource.value;
    m_modeField = new ParameterComboboxWidget(
        modeSource,
        comboOptions(QStringLiteral("控制模式"), {0, 1, 2},
                     {QStringLiteral("分流"), QStringLiteral("不分流"), QStringLiteral("分流比")}),
        [this](std::optional<double> value) { chooseSplitMode(value); }, items);
    itemsLayout->addWidget(m_modeField);
    itemsLayout->addSpacing(tunning_detail::kItemGap);

    FieldSource branchSource;
    branchSource.value = [] { return std::optional<double>(tunning::branchIndex); };
    branchSource.deviceValue = branchSource.value;
    m_branchOptionsSplitless = tunning::isSplitless();
    m_branchField = new ParameterComboboxWidget(
        branchSource,
        comboOptions(QStringLiteral("支路选择"), m_branchOptionsSplitless ? kSplitlessBranches : kAllBranches,
                     branchTexts(m_branchOptionsSplitless)),
        [this](std::optional<double> value) { chooseBranch(value); }, items);
    itemsLayout->addWidget(m_branchField);
    itemsLayout->addSpacing(tunning_detail::kItemGap);

    m_controlSwitch = new ControlSwitchWidget(items);
    itemsLayout->addWidget(m_controlSwitch);
    m_target = new TextFieldsPanel(&tunning::targetRows, items);
    itemsLayout->addWidget(m_target);
    m_watch = new WatchVariableWidget(items);
    m_watch->setRealTimeQuery([this] { return m_realTime; });
    m_watch->setLinkQuery([this] { return m_ctx.serial.isOpen(); });
    connect(&m_ctx.serial, &SerialModel::portStateChanged, m_watch, [this] { m_watch->refresh(); });
    // Values read before a lost line are not the device's present ones, even once it is back. Queued:
    // the link starts reopening a lost port only after it has told of the loss.
    connect(
        &m_ctx.serial, &SerialModel::portStateChanged, m_watch,
        [this] {
            if (isPortLost(m_ctx.serial)) {
                lostStatusValues()->mark(tunningStatusRegisters(), ChartClock::now());
                m_watch->refresh();
            }
        },
        Qt::QueuedConnection);
    itemsLayout->addWidget(m_watch);
    m_pid =
        new FramedFieldsPanel(QStringLiteral("pid"), QStringLiteral("控制参数"), &tunning::pidRows, items);
    itemsLayout->addWidget(m_pid);
    m_filter = new FramedFieldsPanel(QStringLiteral("filter"), QStringLiteral("滤波器"), &tunning::filterRows,
                                     items);
    itemsLayout->addWidget(m_filter);
    m_calibration = new FramedFieldsPanel(QStringLiteral("calibration"), QStringLiteral("标定数据"),
                                          &tunning::calibrationRows, items);
    itemsLayout->addWidget(m_calibration);
    m_func = new FuncWidget(this, items);
    itemsLayout->addWidget(m_func);
    itemsLayout->addSpacing(tunning_detail::kItemGap);
    itemsLayout->addStretch(1);

    const PageActions actions = addPageActions(leftLayout, left, true);
    m_realTimeButton = actions.realTime;
    auto* stepBenchButton = actionButton(QStringLiteral("阶跃测试"), left);
    connect(stepBenchButton, &QPushButton::clicked, this, [this] { openStepBench(); });
    // The pneumatic checks of the pressure branches, one window with a page each.
    const std::pair<const char*, ChecksWindow::Page> checkButtons[] = {
        {"检漏", ChecksWindow::Page::Leak},
        {"零点检查", ChecksWindow::Page::Zero},
        {"标定向导", ChecksWindow::Page::Calibration},
    };
    std::vector<QPushButton*> checks;
    for (const auto& [text, page] : checkButtons) {
        auto* button = actionButton(QString::fromUtf8(text), left);
        connect(button, &QPushButton::clicked, this, [this, page] { openChecks(int(page)); });
        checks.push_back(button);
    }
    leftLayout->addLayout(buttonRow({stepBenchButton, checks[0]}));
    leftLayout->addLayout(buttonRow({checks[1], checks[2]}));

    SerialModel& link = m_ctx.serial;
    PageBatches batches;
    batches.read = [&link](BatchControlPtr control) {
        return confirmingReads(tunning::readTuningBranch(link, std::move(control)), lostStatusValues());
    };
    batches.readCount = &tunning::tuningReadCount;
    batches.write = [&link](BatchControlPtr control) {
        return tunning::writeTuningBranch(link, std::move(control));
    };
    batches.writeCount = &tunning::tuningWriteCount;
    batches.pending = [] { return tunning::pendingTuningRows().size(); };
    batches.writeRows = &tunning::pendingTuningRows;
    batches.refresh = [this] { refresh(); };
    PageTexts texts;
    texts.readTitle = QStringLiteral("状态");
    texts.burnDone = QStringLiteral("寄存器烧录指令发送完成");
    texts.burnTimeout = QStringLiteral("寄存器烧录指令发送超时");
    // With no row written only the split mode was sent: what became of it is reported, not a success
    // regardless.
    texts.wroteNoRow = QStringLiteral("控制方式已切换");
    m_controller = new PageController(this, link, actions, std::move(batches), std::move(texts));
    connect(m_realTimeButton, &QPushButton::toggled, this, [this](bool on) { setRealTime(on); });

    // Right: the scope of the ticked status values.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 30, 0, 0);
    right->setSpacing(0);
    m_scope = new ScopeRegister(
        m_ctx, [] { return tunning::selectedStatusWidgets(); }, this);
    m_scope->setOnRepaint([this] { m_watch->refreshLive(); });
    right->addWidget(new YieldingArea(m_scope, kScopeRoom, this), 1);
    root->addLayout(right, 1);

    refresh();
}

KD71TunningPage::~KD71TunningPage() {
    stopTimers();
}

void KD71TunningPage::refresh() {
    updateBranchOptions();
    m_modeField->refresh();
    m_branchField->refresh();
    m_controlSwitch->refresh();
    m_target->refresh();
    m_watch->refresh();
    m_pid->refresh();
    m_filter->refresh();
    m_calibration->refresh();
    m_func->refresh();
    // Another branch's rows were built just now: Tab must meet them where they are shown.
    orderTabsAsRead(window());
    m_realTimeButton->blockSignals(true);
    m_realTimeButton->setChecked(m_realTime);
    m_realTimeButton->blockSignals(false);
    m_scope->update();
}

void KD71TunningPage::updateBranchOptions() {
    const bool splitless = tunning::isSplitless();
    if (splitless == m_branchOptionsSplitless) {
        return;
    }
    m_branchOptionsSplitless = splitless;
    m_branchField->setOptions(splitless ? kSplitlessBranches : kAllBranches, branchTexts(splitless));
}

void KD71TunningPage::chooseSplitMode(std::optional<double> value) {
    tunning::chooseSplitMode(value);
    refresh();
}

void KD71TunningPage::chooseBranch(std::optional<double> value) {
    tunning::chooseBranch(value);
    refresh();
}

Task<> KD71TunningPage::sendFunction(FunctionCommand command, QString successText, QString failureText) {
    co_await bindTo(this);
    const BatchResult result = co_await sendFunctionCommand(m_ctx.serial, command);
    if (!isVisible()) {
        co_return;
    }
    if (result.isRefused()) {
        showResult(this, QStringLiteral("状态"), false, {}, result.refusal);
        co_return;
    }
    showResult(this, QStringLiteral("状态"), result.ok, successText, ::failureText(result, failureText));
}

void KD71TunningPage::setRealTime(bool on) {
    if (on == m_realTime) {
        return;
    }
    if (on) {
        if (const auto why = realTimeRefusal(m_ctx.serial)) {
            showResult(this, QStringLiteral("实时"), false, {}, *why);
            refresh();  // the button shows real time off again
            return;
        }
        if (const QString notice = realTimeNotice(tunning::selectedStatusWidgets()); !notice.isEmpty()) {
            showInfoBar(this, QStringLiteral("实时"), notice, InfoBarSeverity::Info);
        }
    }
    m_realTime = on;
    if (on) {
        m_realTimeLoop->start();
    } else {
        stopTimers();
    }
    refresh();
}

void KD71TunningPage::stopTimers() {
    m_realTimeLoop->stop();
}

void KD71TunningPage::sampleTick() {
    m_realTimeLoop->sample();
}

void KD71TunningPage::refreshTick() {
    // The live values are shown with the chart's repaint (setOnRepaint): one paint of the window at the
    // chart's rate instead of two. A paused or hidden chart does not repaint; then they are shown here.
    m_scope->update();
    if (m_scope->state().paused || !m_scope->isVisible()) {
        m_watch->refreshLive();
    }
}

void KD71TunningPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the page ends sampling; a minimised window (a spontaneous hide) keeps it.
    if (!event->spontaneous() && m_realTime) {
        setRealTime(false);
    }
    if (m_ctx.stepBench && !event->spontaneous()) {
        m_ctx.stepBench->stopStepRun();
    }
}

QWidget* KD71TunningPage::openChecks(int page) {
    auto* window = qobject_cast<ChecksWindow*>(m_checks.data());
    if (!window) {
        window = new ChecksWindow(m_ctx, kCapillaryBranch, this);
        m_checks = window;
    }
    if (tunning::branchIndex != kCarrierBranch)
        window->setBranch(tunning::branchIndex);
    window->showPage(ChecksWindow::Page(page));
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QWidget* KD71TunningPage::openStepBench() {
    return m_ctx.stepBench ? m_ctx.stepBench->openStepBench() : nullptr;
}
