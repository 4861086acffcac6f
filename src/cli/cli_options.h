#pragma once

// flowdeck-cli's command line: global options, the command and its own arguments. Parsed apart from the
// link so that a usage error (exit code 2) is found before any port is opened.
//
// The commands come as a table (CommandShape): each names the options it takes, checks its own words,
// and adds a line to the usage text. A new command is one more row; the parser needs no change.

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

struct CliOptions {
    QStringList ports;  // --port, repeated or comma-separated: one link each
    int baudRate = 9600;
    std::vector<int> addresses{1};  // --address 1,3,5-8: in turn on each port
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::optional<int> responseTimeoutMs;  // --timeout MS: the link's response time-out, as the window's
    QString command;
    QStringList arguments;  // the command's own words (REG..., REG=VALUE..., FILE)
    QString report;         // --report FILE.html
    // The command's own options by name ("--csv"): each value given, in order; a flag has one empty one.
    std::map<QString, QStringList> named;

    bool has(const QString& option) const { return named.count(option) > 0; }
    QString value(const QString& option) const;  // the last value given, empty when absent
    QStringList values(const QString& option) const;
    int deviceCount() const { return int(ports.size() * addresses.size()); }
};

struct CommandShape {
    CommandShape(QString commandName, QString usageLine)
        : name(std::move(commandName)), usage(std::move(usageLine)) {}
    QString name;
    QString usage;          // "read REG...                读取寄存器"
    QStringList flags;      // options without a value it takes
    QStringList valued;     // options with a value it takes
    bool needsPort = true;  // false: runs without a device (ports)
    bool takesReport = false;
    // The command's words and options checked before any port is opened: empty, or one line saying
    // what is wrong (exit 2).
    std::function<QString(const CliOptions&)> check;
};

struct CliParse {
    std::optional<CliOptions> options;
    QString error;  // one line for stderr
};

CliParse parseCliArguments(const QStringList& args, std::span<const CommandShape> commands);
QString cliUsage(std::span<const CommandShape> commands);

// "1,3,5-8": ascending, without repeats; empty with `error` set when a part is not an address.
std::vector<int> parseAddressList(const QString& text, QString* error);
// A file name pattern for one device: {port} (its last path part, e.g. "ttyUSB0") and {address}.
QString expandFilePattern(const QString& pattern, const QString& port, int address);
// With several devices a file name must tell them apart; empty when it does, else the reason.
QString patternCheck(const QString& pattern, const CliOptions& options);
