#include "models/link/serial_port.h"

#include "models/link/reader_loop.h"

#include "models/background.h"
#include "models/link/open_failure.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThread>

#include <libserialport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace serial_port_detail {

Relay::Relay() : m_context(std::make_unique<QObject>()) {}
Relay::~Relay() = default;

void ReplyGatherer::reset(int baudRate) {
    using namespace std::chrono;
    constexpr int kBitsPerCharacter = 10;  // start, 8 data, stop
    m_quietLimit = baudRate > 19200 || baudRate <= 0
                       ? nanoseconds(microseconds(750))
                       : nanoseconds(std::int64_t(1.5 * kBitsPerCharacter * 1e9 / baudRate));
    m_bytes.clear();
}

bool ReplyGatherer::add(std::span<const std::uint8_t> bytes, Stamp stamp) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    m_lastStamp = stamp;
    return m_bytes.size() >= m_expected.load();
}

std::vector<std::uint8_t> ReplyGatherer::take() {
    std::vector<std::uint8_t> bytes;
    bytes.swap(m_bytes);
    return bytes;
}

void Relay::received(std::span<const std::uint8_t> bytes, SerialPort::ChunkStamp stamp,
                     const SerialPort::ChunkHandler* handler) {
    // The held bytes' read is still counted as undelivered; it stands for this one too.
    if (m_gatherer.holding())
        endEmptyRead();
    if (m_gatherer.add(bytes, stamp))
        handOver(handler);
}

void Relay::handOverIfQuiet(SerialPort::ChunkStamp now, const SerialPort::ChunkHandler* handler) {
    if (m_gatherer.holding() && now >= m_gatherer.deadline())
        handOver(handler);
}

void Relay::setDriver(std::shared_ptr<ExchangeDriver> driver, FrameWriter writer) {
    const std::lock_guard lock(m_driverMutex);
    m_driver = std::move(driver);
    m_writer = std::move(writer);
}

std::shared_ptr<ExchangeDriver> Relay::driver() const {
    const std::lock_guard lock(m_driverMutex);
    return m_driver;
}

ExchangeDriver::Stamp Relay::driverDeadline() const {
    const std::shared_ptr<ExchangeDriver> current = driver();
    return current ? current->deadline() : ExchangeDriver::Stamp::max();
}

void Relay::writeOutgoing(ExchangeDriver& driver) {
    if (auto outgoing = driver.takeOutgoing()) {
        m_gatherer.expect(outgoing->replyLength);
        if (m_writer)
            m_writer(outgoing->frame);
    }
}

void Relay::serviceDriver(ExchangeDriver::Stamp now) {
    const std::shared_ptr<ExchangeDriver> current = driver();
    if (!current || now < current->deadline())
        return;
    current->onDeadline(now);
    writeOutgoing(*current);
}

void Relay::handOver(const SerialPort::ChunkHandler* handler) {
    const SerialPort::ChunkStamp stamp = m_gatherer.lastStamp();
    std::vector<std::uint8_t> bytes = m_gatherer.take();
    // The driver's exchange: taken here, on the reader's thread, without waiting for the owner's.
    if (const std::shared_ptr<ExchangeDriver> current = driver()) {
        current->onBytes(bytes, stamp);
        --m_undelivered;
        writeOutgoing(*current);
        return;
    }
    const std::uint64_t generation = m_generation.load();
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, generation, handler, stamp, bytes = std::move(bytes)] {
            --m_undelivered;
            if (generation == m_generation.load() && *handler)
                (*handler)(bytes, stamp);
        },
        Qt::QueuedConnection);
}

void Relay::postError(QString message, const SerialPort::ErrorHandler* handler) {
    const std::uint64_t generation = m_generation.load();
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, generation, handler, message = std::move(message)] {
            if (generation == m_generation.load() && *handler)
                (*handler)(message);
        },
        Qt::QueuedConnection);
}

