#pragma once

#include "models/define.h"
#include "models/frame_codec.h"
#include "models/link/device_ref.h"
#include "models/link/exchange_engine.h"
#include "models/link/frame_scanner.h"
#include "models/link/link_clock.h"
#include "models/link/link_event.h"
#include "models/link/serial_port.h"
#include "models/recording_writer.h"
#include "models/sampling_plan.h"
#include "models/task.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

class LogNotifier;

// The Modbus exception codes as the log names them ("非法数据地址" for 02).
QString modbusExceptionText(int code);

class SerialModel;
// What the user reads when the link's last open failed (its port name and rate; see open_failure.h).
QString openFailureMessage(const SerialModel& link);

// Frame-hex trace of everything sent and received. Off by default; switch it on with
// QT_LOGGING_RULES="flowdeck.link.debug=true" when a device misbehaves.
Q_DECLARE_LOGGING_CATEGORY(lcLink)

// How a request ended. Pending while it is queued.
enum class RequestOutcome : std::uint8_t {
    Pending,
    Answered,   // its reply was applied
    Refused,    // the device answered with an exception reply (exceptionCode says which)
    Dropped,    // unanswered after its last resend, or queued behind one that was
    Discarded,  // taken off the queue by a close or by the link's end
};

// One queued request and its record: what was sent, how often, when, and how it ended. Held by shared
// pointer: the retry tick compares the head with the request it saw at its previous tick by identity,
// and a caller that wants the fate keeps the record after the request left the queue.
struct DeviceComBuff {
    using TimePoint = std::chrono::steady_clock::time_point;

    int functionCode = 0;
    int registerAddress = 0;
    int replyLength = 0;
    Bytes payload;
    RegisterPtr target;
    // A block read's registers, by address, first = target; their values come from one reply. Empty
    // for a request of one register.
    std::vector<RegisterPtr> members;

    std::uint64_t id = 0;  // in queueing order, from 1
    Bytes frame;           // as last sent (the device address is read at each sending)
    int sendCount = 0;
    TimePoint queuedAt{};
    TimePoint firstSentAt{};
    TimePoint lastSentAt{};
    TimePoint answeredAt{};  // when the reader read the reply's last chunk
    RequestOutcome outcome = RequestOutcome::Pending;
    std::uint8_t exceptionCode = 0;
};
using DeviceComBuffPtr = std::shared_ptr<DeviceComBuff>;

// The program's one connection to the device: the serial port, the request queue (only the head is on
// the wire), the receive buffer, the 500 ms retry tick and the record file. Pages hand it records; it
// builds frames, sends them and writes each reply straight into the record its request names.
// It notifies (portStateChanged) only when the port is opened or closed, never on replies.
//
// PAGE-FACING API. The device link owns the implementation; pages, dialogs and the scope use only what
// is declared public here.
class SerialModel : public QObject {
    Q_OBJECT
  public:
    explicit SerialModel(QObject* parent = nullptr);
    // Ports come from the factory (tests hand in a scripted fake). The placeholder port is made at once.
    explicit SerialModel(SerialPortFactory portFactory, QObject* parent = nullptr);
    // Tests hand in a clock whose timers they fire by hand.
    SerialModel(SerialPortFactory portFactory, std::shared_ptr<LinkClock> clock, QObject* parent = nullptr);
    ~SerialModel() override;

