// kd71-sim: a simulated KD71 gas controller for training, demonstrations and end-to-end tests.

#include "options.h"
#include "server.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string error;
    const auto options = kd71::parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "kd71-sim: %s\n%s", error.c_str(), kd71::usageText());
        return 2;
    }
    if (options->help) {
        std::fputs(kd71::usageText(), stdout);
        return 0;
    }
    return kd71::runServer(*options);
}
