// The device link left running with the tuning page's real time against a misbehaving simulated KD71: the
// eight status registers of the tuning page, plotted, read round after round by the pages' real-time
// loop (a sampling plan on a port that runs them, as every port here does) and stamped with a sample
// index, with the retry rule running for real. Passes when
//  - every value the link put into a register was sent by the device for that very register (the
//    simulator's trace is the record; its sensor values lie in distinct ranges, so a value shifted to
//    another register cannot hide);
//  - the chart buffers stay capped at 300 samples;
//  - resident memory after the warm-up (the first minute, or a third of a shorter run) grows by no more
//    than the allowance;
//  - the link keeps answering (some cycles complete in every report period).
//
//   flowdeck_soak [--minutes M | --seconds S] [--allow-kib K] [--out DIR] [--bind-onto DEV]
//                 [-- kd71-sim options]
//
// With --bind-onto the simulator's pseudo-terminal is bound onto DEV (a name with a sysfs entry, such as
// /dev/ttyS0) in a private mount namespace of this process, so the link opens it through libserialport as
// it would a UART: a port that answers without wire time, or with it under --line-timing. That needs
// root, and the modem-line shim preloaded (scripts/soak does both).
//
// Prints a progress line per report period and a summary; the exit status is 0 when every rule held.
#include "models/device.h"
#include "models/log_notifier.h"
#include "models/real_time_sampler.h"
#include "pages/kd71_registers.h"
#include "sim_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/mount.h>
#include <sys/resource.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Settings {
    double seconds = 600;
    long allowKiB = 1024;
    QString out;
    QString bindOnto;
    std::vector<std::string> simOptions;
};

