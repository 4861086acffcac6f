// The basic configuration page: the fields' handlers and ranges as the user types, the section list and
// the scrolling pane, and the read, write and burn batches against a simulated KD71.
#include "pages/kd71_basic_page.h"

#include "kd71_device_fixture.h"
#include "pages/kd71_registers.h"

#include <QClipboard>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <memory>

using namespace kd71_test;

namespace {

// The whole entry arrives at once, as a paste does (typing would pass through shorter entries first).
void pasteInto(ParameterTextWidget* field, const QString& text) {
    if (text.isEmpty()) {
        typeInto(field, text);
        return;
    }
    QApplication::clipboard()->setText(text);
    // Selecting everything first makes the paste replace the old text; otherwise "247" would join
    // the 7 already in the field.
    field->lineEdit()->selectAll();
    field->lineEdit()->paste();
}

// A test sets the shared registers, builds a page with showPage and then acts on its widgets. It
// checks three sides: the registers, the requests that reached the simulated device, and the
// message bars.
class BasicPageTest : public ::testing::Test, public DeviceFixture {
  protected:
    // The registers belong to settingRegisters() and outlive a page, so without this reset the
    // values and error marks of one test would show up in the next. In each register, data is what
    // the page holds and dataBuff is what it is compared with to find changes.
    void SetUp() override {
        for (const auto& reg : settingRegisters()) {
            reg->data.reset();
            reg->dataBuff.reset();
            reg->error = false;
            reg->errorText.clear();
            reg->errorInput.clear();
        }
    }
    void TearDown() override {
        // The page goes before the host because the host is its parent: a parent deletes its
        // children, and the unique_ptr would then delete the page a second time.
        page.reset();
        host.reset();
        settle();
    }

    // Builds a fresh host and page, so no widget or message bar of an earlier case remains. The
    // registers are left alone: a test that wants starting values sets them before this call, and
    // the new page shows them.
    KD71BasicPage& showPage(QSize size = QSize(1100, 700)) {
        // The old page must be gone before the next line replaces the host that is its parent.
        page.reset();
        host = std::make_unique<QWidget>();
        host->resize(size);
        page = std::make_unique<KD71BasicPage>(ctx, host.get());
        page->resize(size);
        host->show();
        settle();
        return *page;
    }

