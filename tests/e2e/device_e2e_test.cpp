// Flowdeck's device link (the real SerialModel and its pseudo-terminal port) against the simulated KD71,
// an independent Modbus-RTU slave built on libmodbus, over a real pseudo-terminal. Our frames, CRC, word
// order and catalogue addresses are checked by a peer that shares no code with us, and the simulator's
// trace tells what it really held, so every value the link reports can be checked against the device.
//
// Time here is real (a pty and a second process), so waits are event driven with generous bounds; the
// 500 ms retry tick is stepped by hand (pollTick) whenever a reply is overdue.
#include "models/device.h"
#include "pages/kd71_registers.h"
#include "sim_link_fixture.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

RegisterPtr deviceRegister(RegisterType type, int address, DataType dataType,
                           std::optional<double> data = {}) {
    auto reg =
        std::make_shared<RegisterInformation>(QStringLiteral("r%1").arg(address), type, address, dataType);
    reg->data = data;
    return reg;
}

RegisterList catalogue() {
    RegisterList all = tunningStatusRegisters();
    for (const BranchTables* tables : {&controlSwitchRegisters(), &targetRegisters(), &pidTunningRegisters(),
                                       &filterRegisters(), &calibrationRegisters()}) {
        for (const RegisterList& list : *tables) all.insert(all.end(), list.begin(), list.end());
    }
    all.push_back(precolumnModeRegister());
    for (const RegisterPtr& reg : settingRegisters()) all.push_back(reg);
    all.push_back(deviceRegister(RegisterType::Config, 0, DataType::Int));  // the error-code register
    return all;
}

int readFunction(const RegisterInformation& reg) {
    return reg.registerType == RegisterType::Status ? 4 : 3;
}

// What the device sent for each (function, address), in the order sent.
using SentValues = std::map<std::pair<int, int>, std::vector<double>>;
SentValues sentValues(const std::vector<TraceLine>& trace) {
    SentValues sent;
    for (const TraceLine& t : trace) {
        if ((t.function == 3 || t.function == 4) && t.fate == "reply")
            sent[{t.function, t.address}].push_back(wordsValue(t.words));
    }
    return sent;
}

class DeviceE2E : public SimLinkTest {
  protected:
    bool read(const RegisterPtr& reg) { return finish(link->asyncReadRegister(reg)); }
    bool write(const RegisterPtr& reg) { return finish(link->asyncWriteRegister(reg)); }

    std::vector<TraceLine> trace() const { return readTrace(tracePath); }
};

TEST_F(DeviceE2E, ReadsEveryCatalogueRegisterAsTheDeviceHoldsIt) {
    connect({"--quiet-sensors"});
    const RegisterList all = catalogue();
    for (const RegisterPtr& reg : all) {
        reg->data.reset();
        EXPECT_TRUE(read(reg)) << reg->name.toStdString() << " @" << reg->address;
    }
    // The device's last answer for each address is what the record must show: a wrong address, word
    // order or data type would show here.
    const SentValues sent = sentValues(trace());
    for (const RegisterPtr& reg : all) {
        const auto it = sent.find({readFunction(*reg), reg->address});
        ASSERT_NE(it, sent.end()) << "never asked for " << reg->address;
        EXPECT_EQ(reg->data, it->second.back()) << reg->name.toStdString() << " @" << reg->address;
        EXPECT_EQ(reg->dataBuff, reg->data);
    }
    // A few of the device's factory values, known independently of both programs' tables.
    struct Known {
        RegisterType type;
        int address;
        double value;
    };
    const Known known[] = {
        {RegisterType::Config, 11, 50.0},           // carrier set-point (float)
        {RegisterType::Config, 17, 20.0},           // standard temperature (float)
        {RegisterType::Config, 530, 100.0},         // capillary calibration pressure 2 (float after an int)
        {RegisterType::Config, 4, 1152},            // baud rate / 100 (started at 115200)
        {RegisterType::Config, 525, 5},             // capillary calibration count
        {RegisterType::Config, 568, 1},             // purge under flow control
        {RegisterType::Status, 1, double(50.15f)},  // carrier flow before flow zeroing
    };
    for (const Known& k : known) {
        for (const RegisterPtr& reg : all) {
            if (reg->registerType == k.type && reg->address == k.address) {
                EXPECT_EQ(reg->data, k.value) << k.address;
            }
        }
    }
}

