// Flowdeck's libserialport backend end to end against kd71-sim.
//
// libserialport 0.1.1 cannot open a pseudo-terminal: it looks every port up in sysfs, and it asks for
// the modem lines, which a pty refuses. So the simulator's pty is bound onto /dev/ttyS0 (which has a
// sysfs entry) inside a private mount namespace of a child process, and a small preloaded shim answers
// the modem-line requests on ptys; there libserialport_driver runs the backend and the link against the
// simulator. The bind exists only in that namespace and ends with it: the machine's /dev is never
// changed. Where no such namespace can be made (no privilege, no user namespaces, a seccomp filter) the
// test is skipped and says why.
#include "libserialport_e2e.h"
#include "sim_process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifndef LSP_DRIVER_PATH
#error "LSP_DRIVER_PATH must name libserialport_driver"
#endif
#ifndef LSP_SHIM_PATH
#error "LSP_SHIM_PATH must name the pty modem-line shim"
#endif

extern char** environ;

namespace {

using namespace lsp_e2e;

// The steps of setting up the namespace in the child, reported back when one fails.
enum class Step : int { Unshare = 1, Setgroups, UidMap, GidMap, MakePrivate, Bind, Exec };

struct StepFailure {
    Step step;
    int error;
};

const char* stepName(Step step) {
    switch (step) {
        case Step::Unshare:
            return "unshare (new mount namespace)";
        case Step::Setgroups:
            return "writing /proc/self/setgroups";
        case Step::UidMap:
            return "writing /proc/self/uid_map";
        case Step::GidMap:
            return "writing /proc/self/gid_map";
        case Step::MakePrivate:
            return "making the mounts private";
        case Step::Bind:
            return "bind-mounting the pty onto /dev/ttyS0";
        case Step::Exec:
            return "starting the driver";
    }
    return "?";
}

// Steps whose failure means the namespace cannot be made here, rather than a fault of ours.
bool meansNoNamespace(const StepFailure& f) {
    if (f.step == Step::Bind)
        return f.error == EPERM || f.error == EACCES;
    return f.step != Step::Exec;
}

struct DriverRun {
    std::optional<StepFailure> setupFailure;
    bool finished = false;
    int exitStatus = -1;
    std::string output;
};

std::vector<std::string> driverEnvironment() {
    std::vector<std::string> env;
    std::string preload = LSP_SHIM_PATH;
    std::string asan = "verify_asan_link_order=0";  // the shim comes before the sanitizer runtime
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("LD_PRELOAD="))
            preload += ":" + entry.substr(11);
        else if (entry.starts_with("ASAN_OPTIONS="))
            asan = entry.substr(13) + ":" + asan;
        else if (!entry.starts_with("FLOWDECK_EXTRA_PORTS="))
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

bool writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// Runs the driver in a child with its own mount namespace (and, when we are not root, its own user
// namespace in which we are) where `pty` is bound onto kBoundPort.
DriverRun runDriverInNamespace(const std::string& pty, std::chrono::seconds limit) {
    DriverRun run;
    // Everything the child needs is prepared here: after fork only plain system calls are safe.
    const bool asRoot = geteuid() == 0;
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1";
    std::vector<std::string> env = driverEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string driver = LSP_DRIVER_PATH;
    std::string color = "--gtest_color=no";
    char* argv[] = {driver.data(), color.data(), nullptr};

    int status[2];
    int out[2];
    if (pipe2(status, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        run.output = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        auto fail = [&](Step step) {
            const StepFailure failure{step, errno};
            [[maybe_unused]] ssize_t n = write(status[1], &failure, sizeof failure);
            _exit(77);
        };
        if (asRoot) {
            if (unshare(CLONE_NEWNS) != 0)
                fail(Step::Unshare);
        } else {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                fail(Step::Unshare);
            if (!writeFile("/proc/self/setgroups", "deny"))
                fail(Step::Setgroups);
            if (!writeFile("/proc/self/uid_map", uidMap))
                fail(Step::UidMap);
            if (!writeFile("/proc/self/gid_map", gidMap))
                fail(Step::GidMap);
        }
        // Before anything is mounted: with shared propagation the bind would reach the machine's /dev.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail(Step::MakePrivate);
        if (mount(pty.c_str(), kBoundPort, nullptr, MS_BIND, nullptr) != 0)
            fail(Step::Bind);
        execve(argv[0], argv, envp.data());
        fail(Step::Exec);
    }
    close(status[1]);
    close(out[1]);
    if (child < 0) {
        run.output = std::string("fork: ") + std::strerror(errno);
        close(status[0]);
        close(out[0]);
        return run;
    }

    // The status pipe closes on a successful exec; a failed step writes to it first.
    StepFailure failure{};
    ssize_t got;
    do {
        got = read(status[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got == ssize_t(sizeof failure))
        run.setupFailure = failure;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0) {
            kill(child, SIGKILL);
            run.output += "\n[the driver did not finish in time and was killed]\n";
            break;
        }
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.output.append(buffer, std::size_t(n));
    }
    close(out[0]);
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.finished = WIFEXITED(wstatus);
    run.exitStatus = run.finished ? WEXITSTATUS(wstatus) : -1;
    return run;
}

struct stat statOrZero(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0)
        std::memset(&st, 0, sizeof st);
    return st;
}

// With line timing the simulator paces its answers like a cable; without, it answers at once, as a
// virtual null-modem pair or a USB CDC-ACM device does behind a serial-port name.
class LibSerialPortE2E : public ::testing::TestWithParam<bool> {};

TEST_P(LibSerialPortE2E, BackendListsOpensConfiguresAndTalksToTheSimulator) {
    if (access(kBoundPort, F_OK) != 0)
        GTEST_SKIP() << "no " << kBoundPort << " to bind the simulator's pty onto";
    if (access(kSysfsEntry, F_OK) != 0)
        GTEST_SKIP() << "no " << kSysfsEntry << ": libserialport would not know the port";
    const struct stat before = statOrZero(kBoundPort);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tracePath = dir.filePath(QStringLiteral("trace.txt"));
    SimProcess sim;
    std::string error;
    std::vector<std::string> options = {"--baud",  std::to_string(kBaud),  "--keep-open", "--quiet-sensors",
                                        "--trace", tracePath.toStdString()};
    if (GetParam())
        options.push_back("--line-timing");
    ASSERT_TRUE(sim.start(options, &error)) << error;

    const DriverRun run = runDriverInNamespace(sim.path().toStdString(), std::chrono::seconds(90));
    std::cout << run.output << std::flush;

    // Whatever happened in the child, the bind never reached this namespace.
    const struct stat after = statOrZero(kBoundPort);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_ino, before.st_ino);

    if (run.setupFailure) {
        const StepFailure& f = *run.setupFailure;
        const std::string why = std::string(stepName(f.step)) + ": " + std::strerror(f.error);
        if (meansNoNamespace(f))
            GTEST_SKIP() << "no private mount namespace can be made here (" << why << ")";
        FAIL() << why;
    }
    ASSERT_TRUE(run.finished) << "the driver crashed or was killed";
    ASSERT_EQ(run.exitStatus, 0) << "the driver's checks failed (its output is above)";

    // The simulator, a peer that shares no code with us, received every write with its value.
    const std::vector<TraceLine> trace = readTrace(tracePath);
    for (const WriteCase& w : kWrites) {
        SCOPED_TRACE(w.address);
        bool seen = false;
        for (const TraceLine& t : trace) {
            if ((t.function == 6 || t.function == 16) && t.address == w.address && t.fate == "reply")
                seen = seen || wordsValue(t.words) == w.value;
        }
        EXPECT_TRUE(seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Line, LibSerialPortE2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Timed" : "Instant"; });

}  // namespace
