// Every page in the smallest window a user may make (800 × 400): no control is laid over another, every
// button lies inside the window, and the page fits without scrolling sideways (the scope gives way
// first). New windows open within a 1366 × 768 screen.
#include "app/message_bar.h"
#include "app/my_home_page.h"
#include "app/pages_list.h"
#include "pages/kd71_registers.h"
#include "stepbench/step_bench_window.h"

#include "../pages/kd71_device_fixture.h"
#include "../settings_sandbox.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

using namespace kd71_test;

constexpr QSize kMinimumWindow{800, 400};

// Also matches the line edit inside an editable combo box or spin box, so callers pair it with
// insideAnotherControl to count such a control once.
bool isControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QListView*>(w);
}

// A control inside another (a combo box's line edit) belongs to it.
bool insideAnotherControl(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (isControl(p))
            return true;
    return false;
}

// What of `w` can be seen: its rectangle cut by every parent's, in window coordinates.
QRect visibleRect(const QWidget* w) {
    // A button at x = 780, 60 wide, in an 800 wide window keeps only 20 pixels here. One scrolled
    // out of sight ends as an empty rectangle. Siblings lying on top are not considered.
    QRect seen(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        seen &= QRect(p->mapTo(w->window(), QPoint(0, 0)), p->size());
    return seen;
}

// Looks for an ancestor that is the viewport of its own parent. An area's scroll bars sit outside
// the viewport, so they do not count as content.
bool inScrollingContent(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
            area && area->viewport() == p)
            return true;
    return false;
}

struct Shown {
    const QWidget* widget;
    QRect rect;
};

std::vector<Shown> shownControls(QWidget* window) {
    std::vector<Shown> shown;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // findChildren also descends into dialogs parented to this window; their coordinates
        // belong to another window, so they are left out.
        if (!isControl(w) || !w->isVisible() || insideAnotherControl(w) || w->window() != window)
            continue;
        // isVisible stays true for a control scrolled out of view, so the empty rectangle is what
        // drops it.
        if (const QRect rect = visibleRect(w); !rect.isEmpty())
            shown.push_back({w, rect});
    }
    return shown;
}

QString describe(const QWidget* w) {
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    QString name = button && !button->text().isEmpty() ? button->text() : w->accessibleName();
    return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(w->metaObject()->className()), name);
}

void expectNoOverlapAndButtonsInside(QWidget* window) {
    const std::vector<Shown> shown = shownControls(window);
    // With no controls found, the loops below would pass without checking anything.
    ASSERT_FALSE(shown.empty());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const bool related = shown[i].widget->isAncestorOf(shown[j].widget) ||
                                 shown[j].widget->isAncestorOf(shown[i].widget);
            // Controls that merely touch pass: one covering x 0 to 99 does not intersect its
            // neighbour starting at 100.
            EXPECT_TRUE(related || !shown[i].rect.intersects(shown[j].rect))
                << describe(shown[i].widget).toStdString() << " overlaps "
                << describe(shown[j].widget).toStdString();
        }
        const auto* button = qobject_cast<const QAbstractButton*>(shown[i].widget);
        // A button in scrolling content may be cut at the moment, since the user can scroll to it.
        if (!button || inScrollingContent(button))
            continue;
        const QRect whole(button->mapTo(window, QPoint(0, 0)), button->size());
        // The first half catches a button past the window's edge, the second one clipped by a
        // parent inside the window.
        EXPECT_TRUE(window->rect().contains(whole) && shown[i].rect == whole)
            << describe(button).toStdString() << " is cut or outside the window";
    }
}

class SmallestWindow : public ::testing::TestWithParam<int> {
  protected:
    SmallestWindow() {
        // The custom page reads its lists from the store: an empty one of the test's own.
        keepSettingsIn(home.path());
        window = std::make_unique<MyHomePage>(dev.ctx, configPages());
        // An explicit minimum takes precedence over the one Qt derives from a layout, so the
        // resize below is not held at a larger size.
        window->setMinimumSize(kMinimumWindow);
        window->resize(kMinimumWindow);
        window->show();
        window->setSelectedIndex(GetParam());
        // Layout requests are posted events; they must run before a test measures any geometry.
        QApplication::processEvents();
    }

