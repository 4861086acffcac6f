// The inside half of the libserialport end-to-end test: run by flowdeck_libserialport_e2e_tests in a
// private mount namespace where kd71-sim's pseudo-terminal is bound onto /dev/ttyS0 and the modem-line
// shim is preloaded. Here libserialport lists the port, opens and configures it, and the real link talks
// to the simulator through it. Not a test of its own: outside that namespace it refuses to run, so that
// it never writes to a real UART.
#include "finish_task.h"
#include "libserialport_e2e.h"
#include "models/device.h"
#include "models/serial_port.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace lsp_e2e;

const QString kPort = QString::fromLatin1(kBoundPort);

bool boundPortIsPseudoTerminal() {
    struct stat st {};
    return stat(kBoundPort, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

RegisterPtr deviceRegister(RegisterType type, int address, DataType dataType,
                           std::optional<double> data = {}) {
    auto reg =
        std::make_shared<RegisterInformation>(QStringLiteral("r%1").arg(address), type, address, dataType);
    reg->data = data;
    return reg;
}

// Runs the event loop until the link finishes the request (its own retry timer running), at most 10 s.
bool finish(Task<bool> task) {
    return finishTask(std::move(task),
                      [](QEventLoop& loop) { QTimer::singleShot(10000, &loop, &QEventLoop::quit); });
}

TEST(LibSerialPortBackend, ListsTheBoundPort) {
    EXPECT_TRUE(enumerateSerialPorts().contains(kPort)) << enumerateSerialPorts().join(u' ').toStdString();
}

TEST(LibSerialPortBackend, OpensAndConfiguresTheLineAtEachRate) {
    struct Case {
        int rate;
        speed_t speed;
    };
    const Case cases[] = {{9600, B9600}, {19200, B19200}, {115200, B115200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::unique_ptr<SerialPort> port = makeLibSerialPort();
        ASSERT_TRUE(port->open(kPort, c.rate)) << port->lastError().toStdString();
        EXPECT_TRUE(port->isOpen());
        EXPECT_TRUE(port->hasWireTiming());

        // The line settings live on the terminal, so a second handle sees what the library set.
        const int fd = open(kBoundPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        close(fd);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_FALSE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS));
        EXPECT_TRUE(tio.c_cflag & CREAD);
        // Raw: a binary protocol needs 0x11/0x13, CR and LF through untouched and nothing echoed.
        EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP));
        EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
        EXPECT_FALSE(tio.c_oflag & OPOST);

        port->close();
        EXPECT_FALSE(port->isOpen());
    }
}

// close() runs on the window's thread: a reader left to finish its idle wait held the window for up to
// half a second. Each close here comes while the reader sits in that wait; one taking 250 ms (half the
// idle wait, hundreds of times what waking the reader costs) means the reader was not woken.
TEST(LibSerialPortBackend, CloseWakesTheReaderAtOnce) {
    std::unique_ptr<SerialPort> port = makeLibSerialPort();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(port->open(kPort, kBaud)) << port->lastError().toStdString();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * i));
        const auto before = std::chrono::steady_clock::now();
        port->close();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, std::chrono::milliseconds(250))
            << std::chrono::duration<double, std::milli>(took).count() << " ms";
        EXPECT_FALSE(port->isOpen());
    }
}

TEST(LibSerialPortBackend, LinkReadsAndWritesTheSimulatorThroughIt) {
    SerialPort* made = nullptr;
    SerialModel link([&made] {
        std::unique_ptr<SerialPort> port = makeSystemSerialPort();
        made = port.get();
        return port;
    });
    link.refreshPort();
    EXPECT_TRUE(link.portList().contains(kPort));
    link.setPortName(kPort);
    link.setBaudRate(kBaud);
    link.open();
    ASSERT_TRUE(link.isOpen());
    // The production port took libserialport, not its pseudo-terminal fallback (which has no wire timing).
    ASSERT_TRUE(made && made->hasWireTiming());

    // Factory values of the simulated device (started with quiet sensors at kBaud).
    struct Known {
        RegisterType type;
        int address;
        DataType dataType;
        double value;
    };
    const Known known[] = {
        {RegisterType::Config, 4, DataType::Int, kBaud / 100},       // baud rate in hundreds
        {RegisterType::Config, 3, DataType::Int, 1},                 // device address
        {RegisterType::Config, 17, DataType::Float, 20.0},           // standard temperature
        {RegisterType::Status, 1, DataType::Float, double(50.15f)},  // carrier flow
    };
    for (const Known& k : known) {
        SCOPED_TRACE(k.address);
        const RegisterPtr reg = deviceRegister(k.type, k.address, k.dataType);
        ASSERT_TRUE(finish(link.asyncReadRegister(reg)));
        EXPECT_EQ(reg->data, k.value);
    }

    for (const WriteCase& w : kWrites) {
        SCOPED_TRACE(w.address);
        const DataType type = w.isFloat ? DataType::Float : DataType::Int;
        ASSERT_TRUE(
            finish(link.asyncWriteRegister(deviceRegister(RegisterType::Config, w.address, type, w.value))));
        const RegisterPtr fresh = deviceRegister(RegisterType::Config, w.address, type);
        ASSERT_TRUE(finish(link.asyncReadRegister(fresh)));
        EXPECT_EQ(fresh->data, w.value);
    }
    // An answer that arrives at once (no line timing) is as good as one paced by the wire: nothing resent.
    int sendings = 0;
    for (std::size_t i = 0; i < link.events().size(); ++i) {
        EXPECT_NE(link.events()[i].kind, LinkEventKind::Resent) << "event " << i;
        sendings += link.events()[i].kind == LinkEventKind::Sent;
    }
    EXPECT_EQ(sendings, int(std::size(known) + 2 * std::size(kWrites)));
    link.close();
    EXPECT_FALSE(link.isOpen());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!boundPortIsPseudoTerminal()) {
        std::fprintf(stderr,
                     "libserialport_driver: %s is not a pseudo-terminal; this driver only runs inside the "
                     "namespace set up by flowdeck_libserialport_e2e_tests\n",
                     kBoundPort);
        return 2;
    }
    // Only what libserialport itself lists counts here.
    qunsetenv("FLOWDECK_EXTRA_PORTS");
    return RUN_ALL_TESTS();
}
