// LinkWakeup: which of the link's events mark the next grid point, and that a stopped wakeup stays quiet.
#include "models/link_wakeup.h"

#include "fake_serial_port.h"
#include "widgets/crc16.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class LinkWakeupTest : public ::testing::Test {
  protected:
    LinkWakeupTest() : model(line), wakeup(model, 10ms, [this] { ++wakes; }) {
        model.setPortName(QStringLiteral("ttyTEST"));
        model.open();
    }

    // Reads a register and puts its request on the wire; the answer is left to the test.
    void sendRead() {
        model.readRegister(reg);
        model.firePause();
    }
    void answerRead() {
        Bytes reply{0x01, 0x04, 0x02, 0x00, 0x2A};
        const auto crc = crc16Modbus(reply);
        reply.insert(reply.end(), crc.begin(), crc.end());
        line.deliver(reply);
    }
    bool armed() { return wakeup.timer()->isActive(); }

    FakeSerialLine line;
    SteppedSerialModel model;
    LinkWakeup wakeup;
    int wakes = 0;
    RegisterPtr reg = makeRegister(QStringLiteral("温度"), RegisterType::Status, 9, DataType::Int);
};

TEST_F(LinkWakeupTest, AnAnswerMarksTheNextPointAndNothingElseDoes) {
    wakeup.start();
    EXPECT_TRUE(armed());    // the first point, as a periodic timer's first tick
    wakeup.timer()->stop();  // as if it had fired

    sendRead();
    EXPECT_FALSE(armed());  // queued and sent: nothing to show yet
    answerRead();
    EXPECT_EQ(reg->data, 42.0);
    ASSERT_TRUE(armed());
    EXPECT_LE(wakeup.timer()->remainingTime(), 10);

    // Stopped, it no longer listens.
    wakeup.stop();
    EXPECT_FALSE(armed());
    sendRead();
    answerRead();
    EXPECT_FALSE(armed());
    wakeup.wakeAtNextPoint();
    EXPECT_FALSE(armed());
    EXPECT_EQ(wakes, 0);  // the timer never ran out here
}

TEST_F(LinkWakeupTest, AnUnansweredRequestAndAnOpenedPortWakeToo) {
    wakeup.start();
    wakeup.timer()->stop();
    sendRead();
    model.abandonHead();  // dropped unanswered
    EXPECT_TRUE(armed());
    wakeup.timer()->stop();
    model.close();
    EXPECT_FALSE(armed());
    model.open();
    EXPECT_TRUE(armed());
}

TEST_F(LinkWakeupTest, WhenOnlyTheQueuesEndCountTheRoundsLastAnswerWakes) {
    wakeup.setOnlyWhenQueueEnds(true);
    wakeup.start();
    wakeup.timer()->stop();
    model.readRegister(reg);
    sendRead();  // two queued, the first on the wire
    answerRead();
    EXPECT_FALSE(armed()) << "another request is still queued";
    model.firePause();
    answerRead();
    EXPECT_TRUE(armed()) << "the queue ended";
}

}  // namespace
