#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

// Why a port did not open (or stopped), as far as the system tells: the cases a user can act on.
enum class PortError : std::uint8_t {
    None,
    Busy,              // another program holds the port
    PermissionDenied,  // the user may not open it (on Linux: not in the group that owns the device)
    RateNotSupported,  // the port or its driver refuses the baud rate
    DeviceGone,        // no such port: unplugged, or a name that does not exist
    Other,
};

// Runs the exchanges on the port's own reader thread, so that their pace never waits for the thread that
// owns the port: the next request goes out as soon as the line allows, and each answer is stamped there.
// The port calls it from the reader thread (a test's fake: from the test's thread); it never blocks. A
// frame it wants written is taken with takeOutgoing() after each call and written by the port, outside
// any lock.
class ExchangeDriver {
  public:
    using Stamp = std::chrono::steady_clock::time_point;
    struct Outgoing {
        std::vector<std::uint8_t> frame;
        std::size_t replyLength = 0;  // the answer to gather
    };

    virtual ~ExchangeDriver() = default;
    // Bytes read at `stamp`.
    virtual bool onBytes(std::span<const std::uint8_t> bytes, Stamp stamp) = 0;
    // When the driver wants onDeadline without bytes (Stamp::max(): not at all).
    virtual Stamp deadline() const = 0;
    virtual void onDeadline(Stamp now) = 0;
    // The deadline came while bytes were waiting that the driver has not been given: they were on the
    // line first. A driver may wait for them (counted, so a line that never drains cannot stall it).
    virtual void onDeadlineWithInput(Stamp now) { onDeadline(now); }
    // The frame to write now, if any.
    virtual std::optional<Outgoing> takeOutgoing() = 0;
};

// The seam between the device link and the bytes on a line. The link never knows whether it talks to a
// cable through libserialport, to a pseudo-terminal or to a test's scripted fake.
//
// Threading contract: every member is called on the thread that created the port (the GUI thread), and
// both callbacks are delivered on that thread too, through its event loop, never from inside open(),
// write() or close(). After close() (or destruction) no further callback is delivered, not even for bytes
// that the reader had already handed over.
class SerialPort {
  public:
    // The stamp is the steady clock's time when the reader read the chunk from the system, before it
    // waited for the event loop: the line's timing as it was, not as the event loop saw it.
    using ChunkStamp = std::chrono::steady_clock::time_point;
    using ChunkHandler = std::function<void(std::span<const std::uint8_t>, ChunkStamp)>;
    using ErrorHandler = std::function<void(const QString& message)>;

    virtual ~SerialPort() = default;

    // Opens the named port read-write, 8 data bits, 1 stop bit, no parity, no flow control, at baudRate,
    // and starts delivering received chunks. Returns isOpen(); on failure lastError() says why.
    // An open port is closed first.
    virtual bool open(const QString& name, int baudRate) = 0;
    // Stops the reader (waiting for it to finish) and closes the port. Harmless when closed.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Writes the whole frame without blocking. False when the port is closed or the write failed; the
    // caller does not retry here (the request queue's retry rule covers a lost frame).
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;

    // True when bytes travel at the configured baud rate (a UART), so that an answer cannot arrive
    // sooner than the wire time of the request plus that of the answer. A pseudo-terminal moves bytes
    // at once whatever the baud rate, so it says false.
    virtual bool hasWireTiming() const { return false; }

    // The length of the answer the link now waits for (0: none known). A reader may keep what it reads
    // until that many bytes have come or the line has gone quiet, and hand them over as one chunk. Any
    // thread; the backends without a reader thread ignore it.
    virtual void expectReply(std::size_t bytes) { static_cast<void>(bytes); }

    // True when bytes have reached the machine that the chunk handler has not been given yet: waiting
    // in the system's input queue, or read by the reader and on their way to this thread. The link asks
    // before it sends a new request: such bytes were on the line first and cannot be its answer, but a
    // starved reader would deliver them only after the request went out.
    virtual bool hasUnreadInput() const { return false; }

    // A question any thread may ask, again and again, whether a port of this name is present now (a
    // lost adapter plugged back in), cheaper than opening it; empty when this kind of port cannot tell,
    // and then only an open finds out.
    virtual std::function<bool()> presenceProbe(const QString& name) const {
        static_cast<void>(name);
        return {};
    }

    // Exchange drivers (see ExchangeDriver). attachDriver returns false when the port cannot run one
    // (no reader thread of its own); the owner then paces its exchanges itself. Owner's thread only.
    virtual bool attachDriver(std::shared_ptr<ExchangeDriver> driver) {
        static_cast<void>(driver);
        return false;
    }
    // After it returns the driver is never called again.
    virtual void detachDriver() {}
    // The driver's deadline moved (it was resumed): the reader looks at it again now.
    virtual void wakeDriver() {}

    const QString& lastError() const { return m_lastError; }
    // The case of the last failure (None after a good open).
    PortError lastErrorKind() const { return m_lastErrorKind; }

