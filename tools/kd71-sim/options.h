#pragma once

#include "faults.h"
#include "gas_model.h"

#include <array>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd71 {

struct Options {
    int address = 1;
    std::vector<int> alsoAddresses;  // more KD71s on the same line, each a device of its own
    std::string port;                // empty: open a pseudo-terminal and print its path
    int baud = 9600;
    bool lineTiming = false;
    std::string flashFile;
    std::string traceFile;
    bool traceLoops = false;  // add each loop's true controlled value and valve opening to the trace
    std::array<PlantSettings, kBranchCount> plants = factory::kPlants;
    ZeroSettings zeros;
    int referenceMeter = 0;  // the reference flow meter's address on the line, 0: none
    FaultOptions faults;
    std::uint32_t seed = 71;
    bool quietSensors = false;  // no sensor noise, no temperature wander
    bool keepOpen = false;      // keep serving after the host closes the port
    bool verbose = false;
    bool help = false;
};

// Parses the command line (without the program name). On failure returns nothing and sets error.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

const char* usageText();

// The seed of the sensor noise of the KD71 at `index` on the line (0: the one at --address, which keeps
// the seed as given): each further device its own, so that no two devices share their noise.
std::uint32_t deviceSeed(std::uint32_t seed, std::size_t index, int address);

// The flash file of the KD71 at `index` on the line: the --flash file itself for the first one, the file
// with ".ADDRESS" appended for each further one ("mem.txt" and "mem.txt.2"); empty without --flash.
std::string flashFileOf(const std::string& flashFile, std::size_t index, int address);

}  // namespace kd71