    // Ports
    const QStringList& portList() const { return m_portList; }
    // Lists the ports now, waiting for the system (the command line, tests).
    void refreshPort();
    // Lists the ports on another thread (on Windows the system's listing walks every device, long enough
    // to stall the window); portListChanged() follows on this thread once the new list is in. A refresh
    // asked while one runs lists again once it ends.
    void refreshPortInBackground();
    const QString& portName() const { return m_portName; }
    void setPortName(const QString& name) { m_portName = name; }
    int baudRate() const { return m_baudRate; }
    void setBaudRate(int rate) { m_baudRate = rate; }
    int deviceAddress() const { return m_deviceAddress; }
    // Queued requests go to the device named at their sending; a running plan stays with its own.
    void setDeviceAddress(int address);
    bool isOpen() const { return m_isOpen; }
    void open();
    void close();
    // Why the last open failed, as the system said it (empty after a good open).
    QString lastOpenError() const;
    // The case of that failure (busy, permission denied, rate not supported, device gone).
    PortError lastOpenErrorKind() const;
    // After a lost connection (not after close()) the link reopens the same port name this often until
    // it is back, or until the user closes or opens a port.
    // The period doubles with each failed attempt, up to kMaxReconnectPeriod: a port that another
    // program took over, or a device that comes and goes, is not hammered.
    static constexpr std::chrono::milliseconds kReconnectPeriod{1000};
    static constexpr std::chrono::milliseconds kMaxReconnectPeriod{8000};
    bool isReconnecting() const { return m_linkDown && !m_isOpen; }
    // Counts the opens: a sample of another session (after a reconnect or a port switch) must not be
    // joined to one of the session before.
    std::uint64_t session() const { return m_session; }

    using DeviceRef = ::DeviceRef;
    // The device now chosen (the open port's name, or the chosen one while closed, and the address).
    DeviceRef currentDevice() const;
    // Whether the port that device is on is open now.
    bool reaches(const DeviceRef& device) const { return m_isOpen && m_openedPortName == device.port; }

    // Requests
    DeviceComBuffPtr readRegister(const RegisterPtr& reg);
    void writeRegister(const RegisterPtr& reg);
    // Queue the request and finish true when its reply was applied, false when it left the queue
    // unanswered (or nothing could be queued). Callers judge by reg->updated afterwards.
    Task<bool> asyncReadRegister(RegisterPtr reg);
    Task<bool> asyncWriteRegister(RegisterPtr reg);
    // The same, finishing with the request's record (its outcome, sendings and stamps) for callers that
    // want the fate; null when nothing could be queued.
    Task<DeviceComBuffPtr> asyncReadRequest(RegisterPtr reg);
    Task<DeviceComBuffPtr> asyncWriteRequest(RegisterPtr reg);
    // The same for one device: sent to its address; ended at once as Discarded (never sent) while its
    // port is not the open one.
    Task<DeviceComBuffPtr> asyncReadRequestTo(RegisterPtr reg, DeviceRef device);
    Task<DeviceComBuffPtr> asyncWriteRequestTo(RegisterPtr reg, DeviceRef device);
    // One read of several registers of one table whose addresses follow each other without a gap (at
    // most kMaxReadWords words, sorted by address): one request, one reply, every member's value
    // written from it. Sent to `device` when given (as asyncReadRequestTo), else to the chosen address.
    // A refusal is not warned of: the caller reads the members one by one then (see readsSingly).
    Task<DeviceComBuffPtr> asyncReadBlock(std::vector<RegisterPtr> members,
                                          std::optional<DeviceRef> device = std::nullopt);
    // Whether the device once refused (or left unanswered) a block read that held the register, and
    // answered it alone: it is read alone from then on. Kept per port and address for the link's life.
    bool readsSingly(const DeviceRef& device, RegisterType table, int address) const;
    void noteReadsSingly(const DeviceRef& device, RegisterType table, int address);
    std::size_t queueLength() const { return m_requestQueue.size(); }
    // Asks the exchange engine to look at the queue now (it puts the head on the wire after the
    // inter-frame pause; nothing to do when it is there already).
    void sendCommand();
    // Ends the head now as unanswered (Dropped, without resends and without the time-out warning) and
    // moves on to the next request. For callers that wait no longer than a deadline of their own: the
    // bus scan probes addresses where mostly nothing answers, and the retry rule's two seconds per
    // silent address would make a scan take hours. Bytes of the abandoned exchange are discarded.
    void abandonHead();

    // Where time-out warnings go; unset means they are dropped silently.
    void setUiContext(LogNotifier* log);