QString normalizedPortName(const QString& name, bool windowsRules) {
    QString port = name.trimmed();
    if (!windowsRules)
        return port;
    // The device namespace prefix, with either kind of slash: \\.\COM10, //./COM10.
    static const QRegularExpression prefix(QStringLiteral(R"(^[\\/]{2}\.[\\/](?=.))"));
    port.remove(prefix);
    static const QRegularExpression comName(QStringLiteral("^com[0-9]+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (comName.match(port).hasMatch())
        port = port.toUpper();
    return port;
}

WriteOutcome writeWhole(ByteSink& sink, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point deadline) {
    WriteOutcome outcome;
    // Every round takes at least one byte or ends the write, so the loop is bounded by the frame.
    while (outcome.sent < bytes.size()) {
        const std::span<const std::uint8_t> rest = bytes.subspan(outcome.sent);
        int taken = sink.writeSome(rest);
        if (taken == 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.timedOut = true;
                return outcome;
            }
            taken = sink.writeWaiting(rest, left);
            if (taken == 0) {
                outcome.timedOut = true;
                return outcome;
            }
        }
        if (taken < 0) {
            outcome.error = taken;
            return outcome;
        }
        outcome.sent += std::min(std::size_t(taken), rest.size());
    }
    return outcome;
}

std::chrono::milliseconds writeAllowance(std::size_t bytes, int baudRate) {
    constexpr int kBitsPerCharacter = 10;
    const double seconds = baudRate > 0 ? double(bytes) * kBitsPerCharacter / baudRate : 0.0;
    return std::chrono::milliseconds(100 + std::int64_t(2000.0 * seconds));
}

void useExactWaits() {
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // 0 would mean "the default" again
#endif
}

#ifndef _WIN32
bool WakePipe::make() {
    reset();
    if (::pipe(m_fds) != 0) {
        m_fds[0] = m_fds[1] = -1;
        return false;
    }
    for (int fd : m_fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);  // drain() never blocks
    ::fcntl(m_fds[1], F_SETFL, O_NONBLOCK);  // nor does a wake with the pipe full
    return true;
}

bool claimExclusively(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        return false;
    }
    // A pseudo-terminal's slave takes the mode too; a file or a socket stands in for a port in some
    // tests and bridges: there the lock alone has to do.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        const int error = errno;
        ::flock(fd, LOCK_UN);
        errno = error;
        return false;
    }
    return true;
}

void releaseExclusive(int fd) {
    // The terminal's mode outlives our descriptor while another one is open (a bridge holding the
    // other end): left set, it would refuse our own next open.
    if (fd >= 0)
        ::ioctl(fd, TIOCNXCL);
}

void WakePipe::wake() {
    if (m_fds[1] < 0)
        return;
    const char byte = 0;
    [[maybe_unused]] auto ignored = ::write(m_fds[1], &byte, 1);
}

void WakePipe::drain() {
    char bytes[64];
    while (m_fds[0] >= 0 && ::read(m_fds[0], bytes, sizeof bytes) == ssize_t(sizeof bytes)) {
    }
}

