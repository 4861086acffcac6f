#pragma once

#include "models/define.h"
#include "models/frame_codec.h"
#include "models/serial_port.h"
#include "models/task.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class LogNotifier;

// Frame-hex trace of everything sent and received. Off by default; switch it on with
// QT_LOGGING_RULES="flowdeck.link.debug=true" when a device misbehaves.
Q_DECLARE_LOGGING_CATEGORY(lcLink)

// One queued request. Held by shared pointer: the retry tick compares the head with the request it saw
// at its previous tick by identity.
struct DeviceComBuff {
    int functionCode = 0;
    int registerAddress = 0;
    int replyLength = 0;
    Bytes payload;
    RegisterPtr target;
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
    ~SerialModel() override;

    // Ports
    const QStringList& portList() const { return m_portList; }
    void refreshPort();
    const QString& portName() const { return m_portName; }
    void setPortName(const QString& name) { m_portName = name; }
    int baudRate() const { return m_baudRate; }
    void setBaudRate(int rate) { m_baudRate = rate; }
    int deviceAddress() const { return m_deviceAddress; }
    void setDeviceAddress(int address) { m_deviceAddress = address; }
    bool isOpen() const { return m_isOpen; }
    void open();
    void close();

    // Requests
    DeviceComBuffPtr readRegister(const RegisterPtr& reg);
    void writeRegister(const RegisterPtr& reg);
    // Queue the request and finish true when its reply was applied, false when it left the queue
    // unanswered (or nothing could be queued). Callers judge by reg->updated afterwards.
    Task<bool> asyncReadRegister(RegisterPtr reg);
    Task<bool> asyncWriteRegister(RegisterPtr reg);
    std::size_t queueLength() const { return m_requestQueue.size(); }
    // Puts the queue head on the wire after the inter-frame pause (a resend when it was sent already).
    void sendCommand();

    // Where time-out warnings go; unset means they are dropped silently.
    void setUiContext(LogNotifier* log);

    // Recording
    bool isRecording() const { return m_isRecording; }
    void startRecord(const QString& path);
    void stopRecord();
    const std::optional<QString>& recordFile() const { return m_recordFile; }
    double recordTime() const { return m_recordTime; }
    // "data-202435-973.tvdata": local date and time without leading zeros.
    static QString proposedRecordFileName(const QDateTime& now);

    // The retry tick; the 500 ms timer only calls this, tests call it directly.
    void pollTick();
    void dispose();

    // The silence kept before every frame: the Modbus-RTU gap of 3.5 character times (10 bits each) at
    // the baud rate, a fixed 1.75 ms above 19200, rounded up to whole milliseconds (never below 1 ms).
    // A device that frames requests by line silence would otherwise merge or drop back-to-back frames.
    static std::chrono::milliseconds interFramePause(int baudRate);
    // The silence a new request waits for before its first sending: the pause above plus one and a half
    // character times, so that the first character of a frame still following (a device repeating its
    // reply after the shortest legal gap) arrives inside the window. Bytes arriving in the window cannot
    // answer the new request; they are discarded and the window starts again.
    static std::chrono::milliseconds quietWindow(int baudRate);
    // How often one new request restarts its quiet window before it is sent regardless (a line that
    // chatters without end must not keep the queue from moving; the retry rule then takes over).
    static constexpr int kMaxQuietRestarts = 32;
    // The shortest time in which an answer of replyLength bytes to a request of requestLength bytes can
    // be complete on a line at the baud rate: both frames' wire time, less 10 % for clock tolerance.
    static std::chrono::microseconds minimumAnswerTime(std::size_t requestLength, std::size_t replyLength,
                                                       int baudRate);
    // How long the link stays quiet after a resent request was answered, before the next request.
    static constexpr std::chrono::milliseconds kRetryPeriod{500};
    static constexpr int kMaxResends = 3;

  signals:
    void portStateChanged();

