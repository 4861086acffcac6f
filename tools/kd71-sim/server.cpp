#include "server.h"

#include "kd71_device.h"
#include "reference_meter.h"

#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kd71 {

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool setCloexecNonblock(int fd, bool nonblock) {
    const int fdFlags = fcntl(fd, F_GETFD);
    const int flFlags = fcntl(fd, F_GETFL);
    return fdFlags >= 0 && flFlags >= 0 && fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
           fcntl(fd, F_SETFL, nonblock ? flFlags | O_NONBLOCK : flFlags & ~O_NONBLOCK) == 0;
}

// The length of a request frame as libmodbus reads it off the line (address, function, fields, CRC),
// for the functions a meter is asked; 0 for others. libmodbus does not say how many bytes a request for
// another address took, and the meter's requests are such requests to it.
int requestFrameLength(const std::uint8_t* frame) {
    switch (frame[1]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return 8;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return 9 + frame[6];
        default:
            return 0;
    }
}

// One request on its way through the device: received, acted on once the line has told the device it is
// complete, answered when its time has come and every earlier answer is out. Answers leave in the order
// of the requests, as from a device that serves one line.
struct Exchange {
    std::uint64_t number = 0;  // the device's count of its requests, or the meter's of its own
    bool meter = false;
    std::size_t kd71 = 0;  // which KD71 on the line (0: the one at --address), unless for the meter
    bool silent = false;   // garbled or dropped: nothing to act on, nothing to answer
    std::vector<std::uint8_t> request;
    double receivedAt = 0;
    double completeAt = 0;  // the request's wire time and the silence after it have passed
    ReplyPlan plan;
    bool processed = false;
    std::vector<std::uint8_t> reply;  // empty: no answer (a broadcast)
    std::string trace;                // the trace line as of the processing, without its times
    double releaseAt = 0;
};

// One KD71 on the line: the one at --address, then one for each --also-address. Each has its own
// registers, gas model and flash file, and counts its own requests (the faults' "every Nth" too), as
// modules side by side on one RS-485 bus.
struct Kd71 {
    int address = 1;
    std::unique_ptr<Device> device;
    std::uint64_t requests = 0;
};

class Server {
  public:
    explicit Server(const Options& options) : m_options(options), m_rng(options.seed ^ 0x5eedu) {}
    ~Server();
    int run();

  private:
    bool openPseudoTerminal();
    bool openPort();
    bool stopRequested();
    // Waits `seconds`, or less when a stop signal comes in. Returns false on a stop signal.
    bool pause(double seconds);
    // Writes the bytes, one character time apart when the line is imitated. False when the host is gone.
    bool send(const std::vector<std::uint8_t>& bytes);
    bool writeAll(const std::uint8_t* data, std::size_t size);
    std::vector<std::uint8_t> buildReply(const std::uint8_t* request, int length, modbus_mapping_t* mapping,
                                         bool inMap);
    // Reads one frame off the line and queues what it asks; false when the host has gone.
    bool receive(std::vector<std::uint8_t>& request);
    // A request libmodbus took for another slave: for the meter, for another KD71, or for nobody here.
    void receiveForOther(std::vector<std::uint8_t>& request, double receivedAt);
    // Queues a request for one KD71: its number, its fate by the faults (or garbled at a wrong rate).
    void enqueueForKd71(std::size_t kd71, const std::uint8_t* request, int length, double receivedAt);
    void enqueue(Exchange exchange);
    // Checks a frame for another address with libmodbus as that slave: its length, 0 when it is none.
    int receiveAs(int address, std::vector<std::uint8_t>& frame);
    void createDevices();
    void process(Exchange& exchange);
    // A read of more registers than --max-read allows: refused like one outside the map.
    bool tooLongARead(const std::uint8_t* request) const;
    void processMeter(Exchange& exchange);
    // Acts on every queued request whose time has come, in order.
    void processDue(double now);
    bool headDue(double now) const;
    double nextWake() const;
    // Sends the first queued answer (or lets a silent one go); false when the server has to stop.
    bool sendHead();
    bool hostRateMatches() const;
    void forgetOtherSlavesAnswer();
    std::string traceText(std::uint64_t number, const std::uint8_t* request, const char* fate,
                          const std::uint16_t* holding, const std::uint16_t* input, const Device* loops,
                          int inputStart = 0) const;
    void writeTrace(const Exchange& exchange, double sentAt);