    // Events: the last ones kept in a ring, every one told to the observers. An observer removes itself
    // before it goes.
    const LinkEventRing& events() const { return m_events; }
    void addObserver(LinkObserver* observer);
    void removeObserver(LinkObserver* observer);
    LinkClock& clock() const { return *m_clock; }

    // Recording (the file stays open while recording; see RecordingWriter). A failed write stops the
    // recording and tells the user which file and why.
    bool isRecording() const { return m_recorder.isRecording(); }
    void startRecord(const QString& path);
    void stopRecord();
    const std::optional<QString>& recordFile() const { return m_recorder.file(); }
    // When the record now running started (the link's clock): its times count from here.
    LinkClock::TimePoint recordStartedAt() const { return m_recorder.since(); }
    // "data-202435-973.tvdata": local date and time without leading zeros.
    static QString proposedRecordFileName(const QDateTime& now);

    // The retry tick; the 500 ms timer only calls this, tests call it directly.
    void pollTick();
    // The link's end: the tick stops, queued requests are discarded and every coroutine still waiting on
    // the link is resumed now (its wait ends unanswered), not from an event loop that may not run again.
    // Requests made afterwards end at once, discarded. Call it from the event loop, not from a link
    // observer.
    void dispose();

    // The silence kept before every frame: the Modbus-RTU gap of 3.5 character times (10 bits each) at
    // the baud rate, a fixed 1.75 ms above 19200, rounded up to whole milliseconds (never below 1 ms).
    // A device that frames requests by line silence would otherwise merge or drop back-to-back frames.
    static std::chrono::milliseconds interFramePause(int baudRate);
    // The same silence to the microsecond, as a sampling plan keeps it on the reader's thread.
    static std::chrono::microseconds silentInterval(int baudRate);
    // The silence a new request waits for before its first sending: the pause above, counted on a line
    // with wire timing from the last byte received. Bytes arriving in the window cannot answer the new
    // request; they are discarded and the window starts again. A repeat that begins only after the
    // window is told apart by its bytes (see holdIfRepeat), not by waiting longer on every request.
    static std::chrono::milliseconds quietWindow(int baudRate);
    // How often one new request restarts its quiet window before it is sent regardless (a line that
    // chatters without end must not keep the queue from moving; the retry rule then takes over).
    static constexpr int kMaxQuietRestarts = 32;
    // The retry period by default: an unanswered request is resent after one to two periods. It is
    // also how long the link stays quiet after a resent request was answered, before the next request.
    static constexpr std::chrono::milliseconds kRetryPeriod{500};
    static constexpr std::chrono::milliseconds kMinResponseTimeout{100};
    static constexpr std::chrono::milliseconds kMaxResponseTimeout{5000};
    static constexpr int kMaxResends = 3;
    // Slow gateways, radio modems and long lines need a longer period; clamped to the bounds above.
    void setResponseTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds responseTimeout() const { return m_retryPeriod; }

    // What the link is doing now, for diagnostics and tests (read-only; the rules above drive it).
    // Only a request on the wire can be answered: bytes that arrive in any other state cannot be its
    // reply and are discarded.
    enum class LinkState {
        Idle,             // nothing to send
        Pausing,          // the next request waits for a quiet line before its first sending
        WaitingForReply,  // a request has been sent at least once (a resend may be pausing)
        Settling,         // the last request was answered; answers it still owes may arrive
    };

    LinkState state() const;
    // The queued requests, head first.
    const std::deque<DeviceComBuffPtr>& requests() const { return m_requestQueue; }
    // Resends of the request on the wire so far under the retry rule (0..kMaxResends).
    int retryCount() const { return m_engine->retryCount(); }
    // Restarts of the next request's quiet window so far.
    int quietRestarts() const { return m_engine->quietRestarts(); }
    // Bytes received and not consumed yet.
    std::size_t bufferedBytes() const { return m_engine->bufferedBytes(); }
    // What the link learned of the device at `address` on this port: its answer times.
    AnswerTiming answerTiming(int address) const { return m_engine->timingOf(std::uint8_t(address & 0xFF)); }
    // Benchmarks only: the pause before each sending replaced (zero: none at all), or back to the rule.
    void overridePause(std::optional<std::chrono::milliseconds> pause);

