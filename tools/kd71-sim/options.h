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
    std::string port;  // empty: open a pseudo-terminal and print its path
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

}  // namespace kd71
