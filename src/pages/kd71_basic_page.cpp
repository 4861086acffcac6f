/*
 * Builds a settings page: a section list and action buttons on the left, three panels of register
 * fields on the right. The fields do not keep their own copy of a setting; edits go by name into
 * the registers of settingRegisters(), and the read and write batches work on those same
 * registers. The section list and the scroll position drive each other: picking a row animates the
 * scroll bar, and scrolling moves the highlight, with m_syncingList marking the selections the
 * page makes itself. Titles, panels and heights share one index, and the titles exist only once
 * refresh() has run, so the constructor ends with it.
 */
#include "pages/kd71_basic_page.h"

#include "models/device.h"
#include "models/log_notifier.h"
#include "models/register_batches.h"
#include "models/value_parse.h"
#include "pages/kd71_registers.h"
#include "pages/page_controller.h"
#include "widgets/batch_progress.h"
#include "widgets/common_widget.h"
#include "widgets/page_actions.h"
#include "widgets/parameter_widget.h"
#include "widgets/setting_widget.h"

#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <stdexcept>

// The place in this list is the value kept in the register, since addCombo numbers its options
// from 0: "10 乙烯C2H4" is entry 10 and stores 10. Inserting or reordering entries would change what
// each choice means; the number inside the text is only for reading.
const QStringList& gasTypeTexts() {
    static const QStringList texts{
        "0  空气Air",
        "1  氮气N2",
        "2  氩气Ar",
        "3  氢气H2",
        "4  氦气He",
        "5  氧气O2",
        "6  甲烷CH4",
        "7  一氧化碳CO",
        "8  二氧化碳CO2",
        "9  乙炔C2H2",
        "10 乙烯C2H4",
        "11 乙烷C2H6",
        "12 丙烷C3H8",
        "13 异丁烷iC4H10",
        "14 正丁烷nC4H10",
        "15 一氧化二氮N2O",
        "16 六氟化硫SF6",
        "17 氙气Xe",
        "18 氖气Ne",
        "19 氪气Kr",
        "20 Bio5 / NH3",
        "21 Bio10 / H2S",
        "22 Bio15 / NO",
        "23 Bio20 / No2",
        "24 Bio25 / C3H6",
        "25 Bio30 / SiH4",
        "26 Bio35 / So2",
        "27 Bio40 / CH3Br",
        "28 Bio45 / n-C5H12",
        "29 Bio50 / i-C5H12",
        "30 Bio55 / C5H12",
        "31 Bio60 / NF3",
        "32 Bio65 / 1-Buten",
        "33 Bio70 / c-Buten",
        "34 Bio75 / t-Buten",
        "35 Bio80 / i-Buten",
        "36 Bio85 / CF4",
        "37 Bio90 / C2F6",
        "38 C-5 / CHF3",
        "39 c-10 / SiH2CL4",
        "40 DIY0",
        "41 DIY1",
        "42 DIY2",
        "43 DIY3",
        "44 DIY4",
        "45 DIY5",
        "46 DIY6",
        "47 DIY7",
        "48 DIY8",
        "49 DIY9",
    };
    return texts;
}

// Whole baud, as the field shows them, not the hundreds the register holds: 9600 here goes with 96
// there. The list only offers choices; whether an entry is accepted is decided by baudRateEntry
// and storeEntry.
const std::vector<double>& offeredBaudRates() {
    static const std::vector<double> rates{9600, 19200, 115200, 614400};
    return rates;
}

// A section stays current until the position comes within 100 pixels of its end. With heights 200,
// 160 and 260 the limits are 100, 260 and 520: position 100 gives section 0, 101 gives 1 and 261
// gives 2. A section must be at least 100 high to be current when scrolled exactly to its top.
// Without sections the result is -1, which onScrolled ignores.
int sectionForScroll(double position, const std::vector<double>& heights) {
    if (heights.empty()) {
        return -1;
    }
    double end = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        end += heights[i];
        if (position <= end - 100) {
            return static_cast<int>(i);
        }
    }
    // Past the last limit, as at the very bottom of the pane, the last section stays current.
    return static_cast<int>(heights.size()) - 1;
}