void WakePipe::reset() {
    for (int& fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
#endif

}  // namespace serial_port_detail

namespace {

// The text of the library's last failure. The system's message exists only after SP_ERR_FAIL.
QString libraryError(sp_return result) {
    switch (result) {
        case SP_ERR_FAIL: {
            char* text = sp_last_error_message();
            QString message =
                QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(text)).arg(sp_last_error_code());
            sp_free_error_message(text);
            return message;
        }
        case SP_ERR_ARG:
            return QStringLiteral("invalid argument");
        case SP_ERR_MEM:
            return QStringLiteral("out of memory");
        case SP_ERR_SUPP:
            return QStringLiteral("not supported");
        default:
            return QStringLiteral("error %1").arg(int(result));
    }
}

class LibSerialPort final : public SerialPort, private serial_port_detail::LineSource {
  public:
    ~LibSerialPort() override { close(); }

    bool open(const QString& name, int baudRate) override {
        close();
        m_lastError.clear();
        m_lastErrorKind = PortError::None;
        const QByteArray portName = normalizedPortName(name).toLocal8Bit();
        // The library finds no port of that name (on Linux it looks the name up in sysfs first).
        if (!check(sp_get_port_by_name(portName.constData(), &m_port), PortError::DeviceGone)) {
            m_port = nullptr;
            return false;
        }
        if (!check(sp_open(m_port, SP_MODE_READ_WRITE)) || !configure(baudRate)) {
            freePort();
            return false;
        }
        if (!isOpen()) {
            m_lastError = QStringLiteral("port has no handle");
            m_lastErrorKind = PortError::Other;
            freePort();
            return false;
        }
#ifndef _WIN32
        int fd = -1;
        sp_get_port_handle(m_port, &fd);
        if (!serial_port_detail::claimExclusively(fd)) {
            m_lastErrorKind = portErrorFromSystemCode(errno);
            m_lastError = QStringLiteral("lock: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            sp_close(m_port);
            freePort();
            return false;
        }
        if (!m_wake.make()) {
            m_lastError = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            m_lastErrorKind = PortError::Other;
            sp_close(m_port);
            freePort();
            return false;
        }
#endif
        m_stop = false;
        m_baudRate = baudRate;
        m_relay.gatherer().reset(baudRate);
        m_reader = std::thread([this] { readerThread(); });
        return true;
    }

    void close() override {
        // The reader uses the port until it leaves its wait, so it must be gone before the port is closed
        // and freed; the wake pipe ends that wait at once (on Windows the wait is cut into short slices
        // instead, see kIdleWaitMilliseconds). Only then is everything it posted invalidated: a chunk it read
        // while we waited for it must not arrive after close() either.
        if (m_reader.joinable()) {
            m_stop = true;
#ifndef _WIN32
            m_wake.wake();
#endif
            m_reader.join();
        }
#ifndef _WIN32
        m_wake.reset();
#endif
        m_relay.setDriver(nullptr, {});
        m_relay.cancelPending();
        if (m_port) {
#ifndef _WIN32
            int fd = -1;
            if (sp_get_port_handle(m_port, &fd) == SP_OK)
                serial_port_detail::releaseExclusive(fd);
#endif
            sp_close(m_port);
            freePort();
        }
    }

    bool hasWireTiming() const override {
        return true;
    }
    void expectReply(std::size_t bytes) override {
        m_relay.gatherer().expect(bytes);
    }

    bool attachDriver(std::shared_ptr<ExchangeDriver> driver) override {
        if (!isOpen())
            return false;
        // Called on the reader's thread only.
        m_relay.setDriver(std::move(driver), [this](std::span<const std::uint8_t> frame) {
            const serial_port_detail::WriteOutcome outcome = writeFrame(frame);
            if (!outcome.whole())
                qWarning("serial write failed after %zu of %zu bytes", outcome.sent, frame.size());
        });
        wakeDriver();
        return true;
    }
    void detachDriver() override {
        m_relay.setDriver(nullptr, {});
    }
    void wakeDriver() override {
#ifndef _WIN32
        m_wake.wake();
#endif
    }

    std::function<bool()> presenceProbe(const QString& name) const override {
        return [name] { return serialPortExists(name); };
    }

    bool hasUnreadInput() const override {
        // The system's queue first, the relay second: the reader counts a read as begun before it takes
        // bytes from the queue (see Relay::beginRead).
        const bool waiting = isOpen() && sp_input_waiting(m_port) > 0;
        return waiting || m_relay.hasUndelivered();
    }

    bool isOpen() const override {
        if (!m_port)
            return false;
#ifdef _WIN32
        void* handle = nullptr;
        if (sp_get_port_handle(m_port, &handle) != SP_OK)
            return false;
        return handle != nullptr && handle != reinterpret_cast<void*>(-1);
#else
        int handle = -1;
        if (sp_get_port_handle(m_port, &handle) != SP_OK)
            return false;
        return handle > 0;
#endif
    }

    bool write(std::span<const std::uint8_t> bytes) override {
        if (!isOpen())
            return false;
        const serial_port_detail::WriteOutcome outcome = writeFrame(bytes);
        if (outcome.error < 0)
            m_lastError = libraryError(sp_return(outcome.error));
        else if (outcome.timedOut)
            m_lastError =
                QStringLiteral("write timed out after %1 of %2 bytes").arg(outcome.sent).arg(bytes.size());
        return outcome.whole();
    }

  private:
    // The owner's thread, or the reader's while a driver runs (the owner does not write then).
    // Almost always the first non-blocking write takes the whole frame; the rest waits only on a driver
    // that takes it piecemeal, and not much longer than the frame takes on the wire.
    serial_port_detail::WriteOutcome writeFrame(std::span<const std::uint8_t> bytes) {
        PortSink sink{m_port};
        const auto deadline =
            std::chrono::steady_clock::now() + serial_port_detail::writeAllowance(bytes.size(), m_baudRate);
        return serial_port_detail::writeWhole(sink, bytes, deadline);
    }

    struct PortSink final : serial_port_detail::ByteSink {
        explicit PortSink(sp_port* port) : port(port) {}
        int writeSome(std::span<const std::uint8_t> bytes) override {
            return sp_nonblocking_write(port, bytes.data(), bytes.size());
        }
        int writeWaiting(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) override {
            return sp_blocking_write(port, bytes.data(), bytes.size(),
                                     unsigned(std::max<std::int64_t>(1, limit.count())));
        }
        sp_port* port;
    };

    // `argumentKind`: what a refused argument (not a system error) means at this step.
    bool check(sp_return result, PortError argumentKind = PortError::Other, bool configuring = false) {
        if (result >= 0)
            return true;
        if (result == SP_ERR_FAIL) {
            const int code = sp_last_error_code();
            m_lastErrorKind = configuring ? portErrorFromConfigureCode(code) : portErrorFromSystemCode(code);
        } else {
            m_lastErrorKind = result == SP_ERR_SUPP ? PortError::RateNotSupported : argumentKind;
        }
        m_lastError = libraryError(result);
        return false;
    }

    bool configure(int baudRate) {
        sp_port_config* config = nullptr;
        if (!check(sp_new_config(&config)))
            return false;
        // The rate is the only setting a port can refuse: 8N1 without flow control is universal.
        constexpr PortError rate = PortError::RateNotSupported;
        const bool ok = check(sp_set_config_baudrate(config, baudRate), rate, true) &&
                        check(sp_set_config_bits(config, 8)) && check(sp_set_config_stopbits(config, 1)) &&
                        check(sp_set_config_parity(config, SP_PARITY_NONE)) &&
                        check(sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE)) &&
                        check(sp_set_config(m_port, config), rate, true);
        sp_free_config(config);
        return ok;
    }

    void freePort() {
        sp_free_port(m_port);
        m_port = nullptr;
    }

    // The reader's thread: it touches nothing but the port, the library and the relay.
    void readerThread() {
        serial_port_detail::useExactWaits();
        m_emptyWakes = 0;
#ifdef _WIN32
        // sp_wait needs an event set; on POSIX the port's descriptor is polled beside the wake pipe.
        sp_return result = sp_new_event_set(&m_events);
        if (result == SP_OK)
            result = sp_add_port_events(m_events, m_port, sp_event(SP_EVENT_RX_READY | SP_EVENT_ERROR));
        if (result == SP_OK)
#endif
            serial_port_detail::runReaderLoop(*this, m_relay, &m_onChunk, &m_onError,
                                              std::chrono::milliseconds(kIdleWaitMilliseconds));
#ifdef _WIN32
        if (m_events)
            sp_free_event_set(m_events);
        m_events = nullptr;
#endif
    }

    bool hasQueuedInput() const override {
        return sp_input_waiting(m_port) > 0;
    }

    Wake wait(std::chrono::nanoseconds timeout) override {
        using Kind = Wake::Kind;
        if (m_stop)
            return {Kind::Stop, {}};
        const auto before = std::chrono::steady_clock::now();
        bool woken = false;
        const sp_return result = waitForInput(timeout, &woken);
        if (m_stop)
            return {Kind::Stop, {}};
        if (result < 0)
            return {Kind::Failed, libraryError(result)};
        if (woken)
            return {Kind::Woken, {}};
        const int waiting = sp_input_waiting(m_port);
        if (waiting < 0)
            return {Kind::Failed, libraryError(sp_return(waiting))};
        if (waiting > 0) {
            m_emptyWakes = 0;
            return {Kind::Input, {}};
        }
        // Nothing waiting. An error condition (a hung-up line) makes the wait return at once every time
        // while nothing is ever waiting; without a limit the reader would spin a core until the port is
        // closed.
        const bool timedOut = std::chrono::steady_clock::now() - before >= timeout * 4 / 5;
        m_emptyWakes = timedOut ? 0 : m_emptyWakes + 1;
        if (m_emptyWakes < kEmptyWakeLimit)
            return {Kind::TimedOut, {}};
#ifdef _WIN32
        // On Windows libserialport's wait can keep returning with nothing queued (its event stays
        // signalled until a read), while the line is fine: a lost adapter shows as a failing
        // sp_input_waiting above, never as these wakes. So they are no error here; the reader looks
        // again after a pause of about one character at 9600 baud instead of spinning.
        m_emptyWakes = kEmptyWakeLimit;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {Kind::TimedOut, {}};
#else
        return {Kind::Failed, QStringLiteral("the line reports an error condition")};
#endif
    }

    std::ptrdiff_t read(std::span<std::uint8_t> buffer, QString* error) override {
        const int waiting = sp_input_waiting(m_port);
        if (waiting <= 0) {
            if (waiting < 0)
                *error = libraryError(sp_return(waiting));
            return waiting < 0 ? -1 : 0;
        }
        const int got =
            sp_nonblocking_read(m_port, buffer.data(), std::min(buffer.size(), std::size_t(waiting)));
        if (got < 0) {
            *error = libraryError(sp_return(got));
            return -1;
        }
        return got;
    }

    // Waits for input, an error condition, close() or a wake, or until the time-out. On POSIX the port's
    // descriptor is polled beside the wake pipe (what sp_wait does, plus the pipe, to the nanosecond);
    // Windows keeps sp_wait in whole milliseconds.
    sp_return waitForInput(std::chrono::nanoseconds timeout, bool* woken) {
#ifdef _WIN32
        static_cast<void>(woken);
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        return sp_wait(m_events, unsigned(std::max<std::int64_t>(1, millis)));
#else
        int fd = -1;
        if (sp_get_port_handle(m_port, &fd) != SP_OK)
            return SP_ERR_FAIL;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.readEnd(), POLLIN, 0}};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        const timespec wait{time_t(seconds.count()), long((timeout - seconds).count())};
        const int ready = ::ppoll(fds, 2, &wait, nullptr);
        if (ready < 0 && errno != EINTR)
            return SP_ERR_FAIL;
        if (ready > 0 && fds[1].revents) {
            m_wake.drain();
            *woken = true;
        }
        return SP_OK;
#endif
    }

    static constexpr int kEmptyWakeLimit = 200;
    int m_emptyWakes = 0;