    // Matches the exact caption and gives null when there is none. Callers click the result
    // directly, so the caption must exist on the page.
    QPushButton* button(const QString& text) {
        for (QPushButton* b : page->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    static RegisterPtr reg(const char* name) { return settingRegisters()[QString::fromUtf8(name)]; }

    // Members are destroyed in reverse order, so keeping host above page lets the page go first
    // here too.
    std::unique_ptr<QWidget> host;
    std::unique_ptr<KD71BasicPage> page;
};

TEST_F(BasicPageTest, TypedEntriesAreStoredOnlyWithinTheirRanges) {
    struct Case {
        const char* field;
        const char* typed;
        std::optional<double> stored;  // the register's value afterwards (it starts at 7)
        bool rejected;
    };
    // Each range is tried at both ends and just outside them: whole numbers 1 to 247 for the
    // address, -50 to 100 with decimals for the temperature. An empty entry is not an error; it
    // removes the value.
    const Case cases[] = {
        {"地址", "1", 1.0, false},         {"地址", "247", 247.0, false},
        {"地址", "0", 7.0, true},          {"地址", "248", 7.0, true},
        {"地址", "-3", 7.0, true},         {"地址", "abc", 7.0, true},
        {"地址", "1.5", 7.0, true},  // would go out as address 1
        {"地址", "", std::nullopt, false}, {"标况温度", "-50", -50.0, false},
        {"标况温度", "100", 100.0, false}, {"标况温度", "20.5", 20.5, false},
        {"标况温度", "-50.5", 7.0, true},  {"标况温度", "100.5", 7.0, true},
        {"标况温度", "warm", 7.0, true},   {"标况温度", "", std::nullopt, false},
    };
    showPage();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- '" + c.typed + "'");
        const RegisterPtr r = reg(c.field);
        // Each case starts again from 7, which lies inside both ranges and is no case's accepted
        // value. Finding 7 afterwards therefore shows that the entry was turned away and the last
        // good value kept.
        r->data = 7.0;
        r->dataBuff = 7.0;
        r->error = false;
        auto* field = fieldByLabel<ParameterTextWidget>(page.get(), QString::fromUtf8(c.field));
        ASSERT_NE(field, nullptr);
        // The register was changed behind the field's back, so the field has to reload it before
        // the paste.
        field->refresh();
        pasteInto(field, QString::fromUtf8(c.typed));
        // An empty optional equals only another empty one, so storing 0 for a cleared field would
        // fail here.
        EXPECT_EQ(r->data, c.stored);
        EXPECT_EQ(r->error, c.rejected);
        if (c.rejected) {
            EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Error);
        }
    }
    // The temperature field is a decimal one: a fractional temperature is no error and shows as it is.
    reg("标况温度")->data = 20.5;
    page->refresh();
    EXPECT_EQ(fieldByLabel<ParameterTextWidget>(page.get(), "标况温度")->text(), "20.5");
    EXPECT_NE(fieldByLabel<ParameterTextWidget>(page.get(), "标况温度")->stateIcon()->iconState(),
              StateIconStates::Error);
}

TEST_F(BasicPageTest, TheBaudRateIsShownInBaudAndStoredInHundreds) {
    showPage();
    auto* field = fieldByLabel<ParameterEditableComboboxWidget>(page.get(), "波特率");
    ASSERT_NE(field, nullptr);
    QComboBox* box = field->comboBox();
    QStringList offered;
    for (int i = 0; i < box->count(); ++i) offered << box->itemText(i);
    EXPECT_EQ(offered, (QStringList{"9600", "19200", "115200", "614400"}));

    // 96 hundreds must appear as 9600.
    reg("波特率")->data = 96;
    reg("波特率")->dataBuff = 96;
    page->refresh();
    EXPECT_EQ(box->currentText(), "9600");

    struct Case {
        const char* typed;
        std::optional<double> stored;
        bool rejected;
    };
    // The order matters: the rejected entries expect the 192 left by 19200 just before them. 50
    // would be half a hundred, and 7000000 would be 70000 hundreds, more than the 65535 that two
    // bytes hold.
    const Case cases[] = {
        {"115200", 1152, false}, {"9650", 96.5, false},  {"19200", 192, false},
        {"0", 192, true},  // would leave the device at rate 0
        {"50", 192, true},       {"7000000", 192, true}, {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Only the error mark is cleared between cases; the value carries over on purpose.
        reg("波特率")->error = false;
        box->lineEdit()->setText(QString::fromUtf8(c.typed));
        // setText does not emit editingFinished, so the test emits it to stand for Return or
        // leaving the field.
        emit box->lineEdit()->editingFinished();
        EXPECT_EQ(reg("波特率")->data, c.stored);
        EXPECT_EQ(reg("波特率")->error, c.rejected);
        if (c.rejected) {
            EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Error);
        }
    }
}

TEST_F(BasicPageTest, CombosOfferTheirOptionsAndStoreTheChosenValue) {
    showPage();
    auto* gas = fieldByLabel<ParameterComboboxWidget>(page.get(), "气体种类");
    ASSERT_NE(gas, nullptr);
    // Asserted, not just expected, since the lines below index into the list up to 49.
    ASSERT_EQ(gas->comboBox()->count(), 50);
    EXPECT_EQ(gas->comboBox()->itemText(0), "0  空气Air");
    // One-digit numbers are followed by two spaces and two-digit ones by one, which keeps the
    // names aligned.
    EXPECT_EQ(gas->comboBox()->itemText(9), "9  乙炔C2H2");
    EXPECT_EQ(gas->comboBox()->itemText(10), "10 乙烯C2H4");
    EXPECT_EQ(gas->comboBox()->itemText(39), "39 c-10 / SiH2CL4");
    EXPECT_EQ(gas->comboBox()->itemText(49), "49 DIY9");

    choose(gas, "13 异丁烷iC4H10");
    EXPECT_EQ(reg("气体种类")->data, 13.0);
    choose(fieldByLabel<ParameterComboboxWidget>(page.get(), "阀全开/阀全关/闭环"), "闭环控制");
    // What is stored is the number of the option, not its text: closed-loop control is 2.
    EXPECT_EQ(reg("阀全开/阀全关/闭环")->data, 2.0);
    choose(fieldByLabel<ParameterComboboxWidget>(page.get(), "记忆功能"), "开启");
    EXPECT_EQ(reg("记忆功能")->data, 1.0);
    choose(fieldByLabel<ParameterComboboxWidget>(page.get(), "质量/体积流量"), "体积流量");
    EXPECT_EQ(reg("质量/体积流量")->data, 1.0);
}

TEST_F(BasicPageTest, ReadAsksInOrderAndStopsAtASilentOne) {
    // The arguments are function code, register address and value, so a read (function 3) of
    // register 3 gives 17. The requests below are pairs of the same function code and address.
    device.setInt(3, 3, 17);
    device.setInt(3, 4, 1152);
    device.setFloat(3, 17, 20.0);
    device.setInt(3, 2, 12);
    device.silence(3, 13);
    showPage();

    button("读取")->click();
    runDevice();

    // The valve mode never answers: the rest would only wait out their time-outs too.
    EXPECT_EQ(requests, (std::vector<Request>{{3, 3}, {3, 4}, {3, 13}}));
    // Values that arrived before the silent register are kept and shown, although the batch as a
    // whole reports a time-out.
    EXPECT_EQ(fieldByLabel<ParameterTextWidget>(page.get(), "地址")->text(), "17");
    EXPECT_EQ(fieldByLabel<ParameterEditableComboboxWidget>(page.get(), "波特率")->comboBox()->currentText(),
              "115200");
    EXPECT_EQ(barTexts(page.get()), QStringList{"读取结果|寄存器读取超时"});

    // All seven in order once the device answers; the float takes two registers.
    device.speakAgain();
    // This empties the frames as well, so frames[3] below is the fourth of the second read.
    clearRequests();
    button("读取")->click();
    runDevice();
    EXPECT_EQ(requests, (std::vector<Request>{{3, 3}, {3, 4}, {3, 13}, {3, 17}, {3, 14}, {3, 15}, {3, 2}}));
    // The bytes are device 1, function 3, start address 17 and count 2, each of the last two as
    // high and low byte, followed by the checksum.
    EXPECT_EQ(frames[3], withCrc({1, 3, 0, 17, 0, 2}));
    EXPECT_EQ(fieldByLabel<ParameterComboboxWidget>(page.get(), "气体种类")->comboBox()->currentText(),
              "12 丙烷C3H8");
}

TEST_F(BasicPageTest, WriteSendsOnlyChangedRegistersEachFollowedByItsReadBack) {
    // Equal data and dataBuff mean "nothing to write", so only what the test changes below can be
    // sent.
    for (const auto& r : settingRegisters()) {
        r->data = 1.0;
        r->dataBuff = 1.0;
    }
    showPage();
    auto* address = fieldByLabel<ParameterTextWidget>(page.get(), "地址");
    typeInto(address, "5");
    typeInto(fieldByLabel<ParameterTextWidget>(page.get(), "标况温度"), "20.5");
    // Changed and set back: not written.
    choose(fieldByLabel<ParameterComboboxWidget>(page.get(), "记忆功能"), "关闭");
    // "开启" is stored as 1, the starting value, so data equals dataBuff again and the register
    // drops out of the batch.
    choose(fieldByLabel<ParameterComboboxWidget>(page.get(), "记忆功能"), "开启");

    button("写入")->click();
    runDevice();

    // A whole number goes out with function 6, a float with function 16 because it fills two
    // registers. Each write is followed by a function 3 read of the same address before the next
    // write starts.
    EXPECT_EQ(requests, (std::vector<Request>{{6, 3}, {3, 3}, {16, 17}, {3, 17}}));
    EXPECT_EQ(frames[0], withCrc({1, 6, 0, 3, 0, 5}));
    // After the read-back dataBuff has caught up with data, so the register no longer counts as
    // changed.
    EXPECT_EQ(reg("标况温度")->dataBuff, 20.5);
    EXPECT_EQ(barTexts(page.get()), QStringList{"状态|寄存器写入指令发送完成"});
}

TEST_F(BasicPageTest, WriteWithNothingChangedSendsNothing) {
    struct Case {
        const char* what;
        std::optional<double> value;
    };
    // A register without a value on either side counts as unchanged, just like one with 3 on both
    // sides.
    for (const Case& c : {Case{"never read", std::nullopt}, Case{"all as read", 3.0}}) {
        SCOPED_TRACE(c.what);
        for (const auto& r : settingRegisters()) {
            r->data = c.value;
            r->dataBuff = c.value;
        }
        showPage();
        clearRequests();
        button("写入")->click();
        runDevice();
        EXPECT_TRUE(requests.empty());
        const auto shown = host->findChildren<InfoBar*>();
        // Each case has its own host, so exactly one bar means that this click reported once.
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0]->title(), "状态");
        EXPECT_EQ(shown[0]->text(), "当前没有数据需要写入");
        EXPECT_EQ(shown[0]->severity(), InfoBarSeverity::Info);
    }
}