namespace {

// Stores an entry into the register named so; an unknown name does nothing. False when the entry was
// refused (the field shows its error mark).
bool store(const QString& name, const QString& text, const ParsedValue& entry,
           ParameterTextController* controller) {
    const RegisterPtr reg = settingRegisters()[name];
    if (!reg) {
        return true;
    }
    if (storeEntry(*reg, entry, text)) {
        return true;
    }
    // Text fields share their controller with the edit callback, so the mark set here reaches the
    // widget. The baud rate field passes null and reports the refusal by throwing instead.
    if (controller) {
        controller->iconState = StateIconStates::Error;
    }
    return false;
}

// Takes every register of settingRegisters(). The list is new on each call, but its entries point
// at the registers the fields edit, so counts and batches see the entries made so far.
RegisterList basicRegisters() {
    return RegisterList(settingRegisters().begin(), settingRegisters().end());
}

}  // namespace

KD71BasicPage::KD71BasicPage(AppContext& ctx, QWidget* parent) : QWidget(parent), m_ctx(ctx) {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Left pane: header, section list, action rows.
    auto* left = new QWidget(this);
    left->setFixedWidth(300);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    auto* header = new QLabel(QStringLiteral("基础配置"), left);
    QFont headerFont = header->font();
    headerFont.setPixelSize(30);
    headerFont.setBold(true);
    header->setFont(headerFont);
    header->setAlignment(Qt::AlignCenter);
    leftLayout->addWidget(header);

    m_sectionList = new QListWidget(left);
    m_sectionList->setAccessibleName(QStringLiteral("基础配置"));
    m_sectionList->setFixedWidth(250);
    m_sectionList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sectionList->setFrameShape(QFrame::NoFrame);
    // The stretch gives the list all spare height, which keeps the action rows at the bottom of
    // the pane.
    leftLayout->addWidget(m_sectionList, 1, Qt::AlignHCenter);

    const PageActions actions = addPageActions(leftLayout, left, false);
    root->addWidget(left);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setLineWidth(1);
    separator->setFixedWidth(1);
    root->addWidget(separator);

    // Right: the three panels on one scrolling pane.
    m_scroll = new QScrollArea(this);
    // The pane follows the viewport's width but does not go below its own minimum, which is set
    // once the fields exist.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto* pane = new QWidget(m_scroll);
    auto* paneLayout = new QVBoxLayout(pane);
    // Margins and spacing must stay zero: jumpTo finds a panel's top by adding up the heights
    // above it and allows for no gaps.
    paneLayout->setContentsMargins(0, 0, 0, 0);
    paneLayout->setSpacing(0);
    m_scroll->setWidget(pane);
    root->addWidget(m_scroll, 1);

    const auto panelBody = [](QWidget* parent) {
        auto* body = new QWidget(parent);
        auto* layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        return std::make_pair(body, layout);
    };
    const auto textOptions = [](const QString& label, DataType type,
                                std::shared_ptr<ParameterTextController> controller) {
        ParameterTextOptions options;
        options.label = label;
        options.dataType = type;
        options.labelWidth = 200;
        options.fieldWidth = 200;
        options.controller = std::move(controller);
        options.markChanged = true;
        return options;
    };
    const auto comboOptions = [](const QString& label, std::vector<double> values, QStringList texts) {
        ParameterComboboxOptions options;
        options.label = label;
        options.values = std::move(values);
        options.displayOptions = std::move(texts);
        options.labelWidth = 200;
        options.fieldWidth = 200;
        options.markChanged = true;
        return options;
    };
    // A name without a register gives a source that has no value, so the field is still built and
    // simply shows nothing; editing it changes nothing either, because the callbacks look the name
    // up again.
    const auto registerSource = [](const QString& name) -> FieldSource {
        const RegisterPtr reg = settingRegisters()[name];
        if (reg) {
            return FieldSource(reg);
        }
        FieldSource none;
        none.value = [] { return std::optional<double>(); };
        none.deviceValue = none.value;
        return none;
    };
    // One entry for each field. The raw pointers stay usable because the fields are children of
    // the page's widgets and go with them.
    std::vector<std::function<void()>> refreshers;
    // "地址" is a whole number; "标况温度" a decimal one, shown as the device holds it: a whole-number field
    // would mark "20.5" as an error while sending it, and show "20" for the 20.5 the device keeps.
    const auto addText = [&](QVBoxLayout* layout, QWidget* parent, const QString& name,
                             ParsedValue (*entry)(const QString&), DataType type) {
        // Held by both the widget's options and the edit callback, so that store() can show a
        // refused entry on this very field.
        auto controller = std::make_shared<ParameterTextController>();
        auto* field = new ParameterTextWidget(
            registerSource(name), textOptions(name, type, controller),
            [name, entry, controller](const QString& text) {
                store(name, text, entry(text), controller.get());
            },
            parent);
        layout->addWidget(field);
        refreshers.push_back([field] { field->refresh(); });
    };
    // The stored value is the position of the chosen text: "闭环控制", third in its list, stores 2. It
    // goes straight into data without parsing, and a choice without a value leaves the register's
    // data empty.
    const auto addCombo = [&](QVBoxLayout* layout, QWidget* parent, const QString& name, QStringList texts) {
        std::vector<double> values;
        for (int i = 0; i < texts.size(); ++i) {
            values.push_back(i);
        }
        auto* field = new ParameterComboboxWidget(
            registerSource(name), comboOptions(name, std::move(values), std::move(texts)),
            [name](std::optional<double> value) {
                if (const RegisterPtr reg = settingRegisters()[name]) {
                    reg->data = value;
                }
            },
            parent);
        layout->addWidget(field);
        refreshers.push_back([field] { field->refresh(); });
    };

    // "通信": address and baud rate.
    {
        auto [body, layout] = panelBody(pane);
        // This text is both the caption and the register's key, as in the other addText and
        // addCombo calls. Changing it here alone would leave the field without a register.
        addText(layout, body, QStringLiteral("地址"), &deviceAddressEntry, DataType::Int);

        const QString baudName = QStringLiteral("波特率");
        // The device keeps the rate in hundreds; the field shows and takes whole baud.
        FieldSource baud;
        // A register holding 96 shows as 9600. A missing register or one without data gives no
        // value rather than 0.
        baud.value = [baudName]() -> std::optional<double> {
            const RegisterPtr reg = settingRegisters()[baudName];
            return reg && reg->data ? std::optional<double>(*reg->data * 100) : std::nullopt;
        };
        // Scaled by the same 100 as value, so that the entry and the device's value stay in one
        // unit and can be compared.
        baud.deviceValue = [baudName]() -> std::optional<double> {
            const RegisterPtr reg = settingRegisters()[baudName];
            return reg && reg->dataBuff ? std::optional<double>(*reg->dataBuff * 100) : std::nullopt;
        };
        baud.dataType = DataType::Int;
        ParameterEditableComboboxOptions baudOptions;
        baudOptions.label = baudName;
        baudOptions.values = offeredBaudRates();
        baudOptions.labelWidth = 200;
        baudOptions.fieldWidth = 200;
        baudOptions.margin = QMargins(30, 5, 20, 5);
        auto* baudField = new ParameterEditableComboboxWidget(
            baud, baudOptions,
            [baudName](const QString& text) {
                if (!store(baudName, text, baudRateEntry(text), nullptr)) {
                    // Marks the field as in error; the field keeps the exception to itself.
                    throw std::invalid_argument("baud rate out of range");
                }
            },
            body);
        layout->addWidget(baudField);
        refreshers.push_back([baudField] { baudField->refresh(); });
        // The order of these push_back calls is the order of the section rows and of the panels on
        // the pane; jumpTo and onScrolled use the same index for both.
        m_panels.push_back(new SettingWidget(QStringLiteral("通信"), 200, body, pane));
    }
    // "阀控方式": valve fully closed, fully open, or closed-loop control.
    {
        auto [body, layout] = panelBody(pane);
        addCombo(layout, body, QStringLiteral("阀全开/阀全关/闭环"),
                 {QStringLiteral("阀全关"), QStringLiteral("阀全开"), QStringLiteral("闭环控制")});
        m_panels.push_back(new SettingWidget(QStringLiteral("阀控方式"), 160, body, pane));
    }
    // "功能选择": standard temperature, memory function, mass or volume flow, gas type.
    {
        auto [body, layout] = panelBody(pane);
        addText(layout, body, QStringLiteral("标况温度"), &temperatureEntry, DataType::Float);
        addCombo(layout, body, QStringLiteral("记忆功能"), {QStringLiteral("关闭"), QStringLiteral("开启")});
        addCombo(layout, body, QStringLiteral("质量/体积流量"),
                 {QStringLiteral("质量流量"), QStringLiteral("体积流量")});
        addCombo(layout, body, QStringLiteral("气体种类"), gasTypeTexts());
        m_panels.push_back(new SettingWidget(QStringLiteral("功能选择"), 260, body, pane));
    }
    for (auto* panel : m_panels) {
        paneLayout->addWidget(panel);
    }
    // Takes up the spare height below the panels. Were it shared among them, their tops would no
    // longer match the sums in jumpTo.
    paneLayout->addStretch(1);
    // The rows clip at their right end rather than squeeze their captions; in a narrow window the pane
    // scrolls sideways instead, so every field can be reached whole.
    int widestRow = 0;
    // Searches the whole tree under the pane, so it has to come after the last field is built.
    for (auto* row : pane->findChildren<ParameterBriefWidget*>())
        widestRow = std::max(widestRow, row->sizeHint().width());
    pane->setMinimumWidth(widestRow);
    // Captured by copy: the local vector ends with the constructor, while refresh() calls this for
    // as long as the page lives.
    m_refreshFields = [refreshers] {
        for (const auto& refreshField : refreshers) {
            refreshField();
        }
    };

    // Animating the bar's value emits valueChanged on the way, so onScrolled also runs during a
    // jump and the highlight follows the position.
    m_animation = new QPropertyAnimation(m_scroll->verticalScrollBar(), "value", this);
    m_animation->setDuration(kScrollMs);
    // The "ease" curve: a cubic Bézier through (0.25, 0.1) and (0.25, 1.0).
    QEasingCurve ease(QEasingCurve::BezierSpline);
    ease.addCubicBezierSegment(QPointF(0.25, 0.1), QPointF(0.25, 1.0), QPointF(1.0, 1.0));
    m_animation->setEasingCurve(ease);

    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int position) { onScrolled(position); });
    // Reacts to the user's selection, by mouse or keyboard. Changes made under m_syncingList must
    // not scroll, and row -1 means that nothing is selected.
    connect(m_sectionList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!m_syncingList && row >= 0) {
            jumpTo(row);
        }
    });
    // Clicking the row that is already current does not emit currentRowChanged, so this is what
    // brings the user back to that panel's top. A click on another row emits both signals; jumpTo
    // drops the second call while the animation is running to the same target.
    connect(m_sectionList, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { jumpTo(m_sectionList->row(item)); });

    SerialModel& link = m_ctx.serial;
    PageBatches batches;
    // The register list is put together when the batch starts, not when the page is built. The
    // lambda holds the link and not the page.
    batches.read = [&link](BatchControlPtr control) {
        return readRows(link, basicRegisters(), std::move(control));
    };
    batches.readCount = [] { return basicRegisters().size(); };
    batches.write = [&link](BatchControlPtr control) {
        return writeChangedRows(link, basicRegisters(), std::move(control));
    };
    // Each row to be written counts as two steps: three rows in toWrite give 6.
    batches.writeCount = [] { return 2 * planWrite(basicRegisters()).toWrite.size(); };
    batches.pending = [] { return pendingRows(basicRegisters()).size(); };
    batches.writeRows = &basicRegisters;
    batches.refresh = [this] { refresh(); };
    m_controller = new PageController(this, link, actions, std::move(batches), PageTexts{});

    // Comes last because it needs the panels and m_refreshFields. Until it has filled m_titles,
    // jumpTo and onScrolled find no valid index and return.
    refresh();
}

