#pragma once

// A scripted serial port for tests and benchmarks: records every frame written and lets the test deliver
// reply chunks or a receive error as if they came from the reader. Hand `FakeSerialLine::factory()` to
// SerialModel; every port the model makes (the placeholder and one per open) reports to the same line.

#include "models/device.h"
#include "models/serial_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct FakeSerialLine {
    std::vector<std::vector<std::uint8_t>> written;  // frames written while a port was open
    int writesWhileClosed = 0;
    int opens = 0;
    int closes = 0;
    int portsMade = 0;
    int portsAlive = 0;
    bool failOpen = false;
    PortError openError = PortError::DeviceGone;  // the case a failed open reports
    std::vector<int> refusedRates;                // rates the ports refuse (RateNotSupported)
    bool wireTiming = false;                      // what the ports say about hasWireTiming()
    bool unreadInput = false;                     // what the ports say about hasUnreadInput()
    std::vector<std::size_t> expectedReplies;     // each expectReply() the link made, in order
    // How many bytes the port takes at each attempt of a write, in turn (0: none just now, negative: an
    // error), as a driver that takes a frame piecemeal would; once used up, an attempt takes all. Writes
    // go through the production write loop, and `written` holds what the port took of each frame.
    std::vector<int> writeTakes;
    int writeAttempts = 0;    // non-blocking attempts
    int waitingAttempts = 0;  // attempts that waited for the output to drain
    // Unset: the ports offer no presence probe (a reconnect just opens). Set: they offer one that says
    // this, as a system port would after asking the system on another thread.
    std::shared_ptr<std::atomic<bool>> present;
    bool hostsDrivers = true;  // ports run the link's engine on their "reader" (else the link runs it)
    QString lastName;
    int lastBaud = 0;
    // Where delivered chunks take their stamp from: the stepped model's clock, or the system's.
    std::shared_ptr<ManualLinkClock> clock;

    class Port;
    Port* current = nullptr;  // the newest port object

    SerialPortFactory factory();

    // As if the reader of the newest port delivered these bytes (synchronously, on this thread).
    void deliver(std::span<const std::uint8_t> bytes);
    void deliver(std::initializer_list<std::uint8_t> bytes) {
        deliver(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
    }
    void fail(const QString& message);
};

