/*
 * Runs the simulator as a forked child whose standard output is a pipe, and turns its trace file
 * into records the tests can compare. `start` forks, then collects output until the first newline,
 * which ends the path. `m_pid` and `m_stdout` are the shared state, with -1 meaning no child and
 * no pipe. A start that fails goes through `stop`, which asks `exitsWithin` to reap the child
 * before it resorts to SIGKILL.
 */
#include "sim_process.h"

#include <QFile>
#include <QTextStream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <thread>

#ifndef KD71_SIM_PATH
#error "KD71_SIM_PATH must name the kd71-sim executable"
#endif

bool SimProcess::start(const std::vector<std::string>& options, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    int out[2];
    if (pipe(out) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> args{KD71_SIM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers lead into the strings of `args`, so `args` must not change or go away before
    // `execv` has used them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0)
        return fail(std::string("fork: ") + std::strerror(errno));
    if (m_pid == 0) {
#ifdef __linux__
        // A test process that crashes or is killed takes its simulator with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between `fork` and `prctl`, no death signal will come; the changed
        // parent id shows that case, and the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
#endif
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its write end: while it stayed open, `read` would never report end
    // of file, and a child that exits early would only show as a timeout.
    close(out[1]);
    m_stdout = out[0];

    std::string line;
    // Fixed once, outside the loop, so output arriving in small pieces does not extend the 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_stdout, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return fail("kd71-sim printed no path within 5 s");
        char buffer[256];
        const ssize_t n = read(m_stdout, buffer, sizeof buffer);
        if (n <= 0)
            return fail("kd71-sim ended before printing its path");
        line.append(buffer, std::size_t(n));
    }
    m_path = QString::fromStdString(line.substr(0, line.find('\n')));
    return true;
}

bool SimProcess::exitsWithin(std::chrono::milliseconds limit) {
    if (m_pid <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The status is checked before the first sleep, so even a limit of zero notices a child that
    // has already ended.
    do {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void SimProcess::stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!exitsWithin(std::chrono::seconds(3))) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // The read end stays open while the child lives; closing it sooner would let a later write to
    // its standard output raise SIGPIPE.
    if (m_stdout >= 0) {
        close(m_stdout);
        m_stdout = -1;
    }
}

std::vector<TraceLine> readTrace(const QString& file) {
    std::vector<TraceLine> lines;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    while (!f.atEnd()) {
        std::istringstream in(f.readLine().toStdString());
        TraceLine t;
        if (!(in >> t.number >> t.function >> t.address >> t.count >> t.fate))
            continue;
        unsigned w;
        while (in >> w) t.words.push_back(w);
        // The first token that is not a number ends the words and sets the fail bit; without this
        // reset the `key=value` loop would read nothing.
        in.clear();
        std::string field;
        while (in >> field) {
            if (const auto eq = field.find('='); eq != std::string::npos)
                t.loops[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
        }
        lines.push_back(std::move(t));
    }
    return lines;
}

// The first word supplies the low 16 bits: {0x0000, 0x3F80} becomes 0x3F800000, which is 1.0.
// Other word counts give -1e300, which neither a register nor a single can hold.
double wordsValue(const std::vector<unsigned>& words) {
    if (words.size() == 1)
        return words[0];
    if (words.size() != 2)
        return -1e300;
    return std::bit_cast<float>(std::uint32_t(words[0] & 0xFFFF) | (std::uint32_t(words[1] & 0xFFFF) << 16));
}