bool parse(const QStringList& args, Settings& s) {
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == QLatin1String("--minutes")) {
            s.seconds = next().toDouble() * 60;
        } else if (a == QLatin1String("--seconds")) {
            s.seconds = next().toDouble();
        } else if (a == QLatin1String("--allow-kib")) {
            s.allowKiB = next().toLong();
        } else if (a == QLatin1String("--out")) {
            s.out = next();
        } else if (a == QLatin1String("--bind-onto")) {
            s.bindOnto = next();
        } else if (a == QLatin1String("--")) {
            for (++i; i < args.size(); ++i) s.simOptions.push_back(args[i].toStdString());
        } else {
            std::fprintf(stderr, "flowdeck_soak: unknown argument %s\n", qPrintable(a));
            return false;
        }
    }
    return s.seconds > 0;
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings settings;
    if (!parse(app.arguments(), settings)) {
        std::fprintf(stderr,
                     "usage: flowdeck_soak [--minutes M | --seconds S] [--allow-kib K] [--out DIR] "
                     "[--bind-onto DEV] [-- simulator options]\n");
        return 2;
    }
    QTemporaryDir scratch;
    const QString dir = settings.out.isEmpty() ? scratch.path() : settings.out;
    QDir().mkpath(dir);
    const QString tracePath = dir + QStringLiteral("/sim-trace.txt");
    const QString seenPath = dir + QStringLiteral("/applied-values.txt");

    std::vector<std::string> options = settings.simOptions;
    options.insert(options.end(), {"--trace", tracePath.toStdString()});
    SimProcess sim;
    std::string error;
    if (!sim.start(options, &error)) {
        std::fprintf(stderr, "flowdeck_soak: %s\n", error.c_str());
        return 2;
    }

    QString portPath = sim.path();
    if (!settings.bindOnto.isEmpty()) {
        if (!bindPortOnto(sim.path(), settings.bindOnto, &error)) {
            std::fprintf(stderr, "flowdeck_soak: %s\n", error.c_str());
            return 2;
        }
        portPath = settings.bindOnto;
    }

    LogNotifier log;
    long timeouts = 0, linkLost = 0;
    QObject::connect(&log, &LogNotifier::changed, [&] {
        timeouts += log.message().endsWith(QStringLiteral("串口通信超时\n"));
        linkLost += log.message().endsWith(QStringLiteral("串口连接中断\n"));
    });
    SerialModel link;
    link.setUiContext(&log);
    link.setPortName(portPath);
    link.setBaudRate(115200);
    link.open();
    if (!link.isOpen()) {
        std::fprintf(stderr, "flowdeck_soak: cannot open %s\n", qPrintable(portPath));
        return 2;
    }

    std::printf("port %s%s\n", qPrintable(portPath),
                settings.bindOnto.isEmpty() ? " (pseudo-terminal)" : " (through libserialport)");
    std::fflush(stdout);

    // The tuning page's pattern: all eight status registers ticked for the scope.
    const RegisterList& registers = tunningStatusRegisters();
    for (const RegisterPtr& reg : registers) reg->displayChart = true;

    // Every value applied, by register address, goes to a file (checked at the end) so that the checker
    // itself does not grow in memory while resident memory is watched.
    std::FILE* seen = std::fopen(seenPath.toLocal8Bit().constData(), "w");
    if (!seen) {
        std::fprintf(stderr, "flowdeck_soak: cannot write %s\n", qPrintable(seenPath));
        return 2;
    }

    // Whether one of a register's newest three samples carries the round's index.
    const auto hasRecentSample = [](const std::optional<ChartBuffer>& times, double round) {
        if (!times)
            return false;
        const auto newest = std::min<std::size_t>(3, times->size());
        return std::find(times->end() - std::ptrdiff_t(newest), times->end(), round) != times->end();
    };
    double sampleIndex = 0;
    long complete = 0, missing = 0, periodComplete = 0;
    bool chartsCapped = true;
    std::size_t chartMax = 0;
    // Each register's newest sample goes to the file once; a round is complete when every register has a
    // sample stamped with it. Rounds that passed between two wakes are not looked at (the window shows only
    // the newest), so "missing" counts only registers a finished round left without a value.
    std::vector<double> written(registers.size(), -1);
    double lastChecked = -1;
    auto collect = [&] {
        for (std::size_t i = 0; i < registers.size(); ++i) {
            const auto& times = registers[i]->chartTimeBuff;
            const auto& values = registers[i]->chartValueBuff;
            if (!times || !values || times->empty())
                continue;
            chartMax = std::max({chartMax, times->size(), values->size()});
            chartsCapped =
                chartsCapped && times->size() <= kChartBufferLimit && values->size() == times->size();
            if (times->back() != written[i]) {
                std::fprintf(seen, "%d %.17g\n", registers[i]->address, values->back());
                written[i] = times->back();
            }
        }
        // The round before the one in progress has ended.
        const double finished = sampleIndex - 2;
        if (finished <= lastChecked)
            return;
        lastChecked = finished;
        bool all = true;
        for (const RegisterPtr& reg : registers) {
            if (!hasRecentSample(reg->chartTimeBuff, finished)) {
                all = false;
                ++missing;
            }
        }
        if (all) {
            ++complete;
            ++periodComplete;
        }
    };
    RealTimeLoop realTime(link, sampleIndex, {[&] { return registers; }, collect, {}});
    const auto cycles = [&] { return long(sampleIndex); };

    QElapsedTimer clock;
    clock.start();
    const double warmUp = std::min(60.0, settings.seconds / 3);
    const double period = std::min(30.0, std::max(1.0, settings.seconds / 10));
    long warmRss = -1, maxRss = 0, lastRss = 0;
    double warmCpu = 0;
    bool stalled = false;
    double nextReport = period;
    QTimer watch;
    watch.setInterval(1000);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const double t = double(clock.elapsed()) / 1000;
        lastRss = residentKiB();
        if (warmRss < 0 && t >= warmUp) {
            warmRss = lastRss;
            warmCpu = cpuSeconds();
        }
        if (warmRss >= 0)
            maxRss = std::max(maxRss, lastRss);
        if (t >= nextReport) {
            std::printf("%6.0f s  cycles %ld  complete %ld  missing samples %ld  RSS %ld KiB  timeouts %ld\n",
                        t, cycles(), complete, missing, lastRss, timeouts);
            std::fflush(stdout);
            stalled = stalled || periodComplete == 0;
            periodComplete = 0;
            nextReport += period;
        }
        if (t >= settings.seconds)
            app.quit();
    });
    realTime.start();
    watch.start();
    app.exec();
    realTime.stop();
    const double wall = double(clock.elapsed()) / 1000;
    const double cpu = cpuSeconds() - warmCpu;
    std::fclose(seen);
    link.close();
    sim.stop();

    // What the device sent, by status address, from its own trace.
    std::map<int, std::set<double>> sent;
    long requests = 0, drops = 0;
    for (const TraceLine& t : readTrace(tracePath)) {
        ++requests;
        drops += t.fate == "drop";
        if (t.function == 4 && t.fate == "reply")
            sent[t.address].insert(wordsValue(t.words));
    }
    long wrong = 0, checked = 0;
    std::map<int, std::pair<double, double>> ranges;
    {
        std::ifstream in(seenPath.toStdString());
        int address;
        double value;
        while (in >> address >> value) {
            ++checked;
            const auto it = sent.find(address);
            if (it == sent.end() || !it->second.count(value)) {
                if (++wrong <= 10)
                    std::printf("WRONG: register %d got %.9g, which the device never sent for it\n", address,
                                value);
            }
            auto& range = ranges.try_emplace(address, value, value).first->second;
            range.first = std::min(range.first, value);
            range.second = std::max(range.second, value);
        }
    }

    const long growth = warmRss >= 0 ? maxRss - warmRss : 0;
    std::printf(
        "\nsimulator requests %ld (dropped on purpose %ld), cycles %ld, complete %ld, missing samples %ld\n",
        requests, drops, cycles(), complete, missing);
    std::printf("values checked %ld, in a wrong register %ld\n", checked, wrong);
    for (const auto& [address, range] : ranges)
        std::printf("  status %2d: %.6g .. %.6g\n", address, range.first, range.second);
    std::printf("chart buffers: largest %zu (limit %zu)\n", chartMax, kChartBufferLimit);
    std::printf(
        "RSS after warm-up %ld KiB, highest later %ld KiB, at the end %ld KiB (growth %ld KiB, allowed "
        "%ld)\n",
        warmRss, maxRss, lastRss, growth, settings.allowKiB);
    std::printf("CPU after warm-up %.1f s over %.0f s wall (%.1f %%)\n", cpu, wall - warmUp,
                100 * cpu / std::max(1.0, wall - warmUp));
    std::printf("time-out lines in the log: %ld, link lost: %ld\n", timeouts, linkLost);

    const bool ok =
        wrong == 0 && checked > 0 && chartsCapped && growth <= settings.allowKiB && !stalled && linkLost == 0;
    std::printf("%s\n", ok ? "SOAK PASSED" : "SOAK FAILED");
    return ok ? 0 : 1;
}
