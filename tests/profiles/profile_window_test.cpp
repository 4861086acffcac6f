// The profile window against a simulated KD71 behind the real link: snapshot, save, open, compare,
// write with backup, undo, and burn only after its confirmation.
#include "profiles/profile_window.h"
#include "../models/simulated_kd71.h"
#include "widgets/content_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kd71_test;

namespace {

// The writes among the requests (function 16 or 6), in order.
std::vector<Request> writes(const std::vector<Request>& requests) {
    std::vector<Request> out;
    for (const Request& r : requests) {
        if (r.function == 16 || r.function == 6)
            out.push_back(r);
    }
    return out;
}

QPushButton* buttonNamed(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

}  // namespace

TEST(ProfileWindow, SnapshotCompareWriteUndoAndBurnAfterConfirmation) {
    QTemporaryDir dir;
    LinkFixture f;
    f.device.setInt(3, 3, 1);       // 基础/地址
    f.device.setInt(3, 4, 96);      // 基础/波特率, in hundreds
    f.device.setFloat(3, 26, 100);  // 载气/积分限幅
    ProfileWindow window(f.model);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.backupFolder = dir.filePath("backups");
    const QString path = dir.filePath("p.json");
    window.askSavePath = [&](QWidget*) { return path; };
    window.askOpenPath = [&](QWidget*) { return path; };
    window.show();

    window.readButton()->click();
    f.runDevice();
    EXPECT_TRUE(window.statusLabel()->text().contains(QStringLiteral("成功")))
        << window.statusLabel()->text().toStdString();
    EXPECT_FALSE(window.statusLabel()->text().contains(QStringLiteral("无应答")));
    window.saveButton()->click();
    window.openButton()->click();

    f.device.setFloat(3, 26, 3.5);  // changed behind the profile's back
    f.device.setInt(3, 3, 9);       // and the device address: shown, not ticked
    window.compareButton()->click();
    f.runDevice();
    QTableWidget* table = window.table();
    ASSERT_GE(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("基础/地址"));
    EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("载气/积分限幅"));
    EXPECT_EQ(table->item(1, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(table->item(2, 4)->text(), QString());  // the rest are equal

    f.clearRequests();
    int written = 0;  // the pages are told, so that they show what the device now holds
    QObject::connect(&window, &ProfileWindow::valuesWritten, [&] { ++written; });
    window.writeButton()->click();
    f.runDevice();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(writes(f.requests), (std::vector<Request>{{16, 26}}));
    EXPECT_EQ(f.requests.back(), (Request{3, 26}));  // its read-back
    EXPECT_EQ(table->item(1, 4)->text(), QStringLiteral("成功"));
    ASSERT_TRUE(window.lastBackup());
    EXPECT_TRUE(window.statusLabel()->text().contains(QStringLiteral("成功 1")));

    f.clearRequests();
    window.undoButton()->click();
    f.runDevice();
    EXPECT_EQ(writes(f.requests), (std::vector<Request>{{16, 26}}));  // 3.5 back again

    f.clearRequests();
    window.burnButton()->click();
    ContentDialog* confirm = window.burnConfirmation();
    ASSERT_TRUE(confirm);
    EXPECT_TRUE(confirm->isVisible());
    f.runDevice();
    EXPECT_TRUE(writes(f.requests).empty());  // nothing burned before the answer
    buttonNamed(confirm, QStringLiteral("烧录"))->click();
    f.runDevice();
    EXPECT_EQ(writes(f.requests), (std::vector<Request>{{6, 6}}));
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("烧录完成"));
}

// Values as the pages show them (choice names, the baud rate in bauds), names not cut off, and a saved
// profile that names the tool and its version.
TEST(ProfileWindow, ShowsChoiceNamesWholeNamesAndSavesTheToolVersion) {
    QTemporaryDir dir;
    LinkFixture f;
    f.device.setInt(3, 3, 1);
    f.device.setInt(3, 4, 96);  // 基础/波特率, in hundreds
    f.device.setInt(3, 13, 2);  // 基础/阀全开/阀全关/闭环: closed loop
    f.device.setInt(3, 15, 7);  // 基础/质量/体积流量: no such choice, the number stays
    ProfileWindow window(f.model);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    const QString path = dir.filePath("p.json");
    window.askSavePath = [&](QWidget*) { return path; };
    window.show();
    window.readButton()->click();
    f.runDevice();

    QTableWidget* table = window.table();
    const auto shown = [&](const QString& name) {
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text() == name)
                return table->item(row, 2)->text();
        }
        return QStringLiteral("(no row)");
    };
    EXPECT_EQ(shown(QStringLiteral("基础/波特率")), QStringLiteral("9600"));
    EXPECT_EQ(shown(QStringLiteral("基础/阀全开/阀全关/闭环")), QStringLiteral("闭环控制"));
    EXPECT_EQ(shown(QStringLiteral("基础/质量/体积流量")), QStringLiteral("7"));
    int widest = 0;
    for (int row = 0; row < table->rowCount(); ++row)
        widest = std::max(widest, table->fontMetrics().horizontalAdvance(table->item(row, 0)->text()));
    EXPECT_GE(table->columnWidth(0), widest);

    window.saveButton()->click();
    const ProfileParse saved = loadProfile(path);
    ASSERT_TRUE(saved.profile) << saved.error.toStdString();
    EXPECT_TRUE(saved.profile->tool.contains(QRegularExpression(QStringLiteral("^Flowdeck \\d+\\.\\d+"))))
        << saved.profile->tool.toStdString();
}
