// The simulated KD71's loops through Flowdeck's real link: a set-point and gains written as the tuning
// page writes them change how the status value the page plots moves, and the simulator's trace of its
// true values agrees with what the link read.
//
// Time here is real: the device's loops run on the wall clock, so each case reads the carrier flow for a
// couple of seconds (every read waits for its reply; nothing sleeps). The retry tick is stepped by hand.
#include "models/device.h"
#include "sim_link_fixture.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

RegisterPtr config(int address, DataType type, std::optional<double> data = {}) {
    auto reg = std::make_shared<RegisterInformation>(QStringLiteral("r%1").arg(address), RegisterType::Config,
                                                     address, type);
    reg->data = data;
    return reg;
}

// The value of `name=` in a trace line written with --trace-loops, or NaN.
double traceField(const std::string& line, const std::string& name) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.rfind(name + "=", 0) == 0)
            return std::stod(word.substr(name.size() + 1));
    }
    return std::nan("");
}

class SimLoopE2E : public SimLinkTest {};

TEST_F(SimLoopE2E, WrittenGainsAndValveModeShapeTheCarrierFlow) {
    struct Case {
        const char* name;
        std::vector<std::tuple<int, DataType, double>> writes;  // before the set-point step 50 -> 100
        double lowest, highest;                                 // where the flow ends after 2.5 s
    };
    const Case cases[] = {
        {"P, I, D all 0: the flow does not follow",
         {{22, DataType::Float, 0}, {24, DataType::Float, 0}},
         49,
         51},
        {"P halved from the factory value: settled at the set-point", {{22, DataType::Float, 1.5}}, 98, 102},
        {"valve shut (阀全关)", {{13, DataType::Int, 0}}, 0, 1},
    };
    const RegisterPtr flow = std::make_shared<RegisterInformation>(QStringLiteral("载气流量"),
                                                                   RegisterType::Status, 1, DataType::Float);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect({"--quiet-sensors", "--trace-loops"});
        for (const auto& [address, type, value] : c.writes)
            ASSERT_TRUE(finish(link->asyncWriteRegister(config(address, type, value))));
        ASSERT_TRUE(finish(link->asyncWriteRegister(config(11, DataType::Float, 100.0))));
        double peak = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2500) {
            ASSERT_TRUE(finish(link->asyncReadRegister(flow)));
            peak = std::max(peak, *flow->data);
        }
        EXPECT_GE(*flow->data, c.lowest);
        EXPECT_LE(*flow->data, c.highest);
        EXPECT_LE(peak, std::max(c.highest, 51.0) + 5);  // no overshoot worth the name in these cases

        // The device's own record of its true flow at the last reply: the reported value is that flow
        // through the display filter, plus the zero offset not yet cleared.
        const std::vector<TraceLine> trace = readTrace(tracePath);
        ASSERT_FALSE(trace.empty());
        QFile file(tracePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QList<QByteArray> lines = file.readAll().split('\n');
        const std::string last = lines.size() >= 2 ? lines[lines.size() - 2].toStdString() : std::string();
        EXPECT_NEAR(traceField(last, "carrier") + 0.15, *flow->data, 0.5) << last;
        EXPECT_EQ(trace.back().address, 1);
    }
}

}  // namespace
