#pragma once

#include "models/device.h"
#include "models/link/link_clock.h"
#include "models/link/link_event.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// What a bus scan probes: one port, its rates in order, an address range.
struct ScanPlan {
    QString port;
    std::vector<int> baudRates;  // probed in this order
    int firstAddress = 1;
    int lastAddress = 247;  // the highest Modbus slave address
    bool stopAtFirst = false;
    // Time an answer may take beyond its wire time: the device's own turnaround plus the latency of USB
    // adapters, which hold received bytes up to 16 ms before handing them over.
    std::chrono::milliseconds latencyMargin{25};
};

// The rates in the order a scan tries them: the KD71's default first, then the rates devices are most
// often set to; rates not known here keep their order at the end.
std::vector<int> scanRateOrder(std::span<const int> offered);

// How long a probe waits for its answer after it went out: the wire time of the request, the silence
// that ends it and the answer at that rate, plus the margin. Not the retry rule: a silent address must
// cost tens of milliseconds, not two seconds.
std::chrono::milliseconds probeDeadline(int baudRate, std::chrono::milliseconds margin);

// How long the plan takes when nothing answers (quiet window and deadline of every probe).
std::chrono::milliseconds estimatedScanTime(const ScanPlan& plan);

// The read every KD71 answers: configuration register 3, the device's own address.
RegisterPtr makeScanProbeRegister();

// A device that answered. An exception reply is an answer too: something listens at that address.
struct ScanFinding {
    QString port;
    int baudRate = 0;
    int address = 0;
    std::optional<double> reportedAddress;  // what the address register said
    std::optional<int> exceptionCode;       // the device refused the read
};

enum class ScanEnd { Completed, StoppedAtFirst, Cancelled, Failed };

// Probes every address of a plan at each of its rates over a link that nothing else uses while the scan
// runs: it closes the link's port, opens it at each rate, sends one read per address and gives each
// probe its own short deadline, after which it abandons the request. A CRC error is counted, and the
// address is probed once more (noise may have hit a real answer), but never taken for a device. The
// link's port is closed again at the end. Display-free: the scan window shows what it reports.
class BusScanner : public QObject, private LinkObserver {
    Q_OBJECT
  public:
    explicit BusScanner(SerialModel& link, QObject* parent = nullptr);
    ~BusScanner() override;

    void start(const ScanPlan& plan);
    // Ends the probe on the wire now; finished(Cancelled) follows from the event loop.
    void cancel();
    bool isRunning() const { return m_running; }

    const ScanPlan& plan() const { return m_plan; }
    const std::vector<ScanFinding>& findings() const { return m_findings; }
    int crcErrors() const { return m_crcErrors; }
    int probesDone() const { return m_done; }
    int probesTotal() const;
    int currentBaudRate() const;
    int currentAddress() const { return m_address; }
    // Rates the port refused; they are skipped, not fatal.
    const std::vector<int>& skippedRates() const { return m_skippedRates; }
    // Why the scan failed (the port could not be opened, or was lost).
    const QString& failure() const { return m_failure; }

  signals:
    void progressed();
    void found(const ScanFinding& finding);
    void finished(ScanEnd end);

  private:
    void onLinkEvent(const LinkEvent& event) override;
    void post(void (BusScanner::*step)());
    void beginRate();
    void sendProbe();
    void probeEnded();
    void nextAddress();
    void finish(ScanEnd end);

    SerialModel& m_link;
    ScanPlan m_plan;
    std::unique_ptr<LinkClock::Timer> m_deadline;
    bool m_running = false;
    bool m_cancelled = false;
    std::size_t m_rateIndex = 0;
    int m_address = 0;
    RegisterPtr m_probeRegister;
    DeviceComBuffPtr m_probe;
    bool m_probeEnding = false;
    bool m_retried = false;    // this address was probed again after a CRC error
    int m_probeCrcErrors = 0;  // during the current probe
    bool m_deadlineExtended = false;
    int m_crcErrors = 0;
    int m_done = 0;
    std::vector<ScanFinding> m_findings;
    std::vector<int> m_skippedRates;
    QString m_failure;
};
