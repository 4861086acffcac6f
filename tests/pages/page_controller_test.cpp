// The one controller behind the pages' actions, on a bare page with rows of its own: what each action
// sends and the words it shows. The pages' own tests check that each page is wired to it.
#include "pages/page_controller.h"

#include "kd71_device_fixture.h"
#include "models/address_in_use.h"
#include "models/value_parse.h"

#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace kd71_test;

namespace {

class PageControllerTest : public ::testing::Test, public DeviceFixture {
  protected:
    PageControllerTest() {
        device.setInt(3, 12, 4);
        device.setInt(3, 13, 5);
        rows = {makeRegister(QStringLiteral("甲"), RegisterType::Config, 12, DataType::Int),
                makeRegister(QStringLiteral("乙"), RegisterType::Config, 13, DataType::Int)};
        page = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(page.get());
        const PageActions actions = addPageActions(column, page.get(), false);
        PageBatches batches;
        SerialModel& link = model;
        batches.read = [&link, this](BatchControlPtr control) {
            return readRows(link, rows, std::move(control));
        };
        batches.readCount = [this] { return rows.size(); };
        batches.write = [&link, this](BatchControlPtr control) {
            return writeChangedRows(link, rows, std::move(control));
        };
        batches.writeCount = [this] { return 2 * planWrite(rows).toWrite.size(); };
        batches.pending = [this] { return pendingRows(rows).size(); };
        batches.writeRows = [this] { return rows; };
        PageTexts texts;
        texts.burnDone = QStringLiteral("烧好了");
        controller = new PageController(page.get(), link, actions, std::move(batches), std::move(texts));
        page->show();
        settle();
    }

    QStringList press(const QString& button) {
        for (InfoBar* bar : page->findChildren<InfoBar*>()) delete bar;
        clearRequests();
        buttonNamed(page.get(), button)->click();
        runDevice();
        settle();
        return barTexts(page.get());
    }

    RegisterList rows;
    std::unique_ptr<QWidget> page;
    PageController* controller = nullptr;
};

TEST_F(PageControllerTest, EachActionSaysWhatHappenedInThePagesWords) {
    EXPECT_EQ(press("读取"), QStringList{"读取结果|寄存器读取完成"});
    EXPECT_EQ(rows[0]->data, 4.0);

    EXPECT_EQ(press("写入"), QStringList{"状态|当前没有数据需要写入"});
    EXPECT_TRUE(requests.empty());

    rows[0]->data = 8.0;
    EXPECT_EQ(press("写入"), QStringList{"状态|寄存器写入指令发送完成"});
    EXPECT_EQ(requests, (std::vector<Request>{{6, 12}, {3, 12}}));

    // A row in error refuses the whole write; an emptied row is left out and named.
    rows[0]->data = 9.0;
    storeEntry(*rows[1], parseRegisterValue(DataType::Int, QStringLiteral("70000")), QStringLiteral("70000"));
    EXPECT_EQ(press("写入"), QStringList{"状态|未写入任何寄存器：\n乙：70000 超出范围 -32768..65535"});
    EXPECT_TRUE(requests.empty());
    storeEntry(*rows[1], ParsedValue(), QString());
    EXPECT_EQ(press("写入"), QStringList{"状态|寄存器写入指令发送完成\n未写入（值为空）：乙"});
    EXPECT_EQ(requests, (std::vector<Request>{{6, 12}, {3, 12}}));

    // With the empty row pending, "烧录" asks first; "直接烧录" burns and says so in the page's words.
    clearRequests();
    buttonNamed(page.get(), "烧录")->click();
    ContentDialog* question = openDialog(page.get(), "烧录");
    ASSERT_NE(question, nullptr);
    buttonNamed(question, "直接烧录")->click();
    runDevice();
    EXPECT_EQ(requests, (std::vector<Request>{{6, kFunctionCommandAddress}}));
    EXPECT_TRUE(barTexts(page.get()).contains("状态|烧好了"));

    // Nothing may be sent: the address field, then the port, say why.
    AddressInUse::of(model).setText(QStringLiteral("0"));
    EXPECT_EQ(press("读取"), QStringList{"读取结果|设备地址无效：0（1–247）"});
    EXPECT_TRUE(requests.empty());
    AddressInUse::of(model).setText(QStringLiteral("1"));
    model.close();
    EXPECT_EQ(press("读取"), QStringList{"读取结果|串口未打开"});
}

TEST_F(PageControllerTest, EndingARunningWriteTellsWhatWasAndWasNotWritten) {
    rows[0]->data = 1.0;
    rows[1]->data = 2.0;
    buttonNamed(page.get(), "写入")->click();
    answer(1);  // the first write is answered; its read-back is on its way
    EXPECT_EQ(controller->runningText(), QStringLiteral("写入 1/4"));
    QString account;
    bool ended = false;
    controller->endRunning([&](const QString& words) {
        account = words;
        ended = true;
    });
    EXPECT_FALSE(ended);
    runDevice();
    settle();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(requests, (std::vector<Request>{{6, 12}, {3, 12}}));
    EXPECT_EQ(account, QStringLiteral("写入已中止：已写入：甲；未写入：乙"));
}

}  // namespace
