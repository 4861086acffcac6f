// One cell of the link's sweep: the device link against a simulated KD71 with one answer time and one set
// of faults, for a while, and every value it filed checked against the simulator's own trace.
//
//   flowdeck_sweep --mode queue|plan [--seconds S] [--baud B] [--bind-onto DEV] [--out DIR]
//                  [-- kd71-sim options]
//
//   queue  the pages' and the command line's way: one awaited read at a time through the request queue,
//          over the eight status registers and the two calibration tables (22 registers the simulator
//          is given distinct values for, so a value filed one register off cannot hide)
//   plan   real time: the eight status registers plotted, read round after round by a sampling plan
//
// Every value the link filed must be one the device sent for that very register (status values lie in
// distinct ranges; the calibration values are made distinct here). Prints one line of key=value fields:
//   checked  values filed and checked       wrong   values filed under another register (must be 0)
//   gaveup   requests the link gave up on   sent, resent, discarded (bytes the engine could not place)
//   reads_s  answered reads a second
// and, for a wrong value, the register, the value and the trace lines that carried it. The exit status
// is 0 when nothing was wrong and something was checked.
//
// With --bind-onto the simulator's pty is bound onto DEV in a private mount namespace so the link opens
// it through libserialport (needs root and the modem-line shim preloaded; scripts/sweep does both).
#include "models/device.h"
#include "models/link/link_event.h"
#include "models/real_time_sampler.h"
#include "models/register_batches.h"
#include "pages/kd71_registers.h"
#include "sim_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/mount.h>

#include <sched.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Settings {
    QString mode = QStringLiteral("plan");
    double seconds = 30;
    int baud = 9600;
    QString out;
    QString bindOnto;
    std::vector<std::string> simOptions;
};

bool parse(const QStringList& args, Settings& s) {
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == QLatin1String("--mode")) {
            s.mode = next();
        } else if (a == QLatin1String("--seconds")) {
            s.seconds = next().toDouble();
        } else if (a == QLatin1String("--baud")) {
            s.baud = next().toInt();
        } else if (a == QLatin1String("--out")) {
            s.out = next();
        } else if (a == QLatin1String("--bind-onto")) {
            s.bindOnto = next();
        } else if (a == QLatin1String("--")) {
            for (++i; i < args.size(); ++i) s.simOptions.push_back(args[i].toStdString());
        } else {
            std::fprintf(stderr, "flowdeck_sweep: unknown argument %s\n", qPrintable(a));
            return false;
        }
    }
    return s.seconds > 0 && s.baud > 0 &&
           (s.mode == QLatin1String("queue") || s.mode == QLatin1String("plan"));
}

