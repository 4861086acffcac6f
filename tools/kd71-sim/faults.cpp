/*
 * Turns the fault options and a request's number into a plan for its reply, and makes garbage
 * bytes, both drawing on the caller's generator.
 */
#include "faults.h"

namespace kd71 {

namespace {
bool nth(int every, std::uint64_t n) {
    // The first test lets 0 switch a fault off and avoids a modulo by zero; with every = 3,
    // requests 3, 6 and 9 match.
    return every > 0 && n % static_cast<std::uint64_t>(every) == 0;
}
}  // namespace

ReplyPlan planReply(const FaultOptions& options, std::uint64_t requestNumber, std::mt19937& rng) {
    ReplyPlan plan;
    plan.drop = nth(options.dropEvery, requestNumber);
    plan.noise = nth(options.noiseEvery, requestNumber);
    plan.duplicate = nth(options.duplicateEvery, requestNumber);
    plan.delayMs = options.delayMs;
    if (nth(options.lateEvery, requestNumber))
        plan.lateMs = options.lateMs;
    if (options.jitterMs > 0)
        plan.delayMs += std::uniform_int_distribution<int>(0, options.jitterMs)(rng);
    return plan;
}

std::vector<std::uint8_t> noiseBytes(int deviceAddress, std::mt19937& rng) {
    std::uniform_int_distribution<int> length(3, 6);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> noise(static_cast<std::size_t>(length(rng)));
    for (auto& b : noise) {
        int value;
        // Drawing again, instead of altering a hit, keeps the other 255 values equally likely.
        do {
            value = byte(rng);
        } while (value == (deviceAddress & 0xFF));
        b = static_cast<std::uint8_t>(value);
    }
    return noise;
}

}  // namespace kd71
