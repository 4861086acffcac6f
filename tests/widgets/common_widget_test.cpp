// The result bars pages report with: which text and style a result gets, where the bar stands, that
// several bars never cover each other, and that a bar goes away by itself.
#include "widgets/common_widget.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The page sits off centre, its own middle at x 250 against the window's 450, so a bar placed by
// the page instead of the window would fail the position checks.
class InfoBarTest : public ::testing::Test {
  protected:
    InfoBarTest() {
        window.resize(900, 600);
        page = new QWidget(&window);
        page->setGeometry(100, 50, 300, 300);
        window.show();
    }

    // findChildren searches the whole tree, so a bar wrongly parented to the page is still
    // counted; the parentWidget check in ShowResult then catches it.
    QList<InfoBar*> bars() const { return window.findChildren<InfoBar*>(); }

    QWidget window;
    QWidget* page = nullptr;  // a widget deep inside the window, as a page would pass
};

struct ResultCase {
    const char* name;
    bool success;
    const char* shown;
    InfoBarSeverity severity;
};

class ShowResult : public InfoBarTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ShowResult, ShowsTheMatchingTextAndStyleOverTheWindow) {
    // Both messages are passed on each run and differ, so the success flag alone decides which one
    // the bar shows.
    const ResultCase& c = GetParam();
    showResult(page, QStringLiteral("读取结果"), c.success, QStringLiteral("寄存器读取完成"),
               QStringLiteral("寄存器读取超时"));
    ASSERT_EQ(bars().size(), 1);
    InfoBar* bar = bars().first();
    EXPECT_EQ(bar->parentWidget(), &window);
    EXPECT_EQ(bar->title(), QStringLiteral("读取结果"));
    EXPECT_EQ(bar->text(), QString::fromUtf8(c.shown));
    EXPECT_EQ(bar->severity(), c.severity);
    EXPECT_TRUE(bar->findChildren<QPushButton*>().isEmpty()) << "a result bar has no buttons";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShowResult,
    ::testing::Values(ResultCase{"Success", true, "寄存器读取完成", InfoBarSeverity::Success},
                      ResultCase{"Failure", false, "寄存器读取超时", InfoBarSeverity::Error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InfoBarTest, StandsAtTheBottomCentreAndFollowsResizes) {
    showResult(page, QStringLiteral("状态"), true, QStringLiteral("ok"), QStringLiteral("bad"));
    InfoBar* bar = bars().first();
    // The window is 900 wide, so the centre is expected at 450. The tolerance of 1 absorbs the
    // integer rounding of QRect::center for even widths.
    EXPECT_NEAR(bar->geometry().center().x(), window.width() / 2, 1);
    EXPECT_GT(bar->geometry().top(), window.height() / 2);
    EXPECT_LT(bar->geometry().bottom(), window.height());

    window.resize(1200, 800);
    // Lets work queued by the resize run before the geometry is read again.
    QCoreApplication::processEvents();
    EXPECT_NEAR(bar->geometry().center().x(), 600, 1);
    EXPECT_GT(bar->geometry().top(), 400);
}

TEST_F(InfoBarTest, SeveralBarsStackWithoutCoveringEachOther) {
    for (const char* text : {"one", "two", "three"})
        showInfoBar(page, QStringLiteral("状态"), QString::fromLatin1(text), InfoBarSeverity::Info);
    const QList<InfoBar*> shown = bars();
    ASSERT_EQ(shown.size(), 3);
    // Compares each pair once: three bars give (0,1), (0,2) and (1,2).
    for (int i = 0; i < shown.size(); ++i)
        for (int j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry())) << i << " and " << j;
    // The newest is lowest.
    InfoBar* newest = nullptr;
    // The newest bar is found by its text, so the check does not depend on the order in which
    // findChildren lists the bars.
    for (InfoBar* bar : shown)
        if (bar->text() == QStringLiteral("three"))
            newest = bar;
    for (InfoBar* bar : shown) EXPECT_LE(bar->geometry().bottom(), newest->geometry().bottom());
}

TEST_F(InfoBarTest, GoesAwayByItselfAfterThreeSeconds) {
    showResult(page, QStringLiteral("状态"), false, QStringLiteral("ok"), QStringLiteral("bad"));
    InfoBar* bar = bars().first();
    QTimer* expiry = bar->findChild<QTimer*>();
    ASSERT_NE(expiry, nullptr);
    EXPECT_TRUE(expiry->isActive());
    EXPECT_TRUE(expiry->isSingleShot());
    EXPECT_EQ(expiry->interval(), 3000);

    // Run the expiry now instead of waiting for it.
    QMetaObject::invokeMethod(expiry, "timeout");
    // deleteLater only posts an event and no event loop runs here, so the deletion is delivered by
    // hand; otherwise the bar would still be found below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(bars().isEmpty());
}

TEST_F(InfoBarTest, AClickOnABarReachesTheControlBeneathIt) {
    auto* button = new QPushButton(QStringLiteral("清除数据"), &window);
    // The button covers x 400 to 499 and y 540 to 579, at the bottom centre where the bar will
    // stand, and is created first so that the bar lies above it.
    button->setGeometry(400, 540, 100, 40);
    button->show();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    InfoBar* bar =
        showInfoBar(page, QStringLiteral("串口"), QStringLiteral("串口已打开"), InfoBarSeverity::Success);
    const QPoint point(450, 560);
    ASSERT_TRUE(bar->geometry().contains(point)) << "the bar covers the button";
    // childAt passes over widgets that are transparent for mouse events. This lookup is what
    // proves the bar lets clicks through, because mouseClick below delivers straight to the widget
    // it is given.
    QWidget* target = window.childAt(point);
    ASSERT_EQ(target, button);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&window, point));
    EXPECT_EQ(clicks, 1);
}

TEST_F(InfoBarTest, NoContextShowsNothing) {
    // A null context is allowed: neither call may create a bar, and showInfoBar reports this by
    // returning null.
    showResult(nullptr, QStringLiteral("状态"), true, QStringLiteral("ok"), QStringLiteral("bad"));
    EXPECT_EQ(showInfoBar(nullptr, QStringLiteral("状态"), QStringLiteral("x"), InfoBarSeverity::Info),
              nullptr);
    EXPECT_TRUE(bars().isEmpty());
}

}  // namespace
