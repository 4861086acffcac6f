// The step bench's chart: round axis numbers with room for the widest value label, and the theme's
// ground.
#include "stepbench/step_chart.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

namespace {

// Builds a run with one step of 41 samples, 0.0777 s apart. The values climb evenly from 4999.2 to
// 5000.9 over the first 20 intervals, then stay there, so the value axis must tell tenths apart
// near 5000.
step::StepRunRecord runNear5000() {
    step::StepRunRecord run;
    run.id = QStringLiteral("a");
    run.startedAt = QDateTime(QDate(2026, 12, 16), QTime(9, 41, 7));
    step::StepRecord up{4999.2, 5000.9, {}, {}};
    // min() caps the ramp: i = 10 gives 5000.05, and i = 20 and later give 5000.9. The last time
    // is 40 * 0.0777 = 3.108 s, just past a whole second.
    for (int i = 0; i <= 40; ++i) up.samples.push_back({i * 0.0777, 4999.2 + 1.7 * std::min(1.0, i / 20.0)});
    run.steps = {up};
    return run;
}

TEST(StepChart, AxisNumbersAreRoundAndTheValueLabelsFitTheirRoom) {
    StepChart chart;
    chart.setRuns({runNear5000()}, 0);
    const StepChart::AxisLabels labels = chart.axisLabels(0);
    ASSERT_FALSE(labels.value.isEmpty());
    const QFontMetrics metrics(chart.font());
    for (const QString& label : labels.value) {
        EXPECT_LE(metrics.horizontalAdvance(label) + 6, labels.valueRoom) << label.toStdString();
        EXPECT_TRUE(label.startsWith(QStringLiteral("4999")) || label.startsWith(QStringLiteral("5000")));
        // section() returns what follows the first point, so this allows one decimal at most; a
        // label without a point gives an empty string and passes too.
        EXPECT_LE(label.section(u'.', 1).size(), 1) << label.toStdString();
    }
    EXPECT_TRUE(labels.value.contains(QStringLiteral("5000.0"))) << labels.value.join(u' ').toStdString();
    // Time: 0 .. 3.1 s in whole seconds (not 0.777, 1.554, ...), the last label with its unit.
    EXPECT_EQ(labels.time, (QStringList{"0", "1", "2", "3 s"}));
    // The run has a single step, so panel index 1 must yield empty labels.
    EXPECT_TRUE(chart.axisLabels(1).value.isEmpty()) << "no second panel";
}

TEST(StepChart, FollowsTheTheme) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        StepChart chart;
        QPalette palette = chart.palette();
        // Both colours are set explicitly, so the result does not depend on the desktop's own
        // theme. The grounds have lightness 32 and 240, well clear of the limits 60 and 200.
        palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xF0, 0xF0, 0xF0));
        palette.setColor(QPalette::WindowText, dark ? QColor(Qt::white) : QColor(Qt::black));
        chart.setPalette(palette);
        chart.setRuns({runNear5000()}, 0);
        chart.resize(600, 320);
        const QImage image = chart.grab().toImage();
        const QColor ground = image.pixelColor(2, image.height() - 2);
        if (dark)
            EXPECT_LT(ground.lightness(), 60);
        else
            EXPECT_GT(ground.lightness(), 200);
    }
}

}  // namespace