// The simulator's pty bound onto `device` for this process only: the private namespace is made before
// anything is mounted, so the bind never reaches the machine's /dev.
bool bindPortOnto(const QString& pty, const QString& device, std::string* why) {
    if (geteuid() != 0) {
        *why = "binding a port needs root (a private mount namespace)";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(pty.toLocal8Bit().constData(), device.toLocal8Bit().constData(), nullptr, MS_BIND, nullptr) !=
            0) {
        *why = "binding " + pty.toStdString() + " onto " + device.toStdString() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The registers the queue reads: the status rows and both calibration tables.
RegisterList queueRows() {
    RegisterList rows = tunningStatusRegisters();
    for (const RegisterList& table : calibrationRegisters())
        rows.insert(rows.end(), table.begin(), table.end());
    return rows;
}

// A configuration memory giving every calibration register a value no other register holds: counts 3
// and 4, floats 100.5, 101.5, ... (status values never come near them).
bool writeDistinctFlash(const QString& path) {
    std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "w");
    if (!file)
        return false;
    std::fprintf(file, "kd71-flash 2\n");
    int next = 0;
    for (const RegisterList& table : calibrationRegisters()) {
        for (const RegisterPtr& reg : table) {
            if (reg->dataType == DataType::Int) {
                std::fprintf(file, "%d %d\n", reg->address, 3 + next % 2);
                continue;
            }
            const auto bits = std::bit_cast<std::uint32_t>(float(100.5 + next++));
            std::fprintf(file, "%d %u\n%d %u\n", reg->address, bits & 0xFFFF, reg->address + 1, bits >> 16);
        }
        ++next;
    }
    return std::fclose(file) == 0;
}

int functionOf(const RegisterInformation& reg) {
    return reg.registerType == RegisterType::Status ? 4 : 3;
}

// What the link did, from its events; each event also goes to a file (the link's side of the trace).
struct EventCounts final : LinkObserver {
    long sent = 0, resent = 0, dropped = 0, discardedBytes = 0;
    std::FILE* log = nullptr;
    void onLinkEvent(const LinkEvent& e) override {
        if (log)
            note(e);
        switch (e.kind) {
            case LinkEventKind::Sent:
                ++sent;
                break;
            case LinkEventKind::Resent:
                ++resent;
                break;
            case LinkEventKind::Dropped:
                ++dropped;
                break;
            case LinkEventKind::StrayBytesDiscarded:
            case LinkEventKind::LateRepeatDiscarded:
                discardedBytes += e.count;
                break;
            default:
                break;
        }
    }
    // "at kind request count bytes": at in CLOCK_MONOTONIC seconds, as the simulator's rx= and tx= are.
    void note(const LinkEvent& e) const {
        const double at = std::chrono::duration<double>(e.at.time_since_epoch()).count();
        std::fprintf(log, "%.6f %s %llu %u", at, linkEventKindName(e.kind), (unsigned long long)e.requestId,
                     e.count);
        for (std::uint8_t b : e.frame()) std::fprintf(log, " %02x", b);
        std::fputc('\n', log);
    }
};

struct Filed {
    int function;
    int address;
    double value;
};

// The pages' way: one awaited read after another, until `running` turns false.
Task<void> readInTurn(SerialModel& link, RegisterList rows, const bool& running, std::vector<Filed>& filed) {
    while (running) {
        for (const RegisterPtr& reg : rows) {
            const DeviceComBuffPtr request = co_await link.asyncReadRequest(reg);
            if (request && request->outcome == RequestOutcome::Answered && reg->dataBuff)
                filed.push_back({functionOf(*reg), reg->address, *reg->dataBuff});
            if (!running)
                break;
        }
    }
}

// Every sample the chart buffers gained since the last call (samples carry increasing indexes).
struct SampleCollector {
    RegisterList rows;
    std::vector<double> lastIndex;
    std::vector<Filed>* filed;

    void collect() {
        lastIndex.resize(rows.size(), -1);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& times = rows[i]->chartTimeBuff;
            const auto& values = rows[i]->chartValueBuff;
            if (!times || !values || times->empty())
                continue;
            std::size_t first = times->size();
            while (first > 0 && (*times)[first - 1] > lastIndex[i]) --first;
            for (std::size_t k = first; k < times->size(); ++k)
                filed->push_back({4, rows[i]->address, (*values)[k]});
            lastIndex[i] = times->back();
        }
    }
};

struct Verdict {
    long checked = 0, wrong = 0;
};

