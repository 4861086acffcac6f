/*
 * Turns the command line into an Options value, or into an error message for the caller to print.
 * parseOptions walks the arguments once, left to right, and looks each name up in tables for
 * flags, texts, plant values and whole numbers; their entries lead straight to the field to fill.
 * Numbers are checked for syntax and range before they are stored, and the first bad argument ends
 * the parse without a result. The help text repeats names, ranges and defaults by hand, so a
 * change to a table entry has to be made there as well.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <map>
#include <string>

namespace kd71 {

namespace {

// Accepts the text when from_chars consumes all of it: "12x" stops early and fails, as do an empty
// string, a leading space or a plus sign. A number too large for long long comes back as an error
// code. The range test runs last, so out may already hold a rejected value when this returns
// false.
bool toInt(const std::string& text, long long low, long long high, long long& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= low && out <= high;
}

// Same contract as toInt for decimals, independent of the locale: the separator is a point, and
// "1e1" reads as 10. from_chars also understands "inf" and "nan"; the first exceeds any finite
// upper limit, and the second fails both comparisons, so neither gets through.
bool toDouble(const std::string& text, double low, double high, double& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end && out >= low && out <= high;
}

// Shortest text that reads back as the same double, so a limit appears in a message as 0.01 or 10,
// where std::to_string would give 0.010000 and 10.000000. That form of a double fits in 32
// characters.
std::string numberText(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// "NUMBER" sets the field of every branch, "BRANCH=NUMBER" of one.
bool setPlant(std::array<PlantSettings, kBranchCount>& plants, const std::string& text, double low,
              double high, double PlantSettings::*field) {
    std::string number = text;
    // -1 stands for all branches; otherwise the index of the named one.
    int only = -1;
    if (auto eq = text.find('='); eq != std::string::npos) {
        const std::string branch = text.substr(0, eq);
        for (int b = 0; b < kBranchCount; ++b) {
            if (branch == branchName(static_cast<Branch>(b)))
                only = b;
        }
        // Covers a misspelt branch and an empty one, as in "=5". The comparison is exact, so
        // "Purge" is refused too.
        if (only < 0)
            return false;
        number = text.substr(eq + 1);
    }
    // Nothing is written until the number has passed, so a refused text leaves plants as it was.
    double value = 0;
    if (!toDouble(number, low, high, value))
        return false;
    // Earlier settings of other branches survive: "2" followed by "purge=0.5" gives 2, 2, 0.5,
    // while the reverse order ends with 2 in all three.
    for (int b = 0; b < kBranchCount; ++b) {
        if (only < 0 || only == b)
            plants[b].*field = value;
    }
    return true;
}

}  // namespace

// The text is a string literal, so the pointer stays valid for the whole run. It contains percent
// signs and must be printed as an argument or with fputs, not used as a format string.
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
           "  --seed N             seed for sensor noise, jitter and garbage (default 71): the same seed\n"
           "                       and the same requests at the same times give the same values\n"
           "  --quiet-sensors      no sensor noise and no temperature wander\n"
           "  --plant-gain [B=]G   what a fully open valve reaches, as a share of full scale, 0.01..10\n"
           "                       (default 1)\n"
           "  --plant-tau [B=]S    the pneumatics' time constant in seconds, 0..60 (defaults: carrier 0.3,\n"
           "                       capillary 0.5, purge 0.4)\n"
           "  --dead-time [B=]S    the pneumatics' dead time in seconds, 0..5 (default 0.1)\n"
           "                       B is carrier, capillary or purge; without B= all three branches; repeat\n"
           "                       the option to set branches apart\n"
           "  --keep-open          keep serving when the host closes the port (default: stop)\n"
           "  --trace FILE         write one line per request: number, function, address, count, fate\n"
           "                       (reply, exception, drop), register values (decimal, one per 16-bit\n"
           "                       register, as held after the request)\n"
           "  --trace-loops        add to each trace line, after the register values, the device's state as\n"
           "                       it answered: t=S (its clock: CLOCK_MONOTONIC seconds at the last 10 ms\n"
           "                       period run), then for each branch B (carrier, capillary, purge) B=V, the\n"
           "                       true controlled value (no noise, filter or zero offset; mL/min or kPa as\n"
           "                       the branch controls), and B.valve=O, the valve opening in %\n"
           "  --verbose            report every request on stderr\n"
           "  --help               this text\n"
           "\n"
           "Valve mode (register 13): 0 shut, 1 fully open, 2 closed loop. In closed loop each branch runs "
           "a\n"
           "PID every 10 ms on percent of its controlled value's full scale (carrier flow 500 mL/min,\n"
           "pressures 400 kPa, column flow 8 mL/min, purge flow 40 mL/min) and drives a valve 0..100 % (at\n"
           "most 200 % a second). P: % opening per % error. I: % opening per % error and second (0: no\n"
           "integral). D: % opening per % a second, on the measurement. Integral limit: % opening the\n"
           "integral term is held within (0: none). Derivative filter, control filter (38), display filter\n"
           "(40), capillary and purge filters: first-order time constants in seconds (0: none). The\n"
           "capillary branch uses the splitless PID group in split mode 1, the split group otherwise.\n"
           "\n"
           "It stops on SIGINT, SIGTERM or SIGHUP, and when the host closes the port (unless --keep-open).\n";
}

// On success error is left untouched; on failure it holds the reason without a trailing newline.
// --help is an ordinary flag here: parsing continues after it, so a bad argument later on still
// fails the call.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    // The tables below hold pointers and references into this local object, so they must be built
    // anew in each call and cannot be made static.
    Options o;
    using IntSetter = std::function<void(long long)>;
    // Each entry pairs an inclusive range with its setter. The limits are what make the narrowing
    // casts lossless: 1 << 30 fits an int, and the seed's upper limit is the largest 32-bit value.
    // Widening a range means checking its cast.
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
    using PlantField = double PlantSettings::*;
    // Pointers to members let one setPlant serve all three options, whichever branch is addressed.
    const std::map<std::string, std::pair<std::pair<double, double>, PlantField>> plantOptions = {
        {"--plant-gain", {{0.01, 10.0}, &PlantSettings::gain}},
        {"--plant-tau", {{0.0, 60.0}, &PlantSettings::timeConstant}},
        {"--dead-time", {{0.0, 5.0}, &PlantSettings::deadTime}},
    };
    const std::map<std::string, bool*> flags = {
        {"--line-timing", &o.lineTiming}, {"--quiet-sensors", &o.quietSensors},
        {"--keep-open", &o.keepOpen},     {"--trace-loops", &o.traceLoops},
        {"--verbose", &o.verbose},        {"--help", &o.help}};

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // rfind with position 0 is a prefix test. The split is at the first equals sign, so
        // "--plant-gain=purge=0.5" yields the value "purge=0.5", which setPlant splits again.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            // Copy the value before resize cuts it off. "--port=" gives a present but empty value,
            // which is distinct from no value at all.
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Flags come first because they must not consume the argument that follows.
        if (auto f = flags.find(name); f != flags.end()) {
            if (value) {
                error = name + " takes no value";
                return std::nullopt;
            }
            *f->second = true;
            continue;
        }
        // The name is checked before a value is fetched, so an unknown last argument is reported
        // as unknown and not as lacking a value.
        const bool takesValue = ints.count(name) || texts.count(name) || plantOptions.count(name);
        if (!takesValue) {
            error = "unknown option " + args[i];
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return std::nullopt;
            }
            // Advances the loop's own index, so the value is not read again as an option. It is
            // taken whatever it looks like: "--baud -5" fails on the range.
            value = args[++i];
        }
        if (auto t = texts.find(name); t != texts.end()) {
            // Device takes an empty flash file name to mean no file, so an explicit empty value is
            // refused here.
            if (value->empty()) {
                error = name + " needs a non-empty value";
                return std::nullopt;
            }
            *t->second = *value;
            continue;
        }
        if (auto p = plantOptions.find(name); p != plantOptions.end()) {
            const auto& [range, field] = p->second;
            // False may mean an unknown branch, a malformed number or one out of range; the
            // message therefore spells out the whole accepted form.
            if (!setPlant(o.plants, *value, range.first, range.second, field)) {
                error = name + " wants [carrier=|capillary=|purge=]NUMBER, the number from " +
                        numberText(range.first) + " to " + numberText(range.second) + ", not \"" + *value +
                        "\"";
                return std::nullopt;
            }
            continue;
        }
        // Flags, texts and plant options have all continued by now, and unknown names have
        // returned, so the name is in ints and at() cannot throw.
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
