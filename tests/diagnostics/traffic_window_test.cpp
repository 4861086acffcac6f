// The traffic window over the simulated device: named rows with values and round trips, the outcome and
// register filters, pause, clear, save, and no listening while it is closed.
#include "diagnostics/traffic_window.h"

#include "../pages/kd71_device_fixture.h"
#include "pages/kd71_registers.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>

namespace {

using namespace kd71_test;

// Drives the real window with button clicks and filter edits while a simulated device answers
// reads of one register, then checks the table, the log's counters and the saved file. One read
// adds two rows, sent and answered, to the single row for the port's opening, and the row counts
// in the tests build on that. The device is declared before the window, so the window is destroyed
// first and its link outlives it. The save dialog is a replaceable function shared by all windows,
// so the fixture keeps the original and puts it back after each test.
class TrafficWindowTest : public ::testing::Test {
  protected:
    TrafficWindowTest() : window(dev.model, catalogueDirectory) {
        dev.device.setInt(3, 3, 7);
        window.show();
    }
    ~TrafficWindowTest() override { TrafficWindow::saveDialog() = original; }

    void readAddress() {
        detach(dev.model.asyncReadRegister(settingRegisters()[QStringLiteral("地址")]));
        // The read only completes once the device has run, and the table is refreshed explicitly
        // so that the new rows can be checked at once.
        dev.runDevice();
        window.refreshNow();
    }
    // Looks a button up by its current text, so the pause button has to be asked for as 继续 once it
    // has been clicked. Returns null if no button matches.
    QPushButton* button(const QString& text) {
        for (QPushButton* b : window.findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    QString cell(int row, int column) const {
        const auto* model = window.tableModel();
        return model->data(model->index(row, column), Qt::DisplayRole).toString();
    }
    int rows() const { return window.tableModel()->rowCount(); }

    DeviceFixture dev;
    TrafficWindow window;
    TrafficWindow::SaveDialog original = TrafficWindow::saveDialog();
};

TEST_F(TrafficWindowTest, ShowsTheRingThenEveryExchangeNamedWithItsRoundTrip) {
    ASSERT_EQ(rows(), 1);  // the port's opening, from the ring
    readAddress();
    ASSERT_EQ(rows(), 3);
    using C = TrafficTableModel;
    EXPECT_EQ(cell(1, C::Direction), QStringLiteral("发送"));
    EXPECT_EQ(cell(2, C::Direction), QStringLiteral("接收"));
    EXPECT_EQ(cell(2, C::Function), QStringLiteral("03 读配置"));
    EXPECT_EQ(cell(2, C::Register), QStringLiteral("地址"));
    EXPECT_EQ(cell(2, C::Value), QStringLiteral("7"));
    EXPECT_FALSE(cell(2, C::RoundTrip).isEmpty());
    EXPECT_EQ(cell(2, C::Outcome), QStringLiteral("已应答"));
    // The value 7 is the 00 07 after the byte count 02, and the last two bytes are the CRC.
    EXPECT_EQ(cell(2, C::Frame), QStringLiteral("01 03 02 00 07 F9 86"));
}

TEST_F(TrafficWindowTest, FiltersPauseAndClear) {
    readAddress();
    auto* outcome = window.findChild<QComboBox*>();
    outcome->setCurrentIndex(outcome->findText(QStringLiteral("已应答")));
    EXPECT_EQ(rows(), 1);
    // Index 0 is the entry that lets every outcome through. It is restored first, so that the next
    // check depends on the text filter alone.
    outcome->setCurrentIndex(0);
    window.findChild<QLineEdit*>()->setText(QStringLiteral("波特率"));
    EXPECT_EQ(rows(), 0);
    window.findChild<QLineEdit*>()->clear();
    EXPECT_EQ(rows(), 3);

    QTest::mouseClick(button(QStringLiteral("暂停")), Qt::LeftButton);
    readAddress();
    EXPECT_EQ(rows(), 3);  // held while paused
    QTest::mouseClick(button(QStringLiteral("继续")), Qt::LeftButton);
    // Rows that arrive during a pause are held back, not lost: the read made meanwhile adds its
    // two when the table resumes.
    EXPECT_EQ(rows(), 5);

    QTest::mouseClick(button(QStringLiteral("清除")), Qt::LeftButton);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(window.log().stats().session().requests, 0);
}

TEST_F(TrafficWindowTest, SavesTheShownRows) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.txt"));
    // Answers with a fixed path in place of a real dialog, which would block the test.
    TrafficWindow::saveDialog() = [&](QWidget*, const QString&, const QString&) { return path; };
    readAddress();
    QTest::mouseClick(button(QStringLiteral("保存")), Qt::LeftButton);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The version line and the column line, then the three rows shown.
    EXPECT_EQ(QString::fromUtf8(file.readAll()).count(QLatin1Char('\n')), 2 + 3);
    EXPECT_TRUE(barTexts(&window).first().startsWith(QStringLiteral("保存|")));
}

TEST_F(TrafficWindowTest, ListensOnlyWhileShown) {
    window.close();
    const std::uint64_t before = window.log().totalRows();
    readAddress();
    EXPECT_EQ(window.log().totalRows(), before);
    window.show();  // starts again from the link's ring, which kept what happened
    // The log starts afresh when shown again. If the ring were added to the port row from before
    // the close, there would be four rows.
    EXPECT_EQ(rows(), 3);
}

}  // namespace