KD71BasicPage::~KD71BasicPage() = default;

// Asks the panels on every call instead of caching, so jumps and highlights go by their present
// heights.
std::vector<double> KD71BasicPage::panelHeights() const {
    std::vector<double> heights;
    for (const auto* panel : m_panels) {
        heights.push_back(panel->panelHeight());
    }
    return heights;
}

void KD71BasicPage::refresh() {
    m_titles.clear();
    for (const auto* panel : m_panels) {
        m_titles << panel->title();
    }
    // The selection is kept as a title, not a row, so it survives refilling the list. The first
    // panel is chosen only while nothing has been selected yet.
    if (m_selectedTitle.isEmpty() && !m_titles.isEmpty()) {
        m_selectedTitle = m_titles.front();
    }

    // clear(), addItems() and setCurrentRow() can all emit currentRowChanged. Without the flag a
    // refresh, such as one after a batch, could scroll the pane away from where the user is.
    m_syncingList = true;
    if (m_sectionList->count() != m_titles.size()) {
        m_sectionList->clear();
        m_sectionList->addItems(m_titles);
    }
    const int selected = static_cast<int>(m_titles.indexOf(m_selectedTitle));
    m_sectionList->setCurrentRow(selected);
    m_syncingList = false;

    if (m_refreshFields) {
        m_refreshFields();
    }
}