TEST_F(DeviceE2E, WritesAreReadBackFromTheDevice) {
    connect({"--quiet-sensors"});
    struct Case {
        int address;
        DataType type;
        double written;
        double readBack;
    };
    const Case cases[] = {
        {569, DataType::Int, 2, 2},                   // split mode
        {4, DataType::Int, 1152, 1152},               // baud rate / 100
        {2, DataType::Int, -1, 65535},                // two's complement out, unsigned back
        {14, DataType::Int, 70000, 70000 & 0xFFFF},   // low 16 bits only
        {11, DataType::Float, 12.5, 12.5},            // carrier set-point
        {38, DataType::Float, -0.75, -0.75},          // a negative float
        {578, DataType::Float, 0.1, double(0.1f)},    // last register of the map, rounded to a single
        {526, DataType::Float, 1e-7, double(1e-7f)},  // float right after an int
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_TRUE(write(deviceRegister(RegisterType::Config, c.address, c.type, c.written)));
        const RegisterPtr fresh = deviceRegister(RegisterType::Config, c.address, c.type);
        ASSERT_TRUE(read(fresh));
        EXPECT_EQ(fresh->data, c.readBack);
    }
}

TEST_F(DeviceE2E, CommandsActOnTheDeviceAndBurnSurvivesARestart) {
    const std::string flash = dir.filePath(QStringLiteral("flash.txt")).toStdString();
    connect({"--quiet-sensors", "--flash", flash});
    const RegisterPtr accumulated = deviceRegister(RegisterType::Status, 3, DataType::Float);
    ASSERT_TRUE(QTest::qWaitFor([&] { return read(accumulated) && *accumulated->data > 0.05; }, 5000));
    const double before = *accumulated->data;

    struct Case {
        FunctionCommand command;
        int status;
        double after;  // the reading right after the command
    };
    const Case cases[] = {
        {FunctionCommand::FlowZeroing, 1, 50.0},              // carrier flow loses its zero offset
        {FunctionCommand::ColumnPressureZeroing, 13, 100.0},  // column-head pressure likewise
        {FunctionCommand::PurgePressureZeroing, 15, 30.0},    // purge pressure likewise
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(write(makeFunctionCommandRegister(c.command)));
        const RegisterPtr reading = deviceRegister(RegisterType::Status, c.status, DataType::Float);
        ASSERT_TRUE(read(reading));
        EXPECT_FLOAT_EQ(float(*reading->data), float(c.after)) << c.status;
    }
    ASSERT_TRUE(write(makeFunctionCommandRegister(FunctionCommand::AccumulatedFlowZeroing)));
    ASSERT_TRUE(read(accumulated));
    EXPECT_LT(*accumulated->data, before);  // restarted from zero (it grows again at once)

    // Burn a set-point, restart the device on the same memory: it comes back.
    ASSERT_TRUE(write(deviceRegister(RegisterType::Config, 11, DataType::Float, 33.25)));
    ASSERT_TRUE(write(makeFunctionCommandRegister(FunctionCommand::Burn)));
    ASSERT_TRUE(write(deviceRegister(RegisterType::Config, 11, DataType::Float, 44.0)));  // not burnt
    connect({"--quiet-sensors", "--flash", flash});
    const RegisterPtr setPoint = deviceRegister(RegisterType::Config, 11, DataType::Float);
    ASSERT_TRUE(read(setPoint));
    EXPECT_EQ(setPoint->data, 33.25);
    const RegisterPtr errorCode = deviceRegister(RegisterType::Config, 0, DataType::Int);
    ASSERT_TRUE(read(errorCode));
    EXPECT_EQ(errorCode->data, 0.0);
}

