// The custom page: its stored lists (in a temporary store), the read, write and burn batches against the
// real SerialModel over a scripted port, real-time sampling stepped by hand, and the row menu.
#include "pages/custom_page.h"

#include "../models/fake_serial_port.h"
#include "../settings_sandbox.h"
#include "models/define_json.h"
#include "models/device.h"
#include "models/log_notifier.h"
#include "widgets/common_widget.h"
#include "widgets/content_dialog.h"
#include "widgets/crc16.h"
#include "widgets/edit_parameter_dialog.h"
#include "widgets/editablelist_widget.h"
#include "widgets/parameter_widget.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

using ProbeModel = SteppedSerialModel;

Bytes withCrc(Bytes body) {
    auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

Bytes intReply(int function, int value) {
    return withCrc({1, std::uint8_t(function), 2, std::uint8_t(value >> 8), std::uint8_t(value)});
}

// The device's answer to a single-register write: the request echoed.
Bytes writeEcho(const std::vector<std::uint8_t>& request) {
    return Bytes(request.begin(), request.end());
}

// Types `text` as a user would (one key event with its text: QTest's key clicks know ASCII only).
void typeText(QWidget* edit, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

std::vector<InfoBar*> bars(QWidget* window) {
    std::vector<InfoBar*> found;
    for (InfoBar* bar : window->findChildren<InfoBar*>()) found.push_back(bar);
    return found;
}

class CustomPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storeDir.isValid());
        // Backups of damaged stored lists go to the data folder: the test one, not the user's.
        keepSettingsIn(storeDir.path());
        custom_store::openStore()->clear();
        model.setUiContext(&log);
        model.setPortName(QStringLiteral("ttyTEST"));
        model.open();
    }
    void TearDown() override {
        page.reset();
        settle();
    }

    // A page as the window builds it, shown, with its load done.
    CustomPage& showPage(CustomPageData& pageData) {
        page = std::make_unique<CustomPage>(ctx, pageData);
        page->resize(1000, 700);
        page->show();
        settle();
        return *page;
    }

    // Answers every request that goes on the wire with `answer(frame)` until the queue stays empty.
    template <typename Answer>
    void answerAll(Answer answer) {
        for (int guard = 0; guard < 200; ++guard) {
            model.fireHold();  // an answer equal to the one before waits for another; none comes here
            settle();
            model.firePause();
            if (line.written.size() > handled) {
                handled = line.written.size();
                line.deliver(answer(line.written.back()));
                settle();
                continue;
            }
            settle();
            if (model.queueLength() == 0 && line.written.size() == handled)
                break;
        }
    }

    // Lets the request at the head run out of time (resends, then the queue is dropped). The waiting batch
    // resumes at the next settle().
    void timeOutHead() {
        for (int guard = 0; guard < 20 && model.queueLength() > 0; ++guard) {
            model.firePause();
            model.pollTick();
        }
        handled = line.written.size();
    }

    // Answers the next `count` frames a sampling plan puts on the wire (its pause fired each time); the
    // reply's value is `value(frame, n)` for the n-th one.
    template <typename Value>
    void answerPlanned(int count, Value value) {
        for (int n = 0, guard = 0; n < count && guard < 200; ++guard) {
            model.firePause();
            settle();
            if (line.written.size() > handled) {
                handled = line.written.size();
                const auto& frame = line.written.back();
                line.deliver(intReply(frame[1], value(frame, n++)));
                settle();
            }
        }
    }
    std::vector<int> writtenAddresses() const {
        std::vector<int> addresses;
        for (const auto& frame : line.written) addresses.push_back(frame[2] * 256 + frame[3]);
        return addresses;
    }

    void clearWritten() {
        line.written.clear();
        handled = 0;
    }

    // "title|text" of every bar shown over the page, oldest first.
    std::vector<std::string> barTexts() const {
        std::vector<std::string> texts;
        for (InfoBar* bar : bars(page.get()))
            texts.push_back((bar->title() + "|" + bar->text()).toStdString());
        return texts;
    }
    bool barShown(const std::string& titleAndText) const {
        const auto texts = barTexts();
        return std::find(texts.begin(), texts.end(), titleAndText) != texts.end();
    }

    QTemporaryDir storeDir;
    FakeSerialLine line;
    LogNotifier log;
    ParameterNotifier notifier;
    ProbeModel model{line};
    AppContext ctx{model, log, notifier};
    CustomPageData data;
    std::unique_ptr<CustomPage> page;
    std::size_t handled = 0;  // frames on the wire already answered or timed out
};

