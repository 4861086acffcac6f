// The port backends over a real pseudo-terminal pair: open, configure, write, read, the end of the line,
// and SerialModel's whole road (pause, frame, reader thread, hand-over, scanner, waiting) on top.
#ifndef _WIN32

#include "models/link/serial_port.h"
#include "models/device.h"
#include "widgets/crc16.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSocketNotifier>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Chunk = std::vector<std::uint8_t>;

// Runs the event loop until the condition holds or the generous bound passes; only for events that
// come from another thread or the kernel, never for the link's own timing rules.
bool waitUntil(const std::function<bool()>& condition, int boundMs = 5000) {
    QDeadlineTimer deadline(boundMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Like waitUntil, but without processing events: for what other threads or the kernel do on their own.
bool holdsWithoutEvents(const std::function<bool()>& condition, int boundMs = 5000) {
    QDeadlineTimer deadline(boundMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The master side of a pseudo-terminal: the "device" end of the line.
struct PtyPair {
    int master = -1;
    int slave = -1;
    QString slaveName;
    PtyPair() {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            slaveName = QString::fromLocal8Bit(name);
        termios raw{};
        ::tcgetattr(master, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master, TCSANOW, &raw);
    }
    ~PtyPair() {
        closeMaster();
        if (slave >= 0)
            ::close(slave);
    }
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    void send(const Chunk& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Reads what the port wrote, up to `count` bytes, within a generous bound.
    Chunk receive(std::size_t count) const {
        Chunk got;
        QDeadlineTimer deadline(5000);
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd fd{master, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            std::uint8_t buffer[256];
            const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
};

struct Received {
    Chunk bytes;
    QString error;
    // Each chunk's stamp is taken by the reader, before the hand-over: never later than its delivery,
    // never earlier than the previous chunk's.
    bool stampsInOrder = true;
    SerialPort::ChunkStamp lastStamp{};
    void attach(SerialPort& port) {
        port.setChunkHandler([this](std::span<const std::uint8_t> chunk, SerialPort::ChunkStamp stamp) {
            stampsInOrder = stampsInOrder && stamp >= lastStamp && stamp <= std::chrono::steady_clock::now();
            lastStamp = stamp;
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        });
        port.setErrorHandler([this](const QString& message) { error = message; });
    }
};

struct Backend {
    const char* name;
    std::unique_ptr<SerialPort> (*make)();
};

class PortBackendTest : public ::testing::TestWithParam<Backend> {};

TEST_P(PortBackendTest, OpensRaw8N1WritesAndReadsOverAPty) {
    PtyPair pty;
    ASSERT_FALSE(pty.slaveName.isEmpty());
    auto port = GetParam().make();
    Received received;
    received.attach(*port);
    ASSERT_TRUE(port->open(pty.slaveName, 19200)) << port->lastError().toStdString();
    EXPECT_TRUE(port->isOpen());

    termios tio{};
    ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B19200));
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    // Every byte value crosses unchanged in both directions (no CR/LF or flow-control translation).
    Chunk all(256);
    for (int i = 0; i < 256; ++i) all[std::size_t(i)] = std::uint8_t(i);
    EXPECT_TRUE(port->write(all));
    EXPECT_EQ(pty.receive(all.size()), all);

    // Until the bytes are handed over the port says input is on its way, whether it is still in the
    // system's queue or with the reader: no event is processed here, so none can have been handed over.
    pty.send(all);
    EXPECT_TRUE(holdsWithoutEvents([&] { return port->hasUnreadInput(); }));
    EXPECT_TRUE(received.bytes.empty());
    ASSERT_TRUE(waitUntil([&] { return received.bytes.size() >= all.size(); }));
    EXPECT_EQ(received.bytes, all);
    EXPECT_TRUE(received.stampsInOrder);
    EXPECT_FALSE(port->hasUnreadInput());

    // After close nothing more is delivered, and the port can be opened again.
    port->close();
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(port->write(all));
    pty.send({1, 2, 3});
    QCoreApplication::processEvents();
    EXPECT_EQ(received.bytes.size(), all.size());
    ASSERT_TRUE(port->open(pty.slaveName, 9600));
    EXPECT_TRUE(waitUntil([&] { return received.bytes.size() >= all.size() + 3; }));
}

TEST_P(PortBackendTest, ReportsTheEndOfTheLine) {
    PtyPair pty;
    auto port = GetParam().make();
    Received received;
    received.attach(*port);
    ASSERT_TRUE(port->open(pty.slaveName, 9600));
    ::close(pty.slave);  // only the port holds the slave now
    pty.slave = -1;
    pty.closeMaster();
    EXPECT_TRUE(waitUntil([&] { return !received.error.isEmpty(); }));
    port->close();
}

TEST_P(PortBackendTest, FailsOnMissingPathsAndOddBaudRates) {
    auto port = GetParam().make();
    EXPECT_FALSE(port->open(QStringLiteral("/dev/flowdeck-no-such-port"), 9600));
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(port->lastError().isEmpty());
    PtyPair pty;
    EXPECT_FALSE(port->open(pty.slaveName, 12345));
    EXPECT_FALSE(port->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Backends, PortBackendTest,
                         ::testing::Values(Backend{"pty", &makePtySerialPort},
                                           Backend{"system", &makeSystemSerialPort}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibSerialPortBackend, CannotOpenAPseudoTerminalWhichIsWhyTheFallbackExists) {
    PtyPair pty;
    EXPECT_TRUE(isPseudoTerminal(pty.slaveName));
    EXPECT_FALSE(isPseudoTerminal(QStringLiteral("/dev/null")));
    auto port = makeLibSerialPort();
    EXPECT_FALSE(port->open(pty.slaveName, 9600));
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(port->lastError().isEmpty());
    EXPECT_FALSE(port->write(Chunk{1}));
    port->close();
}

TEST(ReplyGatherer, HandsOverAWholeAnswerAtOnceAndTheRestAfterTheQuietLimit) {
    using namespace std::chrono;
    using Stamp = SerialPort::ChunkStamp;
    const Stamp t0{seconds(100)};
    struct Case {
        const char* name;
        std::size_t expected;
        std::vector<std::size_t> reads;  // bytes per read, 1 ms apart
        std::vector<bool> handOver;      // after each read
    };
    const Case cases[] = {
        {"no answer awaited: every read goes", 0, {1, 3}, {true, true}},
        {"a nine-byte answer byte by byte: one hand-over",
         9,
         {1, 1, 1, 1, 1, 1, 1, 1, 1},
         {false, false, false, false, false, false, false, false, true}},
        {"the answer in two pieces", 9, {4, 5}, {false, true}},
        {"noise and the answer together", 9, {2, 9}, {false, true}},
        {"a short answer (an exception) waits for the quiet limit", 9, {5}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serial_port_detail::ReplyGatherer gatherer;
        gatherer.reset(9600);
        gatherer.expect(c.expected);
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const std::vector<std::uint8_t> bytes(c.reads[i], std::uint8_t(i));
            const Stamp at = t0 + milliseconds(i);
            EXPECT_EQ(gatherer.add(bytes, at), c.handOver[i]) << "read " << i;
            total += bytes.size();
            if (c.handOver[i]) {
                EXPECT_EQ(gatherer.lastStamp(), at);
                EXPECT_EQ(gatherer.take().size(), total);
                total = 0;
            }
        }
        EXPECT_EQ(gatherer.holding(), total > 0);
        if (total > 0) {
            // 1.5 characters of 10 bits at 9600 baud after the last byte.
            EXPECT_EQ(gatherer.deadline(), t0 + milliseconds(c.reads.size() - 1) + nanoseconds(1562500));
        }
    }
    serial_port_detail::ReplyGatherer fast;
    fast.reset(115200);
    EXPECT_EQ(fast.quietLimit(), microseconds(750));
}

TEST_P(PortBackendTest, GathersAnAnswerAndStillHandsOverAShortOne) {
    PtyPair pty;
    auto port = GetParam().make();
    Received received;
    received.attach(*port);
    ASSERT_TRUE(port->open(pty.slaveName, 9600));
    // Nine bytes awaited; five come (an exception's length). They are held as input on its way, then
    // handed over once the line stays quiet.
    port->expectReply(9);
    pty.send({1, 0x84, 2, 0xC2, 0xC1});
    EXPECT_TRUE(holdsWithoutEvents([&] { return port->hasUnreadInput(); }));
    ASSERT_TRUE(waitUntil([&] { return received.bytes.size() == 5; }));
    EXPECT_FALSE(port->hasUnreadInput());
    // A whole answer in two writes arrives complete.
    pty.send({1, 3, 4, 0x42});
    pty.send({0x48, 0, 0, 0x9E, 0x2F});
    ASSERT_TRUE(waitUntil([&] { return received.bytes.size() == 14; }));
    EXPECT_TRUE(received.stampsInOrder);
    port->close();
}

// The simulated device's side of one exchange: answer each request frame that arrives on the master.
class PtyDevice {
  public:
    explicit PtyDevice(PtyPair& pty, std::function<Chunk(const Chunk&)> answer)
        : m_pty(pty), m_answer(std::move(answer)), m_notifier(pty.master, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] {
            std::uint8_t buffer[256];
            const ssize_t n = ::read(m_pty.master, buffer, sizeof buffer);
            if (n <= 0)
                return;
            m_pending.insert(m_pending.end(), buffer, buffer + n);
            while (m_pending.size() >= 8) {
                Chunk request(m_pending.begin(), m_pending.begin() + 8);
                m_pending.erase(m_pending.begin(), m_pending.begin() + 8);
                requests.push_back(request);
                m_pty.send(m_answer(request));
            }
        });
    }
    std::vector<Chunk> requests;

  private:
    PtyPair& m_pty;
    std::function<Chunk(const Chunk&)> m_answer;
    QSocketNotifier m_notifier;
    Chunk m_pending;
};

Chunk withCrc(Chunk body) {
    auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

TEST(SerialModelOverPty, ReadsAndWritesThroughTheSystemPort) {
    PtyPair pty;
    // Noise before every answer, and each read answered with the register address as its value.
    PtyDevice device(pty, [](const Chunk& request) {
        Chunk answer{0x00, 0x7F};
        Chunk reply = request[1] == 6 ? Chunk(request.begin(), request.begin() + 6)
                                      : Chunk{request[0], request[1], 2, request[2], request[3]};
        reply = withCrc(reply);
        answer.insert(answer.end(), reply.begin(), reply.end());
        return answer;
    });
    SerialModel link;
    link.setPortName(pty.slaveName);
    link.open();
    ASSERT_TRUE(link.isOpen());

    auto first = makeRegister(QStringLiteral("a"), RegisterType::Config, 0x0102, DataType::Int);
    auto second = makeRegister(QStringLiteral("b"), RegisterType::Config, 0x0203, DataType::Int, false,
                               std::nullopt, 9.0);
    auto read = link.asyncReadRegister(first);
    auto write = link.asyncWriteRegister(second);
    ASSERT_TRUE(waitUntil([&] { return read.isDone() && write.isDone(); }));
    EXPECT_TRUE(read.result());
    EXPECT_TRUE(write.result());
    EXPECT_EQ(first->data, 258.0);
    ASSERT_EQ(device.requests.size(), 2u);
    EXPECT_EQ(device.requests[0], withCrc({0x01, 0x03, 0x01, 0x02, 0x00, 0x01}));
    EXPECT_EQ(device.requests[1], withCrc({0x01, 0x06, 0x02, 0x03, 0x00, 0x09}));
    link.close();
    EXPECT_FALSE(link.isOpen());
}

}  // namespace

#endif  // _WIN32