// An address the device does not have: libmodbus answers with an exception reply. That is an answer:
// the request ends at once as failed, with one log line naming the register and the refusal, and no
// time-out line.
// An adapter unplugged and plugged back in comes back under the same name, usually as a new device node.
// A symbolic link stands for that name here: the second simulator has a pty of its own, the name points
// to it. The link notices the loss, reopens the name by itself once a second, says so once, and values
// flow again without a user action; no time-out line is logged for the closed port meanwhile.
TEST_F(DeviceE2E, ALostPortIsReopenedByItselfWhenItComesBackUnderTheSameName) {
    const std::string name = dir.filePath(QStringLiteral("ttyKD71")).toStdString();
    auto pointNameAt = [&](const QString& pty) {
        ::unlink(name.c_str());
        return ::symlink(pty.toStdString().c_str(), name.c_str()) == 0;
    };
    sim = std::make_unique<SimProcess>();
    std::string error;
    ASSERT_TRUE(sim->start({"--quiet-sensors"}, &error)) << error;
    ASSERT_TRUE(pointNameAt(sim->path()));
    link = std::make_unique<SteppedLink>();
    link->setUiContext(&log);
    link->setPortName(QString::fromStdString(name));
    link->setBaudRate(115200);
    link->open();
    ASSERT_TRUE(link->isOpen());
    QSignalSpy reconnected(link.get(), &SerialModel::reconnected);
    const RegisterPtr flow = deviceRegister(RegisterType::Status, 1, DataType::Float);
    ASSERT_TRUE(read(flow));

    sim->stop();  // unplugged
    ASSERT_TRUE(QTest::qWaitFor([&] { return !link->isOpen(); }, 5000));
    EXPECT_TRUE(link->isReconnecting());
    EXPECT_FALSE(read(flow));  // nothing to talk to: ends without a time-out line
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]通信：串口连接中断")), 1);
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]通信：串口通信超时")), 0);

    auto back = std::make_unique<SimProcess>();
    ASSERT_TRUE(back->start({"--quiet-sensors"}, &error)) << error;
    ASSERT_TRUE(pointNameAt(back->path()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reconnected.count() == 1; }, 5000));
    EXPECT_TRUE(link->isOpen());
    EXPECT_FALSE(link->isReconnecting());
    EXPECT_TRUE(read(flow));
    EXPECT_EQ(log.message().count(QStringLiteral("[提示]通信：串口连接已恢复")), 1);

    // After the user's own close nothing is reopened.
    link->close();
    EXPECT_FALSE(link->isReconnecting());
    link.reset();
    ::unlink(name.c_str());
}

TEST_F(DeviceE2E, ExceptionReplyEndsTheRequestAtOnce) {
    connect({});
    const RegisterPtr hole = deviceRegister(RegisterType::Config, 100, DataType::Int);
    EXPECT_FALSE(read(hole));
    EXPECT_FALSE(hole->updated);
    EXPECT_EQ(link->queueLength(), 0u);
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]通信：串口通信超时")), 0);
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]通信：设备拒绝请求 r100（地址 100）：非法数据地址")),
              1);
    int exceptions = 0;
    for (const TraceLine& t : trace()) exceptions += t.address == 100 && t.fate == "exception";
    EXPECT_EQ(exceptions, 1);  // sent once, never resent

    // The link is still usable afterwards.
    EXPECT_TRUE(read(deviceRegister(RegisterType::Config, 569, DataType::Int)));
}

// A device that never answers: the head is sent four times, then it and everything queued behind it is
// dropped with one time-out line, and the requests behind it never reach the line.
TEST_F(DeviceE2E, SilentDeviceDropsTheQueueWithOneLogLine) {
    connect({"--drop-every", "1"});
    const RegisterPtr first = deviceRegister(RegisterType::Config, 11, DataType::Float);
    const RegisterPtr second = deviceRegister(RegisterType::Config, 569, DataType::Int);
    link->readRegister(first);
    EXPECT_FALSE(read(second));
    EXPECT_FALSE(first->updated);
    EXPECT_EQ(link->queueLength(), 0u);
    EXPECT_EQ(log.message().count(QStringLiteral("[警告]通信：串口通信超时")), 1);
    EXPECT_TRUE(log.message().contains(QStringLiteral("\n[警告]通信：串口通信超时\n")));
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 4u);
    for (const TraceLine& t : lines) {
        EXPECT_EQ(t.address, 11);
        EXPECT_EQ(t.fate, "drop");
    }
}