    // Bytes received, in order, in chunks of any size.
    void setChunkHandler(ChunkHandler handler) { m_onChunk = std::move(handler); }
    // The reader stopped on a receive error (adapter unplugged, peer gone). No more bytes will arrive.
    void setErrorHandler(ErrorHandler handler) { m_onError = std::move(handler); }

  protected:
    QString m_lastError;
    PortError m_lastErrorKind = PortError::None;
    ChunkHandler m_onChunk;
    ErrorHandler m_onError;
};

using SerialPortFactory = std::function<std::unique_ptr<SerialPort>()>;

// Ports of the machine as libserialport lists them, in its order, followed by every existing port named
// in the environment variable FLOWDECK_EXTRA_PORTS (separated by ':' on POSIX, ';' on Windows) that is
// not listed yet. libserialport does not list pseudo-terminals, so a user who bridges a device through a
// pty (socat, a terminal server) or the demo's simulated KD71 names it there to see it in the dialog.
// GUI thread; it waits for the system's listing, which on Windows walks every device of the machine.
QStringList enumerateSerialPorts();
// The same list made on a thread of the global pool; only the names to add are taken on the calling
// thread (the GUI thread). The window asks for this one so that it never waits for the walk.
QFuture<QStringList> enumerateSerialPortsInBackground();

// Adds a port that enumerateSerialPorts lists from now on (after the others, while it exists), for a
// port named on the command line. Unlike FLOWDECK_EXTRA_PORTS it takes any name, separators included
// (/dev/serial/by-path names hold ':'). GUI thread only, like enumeration.
void listSerialPort(const QString& name);

// Whether a port of this name exists now, without opening it and without listing every device: on
// POSIX the device file (following links), on Windows the DOS device name ("COM5"). Any thread.
bool serialPortExists(const QString& name);

// The name a user typed (or a list gave) as the port layer uses it. On Windows "\\.\COM10" (the
// device path some programs want for COM10 and above), "//./COM10" and "com10" all are "COM10", the
// name libserialport lists and opens (it adds the device prefix itself: given the path it would add it
// twice). Elsewhere a name is a path and stays as it is, apart from surrounding blanks on both.
QString normalizedPortName(const QString& name);

// The production port: libserialport for every name it can open; on POSIX a pseudo-terminal that
// libserialport refuses (0.1.1 needs a sysfs entry and modem lines, which ptys lack) is opened with
// termios instead. Real serial ports always go through libserialport.
std::unique_ptr<SerialPort> makeSystemSerialPort();

// The libserialport backend on its own (tests, diagnostics).
std::unique_ptr<SerialPort> makeLibSerialPort();

#ifndef _WIN32
// The termios backend for pseudo-terminals (raw 8N1), POSIX only.
std::unique_ptr<SerialPort> makePtySerialPort();
// True for the slave side of a pseudo-terminal (following symbolic links).
bool isPseudoTerminal(const QString& path);
#endif

namespace serial_port_detail {

// normalizedPortName with the platform's rules chosen by the caller, so both can be tested anywhere.
QString normalizedPortName(const QString& name, bool windowsRules);

// What writing a whole frame asks of a port. A non-blocking write may take only part of it: libserialport
// 0.1.1 on Windows hands the driver one byte at a time and returns at the first byte the driver keeps
// pending (an asynchronous USB adapter), and a full output queue takes nothing at all.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Bytes taken now without waiting (0: none just now), or a negative library error.
    virtual int writeSome(std::span<const std::uint8_t> bytes) = 0;
    // Bytes taken within `limit`, waiting for the output to drain (0: none in time), or a negative error.
    virtual int writeWaiting(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) = 0;
};

struct WriteOutcome {
    std::size_t sent = 0;   // bytes the port took, from the start of the frame
    int error = 0;          // the negative error that ended the write, 0 when none did
    bool timedOut = false;  // the port took no more before the deadline
    bool whole() const { return error == 0 && !timedOut; }
};

// Writes the whole frame: what a short write left is sent after it, in order; when the port takes
// nothing, the rest waits for the output to drain until `deadline`. A frame never goes out in part
// without the caller hearing of it.
WriteOutcome writeWhole(ByteSink& sink, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point deadline);

// How long a frame of `bytes` may take to leave at `baudRate`: twice its wire time (10 bits a
// character) plus 100 ms for the driver and the adapter.
std::chrono::milliseconds writeAllowance(std::size_t bytes, int baudRate);

// Keeps what a reader reads until the answer the link waits for is whole. Every hand-over wakes the
// link's thread, and a slow line brings its bytes one by one: at 9600 baud that was nine wake-ups per
// answer instead of one. Bytes go on as soon as the expected count is held, or once the line has been
// quiet for 1.5 characters after the last of them (a frame's characters follow closer than that), so
// an answer of another length (an exception, noise, a cut frame) is late by at most that silence.
// Reader thread only, apart from expect().
class ReplyGatherer {
  public:
    using Stamp = SerialPort::ChunkStamp;

