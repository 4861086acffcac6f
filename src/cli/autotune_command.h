#pragma once

// flowdeck-cli autotune: the step bench's auto-tune from the command line, driving the same core run as
// the window. One line per trial on stdout, then the result; the best gains are written only with
// --apply. Exit codes: 0 better gains were found, 3 none beat the original, 1 device or port failure,
// 2 usage error.

#include <QStringList>

// True when the command line names the autotune command.
bool isAutotuneCommand(const QStringList& args);
// Runs it on the running QCoreApplication's event loop; the program's exit code. `args` without the
// program name.
int runAutotuneCommand(const QStringList& args);
QString autotuneUsage();
