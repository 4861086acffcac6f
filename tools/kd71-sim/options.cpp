/*
 * Turns the command line into an Options value, or into one error message about the first thing
 * refused. parseOptions looks each option up in tables that lead from its name to a field or
 * setter; the branch options have a static table of their own. The small parsers check a value's
 * form and range before it is stored, and rules that span several options wait until the whole
 * line is read. The last two functions derive a further device's noise seed and flash file from
 * its index and address.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <map>
#include <string>

namespace kd71 {

namespace {

// True only when the whole text is one decimal number within low..high: from_chars skips no spaces
// and takes no plus sign, and the ptr check refuses a tail, so "12x" fails. A number too large for
// long long comes back as an error code. On false, out may still hold a parsed number, so callers
// must not use it.
bool toInt(const std::string& text, long long low, long long high, long long& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= low && out <= high;
}

// Takes fractions and exponents, so "1e2" is 100. from_chars also reads "nan" and "inf": a NaN
// fails both comparisons and an infinity fails the finite bounds, so neither gets through.
bool toDouble(const std::string& text, double low, double high, double& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end && out >= low && out <= high;
}

std::string numberText(double value) {
    char buffer[32];
    // Writes the shortest text that reads back as the same double, 0.01 as "0.01" and 1000 as
    // "1000", which fits the buffer. to_chars adds no terminator, so the string is built up to
    // end.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// "NUMBER" sets the field of every branch, "BRANCH=NUMBER" of one.
bool setPlant(std::array<PlantSettings, kBranchCount>& plants, const std::string& text, double low,
              double high, double PlantSettings::*field) {
    std::string number = text;
    // Stays -1 while no branch is named, which the last loop takes to mean every branch.
    int only = -1;
    if (auto eq = text.find('='); eq != std::string::npos) {
        const std::string branch = text.substr(0, eq);
        for (int b = 0; b < kBranchCount; ++b) {
            if (branch == branchName(static_cast<Branch>(b)))
                only = b;
        }
        // An unknown name leaves only at -1 as well; without this return, "foo=2" would set every
        // branch.
        if (only < 0)
            return false;
        number = text.substr(eq + 1);
    }
    double value = 0;
    // Nothing is written until the number has passed, so a refused option leaves plants as they
    // were.
    if (!toDouble(number, low, high, value))
        return false;
    // Later options overwrite earlier ones: "--plant-tau purge=2" and then "--plant-tau 1" leaves
    // purge at 1, while the reverse order leaves it at 2.
    for (int b = 0; b < kBranchCount; ++b) {
        if (only < 0 || only == b)
            plants[b].*field = value;
    }
    return true;
}

std::optional<int> branchNamed(const std::string& name) {
    for (int b = 0; b < kBranchCount; ++b) {
        if (name == branchName(static_cast<Branch>(b)))
            return b;
    }
    return std::nullopt;
}

// An option about one branch, "BRANCH=NUMBER" (or "BRANCH" alone for a switch). Leaks, caps and
// calibration belong to the pressure branches only: the carrier branch has no closed volume of its own
// and no table between its sensor and its flow.
struct BranchOption {
    bool pressureBranchesOnly = false;
    // False means the text must be the branch name alone; an "=" is then an error.
    bool takesNumber = true;
    double low = 0;
    double high = 0;
    // Runs only after the branch and number have passed; a switch gets the value 0.
    std::function<void(Options&, int branch, double value)> apply;
};

// The table is built on the first call and lives until the program ends, so iterators into it stay
// valid. Calls can share it because each apply is handed the Options to change and captures
// nothing.
const std::map<std::string, BranchOption>& branchOptions() {
    // The braces follow BranchOption's field order. Swapping the two leading bools would still
    // compile, but change which branches and texts are accepted.
    static const std::map<std::string, BranchOption> options = {
        {"--leak", {true, true, 0, 1000, [](Options& o, int b, double v) { o.plants[b].leakPerMinute = v; }}},
        {"--capped", {true, false, 0, 0, [](Options& o, int b, double) { o.plants[b].capped = true; }}},
        {"--miscalibrate",
         {true, true, -50, 100, [](Options& o, int b, double v) { o.plants[b].miscalibrationPercent = v; }}},
        {"--zero-offset",
         {false, true, -1000, 1000, [](Options& o, int b, double v) { o.zeros.offset[b] = v; }}},
        {"--zero-drift",
         {false, true, -1000, 1000, [](Options& o, int b, double v) { o.zeros.driftPerHour[b] = v; }}},
    };
    return options;
}

// Checks the text's form, then the branch, then the number, and calls apply last, so o is
// unchanged on false. For --leak, "purge=3" sets that branch's leakPerMinute to 3, "purge" fails
// the form check and "carrier=3" the branch check.
bool setBranchOption(Options& o, const BranchOption& option, const std::string& text) {
    const auto eq = text.find('=');
    if (option.takesNumber != (eq != std::string::npos))
        return false;
    // Without an "=" eq is npos, and substr(0, npos) is the whole text, so this line serves
    // switches too.
    const auto branch = branchNamed(text.substr(0, eq));
    if (!branch || (option.pressureBranchesOnly && *branch == static_cast<int>(Branch::Carrier)))
        return false;
    double value = 0;
    if (option.takesNumber && !toDouble(text.substr(eq + 1), option.low, option.high, value))
        return false;
    option.apply(o, *branch, value);
    return true;
}

// Builds the "wants" part of the error message from the same fields that setBranchOption checks,
// so the two agree. --leak gives "capillary|purge=NUMBER, the number from 0 to 1000" and --capped
// just "capillary|purge".
std::string branchOptionForm(const BranchOption& option) {
    const std::string branches = option.pressureBranchesOnly ? "capillary|purge" : "carrier|capillary|purge";
    if (!option.takesNumber)
        return branches;
    return branches + "=NUMBER, the number from " + numberText(option.low) + " to " + numberText(option.high);
}

// Why an --also-address cannot be had (it is another slave's already), or nothing.
std::string addressTaken(const Options& o) {
    for (std::size_t i = 0; i < o.alsoAddresses.size(); ++i) {
        const int a = o.alsoAddresses[i];
        const std::string n = std::to_string(a);
        if (a == o.address)
            return n + " is the device's own --address";
        // referenceMeter is 0 when there is no meter, and --also-address takes 1..247, so that
        // case cannot match.
        if (a == o.referenceMeter)
            return n + " is the reference meter's";
        // Compares with earlier entries only, so an address is not held against itself and a pair
        // is not looked at twice. With 2, 5, 2 the clash shows at i = 2, j = 0.
        for (std::size_t j = 0; j < i; ++j) {
            if (o.alsoAddresses[j] == a)
                return n + " is given twice";
        }
    }
    return {};
}

}  // namespace

const char* usageText() {
    // The percent signs stand unescaped, so this text must be printed as data (fputs or "%s"),
    // never as a format string. Ranges and defaults here are plain words: a change to the tables
    // in parseOptions or branchOptions, or to the defaults in Options, has to be repeated here by
    // hand.
    return "usage: kd71-sim [options]\n"
           "A simulated KD71 gas controller: a Modbus-RTU slave built on libmodbus.\n"
           "Without --port it opens a pseudo-terminal and prints the path to connect to on its first line.\n"
           "\n"
           "  --address N          slave address, 1..247 (default 1)\n"
           "  --also-address N     also answer at address N as another KD71 on the same line (repeatable):\n"
           "                       a device of its own (registers, gas model, sensor noise, and with\n"
           "                       --flash the file FILE.N), as two modules on one RS-485 bus. The fault\n"
           "                       options apply to every KD71 on the line, each counting its own requests\n"
           "                       for \"every Nth\"; a broadcast (address 0) reaches them all\n"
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
           "  --late-every N       hold every Nth reply until --late-ms after its request arrived: set past\n"
           "  --late-ms M          the host's response time-out, the reply comes after the host resent, and\n"
           "                       the resend is answered too (both answers reach the line). The device\n"
           "                       keeps serving meanwhile: requests that arrive while a reply is held are\n"
           "                       acted on when complete and answered in order after it\n"
           "  --max-read N         refuse reads of more than N registers at once (exception 02), as a device\n"
           "                       with a small receive buffer does (default: up to 125)\n"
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
           "  --leak B=KPA_PER_MIN a leak of the branch's closed volume (B capillary or purge): it loses\n"
           "                       KPA_PER_MIN a minute at 100 kPa, in proportion to the pressure\n"
           "  --capped B           the branch's outlet capped (B capillary or purge): no flow leaves it and\n"
           "                       only the leak empties it, so with the valve shut (valve mode 0) the\n"
           "                       pressure falls by the leak alone, as in a pressure-decay leak test "
           "(under\n"
           "                       the loop its pressure rises at once, but falls only by the leak)\n"
           "  --zero-offset B=V    the zero offset of what the sensors report (until their zeroing command;\n"
           "                       default carrier=0.15, capillary=0.8, purge=0.5): carrier is the flow\n"
           "                       readings' offset in mL/min (cleared by flow zeroing, command 1),\n"
           "                       capillary and purge their pressure's in kPa (commands 11 and 12)\n"
           "  --zero-drift B=V     the offset grows V an hour from the start and from each zeroing on\n"
           "  --miscalibrate B=PERCENT\n"
           "                       the device's factory table and built-in conductance of the branch (B\n"
           "                       capillary or purge) give PERCENT more flow than its true restriction\n"
           "                       passes, so the flow it reports is PERCENT too high (negative: too low),\n"
           "                       -50..100\n"
           "  --reference-meter N  also answer at address N as a reference flow meter on the same line:\n"
           "                       input registers 1, 3 and 5 hold the carrier, column and purge flows\n"
           "                       that really pass (mL/min, floats in the device's word order), within\n"
           "                       +-0.2 % of reading (each channel its own fixed error) in steps of 0.001;\n"
           "                       no faults apply to it. With --also-address it measures the KD71 the host\n"
           "                       addressed last, as a meter a station switches to the module under test\n"
           "  --keep-open          keep serving when the host closes the port (default: stop)\n"
           "  --trace FILE         write one line per request, in the order of the requests: number,\n"
           "                       function, address, count, fate (reply, exception, drop, garbled; meter\n"
           "                       or meter-exception for the reference meter's requests, numbered on\n"
           "                       their own), register values (decimal, one per 16-bit register, as held\n"
           "                       after the request), and last rx=S, when the request arrived, and for an\n"
           "                       answer tx=S, when its first byte went out (CLOCK_MONOTONIC seconds);\n"
           "                       an answer still held when the simulator stops has its line without tx.\n"
           "                       Each KD71 numbers its own requests; the lines of a device at\n"
           "                       --also-address end with slave=N (those of --address have no such field)\n"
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

// Each turn of the loop splits off an attached value, handles a switch, or else fetches a missing
// value from the next argument and stores it through the table that holds the name. The first
// error ends the parse. Repeating an option overwrites what it set before, except --also-address,
// which adds to a list.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    // The tables below hold references and pointers into o, so they must not outlive this call.
    Options o;
    using IntSetter = std::function<void(long long)>;
    // Bounds are inclusive and checked by toInt before the setter runs, so the narrowing casts
    // lose nothing: 1 << 30 fits an int and 0xFFFFFFFF a std::uint32_t.
    const std::map<std::string, std::pair<std::pair<long long, long long>, IntSetter>> ints = {
        {"--address", {{1, 247}, [&](long long v) { o.address = static_cast<int>(v); }}},
        {"--baud", {{300, 4000000}, [&](long long v) { o.baud = static_cast<int>(v); }}},
        {"--delay-ms", {{0, 600000}, [&](long long v) { o.faults.delayMs = static_cast<int>(v); }}},
        {"--jitter-ms", {{0, 600000}, [&](long long v) { o.faults.jitterMs = static_cast<int>(v); }}},
        {"--drop-every", {{0, 1 << 30}, [&](long long v) { o.faults.dropEvery = static_cast<int>(v); }}},
        {"--noise-every", {{0, 1 << 30}, [&](long long v) { o.faults.noiseEvery = static_cast<int>(v); }}},
        {"--duplicate-every",
         {{0, 1 << 30}, [&](long long v) { o.faults.duplicateEvery = static_cast<int>(v); }}},
        {"--late-every", {{0, 1 << 30}, [&](long long v) { o.faults.lateEvery = static_cast<int>(v); }}},
        {"--late-ms", {{1, 600000}, [&](long long v) { o.faults.lateMs = static_cast<int>(v); }}},
        {"--max-read", {{1, 125}, [&](long long v) { o.faults.maxRead = static_cast<int>(v); }}},
        {"--seed", {{0, 0xFFFFFFFFLL}, [&](long long v) { o.seed = static_cast<std::uint32_t>(v); }}},
        {"--reference-meter", {{1, 247}, [&](long long v) { o.referenceMeter = static_cast<int>(v); }}},
        {"--also-address", {{1, 247}, [&](long long v) { o.alsoAddresses.push_back(static_cast<int>(v)); }}},
    };
    const std::map<std::string, std::string*> texts = {
        {"--port", &o.port}, {"--flash", &o.flashFile}, {"--trace", &o.traceFile}};
    using PlantField = double PlantSettings::*;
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
        // Only an argument starting with "--" is split, at its first "=", so
        // "--plant-tau=purge=0.4" becomes the name "--plant-tau" and the value "purge=0.4".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Switches are dealt with before a value is fetched, so they never swallow the next
        // argument. --help does not end the parse: an error further on still wins over it.
        if (auto f = flags.find(name); f != flags.end()) {
            if (value) {
                error = name + " takes no value";
                return std::nullopt;
            }
            *f->second = true;
            continue;
        }
        // Checked before a value is looked for, so a misspelt last option is reported as unknown,
        // not as lacking a value. Past this point name is in one of the four value tables.
        const bool takesValue =
            ints.count(name) || texts.count(name) || plantOptions.count(name) || branchOptions().count(name);
        if (!takesValue) {
            error = "unknown option " + args[i];
            return std::nullopt;
        }
        // An attached value counts even when empty: "--seed=" does not read on to the next
        // argument but fails in toInt.
        if (!value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        if (auto t = texts.find(name); t != texts.end()) {
            // An empty port or flash file is the mark for "not given", so an empty value would
            // silently select the default behaviour.
            if (value->empty()) {
                error = name + " needs a non-empty value";
                return std::nullopt;
            }
            *t->second = *value;
            continue;
        }
        if (auto p = plantOptions.find(name); p != plantOptions.end()) {
            const auto& [range, field] = p->second;
            if (!setPlant(o.plants, *value, range.first, range.second, field)) {
                error = name + " wants [carrier=|capillary=|purge=]NUMBER, the number from " +
                        numberText(range.first) + " to " + numberText(range.second) + ", not \"" + *value +
                        "\"";
                return std::nullopt;
            }
            continue;
        }
        if (auto b = branchOptions().find(name); b != branchOptions().end()) {
            if (!setBranchOption(o, b->second, *value)) {
                error = name + " wants " + branchOptionForm(b->second) + ", not \"" + *value + "\"";
                return std::nullopt;
            }
            continue;
        }
        // The other kinds have ended their turn with continue, so name is in ints here and at()
        // cannot throw.
        const auto& [range, set] = ints.at(name);
        long long number = 0;
        if (!toInt(*value, range.first, range.second, number)) {
            error = name + " wants a whole number from " + std::to_string(range.first) + " to " +
                    std::to_string(range.second) + ", not \"" + *value + "\"";
            return std::nullopt;
        }
        set(number);
    }
    // Both must be positive or neither: 0 with 500 ms is refused, since 0 > 0 is false and 500 > 0
    // is true. Like the two checks below, it has to wait for the last argument.
    if ((o.faults.lateEvery > 0) != (o.faults.lateMs > 0)) {
        error = "--late-every and --late-ms go together";
        return std::nullopt;
    }
    // Without a meter referenceMeter is 0, which no --address can be, so the test needs no case
    // for it.
    if (o.referenceMeter == o.address) {
        error =
            "--reference-meter needs an address of its own, not the device's " + std::to_string(o.address);
        return std::nullopt;
    }
    if (const std::string taken = addressTaken(o); !taken.empty()) {
        error = "--also-address " + taken;
        return std::nullopt;
    }
    return o;
}

// Unsigned arithmetic wraps modulo 2^32. The multiplier is odd, so different addresses give
// different products, and the XOR keeps the seeds apart. With seed 71, address 2 gives 0x3C6EF372
// ^ 0x47 = 0x3C6EF335. Reordering the --also-address options leaves a further device's seed
// unchanged.
std::uint32_t deviceSeed(std::uint32_t seed, std::size_t index, int address) {
    return index == 0 ? seed : seed ^ (0x9E3779B9u * static_cast<std::uint32_t>(address));
}

std::string flashFileOf(const std::string& flashFile, std::size_t index, int address) {
    // The empty test matters for further devices: without it, having no flash file would turn into
    // the name ".2" at address 2.
    if (flashFile.empty() || index == 0)
        return flashFile;
    return flashFile + '.' + std::to_string(address);
}

}  // namespace kd71