TEST_F(CustomPageTest, FirstStartWithAnEmptyStore) {
    CustomPage& p = showPage(data);
    EXPECT_TRUE(data.localVarsLoaded);
    EXPECT_EQ(p.settingList()->rowCount(), 0);
    EXPECT_EQ(p.statusList()->rowCount(), 0);
    EXPECT_EQ(p.settingList()->titleLabel()->text(), "配置寄存器");
    EXPECT_EQ(p.statusList()->titleLabel()->text(), "状态寄存器");

    p.readButton()->click();
    settle();
    EXPECT_EQ(barTexts(), std::vector<std::string>{"读取结果|寄存器读取完成"});
    p.writeButton()->click();
    settle();
    EXPECT_EQ(barTexts().size(), 2u);
    EXPECT_TRUE(barShown("状态|当前没有数据需要写入"));
    for (InfoBar* bar : bars(&p)) {
        if (bar->text() == "当前没有数据需要写入") {
            EXPECT_EQ(bar->severity(), InfoBarSeverity::Info);
        }
    }
    EXPECT_TRUE(line.written.empty());
}

TEST_F(CustomPageTest, StoredValuesShowAsNotYetReadUntilTheDeviceAnswers) {
    // After a restart a field shows what was stored at the last edit of the lists (25 while the device
    // may hold 26): it is marked as not read until a read brings the device's value.
    auto stored = makeRegister(QStringLiteral("设定"), RegisterType::Config, 4, DataType::Int);
    stored->data = 25.0;
    stored->dataBuff = 25.0;
    custom_store::openStore()->setValue(custom_store::kSettingListKey,
                                        custom_store::listToJsonText({stored}));
    CustomPage& p = showPage(data);
    auto* field = qobject_cast<ParameterTextWidget*>(p.settingList()->rowWidget(0));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "25");
    EXPECT_TRUE(field->isUnread());
    EXPECT_EQ(field->lineEdit()->accessibleDescription(), "未读取");

    p.readButton()->click();
    answerAll([](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], 26); });
    EXPECT_EQ(field->text(), "26");
    EXPECT_FALSE(field->isUnread());
}

