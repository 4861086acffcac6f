#pragma once

// The rows of flowdeck-cli's command table, one function per command (each in the file of its
// feature). main.cpp lists them; the parser and the runner need nothing else.

#include "cli/cli_session.h"

CliCommand portsCommand();
CliCommand readCommand();
CliCommand writeCommand();
CliCommand snapshotCommand();
CliCommand diffCommand();
CliCommand applyCommand();
CliCommand burnCommand();
CliCommand watchCommand();
CliCommand steptestCommand();
CliCommand reportCommand();
CliCommand autotuneCommand();
CliCommand stationCommand();
CliCommand leaktestCommand();
CliCommand zerocheckCommand();
CliCommand calibrateCommand();
