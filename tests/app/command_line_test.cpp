// The optional start-up options: what is accepted and refused, and that applying them chooses the port in
// the link and the dialog, lists it, and opens it only when asked to, after the window is up.
#include "app/command_line.h"
#include "models/device.h"
#include "widgets/com_widget.h"
#include "widgets/common_widget.h"

#include "../models/fake_serial_port.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QThreadPool>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

CommandLineParse parse(QStringList arguments) {
    arguments.prepend(QStringLiteral("flowdeck"));
    return parseCommandLine(arguments);
}

TEST(CommandLine, AcceptedForms) {
    struct Case {
        QStringList arguments;
        std::optional<QString> port;
        std::optional<int> baud;
        bool connect;
        std::optional<int> timeout = std::nullopt;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, false},
        {{"--port", "/dev/pts/3"}, "/dev/pts/3", std::nullopt, false},
        {{"--port=COM5", "--baud", "115200", "--connect"}, "COM5", 115200, true},
        {{"--connect", "--baud=1", "--port", "/dev/ttyUSB0"}, "/dev/ttyUSB0", 1, true},
        {{"--baud", " 19200 "}, std::nullopt, 19200, false},
        {{"--timeout", "2000"}, std::nullopt, std::nullopt, false, 2000},
        {{"--timeout=100"}, std::nullopt, std::nullopt, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const CommandLineParse result = parse(c.arguments);
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
        EXPECT_FALSE(result.helpRequested);
        EXPECT_EQ(result.options.port, c.port);
        EXPECT_EQ(result.options.baudRate, c.baud);
        EXPECT_EQ(result.options.connect, c.connect);
        EXPECT_EQ(result.options.responseTimeout, c.timeout);
    }
}

TEST(CommandLine, RefusedForms) {
    const QStringList cases[] = {
        {"--connect"},                    // nothing to open
        {"--connect", "--baud", "9600"},  // still nothing to open
        {"--port"},                       // missing value
        {"--port", " "},                  // blank name
        {"--baud", "0"},                  // the dialog's lower bound
        {"--baud", "-9600"},              // negative
        {"--baud", "96OO"},               // not a number
        {"--baud", "9600.5"},             // not whole
        {"--baud", "4294967296"},         // beyond an int
        {"--timeout", "99"},              // below the dialog's range
        {"--timeout", "5001"},            // above it
        {"--timeout", "1s"},              // not a number
        {"--bogus"},                      // unknown option
        {"/dev/pts/3"},                   // a stray argument
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const CommandLineParse result = parse(arguments);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_FALSE(result.helpRequested);
    }
}

TEST(CommandLine, HelpNamesEveryOption) {
    const CommandLineParse result = parse({"--help"});
    EXPECT_TRUE(result.helpRequested);
    EXPECT_TRUE(result.error.isEmpty());
    for (const char* option : {"--port", "--baud", "--timeout", "--connect"})
        EXPECT_TRUE(result.helpText.contains(QLatin1String(option))) << option;

    // Asked for before Qt starts, so that help works without a display.
    struct Case {
        std::vector<const char*> arguments;
        bool help;
    };
    const Case cases[] = {
        {{"flowdeck", "--help"}, true},
        {{"flowdeck", "--port", "/dev/pts/3", "-h"}, true},
        {{"flowdeck", "-?"}, true},
        {{"flowdeck", "--port", "/dev/pts/3", "--connect"}, false},
        {{"flowdeck", "--", "--help"}, false},
        {{"flowdeck"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.arguments) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(asksForHelp(int(argv.size()), argv.data()), c.help) << c.arguments.back();
    }
}

// Applying options touches the program-wide choice; each test starts from none and restores the
// environment it sets.
class ApplyCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ptyStandIn.open());
        savedExtra = qgetenv("FLOWDECK_EXTRA_PORTS");
        hadExtra = qEnvironmentVariableIsSet("FLOWDECK_EXTRA_PORTS");
        qunsetenv("FLOWDECK_EXTRA_PORTS");
        selectedPort.clear();
        selectedBaudRate = 9600;
    }
    void TearDown() override {
        if (hadExtra)
            qputenv("FLOWDECK_EXTRA_PORTS", savedExtra);
        else
            qunsetenv("FLOWDECK_EXTRA_PORTS");
        selectedPort.clear();
        selectedBaudRate = 9600;
    }

    // An existing file stands in for a pseudo-terminal: listed only because it is named.
    QTemporaryFile ptyStandIn;
    QByteArray savedExtra;
    bool hadExtra = false;
    FakeSerialLine line;
    QLabel window;
};

