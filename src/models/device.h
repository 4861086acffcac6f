#pragma once

#include "models/define.h"
#include "models/frame_codec.h"
#include "models/task.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>

class LogNotifier;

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

    // Where time-out warnings go; unset means they are dropped silently.
    void setUiContext(LogNotifier* log) { m_uiContext = log; }

    // Recording
    bool isRecording() const { return m_isRecording; }
    void startRecord(const QString& path);
    void stopRecord();
    // "data-202435-973.tvdata": local date and time without leading zeros.
    static QString proposedRecordFileName(const QDateTime& now);

    // The retry tick; the 500 ms timer only calls this, tests call it directly.
    void pollTick();
    void dispose();

signals:
    void portStateChanged();

protected:
    QStringList m_portList;
    QString m_portName;
    int m_baudRate = 9600;
    int m_deviceAddress = 1;
    bool m_isOpen = false;
    std::deque<DeviceComBuffPtr> m_requestQueue;
    QPointer<LogNotifier> m_uiContext;
    bool m_isRecording = false;
};