Verdict check(const std::vector<Filed>& filed, const std::vector<TraceLine>& trace) {
    std::map<std::pair<int, int>, std::set<double>> sent;
    for (const TraceLine& t : trace) {
        if ((t.function == 3 || t.function == 4) && t.fate == "reply")
            sent[{t.function, t.address}].insert(wordsValue(t.words));
    }
    Verdict v;
    for (const Filed& f : filed) {
        ++v.checked;
        const auto it = sent.find({f.function, f.address});
        if (it != sent.end() && it->second.count(f.value))
            continue;
        if (++v.wrong > 5)
            continue;
        std::printf("WRONG: function %d register %d got %.9g, which the device never sent for it; sent by:\n",
                    f.function, f.address, f.value);
        for (const TraceLine& t : trace) {
            if (t.fate == "reply" && wordsValue(t.words) == f.value)
                std::printf("  trace #%ld: function %d register %d\n", t.number, t.function, t.address);
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings settings;
    if (!parse(app.arguments(), settings)) {
        std::fprintf(stderr,
                     "usage: flowdeck_sweep --mode queue|plan [--seconds S] [--baud B] [--bind-onto DEV] "
                     "[--out DIR] [-- simulator options]\n");
        return 2;
    }
    QTemporaryDir scratch;
    const QString dir = settings.out.isEmpty() ? scratch.path() : settings.out;
    QDir().mkpath(dir);
    const QString tracePath = dir + QStringLiteral("/sim-trace.txt");
    const QString flashPath = dir + QStringLiteral("/flash.txt");
    if (!writeDistinctFlash(flashPath)) {
        std::fprintf(stderr, "flowdeck_sweep: cannot write %s\n", qPrintable(flashPath));
        return 2;
    }

    std::vector<std::string> options = settings.simOptions;
    options.insert(options.end(), {"--baud", std::to_string(settings.baud), "--trace",
                                   tracePath.toStdString(), "--flash", flashPath.toStdString()});
    SimProcess sim;
    std::string error;
    if (!sim.start(options, &error)) {
        std::fprintf(stderr, "flowdeck_sweep: %s\n", error.c_str());
        return 2;
    }
    QString portPath = sim.path();
    if (!settings.bindOnto.isEmpty()) {
        if (!bindPortOnto(sim.path(), settings.bindOnto, &error)) {
            std::fprintf(stderr, "flowdeck_sweep: %s\n", error.c_str());
            return 2;
        }
        portPath = settings.bindOnto;
    }

    // What the reads fill in, and the reads themselves, outlive the link: its end resumes every read still
    // waiting on it.
    std::vector<Filed> filed;
    filed.reserve(1 << 16);
    bool running = true;
    std::optional<Task<void>> reads;
    SerialModel link;
    EventCounts counts;
    const QString eventsPath = dir + QStringLiteral("/link-events.txt");
    counts.log = std::fopen(eventsPath.toLocal8Bit().constData(), "w");
    link.addObserver(&counts);
    link.setPortName(portPath);
    link.setBaudRate(settings.baud);
    link.open();
    if (!link.isOpen()) {
        std::fprintf(stderr, "flowdeck_sweep: cannot open %s: %s\n", qPrintable(portPath),
                     qPrintable(link.lastOpenError()));
        return 2;
    }

    double sampleIndex = 0;
    const bool queue = settings.mode == QLatin1String("queue");
    const RegisterList& status = tunningStatusRegisters();
    // Plotted only for real time: the queue's reads are checked by their own records.
    for (const RegisterPtr& reg : status) reg->displayChart = !queue;
    SampleCollector collector{status, {}, &filed};
    RealTimeLoop realTime(link, sampleIndex, {[&] { return status; }, [&] { collector.collect(); }, {}});
    if (queue)
        reads.emplace(readInTurn(link, queueRows(), running, filed));
    else
        realTime.start();

    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(int(settings.seconds * 1000), &app, [&] {
        running = false;
        realTime.stop();
        if (!queue)
            collector.collect();
        app.quit();
    });
    app.exec();
    const double wall = double(clock.elapsed()) / 1000;
    const std::size_t filedAtEnd = filed.size();
    link.close();
    link.dispose();
    link.removeObserver(&counts);
    if (counts.log)
        std::fclose(counts.log);
    sim.stop();
    filed.resize(filedAtEnd);  // reads ended by the close file nothing; keep only what came before

    const Verdict v = check(filed, readTrace(tracePath));
    std::printf("checked=%ld wrong=%ld gaveup=%ld sent=%ld resent=%ld discarded=%ld reads_s=%.1f\n",
                v.checked, v.wrong, counts.dropped, counts.sent, counts.resent, counts.discardedBytes,
                double(v.checked) / std::max(1.0, wall));
    return v.wrong == 0 && v.checked > 0 ? 0 : 1;
}
