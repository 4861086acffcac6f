#include "models/serial_port.h"

#include "models/open_failure.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <libserialport.h>

#include <chrono>
#include <thread>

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

void Relay::handOver(const SerialPort::ChunkHandler* handler) {
    const SerialPort::ChunkStamp stamp = m_gatherer.lastStamp();
    std::vector<std::uint8_t> bytes = m_gatherer.take();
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
        m_stop = false;
        m_relay.gatherer().reset(baudRate);
        m_reader = std::thread([this] { readLoop(); });
        return true;
    }

    void close() override {
        // The reader uses the port until it leaves sp_wait (at most its 500 ms time-out), so it must be
        // gone before the port is closed and freed. Only then is everything it posted invalidated: a
        // chunk it read while we waited for it must not arrive after close() either.
        if (m_reader.joinable()) {
            m_stop = true;
            m_reader.join();
        }
        m_relay.cancelPending();
        if (m_port) {
            sp_close(m_port);
            freePort();
        }
    }

    bool hasWireTiming() const override { return true; }
    void expectReply(std::size_t bytes) override { m_relay.gatherer().expect(bytes); }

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
            result = sp_wait(events, waitMilliseconds(before));
            if (result < 0 || m_stop)
                break;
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
                const bool timedOut =
                    std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(400);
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

    // Until the next byte: long while nothing is held, else the rest of the quiet limit (sp_wait counts
    // whole milliseconds, and zero would mean no limit).
    int waitMilliseconds(SerialPort::ChunkStamp now) const {
        if (!m_relay.gatherer().holding())
            return 500;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_relay.gatherer().deadline() - now);
        return int(std::max<std::int64_t>(1, left.count()));
    }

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