#ifdef _WIN32
    sp_event_set* m_events = nullptr;
#endif

#ifdef _WIN32
    // sp_wait cannot be woken: close() waits at most this long for the reader.
    static constexpr int kIdleWaitMilliseconds = 50;
#else
    static constexpr int kIdleWaitMilliseconds = 500;
    serial_port_detail::WakePipe m_wake;
#endif
    sp_port* m_port = nullptr;
    int m_baudRate = 0;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    serial_port_detail::Relay m_relay;
};

// libserialport for what it can open, a pseudo-terminal through termios otherwise.
class SystemSerialPort final : public SerialPort {
  public:
    bool open(const QString& name, int baudRate) override {
        close();
        m_active = makeLibSerialPort();
        bool ok = forward(name, baudRate);
#ifndef _WIN32
        if (!ok && isPseudoTerminal(name)) {
            const QString libraryMessage = m_lastError;
            m_active = makePtySerialPort();
            ok = forward(name, baudRate);
            if (!ok)
                m_lastError = libraryMessage + QStringLiteral("; ") + m_lastError;
        }
#endif
        return ok;
    }

    void close() override {
        if (m_active)
            m_active->close();
    }
    bool isOpen() const override {
        return m_active && m_active->isOpen();
    }
    bool hasWireTiming() const override {
        return m_active && m_active->hasWireTiming();
    }
    bool hasUnreadInput() const override {
        return m_active && m_active->hasUnreadInput();
    }
    std::function<bool()> presenceProbe(const QString& name) const override {
        // A pseudo-terminal is a device file as well: one question serves both backends.
        return [name] { return serialPortExists(name); };
    }
    void expectReply(std::size_t bytes) override {
        if (m_active)
            m_active->expectReply(bytes);
    }
    bool attachDriver(std::shared_ptr<ExchangeDriver> driver) override {
        return m_active && m_active->attachDriver(std::move(driver));
    }
    void detachDriver() override {
        if (m_active)
            m_active->detachDriver();
    }
    void wakeDriver() override {
        if (m_active)
            m_active->wakeDriver();
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        return m_active && m_active->write(bytes);
    }