TEST_F(CustomPageTest, ListsSurviveARestartInTheirStoredFormWithoutTicks) {
    {
        CustomPage& p = showPage(data);
        EditParameterDialog* dialog = p.settingList()->openDialog(EditParaMode::Add, std::nullopt);
        typeText(dialog->nameField()->lineEdit(), QStringLiteral("地址"));
        typeText(dialog->addressField()->lineEdit(), QStringLiteral("0x4"));
        dialog->confirmButton()->click();
        for (const char* address : {"100", "102"}) {
            dialog = p.statusList()->openDialog(EditParaMode::Add, std::nullopt);
            typeText(dialog->nameField()->lineEdit(), QStringLiteral("流量") + address);
            typeText(dialog->addressField()->lineEdit(), QString::fromLatin1(address));
            QTest::mouseClick(dialog->floatField()->checkBox(), Qt::LeftButton);
            dialog->confirmButton()->click();
        }
        data.settingWidgets[0]->data = 7.0;  // a typed value goes with the next change of rows
        p.statusList()->setSelected(1, true);
        p.statusList()->dropOnLine(0, QStringLiteral("S1"));  // a change of rows: saved
    }

    // The stored text: an array of the twelve keys in their order.
    const QString stored = custom_store::openStore()->value(custom_store::kStatusListKey).toString();
    const auto array = nlohmann::ordered_json::parse(stored.toStdString());
    ASSERT_TRUE(array.is_array());
    ASSERT_EQ(array.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& item : array[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "registerType", "address", "dataType", "data",
                                              "dataBuff", "chartIndexBuff", "displayChart", "description",
                                              "error", "updated", "iconStates"}));

    // A new run: fresh program-wide state, same store.
    page.reset();
    settle();
    CustomPageData restarted;
    CustomPage& again = showPage(restarted);
    ASSERT_EQ(restarted.settingWidgets.size(), 1u);
    EXPECT_EQ(restarted.settingWidgets[0]->name, "地址");
    EXPECT_EQ(restarted.settingWidgets[0]->address, 4);
    EXPECT_EQ(restarted.settingWidgets[0]->data, 7.0);
    EXPECT_EQ(restarted.settingWidgets[0]->registerType, RegisterType::Config);
    ASSERT_EQ(restarted.statusWidgets.size(), 2u);
    EXPECT_EQ(restarted.statusWidgets[0]->name, "流量102");
    EXPECT_EQ(restarted.statusWidgets[0]->dataType, DataType::Float);
    EXPECT_EQ(restarted.statusWidgets[0]->registerType, RegisterType::Status);
    EXPECT_EQ(restarted.statusWidgets[0]->displayChart, true);  // saved while ticked...
    EXPECT_TRUE(restarted.selectedStatusWidgets.empty());       // ...but not ticked
    EXPECT_EQ(again.settingList()->rowCount(), 1);
    EXPECT_EQ(again.statusList()->rowCount(), 2);
    auto* entry = qobject_cast<QAbstractButton*>(again.statusList()->rowWidget(0));
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->isChecked());

    // Coming back in the same run does not read the store again.
    restarted.settingWidgets[0]->data = 9.0;
    custom_store::openStore()->setValue(custom_store::kSettingListKey, QStringLiteral("[]"));
    page.reset();
    settle();
    showPage(restarted);
    ASSERT_EQ(restarted.settingWidgets.size(), 1u);
    EXPECT_EQ(restarted.settingWidgets[0]->data, 9.0);
}

TEST_F(CustomPageTest, ABadStoredEntryIsSkippedLoggedAndOverwrittenAndThePageStaysUsable) {
    const QString good = custom_store::listToJsonText(
        {makeRegister(QStringLiteral("流量"), RegisterType::Status, 100, DataType::Float)});
    struct Case {
        QString setting;
        QString status;
        bool settingLoads;
        bool statusLoads;
        int logLines;
    };
    const Case cases[] = {
        // Each failure is one line, and the text that did not load whole is kept in a backup file (a line).
        {"not json", good, false, true, 2},
        {"{}", good, false, true, 2},
        {"[1]", good, true, true, 2},                // a list whose one entry is bad: the good ones (none)
        {R"([{"name":"x"}])", good, true, true, 2},  // a required key missing
        {good, "[", true, false, 2},
        {"", "", false, false, 1},  // an empty configuration text is no entry; an empty status text is bad
        {"[]", good, true, true, 0},
    };
    for (const Case& c : cases) {
        custom_store::openStore()->clear();
        custom_store::openStore()->setValue(custom_store::kSettingListKey, c.setting);
        custom_store::openStore()->setValue(custom_store::kStatusListKey, c.status);
        log.cleanMessage();
        CustomPageData fresh;
        const RegisterPtr before = makeRegister(QStringLiteral("旧"), RegisterType::Config, 1, DataType::Int);
        fresh.settingWidgets = {before};
        CustomPage& p = showPage(fresh);
        const std::string label = c.setting.toStdString() + " / " + c.status.toStdString();
        if (c.settingLoads) {
            EXPECT_NE(fresh.settingWidgets, std::vector<RegisterPtr>{before}) << label;
        } else {
            EXPECT_EQ(fresh.settingWidgets, std::vector<RegisterPtr>{before}) << label;
        }
        EXPECT_EQ(fresh.statusWidgets.size(), c.statusLoads ? 1u : 0u) << label;
        EXPECT_EQ(log.message().count(QStringLiteral("已保存的寄存器列表未能全部载入")), c.logLines) << label;
        EXPECT_EQ(p.statusList()->rowCount(), static_cast<int>(fresh.statusWidgets.size())) << label;

        // The next change of rows writes both entries afresh (with no row left to delete, the save that
        // a change of rows makes).
        if (p.settingList()->rowCount() > 0)
            p.settingList()->deleteRow(0);
        else
            custom_store::saveWatchVarList(fresh);
        auto store = custom_store::openStore();
        EXPECT_NO_THROW(
            custom_store::listFromJsonText(store->value(custom_store::kSettingListKey).toString()))
            << label;
        EXPECT_EQ(
            custom_store::listFromJsonText(store->value(custom_store::kStatusListKey).toString()).size(),
            fresh.statusWidgets.size());
        page.reset();
        settle();
    }
}