    // Sampling plans (models/sampling_plan.h): the plan's requests are sent and answered by the exchange
    // engine on the port's reader thread, at the line's pace whatever the window's thread is doing; the
    // answers are written into their registers (value, chart buffers, recording) here, when the window's
    // thread collects them. Requests queued meanwhile go first, after the exchange on the wire. A plan
    // reads the device it started on, whatever address is chosen later. One plan at a time; null when
    // the port is closed, a plan runs already, or the plan names no register.
    std::shared_ptr<SamplingRun> startPlan(const SamplingPlan& plan);
    // No request after the one on the wire; the run then ends as Stopped.
    void stopPlan(SamplingRun& run);
    bool isPlanRunning() const { return m_planRun != nullptr; }
    // Takes what the engine produced. The engine's host posts this; tests call it directly.
    void collectPlan();

  signals:
    void portStateChanged();
    // A background refresh brought a list that differs from the one before.
    void portListChanged();
    // The port that was lost is open again (after portStateChanged).
    void reconnected();

  private:
    using TimePoint = LinkClock::TimePoint;

    // A coroutine waiting for its register's reply (asyncReadRegister / asyncWriteRegister).
    struct Waiter {
        RegisterPtr reg;
        DeviceComBuffPtr request;
        std::optional<bool> result;
        std::coroutine_handle<> handle;
        bool untilOutcome = false;  // ends with its own request, not with any update of the register
    };
    struct WaitAwaiter {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->result.has_value(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
        bool await_resume() const noexcept { return waiter->result.value_or(false); }
    };
    WaitAwaiter waitFor(RegisterPtr reg, DeviceComBuffPtr request, bool untilOutcome);
    // Ends waits: true for those whose register was updated; false for those whose request ended
    // without an answer (dropped, refused, discarded). Coroutines resume later from the event loop,
    // never from here.
    void settleWaiters();
    void finishWaiter(const std::shared_ptr<Waiter>& waiter, bool result);
    // Resumes the coroutines whose waits ended (from the event loop, or at dispose).
    void resumeFinished();

    DeviceComBuffPtr enqueue(const RegisterPtr& reg, RequestLayout layout,
                             std::optional<DeviceRef> device = std::nullopt,
                             std::vector<RegisterPtr> members = {});
    void onReceiveError(const QString& message);
    bool openPort();
    void closePort(LinkEventKind why);
    void tryReconnect();
    void reopenLostPort();
    void forgetLoss();
    std::chrono::milliseconds reconnectDelay() const;
    void noteDeviceAnswered();
    void attachPort();
    ExchangeEngine::Timing engineTiming() const;

    // The engine's host: the open port's reader runs it; while no port does, a timer here does (its
    // writes then fail, and the retry rule ends the requests as on a dead line).
    void hostEngine();
    void runEngineHere();
    void wakeEngine();
    // Takes what the engine produced and applies it here: events, finished requests, plan answers.
    void collect();
    void finishRequest(const ExchangeEngine::Finished& finished);
    void noteSending(const LinkEvent& event);
    void applyPlanAnswers(const std::vector<ExchangeEngine::PlanAnswer>& answers);
    void endPlanRun(const ExchangeEngine::Output& output);
    void warnRefused(const QString& name, int address, int code);

