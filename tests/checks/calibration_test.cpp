// The calibration's table arithmetic and its reference option.
#include "checks/calibration.h"

#include <gtest/gtest.h>

namespace {

// Pressures step by 50 and flows by 1, so the flow is pressure / 50 and the results below can be
// worked out by hand.
checks::CalibrationTable factoryCapillary() {
    return {5, {0, 50, 100, 150, 200}, {0, 1, 2, 3, 4}};
}

checks::PointReading reading(double pressure, double device, double reference) {
    checks::PointReading r;
    r.pressure = pressure;
    r.deviceFlow = device;
    r.referenceFlow = reference;
    return r;
}

}  // namespace

TEST(CalibrationTable, ReadsLikeTheDeviceFlatBeyondItsEnds) {
    const checks::CalibrationTable t = factoryCapillary();
    // Below the first point and above the last one the end flows 0 and 4 are held, not
    // extrapolated. 75 lies halfway between 50 and 100, so it reads halfway between 1 and 2.
    EXPECT_DOUBLE_EQ(t.flowAt(-5), 0);
    EXPECT_DOUBLE_EQ(t.flowAt(75), 1.5);
    EXPECT_DOUBLE_EQ(t.flowAt(300), 4);
    checks::CalibrationTable falling = t;
    // Drops the third flow below the second (0.5 after 1), so the table no longer rises and must
    // be refused.
    falling.flow[2] = 0.5;
    EXPECT_FALSE(falling.usable());
}

// A device 10 % high with a zero offset of 0.15: the new table takes both out of what it reports, at
// the measured pressures; unused points repeat the last one.
TEST(CalibrationTable, TheNewTableCorrectsTheOldOneByTheErrors) {
    const std::vector<checks::PointReading> found{reading(0, 0.15, 0), reading(100, 2.15, 2 / 1.1),
                                                  reading(200, 4.15, 4 / 1.1)};
    QString error;
    const auto table = checks::correctedTable(factoryCapillary(), found, &error);
    ASSERT_TRUE(table) << error.toStdString();
    EXPECT_EQ(table->count, 3);
    // Each new flow is the old one plus reference minus device. At 100 that is 2 + (1.818 - 2.15)
    // = 1.668, and adding the zero offset of 0.15 gives the reference's 1.818 again.
    for (const auto& r : found) EXPECT_NEAR(table->flowAt(r.pressure) + 0.15, r.referenceFlow, 1e-12);
    EXPECT_DOUBLE_EQ(table->pressure[4], 200);
    EXPECT_DOUBLE_EQ(table->flow[4], table->flow[2]);

    // A reference on the wrong branch reads nothing that rises: no table.
    EXPECT_FALSE(
        checks::correctedTable(factoryCapillary(), {reading(0, 0.1, 0), reading(100, 2.1, 0)}, &error));
    // Both corrected flows would be -0.1, from 0 + (0 - 0.1) and 2 + (0 - 2.1). The refusal has to
    // come with a message.
    EXPECT_FALSE(error.isEmpty());
}

TEST(CalibrationPlan, PointsSpanTheTablesRange) {
    EXPECT_EQ(checks::calibrationPressures(kCapillaryBranch, factoryCapillary(), 3),
              (std::vector<double>{0, 100, 200}));
    // Without a table to take the range from, the points span 0 to 100.
    EXPECT_EQ(checks::calibrationPressures(kPurgeBranch, {}, 2), (std::vector<double>{0, 100}));
}

TEST(CalibrationReference, TheMeterIsPortAddressRegisterAndType) {
    QString error;
    const auto meter = checks::parseReferenceMeter(QStringLiteral("/dev/pts/4:9:3:float"), &error);
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->device.port, QStringLiteral("/dev/pts/4"));
    EXPECT_EQ(meter->device.address, 9);
    EXPECT_EQ(meter->address, 3);
    EXPECT_EQ(meter->type, DataType::Float);
    EXPECT_EQ(checks::parseReferenceMeter(QStringLiteral("COM3:2:1:int"), &error)->type, DataType::Int);
    // In turn: no type, device address 0, a register that is no number, an empty port, an unknown
    // type.
    for (const char* bad : {"/dev/pts/4:9:3", "/dev/pts/4:0:3:float", "/dev/pts/4:9:x:float", ":9:3:float",
                            "/dev/pts/4:9:3:double"})
        EXPECT_FALSE(checks::parseReferenceMeter(QString::fromLatin1(bad), &error)) << bad;
}