TEST_F(CustomPageTest, AnExceptionReplyIsNamedAsTheDevicesRefusalNotATimeOut) {
    // Register 23 does not exist on the device: it answers at once with "illegal data address". Nothing
    // timed out, so the bar names the refusal; a read that also went unanswered says both.
    data.localVarsLoaded = true;
    data.settingWidgets = {makeRegister(QStringLiteral("流量"), RegisterType::Config, 23, DataType::Int),
                           makeRegister(QStringLiteral("压力"), RegisterType::Config, 5, DataType::Int)};
    CustomPage& p = showPage(data);
    const auto refuseRegister23 = [](const std::vector<std::uint8_t>& frame) {
        if (frame[3] == 23)
            return withCrc({1, std::uint8_t(frame[1] | 0x80), 2});
        return intReply(frame[1], 7);
    };

    p.readButton()->click();
    answerAll(refuseRegister23);
    EXPECT_EQ(barTexts(), std::vector<std::string>{"读取结果|设备拒绝读取 流量（地址 23）：非法数据地址"});
    EXPECT_EQ(data.settingWidgets[1]->data, 7.0);  // the rest is still read
}

TEST_F(CustomPageTest, ReadBatchReadsConfigurationThenStatusAndReportsOnce) {
    data.localVarsLoaded = true;
    data.settingWidgets = {makeRegister(QStringLiteral("a"), RegisterType::Config, 4, DataType::Int),
                           makeRegister(QStringLiteral("b"), RegisterType::Config, 5, DataType::Int)};
    data.statusWidgets = {makeRegister(QStringLiteral("c"), RegisterType::Status, 9, DataType::Int)};
    CustomPage& p = showPage(data);

    p.readButton()->click();
    int value = 10;
    answerAll([&](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], value++); });
    ASSERT_EQ(line.written.size(), 3u);
    EXPECT_EQ(line.written[0][1], 3);  // configuration registers with function 3...
    EXPECT_EQ(line.written[0][3], 4);
    EXPECT_EQ(line.written[1][3], 5);
    EXPECT_EQ(line.written[2][1], 4);  // ...then the status register with 4
    EXPECT_EQ(data.settingWidgets[0]->data, 10.0);
    EXPECT_EQ(data.statusWidgets[0]->data, 12.0);
    EXPECT_EQ(barTexts(), std::vector<std::string>{"读取结果|寄存器读取完成"});
    auto* field = p.settingList()->rowWidget(1)->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "11");  // redrawn after the batch
    EXPECT_EQ(qobject_cast<QAbstractButton*>(p.statusList()->rowWidget(0))->accessibleDescription(), "12.0");

    // One register that never answers: the batch stops there (the rest would only time out too) and
    // reports the failure text.
    clearWritten();
    p.readButton()->click();
    settle();
    timeOutHead();  // the first read is never answered
    answerAll([&](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], 1); });
    EXPECT_TRUE(barShown("读取结果|寄存器读取超时"));
    EXPECT_EQ(data.statusWidgets[0]->data, 12.0);
}