// Moves the highlight without scrolling. The flag matters most when onScrolled calls this:
// otherwise scrolling by hand into a section would start a jump to its top. A title that is not in
// the list gives row -1, which clears the highlight.
void KD71BasicPage::selectTitle(const QString& title) {
    m_selectedTitle = title;
    m_syncingList = true;
    m_sectionList->setCurrentRow(static_cast<int>(m_titles.indexOf(title)));
    m_syncingList = false;
}

// Scrolls to the top of panel k, which is the sum of the heights before it: with 200, 160 and 260,
// k = 2 gives 360 and k = 0 gives 0. An index outside the titles is ignored.
void KD71BasicPage::jumpTo(int k) {
    if (k < 0 || k >= m_titles.size()) {
        return;
    }
    const std::vector<double> heights = panelHeights();
    double offset = 0;
    for (int i = 0; i < k; ++i) {
        offset += heights[static_cast<std::size_t>(i)];
    }
    selectTitle(m_titles[k]);
    // The scroll bar limits the value to its range, so a panel near the end may stop below the top
    // of the view.
    const int target = static_cast<int>(std::lround(offset));
    // Restarting for the same target would begin the easing curve again in the middle of the
    // movement.
    if (m_animation->state() == QAbstractAnimation::Running && m_animation->endValue().toInt() == target) {
        return;
    }
    // A jump to another target takes over from the position reached so far, so the pane does not
    // leap back first.
    m_animation->stop();
    m_animation->setStartValue(m_scroll->verticalScrollBar()->value());
    m_animation->setEndValue(target);
    m_animation->start();
}

void KD71BasicPage::onScrolled(int position) {
    const int i = sectionForScroll(position, panelHeights());
    if (i < 0 || i >= m_titles.size()) {
        return;
    }
    // Scrolling reports many positions within one section; the list is touched only when the
    // section changes.
    if (m_titles[i] != m_selectedTitle) {
        selectTitle(m_titles[i]);
    }
}
