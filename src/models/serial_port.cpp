#include "models/serial_port.h"

#include "models/open_failure.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <libserialport.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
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

void Relay::setDriver(std::shared_ptr<ExchangeDriver> driver, ExchangeDriver::Writer writer) {
    if (driver)
        driver->bind(std::move(writer));
    const std::lock_guard lock(m_driverMutex);
    m_driver = std::move(driver);
}

ExchangeDriver::Stamp Relay::driverDeadline() const {
    const std::lock_guard lock(m_driverMutex);
    return m_driver ? m_driver->deadline() : ExchangeDriver::Stamp::max();
}

void Relay::serviceDriver(ExchangeDriver::Stamp now) {
    const std::lock_guard lock(m_driverMutex);
    if (m_driver && now >= m_driver->deadline())
        m_driver->onDeadline(now);
}

void Relay::handOver(const SerialPort::ChunkHandler* handler) {
    const SerialPort::ChunkStamp stamp = m_gatherer.lastStamp();
    std::vector<std::uint8_t> bytes = m_gatherer.take();
    {
        // The driver's exchange: taken here, on the reader's thread, without waiting for the owner's.
        const std::lock_guard lock(m_driverMutex);
        if (m_driver && m_driver->onBytes(bytes, stamp)) {
            --m_undelivered;
            return;
        }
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

class LibSerialPort final : public SerialPort {
  public:
    ~LibSerialPort() override { close(); }

    bool open(const QString& name, int baudRate) override {
        close();
        m_lastError.clear();
        m_lastErrorKind = PortError::None;
        const QByteArray portName = name.toLocal8Bit();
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
        if (!m_wake.make()) {
            m_lastError = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            m_lastErrorKind = PortError::Other;
            sp_close(m_port);
            freePort();
            return false;
        }
#endif
        m_stop = false;
        m_relay.gatherer().reset(baudRate);
        m_reader = std::thread([this] { readLoop(); });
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
        // Called on the reader's thread only, while the owner does not write.
        m_relay.setDriver(std::move(driver), [this](std::span<const std::uint8_t> frame, std::size_t reply) {
            m_relay.gatherer().expect(reply);
            return sp_nonblocking_write(m_port, frame.data(), frame.size()) == int(frame.size());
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
        const int written = sp_nonblocking_write(m_port, bytes.data(), bytes.size());
        if (written < 0) {
            m_lastError = libraryError(sp_return(written));
            return false;
        }
        return std::size_t(written) == bytes.size();
    }

  private:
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

    // Runs on its own thread and touches nothing but the port, the library and the relay.
    void readLoop() {
        sp_event_set* events = nullptr;
        sp_return result = sp_new_event_set(&events);
        if (result == SP_OK)
            result = sp_add_port_events(events, m_port, sp_event(SP_EVENT_RX_READY | SP_EVENT_ERROR));
        // An error condition (a hung-up line) makes sp_wait return at once every time while nothing is
        // ever waiting; without a limit the reader would spin a core until the port is closed.
        constexpr int kEmptyWakeLimit = 200;
        int emptyWakes = 0;
        while (result >= 0 && !m_stop) {
            const auto before = std::chrono::steady_clock::now();
            // Bytes held or waiting in the system's queue were on the line first: the driver hears of them
            // before its deadline counts (a request sent now would have them taken for its answer).
            if (!m_relay.gatherer().holding() && sp_input_waiting(m_port) == 0)
                m_relay.serviceDriver(before);
            const std::chrono::nanoseconds waitFor = waitTime(before);
            bool woken = false;
            result = waitForInput(events, waitFor, &woken);
            if (result < 0 || m_stop)
                break;
            if (woken)
                continue;  // the driver was resumed: its deadline is looked at again
            const int waiting = sp_input_waiting(m_port);
            if (waiting < 0) {
                result = sp_return(waiting);
                break;
            }
            if (waiting == 0 && m_relay.gatherer().holding()) {
                // The short wait for the rest of an answer ended: not a wake without a cause.
                m_relay.handOverIfQuiet(std::chrono::steady_clock::now(), &m_onChunk);
                continue;
            }
            if (waiting == 0) {
                const bool timedOut = std::chrono::steady_clock::now() - before >= waitFor * 4 / 5;
                emptyWakes = timedOut ? 0 : emptyWakes + 1;
                if (emptyWakes < kEmptyWakeLimit)
                    continue;
                m_relay.postError(QStringLiteral("the line reports an error condition"), &m_onError);
                break;
            }
            emptyWakes = 0;
            std::vector<std::uint8_t> chunk(std::size_t(waiting), 0);
            m_relay.beginRead();
            const int got = sp_nonblocking_read(m_port, chunk.data(), chunk.size());
            if (got <= 0) {
                m_relay.endEmptyRead();
                if (got == 0)
                    continue;
                result = sp_return(got);
                break;
            }
            const auto stamp = std::chrono::steady_clock::now();
            m_relay.received(std::span(chunk).first(std::size_t(got)), stamp, &m_onChunk);
        }
        if (result < 0 && !m_stop) {
            m_relay.handOverIfQuiet(SerialPort::ChunkStamp::max(), &m_onChunk);
            m_relay.postError(libraryError(result), &m_onError);
        }
        if (events)
            sp_free_event_set(events);
    }

    // Waits for input, an error condition, close() or a wake, or until the time-out. On POSIX the port's
    // descriptor is polled beside the wake pipe (what sp_wait does, plus the pipe, to the nanosecond);
    // Windows keeps sp_wait in whole milliseconds.
    sp_return waitForInput(sp_event_set* events, std::chrono::nanoseconds timeout, bool* woken) {
#ifdef _WIN32
        static_cast<void>(woken);
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        return sp_wait(events, unsigned(std::max<std::int64_t>(1, millis)));
#else
        static_cast<void>(events);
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

    // Until the next byte: long while nothing is held, else the rest of the quiet limit; never past the
    // driver's deadline.
    std::chrono::nanoseconds waitTime(SerialPort::ChunkStamp now) const {
        using namespace std::chrono;
        nanoseconds wait = milliseconds(kIdleWaitMilliseconds);
        const auto driverAt = m_relay.driverDeadline();
        if (m_relay.gatherer().holding())
            wait = std::min(wait, nanoseconds(m_relay.gatherer().deadline() - now));
        else if (driverAt != ExchangeDriver::Stamp::max())
            wait = std::min(wait, nanoseconds(driverAt - now));
        return std::max(nanoseconds::zero(), wait);
    }

#ifdef _WIN32
    // sp_wait cannot be woken: close() waits at most this long for the reader.
    static constexpr int kIdleWaitMilliseconds = 50;
#else
    static constexpr int kIdleWaitMilliseconds = 500;
    serial_port_detail::WakePipe m_wake;
#endif
    sp_port* m_port = nullptr;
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

QChar extraPortSeparator() {
#ifdef _WIN32
    return QLatin1Char(';');
#else
    return QLatin1Char(':');
#endif
}

}  // namespace

QStringList enumerateSerialPorts() {
    QStringList names;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK) {
        for (sp_port** entry = list; *entry; ++entry)
            names << QString::fromLocal8Bit(sp_get_port_name(*entry));
        sp_free_port_list(list);
    }
    const QString extra = qEnvironmentVariable("FLOWDECK_EXTRA_PORTS");
    for (const QString& path : extra.split(extraPortSeparator(), Qt::SkipEmptyParts) + namedPorts()) {
        if (!names.contains(path) && QFileInfo::exists(path))
            names << path;
    }
    return names;
}

void listSerialPort(const QString& name) {
    if (!namedPorts().contains(name))
        namedPorts() << name;
}

std::unique_ptr<SerialPort> makeLibSerialPort() {
    return std::make_unique<LibSerialPort>();
}
std::unique_ptr<SerialPort> makeSystemSerialPort() {
    return std::make_unique<SystemSerialPort>();
}