// The same traffic over lines with each fault: every request ends in success, and every value lands
// in its own register (the read values of neighbouring registers differ, so a shift would show).
TEST_F(DeviceE2E, FaultyLineLosesOrShiftsNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int baud;
    };
    const Case cases[] = {
        {"noise", {"--noise-every", "2"}, 115200},
        {"drops", {"--drop-every", "9"}, 115200},
        {"duplicates", {"--duplicate-every", "2"}, 115200},
        {"delays", {"--delay-ms", "20", "--jitter-ms", "20"}, 115200},
        {"line at 9600 with noise", {"--line-timing", "--noise-every", "3"}, 9600},
        // A device slower than the time-out, that repeats replies: each request is sent several times and
        // every sending is answered, some twice; the next goes only once no answer is owed any more.
        {"slow device repeating at 9600",
         {"--line-timing", "--duplicate-every", "4", "--delay-ms", "300"},
         9600},
        // Answers released after the resend went out, and the resend answered too, on a garbling line.
        {"late answers at 9600",
         {"--line-timing", "--late-every", "5", "--late-ms", "400", "--noise-every", "11"},
         9600},
    };
    // Int configuration registers answer with frames of the same length and function, so a reply taken
    // for the wrong request would go unnoticed by the frame check: only the values can tell.
    const std::vector<std::pair<int, double>> ints = {{2, 11},  {13, 12},  {14, 13},
                                                      {15, 14}, {567, 15}, {569, 16}};
    const std::vector<int> floats = {11, 17, 22, 24, 38, 461};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect(c.options, c.baud);
        for (auto [address, value] : ints)
            ASSERT_TRUE(write(deviceRegister(RegisterType::Config, address, DataType::Int, value)));
        for (int address : floats)
            ASSERT_TRUE(write(deviceRegister(RegisterType::Config, address, DataType::Float, address + 0.5)));
        for (int round = 0; round < 2; ++round) {
            for (auto [address, value] : ints) {
                const RegisterPtr reg = deviceRegister(RegisterType::Config, address, DataType::Int);
                ASSERT_TRUE(read(reg));
                EXPECT_EQ(reg->data, value) << address;
            }
            for (int address : floats) {
                const RegisterPtr reg = deviceRegister(RegisterType::Config, address, DataType::Float);
                ASSERT_TRUE(read(reg));
                EXPECT_EQ(reg->data, address + 0.5);
            }
            for (const RegisterPtr& reg : tunningStatusRegisters()) ASSERT_TRUE(read(reg));
        }
        const SentValues sent = sentValues(trace());
        for (const RegisterPtr& reg : tunningStatusRegisters()) {
            const auto& values = sent.at({4, reg->address});
            EXPECT_NE(std::find(values.begin(), values.end(), *reg->data), values.end()) << reg->address;
        }
        EXPECT_FALSE(log.message().contains(QStringLiteral("超时")));
    }
}

// A device that answers one request twice on a real line: the second copy can arrive after the link has
// already sent its next request, and a read reply names no register, so taken for the next request's
// answer it would put every later value one register off. The quiet window before each sending and the
// hold of a reply equal to the previous one keep every value in its register.
TEST_F(DeviceE2E, RepeatedReplyOnARealLineShiftsNothing) {
    connect({"--line-timing", "--duplicate-every", "2"}, 9600);
    const std::vector<std::pair<int, double>> ints = {{2, 11},  {13, 12},  {14, 13},
                                                      {15, 14}, {567, 15}, {569, 16}};
    for (auto [address, value] : ints)
        ASSERT_TRUE(write(deviceRegister(RegisterType::Config, address, DataType::Int, value)));
    for (auto [address, value] : ints) {
        const RegisterPtr reg = deviceRegister(RegisterType::Config, address, DataType::Int);
        ASSERT_TRUE(read(reg));
        EXPECT_EQ(reg->data, value) << address;
    }
}