TEST_F(BasicPageTest, AClearedFieldIsLeftOutAndNamedNotTimedOut) {
    for (const auto& r : settingRegisters()) {
        r->data = 1.0;
        r->dataBuff = 1.0;
    }
    // The device could answer a read-back with 1. The field must stay empty all the same, so a
    // read-back sent by mistake would be noticed.
    device.setInt(3, 3, 1);
    showPage();
    typeInto(fieldByLabel<ParameterTextWidget>(page.get(), "地址"), "");
    // The cleared register now differs from its dataBuff of 1, so it counts as changed but has
    // nothing to send.
    EXPECT_FALSE(reg("地址")->data.has_value());

    button("写入")->click();
    runDevice();

    EXPECT_TRUE(requests.empty());  // no frame can carry "no value"
    EXPECT_EQ(fieldByLabel<ParameterTextWidget>(page.get(), "地址")->text(), "");
    EXPECT_EQ(barTexts(page.get()), QStringList{"状态|未写入（值为空）：地址"});
}

TEST_F(BasicPageTest, AWriteWithAFieldInErrorSendsNothingAndSaysWhichAndWhatItTakes) {
    struct Case {
        const char* typed;  // typed key by key: shorter entries that parse come first
        const char* says;
    };
    // The shorter entries leave a valid value behind: "150" passes through 1 and 15, so data holds
    // 15 when the last key is refused. The error mark, not the stored value, has to stop the
    // write.
    const Case cases[] = {
        {"150", "标况温度：150 超出范围 -50..100"},
        {"-60", "标况温度：-60 超出范围 -50..100"},
        {"25,5", "标况温度：25,5 不是数字"},
        {"1e40", "标况温度：1e40 超出范围 -50..100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        for (const auto& r : settingRegisters()) {
            r->data = 1.0;
            r->dataBuff = 1.0;
            r->error = false;
        }
        showPage();
        // This change is valid and waiting to be written. It must be held back too, as one field
        // in error stops the whole batch.
        choose(fieldByLabel<ParameterComboboxWidget>(page.get(), "气体种类"), gasTypeTexts()[3]);
        typeInto(fieldByLabel<ParameterTextWidget>(page.get(), "标况温度"), QString::fromUtf8(c.typed));
        clearRequests();

        button("写入")->click();
        runDevice();

        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(barTexts(page.get()),
                  QStringList{QStringLiteral("状态|未写入任何寄存器：\n") + QString::fromUtf8(c.says)});
        // The refused text stays in the field for the user to correct; it is not replaced by the
        // last accepted value.
        EXPECT_EQ(fieldByLabel<ParameterTextWidget>(page.get(), "标况温度")->text(),
                  QString::fromUtf8(c.typed));
        page.reset();
        settle();
    }
}