  private:
    bool forward(const QString& name, int baudRate) {
        m_active->setChunkHandler([this](std::span<const std::uint8_t> chunk, ChunkStamp stamp) {
            if (m_onChunk)
                m_onChunk(chunk, stamp);
        });
        m_active->setErrorHandler([this](const QString& message) {
            if (m_onError)
                m_onError(message);
        });
        const bool ok = m_active->open(name, baudRate);
        m_lastError = m_active->lastError();
        m_lastErrorKind = m_active->lastErrorKind();
        return ok;
    }

    std::unique_ptr<SerialPort> m_active;
};

QStringList& namedPorts() {
    static QStringList names;
    return names;
}

// The names to add after the system's list: FLOWDECK_EXTRA_PORTS, then those named by listSerialPort.
// GUI thread (namedPorts() belongs to it).
QStringList portsToAdd();

// libserialport's list plus those of `toAdd` that exist and are not in it yet. Any thread.
QStringList completedPortList(const QStringList& toAdd) {
    QStringList names;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK) {
        for (sp_port** entry = list; *entry; ++entry)
            names << QString::fromLocal8Bit(sp_get_port_name(*entry));
        sp_free_port_list(list);
    }
    for (const QString& name : toAdd) {
        if (!names.contains(name) && serialPortExists(name))
            names << name;
    }
    return names;
}

