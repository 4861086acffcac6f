#pragma once

// A fixture for runs against kd71-sim behind a port name of the test's own: a symlink in a temporary
// folder pointing at the simulator's pty. A restarted simulator gets a new pty and the name is pointed
// at it again, so the link reopens the same name as it would an adapter plugged in again.

#include "models/device.h"
#include "models/log_notifier.h"
#include "sim_process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

class NamedSimFixture : public ::testing::Test {
  protected:
    // Starts a simulator with `options` (at 115200 baud, kept open, tracing into a file of its own) and
    // points the name at it.
    void startNamedSim(std::vector<std::string> options) {
        ASSERT_TRUE(dir.isValid());
        tracePath = dir.filePath(QStringLiteral("trace-%1.txt").arg(++sims));
        options.insert(options.end(),
                       {"--baud", "115200", "--keep-open", "--trace", tracePath.toStdString()});
        sim = std::make_unique<SimProcess>();
        std::string error;
        ASSERT_TRUE(sim->start(options, &error)) << error;
        ASSERT_TRUE(pointNameAtSim());
    }
    bool pointNameAtSim() {
        ::unlink(portName().c_str());
        return ::symlink(sim->path().toStdString().c_str(), portName().c_str()) == 0;
    }
    std::string portName() const { return dir.filePath(QStringLiteral("ttyKD71")).toStdString(); }
    // Opens a link on the name at 115200 baud, its log attached.
    void openNamedLink() {
        link = std::make_unique<SerialModel>();
        link->setUiContext(&log);
        link->setPortName(QString::fromStdString(portName()));
        link->setBaudRate(115200);
        link->open();
        ASSERT_TRUE(link->isOpen());
    }

    QTemporaryDir dir;
    QString tracePath;
    int sims = 0;
    LogNotifier log;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SerialModel> link;
};