TEST_F(BasicPageTest, BurnSendsCommandFour) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        device.speakAgain();
        if (!answers)
            device.silence(6, 6);
        showPage();
        clearRequests();
        button("烧录")->click();
        runDevice();
        // One frame even when the device is silent: the command is not repeated after a time-out.
        ASSERT_EQ(frames.size(), 1u);
        // Function 6 writes the value 4 to register 6.
        EXPECT_EQ(frames[0], withCrc({1, 6, 0, 6, 0, 4}));
        EXPECT_EQ(barTexts(page.get()),
                  QStringList{answers ? "状态|烧录指令下发成功" : "状态|烧录指令下发超时"});
    }
}

// "烧录" stores the device's configuration, not the fields: with a field not yet written it asks first
// and sends nothing until it is answered.
TEST_F(BasicPageTest, BurnWithAChangeNotYetWrittenAsksFirstAndDoesWhatIsChosen) {
    struct Case {
        const char* choice;
        bool writeAnswered;
        std::vector<Request> sent;
        QStringList bars;
    };
    // Cancelling sends nothing, burning directly leaves the change unwritten, and writing first
    // burns only after the write has succeeded. In the last case the write of register 3 times
    // out, so neither its read-back nor the burn follows.
    const Case cases[] = {
        {"取消", true, {}, {}},
        {"直接烧录", true, {{6, 6}}, {"状态|烧录指令下发成功"}},
        {"先写入再烧录",
         true,
         {{6, 3}, {3, 3}, {6, 6}},
         {"状态|寄存器写入指令发送完成", "状态|烧录指令下发成功"}},
        {"先写入再烧录", false, {{6, 3}}, {"状态|寄存器写入指令发送超时"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.choice) + (c.writeAnswered ? "" : ", write unanswered"));
        device.speakAgain();
        if (!c.writeAnswered)
            device.silence(6, 3);
        for (const auto& r : settingRegisters()) {
            r->data = 1.0;
            r->dataBuff = 1.0;
        }
        showPage();
        typeInto(fieldByLabel<ParameterTextWidget>(page.get(), "地址"), "5");
        clearRequests();

        button("烧录")->click();
        runDevice();
        EXPECT_TRUE(requests.empty());
        ContentDialog* question = openDialog(page.get(), "烧录");
        ASSERT_NE(question, nullptr);
        // Only the address was changed, so the question has to count one change.
        EXPECT_TRUE(labelTexts(question).contains("1 项修改尚未写入")) << labelTexts(question).toStdString();

        QPushButton* choice = buttonNamed(question, QString::fromUtf8(c.choice));
        ASSERT_NE(choice, nullptr);
        choice->click();
        runDevice();
        EXPECT_EQ(requests, c.sent);
        EXPECT_EQ(barTexts(page.get()), c.bars);
        EXPECT_EQ(openDialog(page.get(), "烧录"), nullptr);
    }
}