  protected:
    // Where the head request stands. Only a head on the wire can be answered: bytes that arrive in any
    // other state cannot be its reply and are discarded.
    enum class LinkState {
        Idle,             // queue empty
        Pausing,          // a new head waits for a quiet line before its first sending
        WaitingForReply,  // the head has been sent at least once (a resend may be pausing)
        Settling,         // the previous head needed resends; wait out its late answers
    };

    // A coroutine waiting for its register's reply (asyncReadRegister / asyncWriteRegister).
    struct Waiter {
        RegisterPtr reg;
        DeviceComBuffPtr request;
        std::optional<bool> result;
        std::coroutine_handle<> handle;
    };
    struct WaitAwaiter {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->result.has_value(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
        bool await_resume() const noexcept { return waiter->result.value_or(false); }
    };
    WaitAwaiter waitFor(RegisterPtr reg, DeviceComBuffPtr request);
    // Ends waits: true for those whose register was updated; with `dropped`, false for those whose
    // request is among the dropped ones. Coroutines resume later from the event loop, never from here.
    void settleWaiters(const std::vector<DeviceComBuffPtr>* dropped);
    void finishWaiter(const std::shared_ptr<Waiter>& waiter, bool result);

    DeviceComBuffPtr enqueue(const RegisterPtr& reg, RequestLayout layout);
    void transmitHead();
    void onChunk(std::span<const std::uint8_t> chunk);
    void onReceiveError(const QString& message);
    void resolveFrame();
    void resolveCommand();
    bool replyMatchesHead(std::span<const std::uint8_t> frame, const DeviceComBuff& head) const;
    void dropQueue();
    void endSettling();
    void discardReceived();
    void recordReply(int functionCode, const RegisterInformation& reg, double value);
    void appendRecordText(const QString& text);
    void warn(const QString& text);
    void attachPort();

    QStringList m_portList;
    // Bytes received and not yet consumed start at m_rxStart; the consumed prefix is cut off now and
    // then, so scanning a long stream stays linear.
    Bytes m_rxBuffer;
    std::size_t m_rxStart = 0;
    QString m_portName;
    int m_baudRate = 9600;
    int m_lineBaud =
        9600;  // the rate the port was opened at: the line's timing, whatever the dialog says now
    int m_deviceAddress = 1;
    SerialPortFactory m_portFactory;
    std::unique_ptr<SerialPort> m_port;
    std::deque<DeviceComBuffPtr> m_requestQueue;
    DeviceComBuffPtr m_pendingRequest;
    int m_retryCount = 0;
    bool m_replyReceived = false;
    bool m_isOpen = false;
    QPointer<LogNotifier> m_uiContext;
    QTimer m_pollTimer;
    bool m_isRecording = false;
    std::optional<QString> m_recordFile;
    double m_recordTime = 0.0;

    LinkState m_state = LinkState::Idle;
    int m_headSendings = 0;                                    // how often the current head went on the wire
    QTimer m_sendTimer;                                        // the pause before a sending
    QTimer m_settleTimer;                                      // the quiet period after an answered resend
    std::optional<std::chrono::milliseconds> m_pauseOverride;  // tests: no real pause
    int m_quietRestarts = 0;  // restarts of the current new head's quiet window
    // When the head first went on the wire, and how long that frame was: on a line with wire timing an
    // answer completing sooner than both frames' wire time cannot be the head's.
    std::chrono::steady_clock::time_point m_headFirstSent;
    std::size_t m_headFrameLength = 0;
    std::optional<bool> m_wireTimingOverride;  // tests and simulated lines: decide instead of the port
    std::function<std::chrono::steady_clock::time_point()> m_now = [] {
        return std::chrono::steady_clock::now();
    };
    bool wireTiming() const;
    bool tooEarlyForTheHead(std::size_t replyLength) const;
    bool m_recordFailing = false;  // the last append failed (warn once per run of failures)
    bool m_disposed = false;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};