TEST_F(CustomPageTest, WriteBatchWritesChangedConfigurationRegistersAndReadsEachBack) {
    data.localVarsLoaded = true;
    auto same = makeRegister(QStringLiteral("same"), RegisterType::Config, 4, DataType::Int);
    same->data = 3.0;
    same->dataBuff = 3.0;
    auto changed = makeRegister(QStringLiteral("changed"), RegisterType::Config, 5, DataType::Int);
    changed->data = 8.0;
    changed->dataBuff = 2.0;
    auto status = makeRegister(QStringLiteral("status"), RegisterType::Status, 6, DataType::Int);
    status->data = 1.0;  // differs from its absent device value, but status registers are never written
    data.settingWidgets = {same, changed};
    data.statusWidgets = {status};
    CustomPage& p = showPage(data);

    p.writeButton()->click();
    answerAll([](const std::vector<std::uint8_t>& frame) {
        return frame[1] == 6 ? writeEcho(frame) : intReply(frame[1], 8);
    });
    ASSERT_EQ(line.written.size(), 2u);
    EXPECT_EQ(line.written[0][1], 6);  // the write of "changed"...
    EXPECT_EQ(line.written[0][3], 5);
    EXPECT_EQ(line.written[0][5], 8);
    EXPECT_EQ(line.written[1][1], 3);  // ...and its read-back
    EXPECT_EQ(changed->dataBuff, 8.0);
    EXPECT_EQ(barTexts(), std::vector<std::string>{"状态|寄存器写入指令发送完成"});

    // A write that is not answered reports the time-out, though its read-back is answered.
    changed->data = 9.0;
    clearWritten();
    p.writeButton()->click();
    settle();
    timeOutHead();
    answerAll([](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], 8); });
    EXPECT_TRUE(barShown("状态|寄存器写入指令发送超时"));
}

TEST_F(CustomPageTest, AValueTheRegisterCannotHoldIsMarkedAndNeverSent) {
    data.localVarsLoaded = true;
    auto floatRow = makeRegister(QStringLiteral("f"), RegisterType::Config, 4, DataType::Float);
    auto intRow = makeRegister(QStringLiteral("i"), RegisterType::Config, 5, DataType::Int);
    data.settingWidgets = {floatRow, intRow};
    CustomPage& p = showPage(data);
    const std::pair<int, const char*> typed[] = {{0, "1e40"}, {1, "70000"}};  // +Infinity, 4464 on the wire
    for (const auto& [row, text] : typed) {
        auto* field = qobject_cast<ParameterTextWidget*>(p.settingList()->rowWidget(row));
        ASSERT_NE(field, nullptr);
        // Pasted whole: typed key by key, the last accepted prefix ("1e4", "7000") would stay the value.
        QApplication::clipboard()->setText(QString::fromUtf8(text));
        field->lineEdit()->paste();
        EXPECT_EQ(field->stateIcon()->iconState(), StateIconStates::Error) << text;
    }
    EXPECT_EQ(floatRow->data, std::nullopt);
    EXPECT_EQ(intRow->data, std::nullopt);

    p.writeButton()->click();
    settle();
    EXPECT_TRUE(line.written.empty());
    // Refused before anything is sent, each row named with what it takes.
    EXPECT_EQ(barTexts(), std::vector<std::string>{"状态|未写入任何寄存器：\nf：1e40 超出单精度浮点数范围\n"
                                                   "i：70000 超出范围 -32768..65535"});
}

