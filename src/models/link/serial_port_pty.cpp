// Pseudo-terminal backend (POSIX only): raw 8N1 through termios, a reader thread on poll().
#ifndef _WIN32

#include "models/link/open_failure.h"
#include "models/link/reader_loop.h"
#include "models/link/serial_port.h"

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

// The default argument is evaluated at the call, so errno is captured before any string is built.
// An ENOENT from open on Linux reads "open: No such file or directory (2)".
QString systemError(const char* what, int error = errno) {
    return QStringLiteral("%1: %2 (%3)")
        .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)))
        .arg(error);
}

// B0 doubles as the answer for a rate outside this table. To termios B0 means hang up, so open()
// has to refuse it before it reaches the line's settings.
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

// The owner's thread opens, closes and writes; the reader's thread runs the shared loop, which
// calls back into the private LineSource methods. m_fd needs no lock because it changes only while
// no reader runs: it is set before the thread starts and closed after the join.
class PtySerialPort final : public SerialPort, private serial_port_detail::LineSource {
  public:
    // The join inside close() has to happen here: destroying a std::thread that is still joinable
    // ends the program, and the reader uses the members below.
    ~PtySerialPort() override { close(); }

    bool open(const QString& name, int baudRate) override {
        // Reopening must first join the old reader and close its descriptor, since m_fd is about
        // to be overwritten.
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
        // O_NOCTTY keeps the terminal from becoming the process's controlling one, and O_NONBLOCK
        // keeps a full line from blocking a writing thread.
        m_fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) {
            m_lastErrorKind = portErrorFromSystemCode(errno);
            m_lastError = systemError("open");
            return false;
        }
        if (!serial_port_detail::claimExclusively(m_fd))
            return fail("lock");
        termios tio{};
        if (::tcgetattr(m_fd, &tio) != 0)
            return fail("tcgetattr");
        ::cfmakeraw(&tio);
        // CSIZE is a mask over the size bits, so it is cleared before CS8 is set. Clearing CSTOPB
        // means one stop bit, clearing PARENB no parity.
        tio.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB);
#ifdef CRTSCTS
        tio.c_cflag &= ~tcflag_t(CRTSCTS);
#endif
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        // With VMIN and VTIME at 0 a read does not wait for bytes; all waiting is left to ppoll in
        // wait().
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
            return fail("cfsetspeed");
        if (::tcsetattr(m_fd, TCSANOW, &tio) != 0)
            return fail("tcsetattr");
        if (!m_wake.make())
            return fail("pipe");
        // The rate only sets how long a silence ends an answer: 1.5 characters at 9600 baud is
        // 1,562,500 ns, while 115200 gets the fixed 750 µs.
        m_relay.gatherer().reset(baudRate);
        m_stop = false;
        // Started last, because the reader uses the descriptor, the pipe and the gatherer at once,
        // and because fail() closes the descriptor without joining anything.
        m_reader = std::thread([this] {
            serial_port_detail::useExactWaits();
            serial_port_detail::runReaderLoop(*this, m_relay, &m_onChunk, &m_onError,
                                              std::chrono::milliseconds(500));
        });
        return true;
    }

    void close() override {
        if (m_reader.joinable()) {
            // The wake pipe ends the reader's poll at once instead of after its 500 ms time-out.
            m_stop = true;
            // m_stop is set before this wake because wait() looks at the flag only when the pipe
            // is readable.
            m_wake.wake();
            m_reader.join();
        }
        // Dropped after the join, since the driver's writer uses m_fd from the reader's thread.
        m_relay.setDriver(nullptr, {});
        m_relay.cancelPending();  // after the join: nothing the reader posted is delivered any more
        m_wake.reset();
        if (m_fd >= 0) {
            serial_port_detail::releaseExclusive(m_fd);
            ::close(m_fd);
        }
        m_fd = -1;
    }

    bool isOpen() const override {
        return m_fd >= 0;
    }

    void expectReply(std::size_t bytes) override {
        // Once this many bytes are held the answer is handed over at once, without waiting for the
        // line to fall quiet.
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
        // The reader may be in a wait chosen before this driver came; waking it lets the new
        // deadline count.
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
        // One attempt without a retry: if the line takes 5 of 8 bytes, the result is false
        // although those 5 were sent.
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            m_lastError = systemError("write");
            return false;
        }
        return std::size_t(written) == bytes.size();
    }

  private:
    // Call it straight after the failing system call, while errno is still that call's, and only
    // before the reader starts.
    bool fail(const char* what) {
        m_lastErrorKind = portErrorFromSystemCode(errno);
        m_lastError = systemError(what);
        m_wake.reset();
        ::close(m_fd);
        m_fd = -1;
        return false;
    }

    bool hasQueuedInput() const override {
        int queued = 0;
        return ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued > 0;
    }

    Wake wait(std::chrono::nanoseconds timeout) override {
        using Kind = Wake::Kind;
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake.readEnd(), POLLIN, 0}};
        // timespec wants its nanoseconds below one second: 1.5 s becomes 1 and 500,000,000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        const timespec wait{time_t(seconds.count()), long((timeout - seconds).count())};
        const int ready = ::ppoll(fds, 2, &wait, nullptr);
        // A signal is no failure of the line; reported as a wake, it just sends the loop round
        // again.
        if (ready < 0)
            return errno == EINTR ? Wake{Kind::Woken, {}} : Wake{Kind::Failed, systemError("poll")};
        // The pipe is checked before the port, so a peer that keeps sending cannot hold up a wake.
        // Unread bytes stay queued for the next poll.
        if (fds[1].revents) {
            if (m_stop)
                return {Kind::Stop, {}};  // close() asked us to stop
            m_wake.drain();
            return {Kind::Woken, {}};
        }
        if (ready == 0)
            return {Kind::TimedOut, {}};
        // Input is tested before the hang-up, as both can be reported together and the last bytes
        // should still be read.
        if (fds[0].revents & POLLIN)
            return {Kind::Input, {}};
        // The other side of the pseudo-terminal is gone; nothing will arrive any more.
        return {Kind::Failed, QStringLiteral("the peer closed the line")};
    }

    std::ptrdiff_t read(std::span<std::uint8_t> buffer, QString* error) override {
        const ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
        if (got > 0)
            return got;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        *error = got == 0 ? QStringLiteral("read: end of file") : systemError("read");
        return -1;
    }

    int m_fd = -1;
    serial_port_detail::WakePipe m_wake;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    serial_port_detail::Relay m_relay;
};

}  // namespace

std::unique_ptr<SerialPort> makePtySerialPort() {
    return std::make_unique<PtySerialPort>();
}

bool isPseudoTerminal(const QString& path) {
    // Links are followed, so an alias for a pseudo-terminal counts as one; a missing file or
    // dangling link gives an empty path.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        return false;
#ifdef __linux__
    // The device number decides here rather than the path, so the node may live outside /dev/pts.
    struct stat info {};
    if (::stat(QFile::encodeName(target).constData(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    // Unix98 pty slaves use majors 136..143.
    const unsigned major = ::major(info.st_rdev);
    return major >= 136 && major <= 143;
#else
    return target.startsWith(QLatin1String("/dev/pts/")) || target.startsWith(QLatin1String("/dev/ttys"));
#endif
}

#endif  // _WIN32
