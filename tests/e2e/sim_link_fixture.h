#pragma once

// A fixture for tests of the real link against kd71-sim: each connect() starts a fresh simulator that
// traces what it was asked and held into a file of its own, and opens a SteppedLink on its pty.

#include "finish_task.h"
#include "models/log_notifier.h"
#include "sim_process.h"
#include "stepped_link.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class SimLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Starts the simulator with the options (plus the rate and a trace) and opens the link on its pty.
    void connect(std::vector<std::string> options, int baud = 115200) {
        tracePath = dir.filePath(QStringLiteral("trace-%1.txt").arg(++sims));
        options.insert(options.end(), {"--baud", std::to_string(baud), "--trace", tracePath.toStdString()});
        link.reset();
        sim = std::make_unique<SimProcess>();
        std::string error;
        ASSERT_TRUE(sim->start(options, &error)) << error;
        link = std::make_unique<SteppedLink>();
        link->setUiContext(&log);
        link->setPortName(sim->path());
        link->setBaudRate(baud);
        link->open();
        ASSERT_TRUE(link->isOpen()) << sim->path().toStdString();
    }

    // Runs the event loop until the wait ends. While a reply is overdue (far beyond a pty's round trip),
    // the retry tick is stepped every 150 ms instead of every 500 ms.
    bool finish(Task<bool> task) {
        QTimer tick;
        int ticks = 0;
        return finishTask(std::move(task), [&](QEventLoop& loop) {
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                link->pollTick();
                if (++ticks > 40)
                    loop.quit();  // the test's own bound; the link gives up after 5 ticks
            });
            tick.start(150);
        });
    }

    QTemporaryDir dir;
    QString tracePath;
    int sims = 0;
    LogNotifier log;
    std::unique_ptr<SimProcess> sim;  // declared before the link: the link closes the pty first
    std::unique_ptr<SteppedLink> link;
};