QChar extraPortSeparator() {
#ifdef _WIN32
    return QLatin1Char(';');
#else
    return QLatin1Char(':');
#endif
}

}  // namespace

namespace {

QStringList portsToAdd() {
    const QString extra = qEnvironmentVariable("FLOWDECK_EXTRA_PORTS");
    QStringList names;
    for (const QString& name : extra.split(extraPortSeparator(), Qt::SkipEmptyParts) + namedPorts()) {
        const QString port = normalizedPortName(name);
        if (!port.isEmpty() && !names.contains(port))
            names << port;
    }
    return names;
}

}  // namespace

QStringList enumerateSerialPorts() {
    return completedPortList(portsToAdd());
}

QFuture<QStringList> enumerateSerialPortsInBackground() {
    return runInBackground([toAdd = portsToAdd()] { return completedPortList(toAdd); });
}

void listSerialPort(const QString& name) {
    if (!namedPorts().contains(name))
        namedPorts() << name;
}

bool serialPortExists(const QString& name) {
#ifdef _WIN32
    // A COM port is a DOS device name while its adapter is present; no file of that name exists. A
    // path that names an existing file (a named pipe, a test's stand-in) counts as it does elsewhere.
    const std::wstring device = normalizedPortName(name).toStdWString();
    if (device.empty())
        return false;
    wchar_t target[512];
    if (QueryDosDeviceW(device.c_str(), target, DWORD(std::size(target))) != 0 ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        return true;
    const bool isPath = name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'));
    return isPath && QFileInfo::exists(name);
#else
    return QFileInfo::exists(name);
#endif
}

QString normalizedPortName(const QString& name) {
#ifdef _WIN32
    return serial_port_detail::normalizedPortName(name, true);
#else
    return serial_port_detail::normalizedPortName(name, false);
#endif
}

std::unique_ptr<SerialPort> makeLibSerialPort() {
    return std::make_unique<LibSerialPort>();
}
std::unique_ptr<SerialPort> makeSystemSerialPort() {
    return std::make_unique<SystemSerialPort>();
}