    // Members are destroyed in reverse order: the window goes first, while the device context it
    // was given and the settings folder still exist.
    QTemporaryDir home;
    DeviceFixture dev;
    std::unique_ptr<MyHomePage> window;
};

TEST_P(SmallestWindow, NoControlCoversAnotherAndEveryButtonIsInside) {
    // Had the window stayed larger, the checks below would say nothing about the smallest size.
    ASSERT_EQ(window->size(), kMinimumWindow);
    expectNoOverlapAndButtonsInside(window.get());
}

TEST_P(SmallestWindow, ThePageFitsWithoutScrollingSideways) {
    auto* pageScroll = window->findChild<QScrollArea*>(QStringLiteral("pageScroll"));
    ASSERT_NE(pageScroll, nullptr);
    EXPECT_FALSE(pageScroll->horizontalScrollBar()->isVisible());
    // The page must fit in height too, not only in width.
    EXPECT_FALSE(pageScroll->verticalScrollBar()->isVisible());
}

TEST_P(SmallestWindow, EveryFieldCanBeScrolledWholeIntoView) {
    // 基础配置's fields once lay beyond what its pane showed, with no way to reach them.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const bool field = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w);
        if (!field || !w->isVisible() || insideAnotherControl(w))
            continue;
        // Goes outward through every enclosing scroll area, since a field visible in the inner one
        // may still be hidden by the outer. Each step maps the field into that area's own content.
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget()) {
                // The whole field, not only its cursor (which ensureWidgetVisible settles for).
                const QPoint at = w->mapTo(area->widget(), QPoint(0, 0));
                // The centre with half the size as margin spans the whole field: at x = 100 and 80
                // wide, the point is 140 and the margin 40, covering 100 to 180.
                area->ensureVisible(at.x() + w->width() / 2, at.y() + w->height() / 2, w->width() / 2,
                                    w->height() / 2);
            }
        QApplication::processEvents();
        const QRect whole(w->mapTo(window.get(), QPoint(0, 0)), w->size());
        EXPECT_EQ(visibleRect(w), whole) << describe(w).toStdString();
    }
}

// Indexed by the page number, so a value added to the suite below needs a name here in the same
// position.
std::string pageName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Tuning", "Basic", "Custom"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryPage, SmallestWindow, ::testing::Values(0, 1, 2), pageName);

TEST(SmallestWindowLog, FoldsAwayWhenNarrowAndComesBackWhenWide) {
    DeviceFixture dev;
    MyHomePage window(dev.ctx, {});
    window.resize(1400, 750);
    window.show();
    EXPECT_TRUE(window.messageBar()->showContent());
    // Only the two ends are tested, so the width at which the log folds can change between them
    // without breaking this test.
    window.resize(kMinimumWindow);
    QApplication::processEvents();
    EXPECT_FALSE(window.messageBar()->showContent());
    window.resize(1400, 750);
    QApplication::processEvents();
    EXPECT_TRUE(window.messageBar()->showContent());
}

TEST(NewWindows, TheStepBenchFitsALaptopScreen) {
    DeviceFixture dev;
    QTemporaryDir dir;
    // The journal goes into a temporary folder declared before the window, so the folder is
    // removed only after the window is gone.
    StepBenchWindow bench(dev.ctx, {}, dir.filePath(QStringLiteral("journal.jsonl")));
    bench.show();
    QApplication::processEvents();
    const QSize screen(1366, 768 - 48);  // less a task bar and the window's title
    EXPECT_LE(bench.width(), screen.width());
    EXPECT_LE(bench.height(), screen.height());
    // The opening size alone is not enough: a larger minimum hint would keep the user from
    // shrinking the window to the 720 pixels available.
    EXPECT_LE(bench.minimumSizeHint().height(), screen.height());
    expectNoOverlapAndButtonsInside(&bench);
}

}  // namespace