    void recordReply(int functionCode, const RegisterInformation& reg, double value, TimePoint answeredAt);
    void stopRecordOnFailure(const std::optional<QString>& problem);
    void warn(const QString& text);
    void note(LinkEventKind kind, const DeviceComBuff* request, std::span<const std::uint8_t> bytes = {},
              std::uint32_t count = 0, TimePoint at = {});
    // Keeps the event and tells the observers.
    void noteEvent(const LinkEvent& event);
    // The frame-hex trace (lcLink) of what was sent and heard.
    void traceFrame(const LinkEvent& event);
    // Writes a read reply into its register: value, chart buffer, recording (the round's time is taken
    // from `answeredAt`). The value, or none for a write.
    std::optional<double> applyReply(RegisterInformation& reg, int functionCode,
                                     std::span<const std::uint8_t> frame, TimePoint answeredAt,
                                     int wordOffset = 0);
    // A request's reply into its register, or into every member of a block read.
    void applyAnswer(const DeviceComBuff& request, std::span<const std::uint8_t> frame, TimePoint answeredAt);
    void scheduleResume(std::coroutine_handle<> handle);

    // The engine's results wait for this thread; one collection is posted at a time.
    struct Collector {
        std::mutex mutex;
        SerialModel* link = nullptr;  // cleared when the link goes
        std::atomic<bool> posted{false};
    };
    std::shared_ptr<Collector> m_collector = std::make_shared<Collector>();
    std::shared_ptr<ExchangeEngine> m_engine;
    bool m_engineOnPort = false;  // the open port's reader runs it
    std::shared_ptr<SamplingRun> m_planRun;
    std::vector<RegisterPtr> m_planRegisters;
    std::vector<int> m_planFunctions;
    // What the engine learned of each device, per port (a reopened port keeps it; another port not).
    std::map<QString, std::map<std::uint8_t, AnswerTiming>> m_answerTimings;
    // Registers each device answers only alone (see readsSingly), per port and address.
    std::map<QString, std::map<int, std::set<std::pair<int, int>>>> m_singleReads;

    QStringList m_portList;
    QFutureWatcher<QStringList>* m_portListing = nullptr;  // the background listing, made on first use
    QFutureWatcher<bool>* m_presenceCheck = nullptr;       // the reconnect's question, likewise
    bool m_listAgain = false;                              // a refresh was asked while the listing ran
    QString m_portName;
    int m_baudRate = 9600;
    int m_lineBaud =
        9600;  // the rate the port was opened at: the line's timing, whatever the dialog says now
    int m_deviceAddress = 1;
    SerialPortFactory m_portFactory;
    std::unique_ptr<SerialPort> m_port;
    std::deque<DeviceComBuffPtr> m_requestQueue;
    bool m_isOpen = false;
    QPointer<LogNotifier> m_uiContext;
    RecordingWriter m_recorder;

    std::chrono::milliseconds m_retryPeriod = kRetryPeriod;
    std::shared_ptr<LinkClock> m_clock;
    std::unique_ptr<LinkClock::Timer> m_pollTimer;  // the retry tick
    std::unique_ptr<LinkClock::Timer> m_sendTimer;  // the engine's deadlines while no port runs it
    std::unique_ptr<LinkClock::Timer> m_reconnectTimer;
    std::optional<std::chrono::milliseconds> m_pauseOverride;  // benchmarks: no pause at all
    int m_reconnectAttempts = 0;      // since the loss: the period doubles up to kMaxReconnectPeriod
    bool m_reconnectPending = false;  // a presence question is out
    bool m_linkDown = false;          // lost, and no answer since: told once
    bool m_backTold = false;
    QString m_openedPortName;     // the port the link opened last: a reconnect reopens it only
    std::uint64_t m_session = 0;  // counts the opens: a new session's samples start a new segment
    // Request numbers, shared with the engine (a plan's requests take theirs there).
    std::shared_ptr<std::atomic<std::uint64_t>> m_requestIds =
        std::make_shared<std::atomic<std::uint64_t>>(1);
    TimePoint m_lastReceivedAt{};
    bool m_disposed = false;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
    std::deque<std::coroutine_handle<>> m_resumes;  // waits ended, coroutines not resumed yet
    LinkEventRing m_events;
    std::vector<LinkObserver*> m_observers;
};