// Thousands of requests over a line with random delays, drops, noise and duplicates: no value is lost,
// none lands in another register, and nothing is reported as done that the device does not hold.
TEST_F(DeviceE2E, SoakAgainstTheDevicesOwnRecord) {
    connect({"--jitter-ms", "2", "--drop-every", "251", "--noise-every", "7", "--duplicate-every", "13"});
    std::vector<RegisterPtr> configs, statuses;
    for (const RegisterPtr& reg : catalogue()) {
        if (reg->address == 0)
            continue;  // the error code is the device's to set
        (reg->registerType == RegisterType::Status ? statuses : configs).push_back(reg);
    }
    std::map<int, double> held;  // what the device must hold, by configuration address
    for (const RegisterPtr& reg : configs) {
        ASSERT_TRUE(read(reg));
        held[reg->address] = *reg->data;
    }
    std::mt19937 rng(20240);
    std::uniform_int_distribution<int> choose(0, 99);
    std::vector<std::pair<RegisterPtr, double>> statusReads;
    int requests = 0;
    for (; requests < 2000; ++requests) {
        const int pick = choose(rng);
        if (pick < 40) {
            const RegisterPtr& reg = statuses[std::size_t(choose(rng)) % statuses.size()];
            ASSERT_TRUE(read(reg)) << "request " << requests;
            statusReads.emplace_back(reg, *reg->data);
        } else {
            const RegisterPtr& reg = configs[std::size_t(choose(rng) * 7 + pick) % configs.size()];
            if (pick < 70) {
                reg->data = reg->dataType == DataType::Int
                                ? double(std::uniform_int_distribution<int>(0, 65535)(rng))
                                : double(float(std::normal_distribution<double>(0, 1000)(rng)));
                ASSERT_TRUE(write(reg)) << "request " << requests;
                held[reg->address] = *reg->data;
            } else {
                ASSERT_TRUE(read(reg)) << "request " << requests;
                ASSERT_EQ(reg->data, held[reg->address]) << "request " << requests << " @" << reg->address;
            }
        }
    }
    // Every configuration register holds what the link said it wrote.
    for (const RegisterPtr& reg : configs) {
        const RegisterPtr fresh = deviceRegister(RegisterType::Config, reg->address, reg->dataType);
        ASSERT_TRUE(read(fresh));
        EXPECT_EQ(fresh->data, held[reg->address]) << reg->address;
    }
    // Every status value the link reported was sent by the device for that very register.
    const SentValues sent = sentValues(trace());
    for (const auto& [reg, value] : statusReads) {
        const auto& values = sent.at({4, reg->address});
        ASSERT_NE(std::find(values.begin(), values.end(), value), values.end()) << reg->address;
    }
    const auto lines = trace();
    EXPECT_GT(std::count_if(lines.begin(), lines.end(), [](const TraceLine& t) { return t.fate == "drop"; }),
              0);
    EXPECT_FALSE(log.message().contains(QStringLiteral("超时")));
}

// A port is ours alone while it is open: a second program (here a second link) is refused and told why.
TEST_F(DeviceE2E, APortIsOursAloneWhileOpen) {
    connect({});
    SerialModel second;
    LogNotifier secondLog;
    second.setUiContext(&secondLog);
    second.setPortName(sim->path());
    second.open();
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(second.lastOpenErrorKind(), PortError::Busy);
    EXPECT_TRUE(secondLog.message().contains(QStringLiteral("正被其他程序占用")))
        << secondLog.message().toStdString();
    ASSERT_TRUE(read(deviceRegister(RegisterType::Config, 2, DataType::Int)));  // ours still works
}

TEST_F(DeviceE2E, EitherSideClosingEndsTheOther) {
    // The host closes: the simulator stops by itself.
    connect({});
    ASSERT_TRUE(read(deviceRegister(RegisterType::Config, 569, DataType::Int)));
    link->close();
    EXPECT_TRUE(sim->exitsWithin(5s));

    // The device goes away: the link notices, closes and says so in the log.
    connect({});
    ASSERT_TRUE(read(deviceRegister(RegisterType::Config, 569, DataType::Int)));
    QSignalSpy changed(link.get(), &SerialModel::portStateChanged);
    sim->stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !link->isOpen(); }, 5000));
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(log.message().contains(QStringLiteral("[警告]通信：串口连接中断")));
}

}  // namespace
