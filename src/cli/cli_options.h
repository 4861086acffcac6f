#pragma once

// flowdeck-cli's command line: global options, the command and its own arguments. Parsed apart from the
// link so that a usage error (exit code 2) is found before any port is opened.

#include <QString>
#include <QStringList>

#include <optional>

struct CliOptions {
    QString port;
    int baudRate = 9600;
    int deviceAddress = 1;
    bool json = false;
    QString command;
    QStringList arguments;  // the command's own words (REG..., REG=VALUE..., FILE)
    QString output;         // snapshot -o FILE
    QString csv;            // watch --csv FILE
    double seconds = 0;     // watch --seconds S
    bool includeComms = false;
    bool burnAfter = false;
};

struct CliParse {
    std::optional<CliOptions> options;
    QString error;  // one line for stderr
};

CliParse parseCliArguments(const QStringList& args);  // without the program name
QString cliUsage();
