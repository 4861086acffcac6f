#pragma once

#include "options.h"

namespace kd71 {

// Serves the simulated device on a pseudo-terminal (printing its path first) or on the serial device of
// the options until a signal arrives or the host goes away. Returns the process exit code.
int runServer(const Options& options);

}  // namespace kd71
