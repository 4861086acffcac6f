// The profile window under the window's rules: with the device address field invalid it sends nothing,
// not even after the burn's confirmation, and says why.
#include "../models/simulated_kd71.h"
#include "models/address_in_use.h"
#include "profiles/profile_window.h"
#include "widgets/content_dialog.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kd71_test;

TEST(ProfileWindowRefusal, AnInvalidDeviceAddressSendsNothingAndSaysWhy) {
    LinkFixture f;
    ProfileWindow window(f.model);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    AddressInUse::of(f.model).setText(QStringLiteral("300"));

    window.readButton()->click();
    f.runDevice();
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("设备地址无效：300（1–247）"));

    window.burnButton()->click();
    ContentDialog* confirm = window.burnConfirmation();
    ASSERT_TRUE(confirm);
    for (QPushButton* b : confirm->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("烧录"))
            b->click();
    f.runDevice();
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("设备地址无效：300（1–247）"));
    EXPECT_TRUE(f.requests.empty());
}