class FakeSerialLine::Port final : public SerialPort {
  public:
    explicit Port(FakeSerialLine& line) : m_line(line) {
        ++m_line.portsMade;
        ++m_line.portsAlive;
        m_line.current = this;
    }
    ~Port() override {
        --m_line.portsAlive;
        if (m_line.current == this)
            m_line.current = nullptr;
    }
    bool open(const QString& name, int baudRate) override {
        ++m_line.opens;
        m_line.lastName = name;
        m_line.lastBaud = baudRate;
        const bool refusedRate = std::find(m_line.refusedRates.begin(), m_line.refusedRates.end(),
                                           baudRate) != m_line.refusedRates.end();
        m_open = !m_line.failOpen && !refusedRate;
        m_lastErrorKind = m_open        ? PortError::None
                          : refusedRate ? PortError::RateNotSupported
                                        : m_line.openError;
        if (!m_open)
            m_lastError = QStringLiteral("no such port");
        return m_open;
    }
    void close() override {
        if (m_open)
            ++m_line.closes;
        m_open = false;
        detachDriver();
    }
    bool isOpen() const override { return m_open; }
    bool hasWireTiming() const override { return m_line.wireTiming; }
    bool hasUnreadInput() const override { return m_line.unreadInput; }
    void expectReply(std::size_t bytes) override { m_line.expectedReplies.push_back(bytes); }
    std::function<bool()> presenceProbe(const QString&) const override {
        if (!m_line.present)
            return {};
        return [present = m_line.present] { return present->load(); };
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        if (!m_open) {
            ++m_line.writesWhileClosed;
            return false;
        }
        Sink sink{m_line, {}};
        const auto outcome = serial_port_detail::writeWhole(
            sink, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        m_line.written.push_back(std::move(sink.taken));
        if (!outcome.whole())
            m_lastError = QStringLiteral("write cut short");
        return outcome.whole();
    }
    void deliver(std::span<const std::uint8_t> bytes) {
        if (!m_open)
            return;
        const auto stamp = m_line.clock ? m_line.clock->now() : std::chrono::steady_clock::now();
        if (m_driver) {
            const std::shared_ptr<ExchangeDriver> driver = m_driver;
            driver->onBytes(bytes, stamp);
            writeOutgoing(*driver);
            armDriver();
            return;
        }
        if (m_onChunk)
            m_onChunk(bytes, stamp);
    }

    // The link's exchanges run here on the test's thread, standing for the reader's: bytes delivered go
    // to the engine, and its deadlines are a timer of the Send role (on the manual clock tests fire it
    // like the link's pause; without one, a Qt timer). Bytes said to be unread keep the line unquiet:
    // the deadline waits, as a reader serves the engine only once its input is taken.
    bool attachDriver(std::shared_ptr<ExchangeDriver> driver) override {
        if (!m_open || !m_line.hostsDrivers)
            return false;
        m_driver = std::move(driver);
        if (!m_line.clock)
            m_systemClock = std::make_shared<SystemLinkClock>();
        LinkClock& clock = m_line.clock ? static_cast<LinkClock&>(*m_line.clock) : *m_systemClock;
        m_driverTimer = clock.makeTimer(LinkClock::Role::Send, false, [this] {
            const std::shared_ptr<ExchangeDriver> driver = m_driver;
            if (driver) {
                if (m_line.unreadInput)
                    driver->onDeadlineWithInput(now());
                else
                    driver->onDeadline(now());
                writeOutgoing(*driver);
            }
            armDriver();
        });
        armDriver();
        return true;
    }
    void detachDriver() override {
        m_driver.reset();
        m_driverTimer.reset();
    }
    void wakeDriver() override { armDriver(); }
    void fail(const QString& message) {
        if (m_open && m_onError)
            m_onError(message);
    }

  private:
    struct Sink final : serial_port_detail::ByteSink {
        Sink(FakeSerialLine& line, std::vector<std::uint8_t> taken) : line(line), taken(std::move(taken)) {}
        int take(std::span<const std::uint8_t> bytes) {
            int n = int(bytes.size());
            if (!line.writeTakes.empty()) {
                n = std::min(n, line.writeTakes.front());
                line.writeTakes.erase(line.writeTakes.begin());
            }
            if (n > 0)
                taken.insert(taken.end(), bytes.begin(), bytes.begin() + n);
            return n;
        }
        int writeSome(std::span<const std::uint8_t> bytes) override {
            ++line.writeAttempts;
            return take(bytes);
        }
        int writeWaiting(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
            ++line.waitingAttempts;
            return take(bytes);
        }
        FakeSerialLine& line;
        std::vector<std::uint8_t> taken;
    };

    LinkClock::TimePoint now() const {
        return m_line.clock ? m_line.clock->now() : std::chrono::steady_clock::now();
    }
    void writeOutgoing(ExchangeDriver& driver) {
        if (auto outgoing = driver.takeOutgoing()) {
            m_line.expectedReplies.push_back(outgoing->replyLength);
            write(outgoing->frame);
        }
    }
    void armDriver() {
        if (!m_driver || !m_driverTimer)
            return;
        const auto at = m_driver->deadline();
        if (at == ExchangeDriver::Stamp::max()) {
            m_driverTimer->stop();
            return;
        }
        m_driverTimer->start(std::max(LinkClock::Duration::zero(), at - now()));
    }

    FakeSerialLine& m_line;
    bool m_open = false;
    std::shared_ptr<SystemLinkClock> m_systemClock;
    std::shared_ptr<ExchangeDriver> m_driver;
    std::unique_ptr<LinkClock::Timer> m_driverTimer;
};

inline SerialPortFactory FakeSerialLine::factory() {
    return [this]() -> std::unique_ptr<SerialPort> { return std::make_unique<Port>(*this); };
}

inline void FakeSerialLine::deliver(std::span<const std::uint8_t> bytes) {
    if (current)
        current->deliver(bytes);
}

inline void FakeSerialLine::fail(const QString& message) {
    if (current)
        current->fail(message);
}

// SerialModel with its clock in the test's hands: time moves and timers fire only when the test says so
// (tests call pollTick for the retry tick and fire the inter-frame pause explicitly).
class SteppedSerialModel : public SerialModel {
  public:
    explicit SteppedSerialModel(FakeSerialLine& line)
        : SerialModel(line.factory(), line.clock = std::make_shared<ManualLinkClock>()),
          m_manualClock(line.clock) {}
    ManualLinkClock& manualClock() { return *m_manualClock; }
    // Ends a pending inter-frame pause now; false when none was pending.
    bool firePause() { return m_manualClock->fire(LinkClock::Role::Send); }
    // The engine keeps one deadline, whatever it waits for: the pause before a sending, the answers a
    // resent request still owes (the settle), or the hold of an answer that repeated the previous one.
    // These name what the test means; each ends the engine's wait now (false when none was pending).
    bool fireSettle() { return m_manualClock->fire(LinkClock::Role::Send); }
    bool fireHold() { return m_manualClock->fire(LinkClock::Role::Send); }

  private:
    std::shared_ptr<ManualLinkClock> m_manualClock;
};