TEST_F(CustomPageTest, BurnSendsCommandFourToRegisterSix) {
    data.localVarsLoaded = true;
    CustomPage& p = showPage(data);
    p.burnButton()->click();
    answerAll([](const std::vector<std::uint8_t>& frame) { return writeEcho(frame); });
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(line.written[0][1], 6);
    EXPECT_EQ(line.written[0][3], 6);
    EXPECT_EQ(line.written[0][5], 4);
    EXPECT_EQ(barTexts(), std::vector<std::string>{"状态|指令下发成功"});

    p.burnButton()->click();
    settle();
    timeOutHead();
    settle();
    EXPECT_TRUE(barShown("状态|指令下发超时"));
}

TEST_F(CustomPageTest, BurnWithAChangeNotYetWrittenAsksAndCanWriteItFirst) {
    data.localVarsLoaded = true;
    auto changed = makeRegister(QStringLiteral("changed"), RegisterType::Config, 5, DataType::Int);
    changed->data = 8.0;
    changed->dataBuff = 2.0;
    data.settingWidgets = {changed};
    CustomPage& p = showPage(data);

    p.burnButton()->click();
    settle();
    EXPECT_TRUE(line.written.empty());
    ContentDialog* question = nullptr;
    for (ContentDialog* dialog : p.findChildren<ContentDialog*>())
        if (dialog->isVisible() && dialog->windowTitle() == "烧录")
            question = dialog;
    ASSERT_NE(question, nullptr);
    QPushButton* writeFirst = nullptr;
    for (QPushButton* button : question->findChildren<QPushButton*>())
        if (button->text() == "先写入再烧录")
            writeFirst = button;
    ASSERT_NE(writeFirst, nullptr);
    writeFirst->click();
    answerAll([](const std::vector<std::uint8_t>& frame) {
        return frame[1] == 6 ? writeEcho(frame) : intReply(frame[1], 8);
    });

    // The write, its read-back, then the burn command.
    ASSERT_EQ(line.written.size(), 3u);
    EXPECT_EQ(std::vector<int>({line.written[0][1], line.written[0][3]}), std::vector<int>({6, 5}));
    EXPECT_EQ(std::vector<int>({line.written[1][1], line.written[1][3]}), std::vector<int>({3, 5}));
    EXPECT_EQ(std::vector<int>({line.written[2][1], line.written[2][3], line.written[2][5]}),
              std::vector<int>({6, 6, 4}));
    EXPECT_EQ(barTexts(), (std::vector<std::string>{"状态|寄存器写入指令发送完成", "状态|指令下发成功"}));
}

TEST_F(CustomPageTest, ABatchThatEndsAfterThePageWentNeitherRedrawsNorReports) {
    data.localVarsLoaded = true;
    data.settingWidgets = {makeRegister(QStringLiteral("a"), RegisterType::Config, 4, DataType::Int)};
    QWidget window;
    auto* p = new CustomPage(ctx, data, &window);
    window.show();
    settle();
    p->readButton()->click();
    settle();
    delete p;
    answerAll([](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], 5); });
    EXPECT_EQ(data.settingWidgets[0]->data, 5.0);
    EXPECT_TRUE(bars(&window).empty());
}

