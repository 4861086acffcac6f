#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;
class SerialModel;

// Optional start-up choices for the device link, for a demo or a bench set-up that should come up
// connected:
//
//   flowdeck [--port PATH] [--baud RATE] [--timeout MS] [--connect]
//
// Without any of them the program starts as it always has: nothing chosen, nothing opened.
struct CommandLineOptions {
    // Chosen in the serial-port dialog, and listed there even when it is never enumerated.
    std::optional<QString> port;
    // Chosen in the dialog.
    std::optional<int> baudRate;
    // Open the port once the window is shown (needs a port).
    bool connect = false;
    // The response time-out in ms (100-5000), as the dialog offers it.
    std::optional<int> responseTimeout;
};

struct CommandLineParse {
    CommandLineOptions options;
    QString error;  // not empty: the command line is refused and the program does not start
    bool helpRequested = false;
    QString helpText;
};

// Parses the arguments, the program name first (QCoreApplication::arguments()).
CommandLineParse parseCommandLine(const QStringList& arguments);

// True when the raw arguments ask for the help, which is then printed before Qt looks for a display.
bool asksForHelp(int argc, char** argv);

// For a parse that ends the program (help, or a refused command line): shows the help or the error
// and returns the exit code, 0 after help, 2 after an error.
int finishCommandLine(const CommandLineParse& parse);

// Hands the choices to the link and the dialog. The port is added to the listed ports (listSerialPort),
// so the dialog shows it after every re-enumeration (pseudo-terminals are never enumerated). With `connect`,
// the port is opened from the event loop, once `window` is up, and the outcome is shown on it like the
// dialog's "打开" shows it.
void applyCommandLine(const CommandLineOptions& options, SerialModel& model, QWidget* window);
