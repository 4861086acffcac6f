// A lost line is shown where the user looks: a bar that stays while the port is away, "实时" shown
// paused, and the status rows marked stale until a read brings fresh values, also once the port is back.
#include "app/link_lost_notice.h"
#include "app/my_home_page.h"
#include "app/pages_list.h"
#include "pages/kd71_registers.h"

#include "../pages/kd71_device_fixture.h"

#include <QListWidget>
#include <QTimer>

namespace {

using namespace kd71_test;

QListWidgetItem* statusRow(QWidget* root, const QString& name) {
    for (QListWidget* list : root->findChildren<QListWidget*>())
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::AccessibleTextRole).toString() == name)
                return list->item(row);
    return nullptr;
}

bool rowIsStale(QWidget* root, const QString& name) {
    return statusRow(root, name)->data(Qt::AccessibleDescriptionRole).toString().endsWith("(未刷新)");
}

class LostLine : public ::testing::Test, public DeviceFixture {
  protected:
    LostLine() {
        for (const auto& reg : tunningStatusRegisters()) reg->data = 1.5;
        window = std::make_unique<MyHomePage>(ctx, configPages());
        window->resize(1400, 750);
        window->show();
        settle();
    }
    ~LostLine() override {
        window.reset();
        settle();
        for (const auto& reg : tunningStatusRegisters()) reg->data.reset();
    }

    std::unique_ptr<MyHomePage> window;
};

TEST_F(LostLine, ABarStaysRealTimeShowsPausedAndRowsStayStaleUntilRead) {
    const QString row = tunningStatusRegisters().front()->name;
    QPushButton* realTime = buttonNamed(window.get(), QStringLiteral("实时"));
    ASSERT_NE(realTime, nullptr);
    realTime->click();
    ASSERT_TRUE(realTime->isChecked());

    line.fail(QStringLiteral("device gone"));
    settle();
    InfoBar* bar = window->linkLostNotice()->bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->title(), "串口已断开");
    EXPECT_FALSE(bar->findChild<QTimer*>()->isActive());  // it does not go after three seconds
    EXPECT_EQ(realTime->text(), "实时（暂停）");
    EXPECT_EQ(realTime->accessibleName(), "实时");

    // The port back (here opened again by hand): the bar goes, real time looks live again, but the row
    // keeps its mark: its value is from before the loss.
    model.open();
    settle();
    EXPECT_EQ(window->linkLostNotice()->bar(), nullptr);
    EXPECT_EQ(realTime->text(), "实时");
    realTime->click();  // real time off: only "读取" refreshes the rows now
    settle();
    EXPECT_TRUE(rowIsStale(window.get(), row));  // with the port open, only its loss makes it stale

    clearRequests();
    buttonNamed(window.get(), QStringLiteral("读取"))->click();
    runDevice();
    EXPECT_FALSE(rowIsStale(window.get(), row));
}

}  // namespace