TEST_F(ApplyCommandLine, NoOptionsChangeNothing) {
    SerialModel model(line.factory());
    const QString portBefore = model.portName();
    const int baudBefore = model.baudRate();
    applyCommandLine({}, model, &window);
    QThreadPool::globalInstance()->waitForDone();  // the list the link makes at its start, off this thread
    QCoreApplication::processEvents();
    EXPECT_EQ(model.portName(), portBefore);
    EXPECT_EQ(model.baudRate(), baudBefore);
    EXPECT_EQ(model.portList(), enumerateSerialPorts());
    EXPECT_EQ(line.opens, 0);
    EXPECT_FALSE(model.isOpen());
}

TEST_F(ApplyCommandLine, PortIsChosenAndListedInTheDialogWithoutOpening) {
    SerialModel model(line.factory());
    const QString port = ptyStandIn.fileName();
    ASSERT_FALSE(model.portList().contains(port));
    applyCommandLine({port, 115200, false, 2000}, model, &window);
    EXPECT_EQ(model.portName(), port);
    EXPECT_EQ(model.baudRate(), 115200);
    EXPECT_EQ(model.responseTimeout(), std::chrono::milliseconds(2000));
    EXPECT_TRUE(model.portList().contains(port));

    // The dialog starts from the link's settings and finds the port again whenever it re-enumerates.
    COMConfigDialog dialog(model, &window);
    dialog.body()->rebuild();
    EXPECT_EQ(dialog.body()->portBox()->currentText(), port);
    EXPECT_EQ(dialog.body()->baudRateBox()->currentText(), QStringLiteral("115200"));
    EXPECT_EQ(dialog.body()->timeoutBox()->value(), 2000);

    QCoreApplication::processEvents();
    EXPECT_EQ(line.opens, 0);
    EXPECT_FALSE(model.isOpen());
}

TEST_F(ApplyCommandLine, ListsNamesTheEnvironmentCouldNotCarry) {
    // by-path names hold ':', the separator of FLOWDECK_EXTRA_PORTS.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString port = dir.filePath(QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0"));
    QFile file(port);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    qputenv("FLOWDECK_EXTRA_PORTS", ptyStandIn.fileName().toLocal8Bit());
    SerialModel model(line.factory());
    applyCommandLine({port, std::nullopt, false, std::nullopt}, model, &window);
    applyCommandLine({port, std::nullopt, false, std::nullopt}, model,
                     &window);  // listed once, however often named
    EXPECT_EQ(model.portList().count(port), 1);
    EXPECT_TRUE(model.portList().contains(ptyStandIn.fileName()));
    EXPECT_EQ(qgetenv("FLOWDECK_EXTRA_PORTS"), ptyStandIn.fileName().toLocal8Bit());
    EXPECT_EQ(model.baudRate(), 9600);
    // A named port that goes away is no longer offered.
    file.remove();
    model.refreshPort();
    EXPECT_FALSE(model.portList().contains(port));
}

TEST_F(ApplyCommandLine, ConnectOpensOnceTheEventLoopRunsAndSaysSo) {
    struct Case {
        bool failOpen;
        const char* title;
    };
    for (const Case c : {Case{false, "成功"}, Case{true, "错误"}}) {
        SCOPED_TRACE(c.title);
        line.failOpen = c.failOpen;
        SerialModel model(line.factory());
        const int opensBefore = line.opens;
        applyCommandLine({ptyStandIn.fileName(), 19200, true, std::nullopt}, model, &window);
        EXPECT_EQ(line.opens, opensBefore);  // not before the window is up
        ASSERT_TRUE(QTest::qWaitFor([&] { return line.opens > opensBefore; }, 5000));
        EXPECT_EQ(line.opens, opensBefore + 1);
        EXPECT_EQ(line.lastName, ptyStandIn.fileName());
        EXPECT_EQ(line.lastBaud, 19200);
        EXPECT_EQ(model.isOpen(), !c.failOpen);
        // The outcome bar on the window, as after the dialog's "打开".
        const QList<InfoBar*> bars = window.findChildren<InfoBar*>();
        ASSERT_EQ(bars.size(), 1);
        EXPECT_EQ(bars.first()->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(bars.first()->severity(), c.failOpen ? InfoBarSeverity::Error : InfoBarSeverity::Success);
        qDeleteAll(bars);
    }
}

}  // namespace
