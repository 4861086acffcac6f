#pragma once

// kd71-sim as a child process of a test: started with its options, its pseudo-terminal path read from
// its first line, and always stopped again, even when the test fails half-way or the test process dies.

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator; true once it printed the path to connect to (within a few seconds).
    bool start(const std::vector<std::string>& options, std::string* error = nullptr);
    const QString& path() const { return m_path; }
    pid_t pid() const { return m_pid; }

    // True when the simulator ended by itself within the time given (it is reaped then).
    bool exitsWithin(std::chrono::milliseconds limit);
    // SIGTERM, a bounded wait, then SIGKILL. Harmless when not running.
    void stop();

  private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    QString m_path;
};

// One line of the simulator's --trace file: the request as the device saw it and the register values
// it held afterwards (what a read carried, what a write left behind).
struct TraceLine {
    long number = 0;
    int function = 0;
    int address = 0;
    int count = 0;
    std::string fate;  // reply, drop, exception, garbled; meter, meter-exception
    std::vector<unsigned> words;
    // The name=value fields: "rx" and "tx" (when the request arrived, when its answer went out), and with
    // --trace-loops "t", "carrier", "carrier.valve", ...
    std::map<std::string, double> loops;
};
std::vector<TraceLine> readTrace(const QString& file);

// The value a read of `words` carries to the host: one register unsigned, two registers a single whose
// low-order half is in the first register.
double wordsValue(const std::vector<unsigned>& words);
