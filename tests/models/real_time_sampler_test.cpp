/*
 * Checks where a register's chart is cut into segments when the serial link changes under a
 * running sampling loop. Each case builds its own fake line, link and loop, takes one sample, adds
 * two chart points, applies its change and adds a third point. The points are put in by hand, so
 * no answer has to travel over the line.
 */
#include "models/real_time_sampler.h"

#include "fake_serial_port.h"
#include "models/chart_view.h"
#include "models/device.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Real time on a page: a sample that follows a change of the link's session starts a new segment of the
// chart, so no line joins what two devices, or one device before and after an outage, answered.
TEST(RealTimeSegments, ASampleAfterAPortOrAddressChangeStartsANewSegment) {
    struct Case {
        const char* what;
        std::function<void(FakeSerialLine&, SteppedSerialModel&, RealTimeLoop&)> change;
        bool breaks;
    };
    const std::vector<Case> cases{
        {"nothing changed", [](FakeSerialLine&, SteppedSerialModel&, RealTimeLoop& loop) { loop.sample(); },
         false},
        {"closed and opened again",
         [](FakeSerialLine&, SteppedSerialModel& link, RealTimeLoop&) {
             // No sample() follows here: closing and reopening must be enough to make the next
             // point start a segment.
             link.close();
             link.open();
         },
         true},
        {"lost and found again",
         [](FakeSerialLine& line, SteppedSerialModel& link, RealTimeLoop&) {
             line.fail(QStringLiteral("gone"));
             link.open();
         },
         true},
        {"another device address",
         [](FakeSerialLine&, SteppedSerialModel& link, RealTimeLoop& loop) {
             link.setDeviceAddress(2);
             loop.sample();
         },
         true},
    };
    for (const Case& c : cases) {
        FakeSerialLine line;
        SteppedSerialModel link(line);
        link.setPortName(QStringLiteral("ttyTEST"));
        link.open();
        auto reg = makeRegister(QStringLiteral("流量"), RegisterType::Status, 1, DataType::Float);
        reg->displayChart = true;
        double sampleIndex = 0;
        // The row source returns an empty list, so reg is not among the rows given to the loop and
        // must get its break all the same.
        RealTimeLoop loop(link, sampleIndex, {[] { return std::vector<RegisterPtr>{}; }, {}, {}});
        loop.sample();
        reg->appendChartSample(1, 1.0);
        reg->appendChartSample(2, 2.0);
        c.change(line, link, loop);
        reg->appendChartSample(3, 3.0);
        // Break positions count from zero: 2 is the point added after the change, while the first
        // two stay joined.
        EXPECT_EQ(segmentBreaks(ChartData::fromRegister(*reg)),
                  c.breaks ? std::vector<std::size_t>{2} : std::vector<std::size_t>{})
            << c.what;
    }
}

}  // namespace
