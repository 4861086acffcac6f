#pragma once

// A simulated KD71 behind the real SerialModel, without a display. The model's clocks are in the test's
// hands (no 500 ms timer, the inter-frame pause fired explicitly); the device answers every frame from
// its own register map, or stays silent for the addresses the test names, in which case the request is
// timed out with pollTick() as the retry rule would.

#include "fake_serial_port.h"
#include "models/device.h"
#include "models/frame_codec.h"
#include "models/log_notifier.h"
#include "models/task.h"
#include "widgets/crc16.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace kd71_test {

using namespace std::chrono_literals;

using ProbeModel = SteppedSerialModel;

inline void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// One request as the device saw it: function code and register address.
struct Request {
    int function;
    int address;
    bool operator==(const Request&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "fn" << r.function << "@" << r.address;
}

inline Bytes withCrc(Bytes body) {
    const auto crc = crc16Modbus(body);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    return body;
}

class SimulatedDevice {
  public:
    void setInt(int function, int address, int value) { store(function, address, intValueBytes(value)); }
    void setFloat(int function, int address, double value) {
        store(function, address, floatValueBytes(value));
    }
    void silence(int function, int address) { m_silent.insert({function, address}); }
    void speakAgain() { m_silent.clear(); }
    // Reads of more than `words` registers at once are refused (exception 02), as a device with a small
    // receive buffer refuses them; 0: none is.
    void refuseReadsLongerThan(int words) { m_longestRead = words; }
    // What the device does after a single-register write is stored (a command that fails sets the
    // error code).
    std::function<void(int address, int value)> afterSingleWrite;

    // Reads of more than `words` registers at once go unanswered, as a device that drops a frame too long
    // for its buffer does; 0: none.
    void ignoreReadsLongerThan(int words) { m_longestHeard = words; }

    bool isSilent(const std::vector<std::uint8_t>& frame) const {
        const bool read = frame[1] == 3 || frame[1] == 4;
        if (read && m_longestHeard > 0 && frame[4] * 256 + frame[5] > m_longestHeard)
            return true;
        return m_silent.count({frame[1], frame[2] * 256 + frame[3]}) > 0;
    }

    // The reply to a request frame; writes are stored so that a read-back returns them.
    Bytes answer(const std::vector<std::uint8_t>& frame) {
        const int function = frame[1];
        const int address = frame[2] * 256 + frame[3];
        if (function == 3 || function == 4) {
            const int quantity = frame[4] * 256 + frame[5];
            if (m_longestRead > 0 && quantity > m_longestRead)
                return withCrc({frame[0], std::uint8_t(function | 0x80), 0x02});
            Bytes reply{frame[0], std::uint8_t(function), std::uint8_t(2 * quantity)};
            for (int a = address; a < address + quantity; ++a) {
                const auto found = m_words.find({function, a});
                const std::array<std::uint8_t, 2> word =
                    found == m_words.end() ? std::array<std::uint8_t, 2>{} : found->second;
                reply.insert(reply.end(), word.begin(), word.end());
            }
            return withCrc(reply);
        }
        if (function == 6) {
            store(3, address, std::span(frame).subspan(4, 2));
            if (afterSingleWrite)
                afterSingleWrite(address, frame[4] * 256 + frame[5]);
            return Bytes(frame.begin(), frame.end());
        }
        // function 16: address, quantity, byte count, values
        store(3, address, std::span(frame).subspan(7, 4));
        return withCrc(Bytes(frame.begin(), frame.begin() + 6));
    }

  private:
    // Bytes as they travel, two per register from `address` on.
    void store(int function, int address, std::span<const std::uint8_t> bytes) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            m_words[{function, address + int(i / 2)}] = {bytes[i], bytes[i + 1]};
    }

    std::map<std::pair<int, int>, std::array<std::uint8_t, 2>> m_words;
    std::set<std::pair<int, int>> m_silent;
    int m_longestRead = 0;
    int m_longestHeard = 0;
};

// The link with the simulated device on an open port, the shared models a window would hand its pages
// apart from the display.
class LinkFixture {
  public:
    LinkFixture() {
        model.setUiContext(&log);
        model.setPortName(QStringLiteral("ttyTEST"));
        model.open();
    }

    // Ends a hold (an answer equal to the one before waits for another: none comes from this device),
    // fires the pause and takes the frame it put on the wire, noted as a request; nothing when none went.
    std::optional<std::vector<std::uint8_t>> nextFrame() {
        model.fireHold();
        settle();
        model.firePause();
        settle();
        if (line.written.size() <= handled)
            return std::nullopt;
        handled = line.written.size();
        const auto frame = line.written.back();
        requests.push_back({frame[1], frame[2] * 256 + frame[3]});
        frames.push_back(frame);
        return frame;
    }

    // Answers (or times out) every request that goes on the wire until the queue stays empty.
    void runDevice() {
        for (int guard = 0; guard < 2000; ++guard) {
            if (const auto frame = nextFrame()) {
                if (device.isSilent(*frame)) {
                    timeOutHead();
                } else {
                    line.deliver(device.answer(*frame));
                }
                settle();
                continue;
            }
            if (model.queueLength() == 0 && line.written.size() == handled)
                break;
        }
    }

    // Runs a task on the link (a batch, a sequence) to its end against the device; its result.
    template <typename T>
    T runToEnd(Task<T> task) {
        runDevice();
        EXPECT_TRUE(task.isDone());
        return task.result();
    }

    // Answers each request `delay` after it went out (the link's clock moved on by that much) until
    // `until` holds or nothing more is asked; `seen` hears every frame before it is answered.
    void answerEachAfter(std::chrono::milliseconds delay, const std::function<bool()>& until,
                         const std::function<void(const std::vector<std::uint8_t>&)>& seen) {
        for (int guard = 0; guard < 20000 && !until(); ++guard) {
            const auto frame = nextFrame();
            if (!frame)
                break;
            model.manualClock().advance(delay);
            seen(*frame);
            line.deliver(device.answer(*frame));
            settle();
        }
    }

    // Answers exactly `count` requests, leaving the rest queued.
    void answer(int count) {
        for (int guard = 0; guard < 200 && count > 0; ++guard) {
            if (const auto frame = nextFrame()) {
                line.deliver(device.answer(*frame));
                settle();
                --count;
            }
        }
    }

    // The head runs out of time: resent, then the queue is dropped. The waiting batch resumes at settle().
    void timeOutHead() {
        for (int guard = 0; guard < 20 && model.queueLength() > 0; ++guard) {
            model.firePause();
            model.pollTick();
        }
        handled = line.written.size();
    }

    void clearRequests() {
        requests.clear();
        frames.clear();
    }

    FakeSerialLine line;
    LogNotifier log;
    ProbeModel model{line};
    SimulatedDevice device;
    std::vector<Request> requests;  // first sendings only, in order
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t handled = 0;
};

}  // namespace kd71_test
