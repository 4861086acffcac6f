/*
 * Compares the throughput of the table-driven and bitwise Modbus CRC-16 routines, each run over a
 * megabyte of identical pseudo-random bytes.
 */
#include "widgets/crc16.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> randomMegabyte() {
    std::vector<std::uint8_t> bytes(1 << 20);
    // The fixed seed keeps the input equal across both benchmarks and all runs.
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

void BM_Crc16TableDriven(benchmark::State& state) {
    const auto bytes = randomMegabyte();
    for (auto _ : state) benchmark::DoNotOptimize(crc16Modbus(bytes));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_Crc16TableDriven);

void BM_Crc16Bitwise(benchmark::State& state) {
    const auto bytes = randomMegabyte();
    // Without DoNotOptimize the unused checksum could be optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(crc16ModbusBitwise(bytes));
    // Ten iterations, for example, count as 10 × 1,048,576 bytes.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_Crc16Bitwise);

}  // namespace

BENCHMARK_MAIN();