TEST_F(BasicPageTest, LeavingDuringAReadDrawsAndReportsNothingButTheValuesLand) {
    device.setInt(3, 2, 4);
    showPage();
    button("读取")->click();
    // Two of the seven requests are answered before the page is destroyed, so the rest of the
    // batch runs without it.
    answer(2);
    page.reset();
    settle();
    runDevice();
    EXPECT_EQ(requests.size(), 7u);
    // The gas type is the last register read, so its value can only have arrived after the page
    // was gone.
    EXPECT_EQ(reg("气体种类")->data, 4.0);
    // The page no longer exists, so the bars are looked for in the host.
    EXPECT_TRUE(barTexts(host.get()).isEmpty());

    // A new page shows the stored value at once, with no further read.
    showPage();
    EXPECT_EQ(fieldByLabel<ParameterComboboxWidget>(page.get(), "气体种类")->comboBox()->currentText(),
              "4  氦气He");
}

TEST(BasicPageScroll, TheSectionFollowsTheScrollPosition) {
    // The sections start at 0, 200 and 360. The selection moves on once the position is less than
    // 100 from the next start: past 100 for the second section, past 260 for the third. Positions
    // below zero or beyond the end stay with the first or last section.
    const std::vector<double> heights{200, 160, 260};
    struct Case {
        double position;
        int section;
    };
    const Case cases[] = {{0, 0},   {100, 0}, {100.5, 1}, {101, 1},  {260, 1},
                          {261, 2}, {360, 2}, {520, 2},   {1000, 2}, {-5, 0}};
    for (const Case& c : cases) EXPECT_EQ(sectionForScroll(c.position, heights), c.section) << c.position;
}

