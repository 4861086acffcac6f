#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kd71 {

// Misbehaviour on demand, so that tests can show how the host copes with a line that loses, garbles,
// delays or repeats replies. "Every Nth" counts the requests addressed to this device, from 1.
struct FaultOptions {
    int delayMs = 0;         // every reply waits this long
    int jitterMs = 0;        // plus a random 0..jitterMs
    int dropEvery = 0;       // the Nth request goes unanswered (as if it was lost on the line)
    int noiseEvery = 0;      // garbage bytes go out before the Nth reply
    int duplicateEvery = 0;  // the Nth reply is sent twice
    // The Nth reply is held until lateMs after its request arrived: past a host's response time-out, so
    // the host has resent by then, and the resend is answered too (the line carries both answers).
    int lateEvery = 0;
    int lateMs = 0;
    // Reads of more registers than this at once are refused (exception 02), as a device with a small
    // receive buffer refuses them; 0: the protocol's 125 are taken.
    int maxRead = 0;
};

struct ReplyPlan {
    bool drop = false;
    bool noise = false;
    bool duplicate = false;
    int delayMs = 0;
    int lateMs = 0;  // > 0: released this long after the request arrived (instead of delayMs)
};

ReplyPlan planReply(const FaultOptions& options, std::uint64_t requestNumber, std::mt19937& rng);

// A few garbage bytes for the line. None of them equals the device address, so a receiver that hunts for
// a frame start byte by byte cannot find a false frame inside the garbage: it skips the noise and finds
// the real reply behind it.
std::vector<std::uint8_t> noiseBytes(int deviceAddress, std::mt19937& rng);

// The timing of a serial line at a baud rate, 8N1: ten bits per character.
struct LineTiming {
    int baud = 9600;
    double characterSeconds() const { return 10.0 / baud; }
    // A request of n bytes takes its own wire time, and the device only knows it is complete after
    // 3.5 characters of silence.
    double requestSeconds(int bytes) const { return (bytes + 3.5) * characterSeconds(); }
};

}  // namespace kd71