    // The quiet limit for a line at this rate: 1.5 characters of 10 bits, 750 us above 19200 baud (as
    // Modbus-RTU fixes it there). Drops whatever is held.
    void reset(int baudRate);
    // Any thread: the answer's length (0: hand every read over at once).
    void expect(std::size_t bytes) { m_expected.store(bytes); }

    // Adds what one read brought; true when the held bytes are to be handed over now.
    bool add(std::span<const std::uint8_t> bytes, Stamp stamp);
    bool holding() const { return !m_bytes.empty(); }
    // When the held bytes go even without more: the quiet limit after the last byte.
    Stamp deadline() const { return m_lastStamp + m_quietLimit; }
    // The held bytes (emptied) and the stamp of the read that brought the last of them.
    std::vector<std::uint8_t> take();
    Stamp lastStamp() const { return m_lastStamp; }
    std::chrono::nanoseconds quietLimit() const { return m_quietLimit; }

  private:
    std::atomic<std::size_t> m_expected{0};
    std::chrono::nanoseconds m_quietLimit{std::chrono::microseconds(750)};
    std::vector<std::uint8_t> m_bytes;
    Stamp m_lastStamp{};
};

// Hands chunks from a reader thread to the thread that owns the port. Each posted call carries the
// generation it was posted under; close() moves the generation on, so a chunk read before close() but
// delivered after it is dropped. Destroying the relay drops calls still waiting in the event queue.
class Relay {
  public:
    Relay();
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Reader side (any thread). beginRead() goes before every read from the system and is matched by
    // received() with what was read or by endEmptyRead(); from beginRead() until the bytes are handed
    // over, hasUndelivered() says true, so that bytes are never in neither place for an observer that
    // looks at the system's queue first and at the relay second. received() gathers the bytes into
    // answers (ReplyGatherer); handOverIfQuiet() sends on what the line left incomplete.
    void beginRead() { ++m_undelivered; }
    void endEmptyRead() { --m_undelivered; }
    void received(std::span<const std::uint8_t> bytes, SerialPort::ChunkStamp stamp,
                  const SerialPort::ChunkHandler* handler);
    void handOverIfQuiet(SerialPort::ChunkStamp now, const SerialPort::ChunkHandler* handler);
    void postError(QString message, const SerialPort::ErrorHandler* handler);
    ReplyGatherer& gatherer() { return m_gatherer; }
    const ReplyGatherer& gatherer() const { return m_gatherer; }

    // Owner side: invalidate everything posted so far.
    void cancelPending() { ++m_generation; }
    bool hasUndelivered() const { return m_undelivered.load() > 0; }

    // The exchange driver the reader serves (null: none), and how its frames are written. Set on the
    // owner's thread while the reader does not run, or before it starts.
    using FrameWriter = std::function<void(std::span<const std::uint8_t> frame)>;
    void setDriver(std::shared_ptr<ExchangeDriver> driver, FrameWriter writer);
    // Reader side: the driver's deadline (max without one) and its call when that has come. A frame the
    // driver wants sent is written after the call, outside every lock.
    ExchangeDriver::Stamp driverDeadline() const;
    void serviceDriver(ExchangeDriver::Stamp now);

  private:
    void handOver(const SerialPort::ChunkHandler* handler);

    std::unique_ptr<QObject> m_context;  // lives on the owner's thread; the target of the posted calls
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<int> m_undelivered{0};  // reads begun and not handed over (or dropped) yet
    ReplyGatherer m_gatherer;
    std::shared_ptr<ExchangeDriver> driver() const;
    void writeOutgoing(ExchangeDriver& driver);

    mutable std::mutex m_driverMutex;
    std::shared_ptr<ExchangeDriver> m_driver;
    FrameWriter m_writer;
};

// Called first on a reader thread: its waits end when asked, not up to the system's default slack later
// (50 µs on Linux, which lets timers be merged). The silence before each request is counted by those
// waits, so their slack is paid on every exchange; the reader sleeps in between and wakes no more often.
void useExactWaits();

#ifndef _WIN32
// Makes an open port ours alone, as serial tools on Linux do: an advisory lock that every program which
// asks for one respects (another Flowdeck, a terminal program), and the terminal's exclusive mode, which
// the kernel enforces for every later open by a program without administrator rights. False with errno
// set (EBUSY or EWOULDBLOCK when another program holds the port). Windows opens ports exclusively itself.
bool claimExclusively(int fd);
// Gives the terminal's exclusive mode back before the port is closed.
void releaseExclusive(int fd);
#endif

#ifndef _WIN32
// Ends a reader's wait at once: the reader polls the read end beside its port, close() writes one byte.
// Without it close() would wait on the window's thread until the reader's wait timed out.
class WakePipe {
  public:
    WakePipe() = default;
    ~WakePipe() { reset(); }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Makes a fresh pipe (close-on-exec, both ends); false with errno set when the system has none.
    bool make();
    void wake();
    // Empties the pipe (the reader, after a wake that was not a stop).
    void drain();
    void reset();
    int readEnd() const { return m_fds[0]; }

  private:
    int m_fds[2] = {-1, -1};
};
#endif

}  // namespace serial_port_detail
