#include "options.h"

#include <charconv>
#include <functional>
#include <map>

namespace kd71 {

namespace {

bool toInt(const std::string& text, long long low, long long high, long long& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= low && out <= high;
}

}  // namespace

const char* usageText() {
    return "usage: kd71-sim [options]\n"
           "A simulated KD71 gas controller: a Modbus-RTU slave built on libmodbus.\n"
           "Without --port it opens a pseudo-terminal and prints the path to connect to on its first line.\n"
           "\n"
           "  --address N          slave address, 1..247 (default 1)\n"
           "  --port DEVICE        serve this serial device instead of a pseudo-terminal\n"
           "  --baud N             line speed (default 9600); also the start value of the baud register\n"
           "  --line-timing        behave like a real line at --baud: wait out the request's wire time and\n"
           "                       the 3.5-character gap, then send the reply one character time per byte;\n"
           "                       on a pty, requests sent while the host's line is set to another rate are\n"
           "                       garbage to the device and go unanswered\n"
           "  --flash FILE         configuration memory: loaded at start, written by command 4 (burn)\n"
           "  --delay-ms N         wait N ms before every reply\n"
           "  --jitter-ms N        plus a random 0..N ms per reply\n"
           "  --drop-every N       leave every Nth request unanswered\n"
           "  --noise-every N      send garbage bytes before every Nth reply\n"
           "  --duplicate-every N  send every Nth reply twice\n"
           "  --seed N             seed for noise, jitter and garbage (default 71)\n"
           "  --quiet-sensors      no sensor noise and no temperature wander\n"
           "  --keep-open          keep serving when the host closes the port (default: stop)\n"
           "  --trace FILE         write one line per request: number, function, address, count, fate,\n"
           "                       register values\n"
           "  --verbose            report every request on stderr\n"
           "  --help               this text\n"
           "It stops on SIGINT, SIGTERM or SIGHUP, and when the host closes the port (unless --keep-open).\n";
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    using IntSetter = std::function<void(long long)>;
    const std::map<std::string, std::pair<std::pair<long long, long long>, IntSetter>> ints = {
        {"--address", {{1, 247}, [&](long long v) { o.address = static_cast<int>(v); }}},
        {"--baud", {{300, 4000000}, [&](long long v) { o.baud = static_cast<int>(v); }}},
        {"--delay-ms", {{0, 600000}, [&](long long v) { o.faults.delayMs = static_cast<int>(v); }}},
        {"--jitter-ms", {{0, 600000}, [&](long long v) { o.faults.jitterMs = static_cast<int>(v); }}},
        {"--drop-every", {{0, 1 << 30}, [&](long long v) { o.faults.dropEvery = static_cast<int>(v); }}},
        {"--noise-every", {{0, 1 << 30}, [&](long long v) { o.faults.noiseEvery = static_cast<int>(v); }}},
        {"--duplicate-every",
         {{0, 1 << 30}, [&](long long v) { o.faults.duplicateEvery = static_cast<int>(v); }}},
        {"--seed", {{0, 0xFFFFFFFFLL}, [&](long long v) { o.seed = static_cast<std::uint32_t>(v); }}},
    };
    const std::map<std::string, std::string*> texts = {
        {"--port", &o.port}, {"--flash", &o.flashFile}, {"--trace", &o.traceFile}};
    const std::map<std::string, bool*> flags = {{"--line-timing", &o.lineTiming},
                                                {"--quiet-sensors", &o.quietSensors},
                                                {"--keep-open", &o.keepOpen},
                                                {"--verbose", &o.verbose},
                                                {"--help", &o.help}};

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (auto f = flags.find(name); f != flags.end()) {
            if (value) {
                error = name + " takes no value";
                return std::nullopt;
            }
            *f->second = true;
            continue;
        }
        const bool takesValue = ints.count(name) || texts.count(name);
        if (!takesValue) {
            error = "unknown option " + args[i];
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        if (auto t = texts.find(name); t != texts.end()) {
            if (value->empty()) {
                error = name + " needs a non-empty value";
                return std::nullopt;
            }
            *t->second = *value;
            continue;
        }
        const auto& [range, set] = ints.at(name);
        long long number = 0;
        if (!toInt(*value, range.first, range.second, number)) {
            error = name + " wants a whole number from " + std::to_string(range.first) + " to " +
                    std::to_string(range.second) + ", not \"" + *value + "\"";
            return std::nullopt;
        }
        set(number);
    }
    return o;
}

}  // namespace kd71
