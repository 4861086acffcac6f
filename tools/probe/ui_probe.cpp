// The whole program, measured the way a user runs it: the same start-up as main.cpp, then, through the
// window's own widgets, the tuning page with its eight status values ticked for the scope and "实时"
// pressed, against the simulated KD71 on a pseudo-terminal. Prints one key=value line per figure:
//
//   startup_ms          from exec to the window's first paint (kernel start time, 10 ms resolution)
//   startup_main_ms     from main() to the window's first paint
//   idle_cpu_pct        (user + system) / wall of this process with the port open and nothing sampled
//   idle_rss_kib        resident memory at the end of that period
//   realtime_cpu_pct    the same with the tuning page in real time, eight registers plotted
//   realtime_rss_kib    resident memory at the end of that period
//   realtime_cycles     sampling cycles completed in that period
//   hold_rss_kib        resident memory after a further --hold-seconds in real time (when asked)
//
//   flowdeck_probe [--seconds S] [--hold-seconds H] [--line-timing]   (on a display, e.g. under xvfb-run)
//
// Without --line-timing the simulator answers at once on a bare pty at 115200 (the fast case); with it
// the simulator behaves like a 9600-baud cable (wire time and gaps), as a real KD71 does.
#include "app/my_app.h"
#include "app/my_home_page.h"
#include "models/device.h"
#include "pages/kd71_registers.h"
#include "pages/kd71_tunning_page.h"
#include "sim_process.h"

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point mainStart = Clock::now();

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long value = -1;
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

// Milliseconds since the kernel started this process (field 22 of /proc/self/stat, in clock ticks).
double msSinceExec() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double started = std::stod(field) / double(sysconf(_SC_CLK_TCK));
    return (double(now.tv_sec) + double(now.tv_nsec) / 1e9 - started) * 1000;
}

double msSinceMain() {
    return std::chrono::duration<double, std::milli>(Clock::now() - mainStart).count();
}

// Notes the window's first paint.
class FirstPaint : public QObject {
  public:
    std::function<void()> onPainted;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && onPainted) {
            auto done = std::move(onPainted);
            onPainted = nullptr;
            // After this paint has been carried out and flushed.
            QTimer::singleShot(0, this, done);
        }
        return QObject::eventFilter(watched, event);
    }
};

// CPU share of the process over a period of wall time.
struct Period {
    double cpu0 = 0;
    Clock::time_point wall0;
    void start() {
        cpu0 = cpuSeconds();
        wall0 = Clock::now();
    }
    double percent() const {
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        return 100 * (cpuSeconds() - cpu0) / wall;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TORVA"));
    QApplication::setApplicationName(QStringLiteral("Flowdeck"));
    MyApp::applyTheme(app);

    int seconds = 20, holdSeconds = 0;
    bool lineTiming = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--line-timing"))
            lineTiming = true;
        else if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--hold-seconds") && i + 1 < args.size())
            holdSeconds = args[++i].toInt();
    }
    const int baud = lineTiming ? 9600 : 115200;

    FirstPaint firstPaint;
    MyApp root;
    SimProcess sim;
    Period period;
    double samplesAtStart = 0;
    int status = 0;
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "flowdeck_probe: %s\n", why);
        status = 1;
        QCoreApplication::exit(status);
    };

    // The steps run one after another from the event loop; each schedules the next.
    std::function<void()> openPort, startRealTime, measureRealTime, hold;
    firstPaint.onPainted = [&] {
        std::printf("startup_ms=%.0f\nstartup_main_ms=%.0f\n", msSinceExec(), msSinceMain());
        std::fflush(stdout);
        QTimer::singleShot(500, openPort);
    };
    openPort = [&] {
        std::string error;
        std::vector<std::string> simArgs{"--baud", std::to_string(baud)};
        if (lineTiming)
            simArgs.push_back("--line-timing");
        if (!sim.start(simArgs, &error))
            return fail(error.c_str());
        // What the serial-port dialog does on "打开" with the simulator's port chosen.
        SerialModel& link = root.serialModel();
        link.setPortName(sim.path());
        link.setBaudRate(baud);
        link.open();
        if (!link.isOpen())
            return fail("cannot open the simulator's port");
        // Let the open settle, then measure the idle program with the port open.
        QTimer::singleShot(2000, [&] {
            period.start();
            QTimer::singleShot(seconds * 1000, [&] {
                std::printf("idle_cpu_pct=%.2f\nidle_rss_kib=%ld\n", period.percent(), residentKiB());
                std::fflush(stdout);
                startRealTime();
            });
        });
    };
    startRealTime = [&] {
        QWidget* page = root.window()->currentPage();
        if (!qobject_cast<KD71TunningPage*>(page)) {
            for (int i = 0; i < 3 && !qobject_cast<KD71TunningPage*>(page); ++i) {
                root.window()->setSelectedIndex(i);
                page = root.window()->currentPage();
            }
        }
        if (!qobject_cast<KD71TunningPage*>(page))
            return fail("no tuning page");
        // Tick every status value for the scope, as a user selects them in the list.
        for (QListWidget* list : page->findChildren<QListWidget*>()) {
            if (list->count() == int(tunningStatusRegisters().size()))
                list->selectAll();
        }
        QAbstractButton* realTime = nullptr;
        for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("实时") && button->isCheckable())
                realTime = button;
        }
        if (!realTime)
            return fail("no 实时 button");
        realTime->click();
        // A little time to fill the scope, then the measured period.
        QTimer::singleShot(2000, [&] {
            samplesAtStart = tunningStatusRegisters().front()->chartIndexBuff;
            period.start();
            QTimer::singleShot(seconds * 1000, measureRealTime);
        });
    };
    measureRealTime = [&] {
        int plotted = 0;
        for (const RegisterPtr& reg : tunningStatusRegisters())
            plotted +=
                reg->displayChart.value_or(false) && reg->chartTimeBuff && !reg->chartTimeBuff->empty();
        std::printf("realtime_cpu_pct=%.2f\nrealtime_rss_kib=%ld\nrealtime_cycles=%.0f\nplotted=%d\n",
                    period.percent(), residentKiB(),
                    tunningStatusRegisters().front()->chartIndexBuff - samplesAtStart, plotted);
        std::fflush(stdout);
        if (plotted != int(tunningStatusRegisters().size()))
            return fail("not every status register is plotted");
        if (holdSeconds <= 0) {
            QCoreApplication::exit(status);
            return;
        }
        QTimer::singleShot(holdSeconds * 1000, hold);
    };
    hold = [&] {
        std::printf("hold_rss_kib=%ld\nhold_seconds=%d\n", residentKiB(), holdSeconds);
        std::fflush(stdout);
        QCoreApplication::exit(status);
    };

    // Leaving goes through exit(): quit() would ask the window to close, and the window answers every
    // close request with its confirmation.
    MyHomePage* window = root.run();
    window->installEventFilter(&firstPaint);
    app.exec();
    root.serialModel().close();
    sim.stop();
    return status;
}