TEST_F(CustomPageTest, RealTimeCountsRoundsAndSamplesOnlyTheTickedRegistersWhenTheQueueIsEmpty) {
    // A port that cannot run sampling plans: each round is queued reads, one round per empty queue.
    line.hostsDrivers = false;
    model.open();  // the port is chosen anew: the link runs its exchanges itself
    data.localVarsLoaded = true;
    data.statusWidgets = {makeRegister(QStringLiteral("a"), RegisterType::Status, 9, DataType::Int),
                          makeRegister(QStringLiteral("b"), RegisterType::Status, 10, DataType::Int)};
    CustomPage& p = showPage(data);
    p.realTimeButton()->click();
    ASSERT_TRUE(p.isRealTime());
    // The tuning page's wake-up: a 10 ms grid, woken when the link's queue ends. Nothing else runs.
    EXPECT_EQ(p.refreshTimer()->interval(), 10);
    EXPECT_TRUE(p.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly).empty());
    // "实时" with nothing ticked says so.
    EXPECT_EQ(bars(&p).size(), 1u);
    EXPECT_EQ(bars(&p).front()->text(), QStringLiteral("未勾选状态寄存器：勾选要实时显示的状态值后开始采样"));

    // Nothing ticked: an empty round counts, nothing is sent.
    const double start = data.sampleIndex;
    p.sampleTick();
    p.sampleTick();
    EXPECT_EQ(data.sampleIndex, start + 2);
    EXPECT_EQ(model.queueLength(), 0u);

    p.statusList()->setSelected(1, true);
    p.statusList()->setSelected(0, true);
    p.sampleTick();
    EXPECT_EQ(data.sampleIndex, start + 3);
    EXPECT_EQ(model.queueLength(), 2u);
    EXPECT_EQ(data.statusWidgets[1]->chartIndexBuff, start + 2);
    EXPECT_EQ(data.statusWidgets[0]->chartIndexBuff, start + 2);
    p.sampleTick();  // the queue is busy: no round, no count
    EXPECT_EQ(data.sampleIndex, start + 3);
    EXPECT_EQ(model.queueLength(), 2u);
    answerAll([](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], 42); });
    EXPECT_EQ(line.written[0][3], 10);  // in tick order
    ASSERT_TRUE(data.statusWidgets[1]->chartValueBuff.has_value());
    EXPECT_EQ(*data.statusWidgets[1]->chartValueBuff, std::vector<double>{42.0});
    EXPECT_EQ(*data.statusWidgets[1]->chartTimeBuff, std::vector<double>{start + 2});

    // A ticked row deleted from the list stops being sampled.
    p.statusList()->deleteRow(1);
    clearWritten();
    p.sampleTick();
    EXPECT_EQ(model.queueLength(), 1u);
    answerAll([](const std::vector<std::uint8_t>& frame) { return intReply(frame[1], 1); });
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(line.written[0][3], 9);

    // Leaving the page stops the wake-up and shows the toggle off when it comes back.
    p.hide();
    EXPECT_FALSE(p.isRealTime());
    EXPECT_FALSE(p.refreshTimer()->isActive());
    EXPECT_FALSE(p.realTimeButton()->isChecked());
}

// Real time on a port that runs sampling plans: the link reads the ticked rows round after round by
// itself (nothing is queued), each round stamped with the page's next sample index as a queued round is;
// a change of the ticked rows restarts the plan with them, and stopping real time ends it.
TEST_F(CustomPageTest, RealTimeRunsAsAPlanThatFollowsTheTickedRows) {
    data.localVarsLoaded = true;
    data.statusWidgets = {makeRegister(QStringLiteral("a"), RegisterType::Status, 9, DataType::Int),
                          makeRegister(QStringLiteral("b"), RegisterType::Status, 10, DataType::Int)};
    CustomPage& p = showPage(data);
    p.realTimeButton()->click();
    p.statusList()->setSelected(1, true);
    p.statusList()->setSelected(0, true);
    const double start = data.sampleIndex;
    const auto byAddress = [](const std::vector<std::uint8_t>& frame, int n) { return frame[3] * 100 + n; };

    EXPECT_TRUE(p.sampleTick());
    EXPECT_EQ(model.queueLength(), 0u);
    answerPlanned(6, byAddress);
    EXPECT_EQ(writtenAddresses(), (std::vector<int>{10, 9, 10, 9, 10, 9}));
    EXPECT_EQ(*data.statusWidgets[1]->chartTimeBuff, (std::vector<double>{start, start + 1, start + 2}));
    EXPECT_EQ(*data.statusWidgets[1]->chartValueBuff, (std::vector<double>{1000, 1002, 1004}));
    EXPECT_EQ(*data.statusWidgets[0]->chartTimeBuff, (std::vector<double>{start, start + 1, start + 2}));
    EXPECT_EQ(data.sampleIndex, start + 3);
    EXPECT_FALSE(p.sampleTick()) << "the running plan already reads these rows";

    p.statusList()->setSelected(0, false);
    // The old plan had no request on the wire: it leaves the line at once and the new one starts.
    EXPECT_TRUE(p.sampleTick());
    clearWritten();
    answerPlanned(2, byAddress);
    EXPECT_EQ(writtenAddresses(), (std::vector<int>{10, 10}));

    p.realTimeButton()->click();
    settle();
    clearWritten();
    model.firePause();
    settle();
    EXPECT_TRUE(line.written.empty());
}

