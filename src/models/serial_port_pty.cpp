// Pseudo-terminal backend (POSIX only): raw 8N1 through termios, a reader thread on poll().
#ifndef _WIN32

#include "models/open_failure.h"
#include "models/serial_port.h"

#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

namespace {

// Carries bytes over a pseudo-terminal: open() claims the device and sets it raw, then starts one
// reader thread that waits in ppoll on the device and on a wake pipe. What the reader reads, and
// the error that ends it, go through the relay back to the owner's thread, while write() goes
// straight to the descriptor. An exchange driver, when attached, runs on the reader's thread
// between waits. The descriptor and the pipe are shared without a lock, so they change only while
// no reader runs: open() starts the thread last and close() joins it first.
QString systemError(const char* what, int error = errno) {
    return QStringLiteral("%1: %2 (%3)")
        .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)))
        .arg(error);
}

// B0 marks a rate outside the table, so 14400 yields B0 and open() refuses it. It must not reach
// termios, where B0 asks for a hang-up.
speed_t speedConstant(int baudRate) {
    switch (baudRate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

class PtySerialPort final : public SerialPort {
  public:
    // The join in close() has to come before the members go: destroying a std::thread that is
    // still joinable ends the program.
    ~PtySerialPort() override { close(); }

    bool open(const QString& name, int baudRate) override {
        close();
        m_lastError.clear();
        m_lastErrorKind = PortError::None;
        const speed_t speed = speedConstant(baudRate);
        if (speed == B0) {
            m_lastError = QStringLiteral("unsupported baud rate %1").arg(baudRate);
            m_lastErrorKind = PortError::RateNotSupported;
            return false;
        }
        const QByteArray path = QFile::encodeName(name);
        // O_NOCTTY keeps the pty from becoming the program's controlling terminal, O_NONBLOCK
        // keeps writes from waiting on a full queue, and O_CLOEXEC keeps child processes from
        // inheriting the descriptor.
        m_fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) {
            m_lastErrorKind = portErrorFromSystemCode(errno);
            m_lastError = systemError("open");
            return false;
        }
        // Claimed before the settings are touched, so a line that another program holds keeps its
        // own.
        if (!serial_port_detail::claimExclusively(m_fd))
            return fail("lock");
        termios tio{};
        if (::tcgetattr(m_fd, &tio) != 0)
            return fail("tcgetattr");
        ::cfmakeraw(&tio);
        tio.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB);
#ifdef CRTSCTS
        tio.c_cflag &= ~tcflag_t(CRTSCTS);
#endif
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        // With software flow control on, the data bytes 0x11 and 0x13 would be taken as start and
        // stop signals instead of being delivered.
        tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
            return fail("cfsetspeed");
        if (::tcsetattr(m_fd, TCSANOW, &tio) != 0)
            return fail("tcsetattr");
        if (!m_wake.make())
            return fail("pipe");
        m_relay.gatherer().reset(baudRate);
        // close() leaves this true; the next reader would take its first wake for a stop.
        m_stop = false;
        m_reader = std::thread([this] {
            serial_port_detail::useExactWaits();
            readLoop();
        });
        return true;
    }

    void close() override {
        // Also true when the reader has already ended on an error: the finished thread still needs
        // its join before open() can assign a new one.
        if (m_reader.joinable()) {
            // The wake pipe ends the reader's poll at once instead of after its 500 ms time-out.
            m_stop = true;
            // Woken only after m_stop is set: in the other order the reader could drain the pipe,
            // see no stop and go back to waiting.
            m_wake.wake();
            m_reader.join();
        }
        m_relay.setDriver(nullptr, {});
        m_relay.cancelPending();  // after the join: nothing the reader posted is delivered any more
        m_wake.reset();
        if (m_fd >= 0) {
            serial_port_detail::releaseExclusive(m_fd);
            ::close(m_fd);
        }
        m_fd = -1;
    }

    // Stays true after the reader has ended on an error, until close() is called.
    bool isOpen() const override {
        return m_fd >= 0;
    }

    void expectReply(std::size_t bytes) override {
        m_relay.gatherer().expect(bytes);
    }

    bool attachDriver(std::shared_ptr<ExchangeDriver> driver) override {
        if (m_fd < 0)
            return false;
        // Called on the reader's thread only.
        m_relay.setDriver(std::move(driver), [this](std::span<const std::uint8_t> frame) {
            const ssize_t written = ::write(m_fd, frame.data(), frame.size());
            if (written != ssize_t(frame.size()))
                qWarning("pty write failed after %zd of %zu bytes", written, frame.size());
        });
        // The reader may be in a wait worked out without this driver, up to 500 ms long; the wake
        // makes it compute a new one.
        m_wake.wake();
        return true;
    }
    void detachDriver() override {
        m_relay.setDriver(nullptr, {});
    }
    void wakeDriver() override {
        m_wake.wake();
    }

    bool hasUnreadInput() const override {
        // The system's queue first, the relay second: the reader counts a read as begun before it takes
        // bytes from the queue (see Relay::beginRead).
        int waiting = 0;
        const bool queued = m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0;
        return queued || m_relay.hasUndelivered();
    }

    bool write(std::span<const std::uint8_t> bytes) override {
        if (m_fd < 0)
            return false;
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            m_lastError = systemError("write");
            return false;
        }
        // A short write counts as a failure: if 5 of 8 bytes are taken, the result is false and
        // the other 3 are not sent from here.
        return std::size_t(written) == bytes.size();
    }

  private:
    // For failures after the descriptor is open. Call it straight after the failing call, since it
    // reads errno; the cleanup comes last because it may change errno.
    bool fail(const char* what) {
        m_lastErrorKind = portErrorFromSystemCode(errno);
        m_lastError = systemError(what);
        m_wake.reset();
        ::close(m_fd);
        m_fd = -1;
        return false;
    }

    void readLoop() {
        std::uint8_t buffer[4096];
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // Bytes held or waiting in the system's queue were on the line first: the driver hears of them
            // before its deadline counts (a request sent now would have them taken for its answer).
            int queued = 0;
            // A deadline passed over here is not lost: queued bytes end the poll below at once,
            // and a later pass looks at it again.
            if (!m_relay.gatherer().holding() && ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued == 0)
                m_relay.serviceDriver(now);
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake.readEnd(), POLLIN, 0}};
            // Worked out after serviceDriver, which may have moved the driver's deadline.
            const timespec wait = waitTime(now);
            // ppoll counts in nanoseconds; poll's whole milliseconds could not express a quiet
            // limit of 750 us.
            const int ready = ::ppoll(fds, 2, &wait, nullptr);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                endReading(systemError("poll"));
                return;
            }
            if (fds[1].revents) {
                if (m_stop)
                    return;  // close() asked us to stop
                m_wake.drain();
                continue;  // the driver was resumed: its deadline is looked at again
            }
            // The quiet limit, the driver's deadline or the idle 500 ms ran out. A due driver is
            // served at the top of the next pass.
            if (ready == 0) {
                m_relay.handOverIfQuiet(std::chrono::steady_clock::now(), &m_onChunk);
                continue;
            }
            // Looked at before the hang-up flags, so bytes the peer sent before it closed are
            // still read.
            if (fds[0].revents & POLLIN) {
                m_relay.beginRead();
                const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
                if (got > 0) {
                    m_relay.received(std::span(buffer, std::size_t(got)), std::chrono::steady_clock::now(),
                                     &m_onChunk);
                    continue;
                }
                // Balances beginRead(); otherwise hasUnreadInput() would go on saying true with
                // nothing on its way.
                m_relay.endEmptyRead();
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                endReading(got == 0 ? QStringLiteral("read: end of file") : systemError("read"));
                return;
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // The other side of the pseudo-terminal is gone; nothing will arrive any more.
                endReading(QStringLiteral("the peer closed the line"));
                return;
            }
        }
    }

    // Until the next byte: long while nothing is held, else the rest of the quiet limit.
    timespec waitTime(SerialPort::ChunkStamp now) const {
        using namespace std::chrono;
        // At 9600 baud the quiet limit is 1.5 x 10 / 9600 s, about 1.56 ms; if 1 ms has passed
        // since the last byte, about 0.56 ms is left. A limit already passed gives zero, never a
        // negative wait.
        nanoseconds left = m_relay.gatherer().holding()
                               ? std::max(nanoseconds::zero(), m_relay.gatherer().deadline() - now)
                               : nanoseconds(milliseconds(500));
        const auto driverAt = m_relay.driverDeadline();
        // Left out while bytes are held, because readLoop() does not serve the driver then: an
        // overdue deadline would make every wait zero and the loop spin until the bytes were
        // handed over.
        if (!m_relay.gatherer().holding() && driverAt != ExchangeDriver::Stamp::max())
            left = std::max(nanoseconds::zero(), std::min(left, nanoseconds(driverAt - now)));
        return timespec{time_t(duration_cast<seconds>(left).count()), long((left % seconds(1)).count())};
    }

    // The reader ends: what it held still goes first.
    void endReading(QString message) {
        // The latest possible time lies past every quiet limit, so held bytes count as complete
        // and are posted ahead of the error.
        m_relay.handOverIfQuiet(SerialPort::ChunkStamp::max(), &m_onChunk);
        m_relay.postError(std::move(message), &m_onError);
    }

    int m_fd = -1;
    serial_port_detail::WakePipe m_wake;
    // Written by the owner's thread and read by the reader, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    serial_port_detail::Relay m_relay;
};

}  // namespace

std::unique_ptr<SerialPort> makePtySerialPort() {
    return std::make_unique<PtySerialPort>();
}

bool isPseudoTerminal(const QString& path) {
    // Links are resolved first, so a link made by a bridging tool is judged by its target; a name
    // that does not exist gives an empty path.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        return false;
#ifdef __linux__
    struct stat info {};
    if (::stat(QFile::encodeName(target).constData(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    // Unix98 pty slaves use majors 136..143.
    const unsigned major = ::major(info.st_rdev);
    // For example, /dev/pts/3 has major 136 and passes, while a USB adapter at /dev/ttyUSB0 has
    // major 188 and does not.
    return major >= 136 && major <= 143;
#else
    return target.startsWith(QLatin1String("/dev/pts/")) || target.startsWith(QLatin1String("/dev/ttys"));
#endif
}

#endif  // _WIN32