TEST_F(BasicPageTest, SectionListJumpsWithAnEasedScrollAndFollowsTheScrolling) {
    struct Case {
        const char* what;
        int height;  // of the page: how far the pane can scroll
    };
    for (const Case& c : {Case{"short window", 240}, Case{"tall window", 400}}) {
        SCOPED_TRACE(c.what);
        KD71BasicPage& p = showPage(QSize(1000, c.height));
        QScrollBar* bar = p.scrollArea()->verticalScrollBar();
        EXPECT_EQ(p.titles(), (QStringList{"通信", "阀控方式", "功能选择"}));
        EXPECT_EQ(p.selectedTitle(), "通信");
        EXPECT_EQ(p.sectionList()->currentItem()->text(), "通信");

        QListWidget* list = p.sectionList();
        // Item rectangles are in viewport coordinates, so the click goes to the viewport and not
        // to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
        // The clicked title is selected at once, while the pane is still on its way.
        EXPECT_EQ(p.selectedTitle(), "功能选择");
        QPropertyAnimation* animation = p.scrollAnimation();
        EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
        EXPECT_EQ(animation->duration(), 200);
        // 360 is the start of the third section, 200 + 160. The target is not cut to what the pane
        // can reach.
        EXPECT_EQ(animation->endValue().toInt(), 360);
        // Eased: slow start, quick middle, settled end.
        EXPECT_LT(animation->easingCurve().valueForProgress(0.1), 0.2);
        // A linear curve would give 0.5 here, so this check is what tells the easing from a plain
        // scroll.
        EXPECT_GT(animation->easingCurve().valueForProgress(0.5), 0.75);
        // Jumps to the end of the 200 ms animation, so the test does not have to wait for it.
        animation->setCurrentTime(200);
        settle();

        const int reached = bar->value();
        // The scroll bar stops at its maximum, which a taller window makes smaller.
        EXPECT_EQ(reached, std::min(360, bar->maximum()));
        // These are the limits of sectionForScroll for heights 200 and 160. If the pane cannot get
        // past 260, the selection falls back from the clicked section to the one really in view; a
        // stop at 220 would select the middle one.
        const QString expected = reached > 260 ? "功能选择" : (reached > 100 ? "阀控方式" : "通信");
        EXPECT_EQ(p.selectedTitle(), expected) << "reached " << reached;
        EXPECT_EQ(list->currentItem()->text(), expected);

        // Scrolling by hand moves the selection.
        bar->setValue(0);
        EXPECT_EQ(p.selectedTitle(), "通信");
        // 150 lies between the limits 100 and 260. Where the pane cannot scroll that far the bar
        // would stop short, so the check is left out.
        if (bar->maximum() >= 150) {
            bar->setValue(150);
            EXPECT_EQ(p.selectedTitle(), "阀控方式");
        }
    }
}

}  // namespace