TEST_F(CustomPageTest, RowsLeftOutOfRealTimeAndAllRowsWithoutAnOpenPortLookStale) {
    data.localVarsLoaded = true;
    data.statusWidgets = {makeRegister(QStringLiteral("a"), RegisterType::Status, 9, DataType::Int),
                          makeRegister(QStringLiteral("b"), RegisterType::Status, 10, DataType::Int)};
    data.statusWidgets[0]->data = 1.0;  // as loaded from the stored list
    data.statusWidgets[1]->data = 2.0;
    CustomPage& p = showPage(data);
    auto row = [&](int index) { return qobject_cast<QAbstractButton*>(p.statusList()->rowWidget(index)); };
    // Named by the register; the value is the description.
    EXPECT_EQ(row(0)->accessibleName(), "a");
    EXPECT_EQ(row(0)->accessibleDescription(), "1.0");
    p.statusList()->setSelected(0, true);
    p.realTimeButton()->click();
    EXPECT_EQ(row(0)->accessibleDescription(), "1.0");           // sampled
    EXPECT_EQ(row(1)->accessibleDescription(), "2.0 (未刷新)");  // left from before
    EXPECT_EQ(row(1)->accessibleName(), "b");
    p.realTimeButton()->click();
    EXPECT_EQ(row(1)->accessibleDescription(), "2.0");

    // With no port open nothing is current: the port closed (or the cable pulled), or not opened since
    // a restart brought the stored values back.
    model.close();
    settle();
    EXPECT_EQ(row(0)->accessibleDescription(), "1.0 (未刷新)");
    EXPECT_EQ(row(1)->accessibleDescription(), "2.0 (未刷新)");
    model.open();
    settle();
    EXPECT_EQ(row(0)->accessibleDescription(), "1.0");
}

TEST_F(CustomPageTest, RowChangesAreSavedAtOnceAndATapElsewhereClosesTheRowMenu) {
    data.localVarsLoaded = true;
    data.settingWidgets = {makeRegister(QStringLiteral("a"), RegisterType::Config, 4, DataType::Int),
                           makeRegister(QStringLiteral("b"), RegisterType::Config, 5, DataType::Int)};
    CustomPage& p = showPage(data);
    p.settingList()->dropOnEndLine(QStringLiteral("C0"));
    auto stored = custom_store::listFromJsonText(
        custom_store::openStore()->value(custom_store::kSettingListKey).toString());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]->name, "b");
    EXPECT_EQ(custom_store::openStore()->value(custom_store::kStatusListKey).toString(), "[]");

    ContentContextMenu* menu = p.settingList()->rowMenu(0);
    QWidget* row = p.settingList()->rowWidget(0);
    menu->popup(row->mapToGlobal(row->rect().center()));
    ASSERT_TRUE(menu->menu()->isVisible());
    EXPECT_EQ(notifier.menuController, menu->menu());
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), p.mapToGlobal(QPointF(5, 5)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(p.readButton(), &release);
    EXPECT_FALSE(menu->menu()->isVisible());
}

}  // namespace