    Options m_options;
    std::mt19937 m_rng;
    std::vector<Kd71> m_kd71s;  // [0] at --address
    std::size_t m_metered = 0;  // the KD71 the reference meter measures: the one addressed last
    modbus_t* m_ctx = nullptr;
    int m_wire = -1;
    int m_heldSlave = -1;  // our own handle on the pty's slave side, see openPseudoTerminal
    bool m_isPty = false;
    int m_replyPipe[2] = {-1, -1};
    std::uint64_t m_meterRequests = 0;
    std::unique_ptr<ReferenceMeter> m_meter;
    std::deque<Exchange> m_exchanges;
    double m_lineFreeAt = 0;  // the end of the last answer, plus the silence that closes it
    FILE* m_trace = nullptr;
    LineTiming m_line;
};

Server::~Server() {
    // Answers still held at the stop (a late one, those queued behind it): the device acted on their
    // requests, so their lines go into the trace, without tx, which then holds every change it made.
    for (const Exchange& e : m_exchanges) {
        if (e.processed)
            writeTrace(e, 0);
    }
    if (m_ctx) {
        if (m_isPty) {
            // The pty master is ours, not libmodbus's: it never configured it and must not restore or close
            // it.
            modbus_set_socket(m_ctx, -1);
        } else {
            modbus_close(m_ctx);
            m_wire = -1;
        }
        modbus_free(m_ctx);
    }
    for (int fd : {m_wire, m_heldSlave, m_replyPipe[0], m_replyPipe[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (m_trace)
        fclose(m_trace);
}

// libmodbus opens a serial device by name and configures it itself, which serves a real port. A pty is
// different: its master side can only be had from posix_openpt, never by name, and its line settings
// live on the slave side. So the master is handed to libmodbus as an already open descriptor
// (modbus_set_socket): libmodbus only reads and writes it. We keep the slave side open ourselves, in
// raw mode, until the host has sent its first bytes: this keeps the master from reporting a hang-up
// before anyone connected, and once we let go, the host closing its end is seen as end of input.
bool Server::openPseudoTerminal() {
    m_wire = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_wire < 0 || grantpt(m_wire) != 0 || unlockpt(m_wire) != 0) {
        std::fprintf(stderr, "kd71-sim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    setCloexecNonblock(m_wire, false);
    const char* name = ptsname(m_wire);
    if (!name) {
        std::fprintf(stderr, "kd71-sim: ptsname: %s\n", std::strerror(errno));
        return false;
    }
    const std::string path = name;
    m_heldSlave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (m_heldSlave < 0 || tcgetattr(m_heldSlave, &tio) != 0) {
        std::fprintf(stderr, "kd71-sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Raw 8N1: no echo, no line editing, no translation of CR/LF or of 0x11/0x13; a binary protocol
    // needs every byte through untouched.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(m_heldSlave, TCSANOW, &tio);

    m_ctx = modbus_new_rtu(path.c_str(), m_options.baud, 'N', 8, 1);
    if (!m_ctx || modbus_set_socket(m_ctx, m_wire) != 0) {
        std::fprintf(stderr, "kd71-sim: libmodbus: %s\n", modbus_strerror(errno));
        return false;
    }
    m_isPty = true;
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
}

bool Server::openPort() {
    m_ctx = modbus_new_rtu(m_options.port.c_str(), m_options.baud, 'N', 8, 1);
    if (!m_ctx || modbus_connect(m_ctx) != 0) {
        std::fprintf(stderr, "kd71-sim: cannot open %s at %d baud: %s\n", m_options.port.c_str(),
                     m_options.baud, modbus_strerror(errno));
        return false;
    }
    m_wire = modbus_get_socket(m_ctx);
    std::printf("%s\n", m_options.port.c_str());
    std::fflush(stdout);
    return true;
}

bool Server::stopRequested() {
    pollfd p{g_signalPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool Server::pause(double seconds) {
    const double end = monotonicSeconds() + seconds;
    for (;;) {
        const double left = end - monotonicSeconds();
        if (left <= 0)
            return !stopRequested();
        if (left < 0.002) {
            // Sub-millisecond rest: poll cannot wait that finely.
            timespec ts{0, static_cast<long>(left * 1e9)};
            nanosleep(&ts, nullptr);
            continue;
        }
        pollfd p{g_signalPipe[0], POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left * 1000));
        if (rc > 0)
            return false;
    }
}

bool Server::writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(m_wire, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{m_wire, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

bool Server::send(const std::vector<std::uint8_t>& bytes) {
    if (!m_options.lineTiming)
        return writeAll(bytes.data(), bytes.size());
    // One byte per character time, each handed over when its last bit would have arrived.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long step = std::lround(m_line.characterSeconds() * 1e9);
    for (std::uint8_t b : bytes) {
        next.tv_nsec += step;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (!writeAll(&b, 1))
            return false;
    }
    return true;
}

// libmodbus builds the reply and writes it to its socket. For the faults and the line timing we need the
// bytes in hand first, so for the moment of the reply its socket is a pipe of ours.
std::vector<std::uint8_t> Server::buildReply(const std::uint8_t* request, int length,
                                             modbus_mapping_t* mapping, bool inMap) {
    modbus_set_socket(m_ctx, m_replyPipe[1]);
    if (inMap) {
        modbus_reply(m_ctx, request, length, mapping);
    } else {
        modbus_reply_exception(m_ctx, request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    modbus_set_socket(m_ctx, m_wire);
    std::vector<std::uint8_t> reply;
    std::uint8_t chunk[512];
    ssize_t n;
    while ((n = read(m_replyPipe[0], chunk, sizeof chunk)) > 0) reply.insert(reply.end(), chunk, chunk + n);
    return reply;
}

std::string Server::traceText(std::uint64_t number, const std::uint8_t* request, const char* fate,
                              const std::uint16_t* holding, const std::uint16_t* input, const Device* loops,
                              int inputStart) const {
    const int header = modbus_get_header_length(m_ctx);
    const std::uint8_t* p = request + header;
    const int function = p[0];
    const int address = (p[1] << 8) | p[2];
    int count = (p[3] << 8) | p[4];
    const std::uint16_t* table = nullptr;
    int tableStart = 0;  // the register address of the table's first entry
    if (function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        table = holding;
    } else if (function == MODBUS_FC_READ_INPUT_REGISTERS) {
        table = input;
        tableStart = inputStart;
    } else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        table = holding;
        count = 1;
    }
    std::string line = std::to_string(number) + ' ' + std::to_string(function) + ' ' +
                       std::to_string(address) + ' ' + std::to_string(count) + ' ' + fate;
    // The register values as the device holds them after the request: what a read carried, or what a
    // write left behind (the command register is cleared as soon as its command ran).
    const std::string_view kind(fate);
    if (table && kind != "exception" && kind != "meter-exception" && kind != "drop" && kind != "garbled") {
        for (int i = 0; i < count && address + i < 0x10000; ++i)
            line += ' ' + std::to_string(table[address - tableStart + i]);
    }
    if (loops && m_options.traceLoops && std::string_view(fate) != "drop")
        line += ' ' + loops->loopTrace();
    return line;
}

void Server::writeTrace(const Exchange& exchange, double sentAt) {
    if (!m_trace && !m_options.verbose)
        return;
    char times[64];
    if (sentAt > 0)
        std::snprintf(times, sizeof times, " rx=%.6f tx=%.6f", exchange.receivedAt, sentAt);
    else
        std::snprintf(times, sizeof times, " rx=%.6f", exchange.receivedAt);
    std::string line = exchange.trace + times;
    // The other KD71s' lines say whose they are at the end: the first device's lines stay as they were.
    if (!exchange.meter && exchange.kd71 > 0)
        line += " slave=" + std::to_string(m_kd71s[exchange.kd71].address);
    if (m_trace) {
        std::fprintf(m_trace, "%s\n", line.c_str());
        std::fflush(m_trace);
    }
    if (m_options.verbose)
        std::fprintf(stderr, "kd71-sim: %s\n", line.c_str());
}

// The rate the host set on its end of the pseudo-terminal (a pty pair shares one set of line settings).
// A real device at another rate than the host's sees only garbage; with the line imitated, so does this
// one. Rates without a termios constant are not checked.
bool Server::hostRateMatches() const {
    if (!m_isPty || !m_options.lineTiming)
        return true;
    static const std::pair<int, speed_t> kSpeeds[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                                      {9600, B9600},   {19200, B19200},  {38400, B38400},
                                                      {57600, B57600}, {115200, B115200}};
    termios tio{};
    if (tcgetattr(m_wire, &tio) != 0)
        return true;
    for (const auto& [rate, speed] : kSpeeds) {
        if (rate == m_options.baud)
            return cfgetispeed(&tio) == speed;
    }
    return true;
}

// After a request for another slave libmodbus takes the next frame for that slave's answer and throws
// it away. A host that addresses devices that are not there (a bus scan) gets no such answer, so its
// next request, perhaps for us, would be lost. Let libmodbus wait for that answer on an empty pipe
// instead: it gives up at once and reads the next frame as a request again.
void Server::forgetOtherSlavesAnswer() {
    std::uint32_t seconds = 0;
    std::uint32_t micros = 0;
    modbus_get_response_timeout(m_ctx, &seconds, &micros);
    modbus_set_response_timeout(m_ctx, 0, 1000);
    modbus_set_socket(m_ctx, m_replyPipe[0]);
    std::vector<std::uint8_t> ignored(MODBUS_RTU_MAX_ADU_LENGTH);
    modbus_receive(m_ctx, ignored.data());
    modbus_set_socket(m_ctx, m_wire);
    modbus_set_response_timeout(m_ctx, seconds, micros);
}

void Server::enqueue(Exchange exchange) {
    exchange.completeAt = exchange.receivedAt;
    if (m_options.lineTiming)
        exchange.completeAt += m_line.requestSeconds(static_cast<int>(exchange.request.size()));
    if (exchange.silent) {
        // Nothing to wait for: the line shows it at once, behind whatever is still to be answered.
        exchange.processed = true;
        exchange.releaseAt = exchange.receivedAt;
    }
    m_exchanges.push_back(std::move(exchange));
}

bool Server::tooLongARead(const std::uint8_t* request) const {
    const std::uint8_t* p = request + modbus_get_header_length(m_ctx);
    const bool read = p[0] == MODBUS_FC_READ_HOLDING_REGISTERS || p[0] == MODBUS_FC_READ_INPUT_REGISTERS;
    return read && m_options.faults.maxRead > 0 && ((p[3] << 8) | p[4]) > m_options.faults.maxRead;
}

void Server::process(Exchange& e) {
    e.processed = true;
    if (e.meter) {
        processMeter(e);
        return;
    }
    const std::uint8_t* request = e.request.data();
    const int length = static_cast<int>(e.request.size());
    Kd71& kd71 = m_kd71s[e.kd71];
    Device& device = *kd71.device;
    if (request[0] != 0)
        m_metered = e.kd71;  // a broadcast addresses no one module in particular
    device.refresh(monotonicSeconds());
    const bool inMap = device.inMap(request, modbus_get_header_length(m_ctx)) && !tooLongARead(request);
    modbus_set_slave(m_ctx, kd71.address);
    e.reply = buildReply(request, length, device.mapping(), inMap);
    modbus_set_slave(m_ctx, m_options.address);
    const int command = device.runPendingCommand();
    const std::string who = e.kd71 > 0 ? "address " + std::to_string(kd71.address) + ": " : std::string();
    if (command != 0 && m_options.verbose)
        std::fprintf(stderr, "kd71-sim: %scommand %d\n", who.c_str(), command);
    if (!device.flashMessage().empty())
        std::fprintf(stderr, "kd71-sim: %s%s\n", who.c_str(), device.flashMessage().c_str());
    e.trace = traceText(e.number, request, inMap ? "reply" : "exception", device.mapping()->tab_registers,
                        device.mapping()->tab_input_registers, &device);
    // A late answer is timed from the request's arrival, so that it lands after the host's resend; a
    // delayed one from the moment the device knew the request.
    e.releaseAt = e.plan.lateMs > 0 ? std::max(e.completeAt, e.receivedAt + e.plan.lateMs / 1000.0)
                                    : e.completeAt + e.plan.delayMs / 1000.0;
}

void Server::processMeter(Exchange& e) {
    Device& measured = *m_kd71s[m_metered].device;
    measured.refresh(monotonicSeconds());
    m_meter->measure(measured.gas());
    modbus_set_slave(m_ctx, m_meter->address());
    e.reply = buildReply(e.request.data(), static_cast<int>(e.request.size()), m_meter->mapping(), true);
    modbus_set_slave(m_ctx, m_options.address);
    // libmodbus judged the request against the meter's registers: an exception reply has the function's
    // high bit set.
    const bool exception = e.reply.size() > 1 && (e.reply[1] & 0x80);
    e.trace = traceText(e.number, e.request.data(), exception ? "meter-exception" : "meter", nullptr,
                        m_meter->mapping()->tab_input_registers, nullptr, ReferenceMeter::kFirstRegister);
    e.releaseAt = e.completeAt;
}

void Server::processDue(double now) {
    for (Exchange& e : m_exchanges) {
        if (!e.processed && e.completeAt <= now)
            process(e);
    }
}

bool Server::headDue(double now) const {
    if (m_exchanges.empty() || !m_exchanges.front().processed)
        return false;
    const Exchange& head = m_exchanges.front();
    return head.silent || head.reply.empty() || std::max(head.releaseAt, m_lineFreeAt) <= now;
}

double Server::nextWake() const {
    double wake = std::numeric_limits<double>::infinity();
    for (const Exchange& e : m_exchanges) {
        if (!e.processed)
            wake = std::min(wake, e.completeAt);
    }
    if (!m_exchanges.empty() && m_exchanges.front().processed)
        wake = std::min(wake, std::max(m_exchanges.front().releaseAt, m_lineFreeAt));
    return wake;
}

bool Server::sendHead() {
    Exchange e = std::move(m_exchanges.front());
    m_exchanges.pop_front();
    if (e.silent || e.reply.empty()) {
        writeTrace(e, 0);
        return true;
    }
    const double sentAt = monotonicSeconds();
    // Traced before the answer goes out: a host that has read the answer finds its line in the trace
    // (on a timed line the answer and its repeat take milliseconds to leave).
    writeTrace(e, sentAt);
    const int from = e.meter ? m_meter->address() : m_kd71s[e.kd71].address;
    if (e.plan.noise && !send(noiseBytes(from, m_rng)))
        return false;
    if (!send(e.reply))
        return false;
    if (e.plan.duplicate) {
        if (m_options.lineTiming && !pause(3.5 * m_line.characterSeconds()))
            return false;
        if (!send(e.reply))
            return false;
    }
    m_lineFreeAt = monotonicSeconds() + (m_options.lineTiming ? 3.5 * m_line.characterSeconds() : 0.0);
    return true;
}

int Server::receiveAs(int address, std::vector<std::uint8_t>& frame) {
    const int length = requestFrameLength(frame.data());
    if (length <= 0 || length > MODBUS_RTU_MAX_ADU_LENGTH)
        return 0;
    if (write(m_replyPipe[1], frame.data(), static_cast<std::size_t>(length)) != length)
        return 0;
    modbus_set_slave(m_ctx, address);
    modbus_set_socket(m_ctx, m_replyPipe[0]);
    const int received = modbus_receive(m_ctx, frame.data());  // libmodbus checks the CRC
    modbus_set_socket(m_ctx, m_wire);
    modbus_set_slave(m_ctx, m_options.address);
    std::uint8_t rest[MODBUS_RTU_MAX_ADU_LENGTH];
    while (read(m_replyPipe[0], rest, sizeof rest) > 0) {
    }
    return std::max(0, received);
}

void Server::enqueueForKd71(std::size_t kd71, const std::uint8_t* request, int length, double receivedAt) {
    Exchange e;
    e.receivedAt = receivedAt;
    e.kd71 = kd71;
    e.number = ++m_kd71s[kd71].requests;
    e.request.assign(request, request + length);
    if (!hostRateMatches()) {
        e.silent = true;
        e.trace =
            traceText(e.number, e.request.data(), "garbled", nullptr, nullptr, m_kd71s[kd71].device.get());
    } else {
        e.plan = planReply(m_options.faults, e.number, m_rng);
        if (e.plan.drop) {
            // As if the request had been lost on the line: the device neither acts on it nor answers.
            e.silent = true;
            e.trace = traceText(e.number, e.request.data(), "drop", nullptr, nullptr, nullptr);
        }
    }
    enqueue(std::move(e));
}

void Server::receiveForOther(std::vector<std::uint8_t>& request, double receivedAt) {
    forgetOtherSlavesAnswer();  // a request for another slave address, ignored as on a shared bus
    if (m_meter && request[0] == m_meter->address()) {
        const int length = hostRateMatches() ? receiveAs(m_meter->address(), request) : 0;
        if (length <= 0)
            return;
        Exchange e;
        e.receivedAt = receivedAt;
        e.meter = true;
        e.number = ++m_meterRequests;
        e.request.assign(request.begin(), request.begin() + length);
        enqueue(std::move(e));
        return;
    }
    for (std::size_t k = 1; k < m_kd71s.size(); ++k) {
        if (request[0] != m_kd71s[k].address)
            continue;
        // Checked whole (the CRC) before the device counts it; a garbled one is traced as such.
        if (const int length = receiveAs(m_kd71s[k].address, request); length > 0)
            enqueueForKd71(k, request.data(), length, receivedAt);
        return;
    }
}

bool Server::receive(std::vector<std::uint8_t>& request) {
    const int length = modbus_receive(m_ctx, request.data());
    const double now = monotonicSeconds();
    if (length < 0) {
        if (errno == EIO || errno == ECONNRESET || errno == EBADF || errno == ENXIO)
            return false;
        if (m_options.verbose)
            std::fprintf(stderr, "kd71-sim: bad request: %s\n", modbus_strerror(errno));
        // libmodbus does not hunt for the next frame start after a broken one; a device finds it
        // after the line falls silent. Dropping what is buffered comes closest.
        modbus_flush(m_ctx);
        return true;
    }
    if (length == 0) {
        receiveForOther(request, now);
        return true;
    }
    // A broadcast (address 0) reaches every KD71 on the line; none of them answers it.
    const std::size_t reached = request[0] == 0 ? m_kd71s.size() : 1;
    for (std::size_t k = 0; k < reached; ++k) enqueueForKd71(k, request.data(), length, now);
    return true;
}

void Server::createDevices() {
    std::vector<int> addresses{m_options.address};
    addresses.insert(addresses.end(), m_options.alsoAddresses.begin(), m_options.alsoAddresses.end());
    for (std::size_t k = 0; k < addresses.size(); ++k) {
        Device::Settings settings;
        settings.address = addresses[k];
        settings.baud = m_options.baud;
        settings.seed = deviceSeed(m_options.seed, k, addresses[k]);
        settings.quietSensors = m_options.quietSensors;
        settings.flashFile = flashFileOf(m_options.flashFile, k, addresses[k]);
        settings.plants = m_options.plants;
        settings.zeros = m_options.zeros;
        Kd71 kd71;
        kd71.address = addresses[k];
        kd71.device = std::make_unique<Device>(settings, monotonicSeconds());
        if (!kd71.device->flashMessage().empty())
            std::fprintf(stderr, "kd71-sim: %s%s\n",
                         k > 0 ? ("address " + std::to_string(addresses[k]) + ": ").c_str() : "",
                         kd71.device->flashMessage().c_str());
        m_kd71s.push_back(std::move(kd71));
    }
}

int Server::run() {
    m_line.baud = m_options.baud;
    if (!m_options.traceFile.empty()) {
        m_trace = std::fopen(m_options.traceFile.c_str(), "w");
        if (!m_trace) {
            std::fprintf(stderr, "kd71-sim: cannot write %s: %s\n", m_options.traceFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    if (pipe(m_replyPipe) != 0 || !setCloexecNonblock(m_replyPipe[0], true) ||
        !setCloexecNonblock(m_replyPipe[1], true)) {
        std::perror("kd71-sim: pipe");
        return 2;
    }
    createDevices();
    if (m_options.referenceMeter > 0)
        m_meter = std::make_unique<ReferenceMeter>(m_options.referenceMeter, m_options.seed);

    if (!(m_options.port.empty() ? openPseudoTerminal() : openPort()))
        return 2;
    modbus_set_slave(m_ctx, m_options.address);

    std::vector<std::uint8_t> request(MODBUS_RTU_MAX_ADU_LENGTH);
    for (;;) {
        const double now = monotonicSeconds();
        processDue(now);
        if (headDue(now)) {
            if (!sendHead())
                return 0;
            continue;
        }
        int timeoutMs = -1;
        if (const double left = nextWake() - now; std::isfinite(left)) {
            if (left < 0.002) {
                // Sub-millisecond rest: poll cannot wait that finely.
                timespec ts{0, static_cast<long>(std::max(0.0, left) * 1e9)};
                nanosleep(&ts, nullptr);
                continue;
            }
            timeoutMs = static_cast<int>(left * 1000);
        }
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {m_wire, POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("kd71-sim: poll");
            return 2;
        }
        if (ready == 0)
            continue;
        if (fds[0].revents)
            return 0;  // SIGINT, SIGTERM or SIGHUP
        if (!(fds[1].revents & POLLIN)) {
            if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
                return 0;  // the host closed the line
            continue;
        }
        if (m_heldSlave >= 0 && !m_options.keepOpen) {
            // The host is connected (it sent something): from now on its close ends the run.
            close(m_heldSlave);
            m_heldSlave = -1;
        }
        if (!receive(request))
            return 0;
    }
}

}  // namespace

int runServer(const Options& options) {
    if (pipe(g_signalPipe) != 0) {
        std::perror("kd71-sim: pipe");
        return 2;
    }
    setCloexecNonblock(g_signalPipe[0], true);
    setCloexecNonblock(g_signalPipe[1], true);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int code;
    {
        Server server(options);
        code = server.run();
    }
    return code;
}

}  // namespace kd71
