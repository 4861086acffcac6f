// The device link's receive path: cutting a reply out of a long noisy stream (must stay linear in the
// stream length however it is chunked), and the cost of applying one read reply.
#include "../tests/models/fake_serial_port.h"
#include "models/device.h"
#include "widgets/crc16.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace std::chrono_literals;

class BenchModel : public SteppedSerialModel {
  public:
    explicit BenchModel(FakeSerialLine& line) : SteppedSerialModel(line) { open(); }
    void sendNow() { firePause(); }
};

Bytes intReply(int value) {
    Bytes reply{0x01, 0x03, 0x02, std::uint8_t(value >> 8), std::uint8_t(value)};
    auto crc = crc16Modbus(reply);
    reply.push_back(crc[0]);
    reply.push_back(crc[1]);
    return reply;
}

enum Noise { Random = 0, AddressBytes = 1, HeaderPairs = 2 };

// Noise that never holds a valid reply, followed by one good reply (value 300).
Bytes noisyStream(std::size_t noiseBytes, Noise kind) {
    Bytes stream(noiseBytes);
    std::mt19937 generator(7);
    for (std::size_t i = 0; i < noiseBytes; ++i) {
        switch (kind) {
            case Random:
                stream[i] = std::uint8_t(generator());
                break;
            case AddressBytes:
                stream[i] = 0x01;
                break;  // every position starts a candidate
            case HeaderPairs:
                stream[i] = (i % 2 == 0) ? 0x01 : 0x03;
                break;  // every other one needs a CRC
        }
    }
    const Bytes reply = intReply(300);
    stream.insert(stream.end(), reply.begin(), reply.end());
    return stream;
}

// state.range(0): noise length; range(1): noise kind; range(2): chunk size (0 = the whole stream).
void BM_ResolveFrameNoiseThenReply(benchmark::State& state) {
    const std::size_t noise = std::size_t(state.range(0));
    const auto kind = Noise(state.range(1));
    const std::size_t chunk = state.range(2) == 0 ? noise + 7 : std::size_t(state.range(2));
    const Bytes stream = noisyStream(noise, kind);
    FakeSerialLine line;
    BenchModel model(line);
    auto reg = makeRegister(QStringLiteral("r"), RegisterType::Config, 4, DataType::Int);
    for (auto _ : state) {
        state.PauseTiming();
        reg->updated = false;
        model.readRegister(reg);
        model.sendNow();
        line.written.clear();
        state.ResumeTiming();
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            line.deliver(std::span<const std::uint8_t>(stream.data() + at, n));
        }
        if (!reg->updated || reg->data != 300.0) {
            state.SkipWithError("reply not found");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
}
BENCHMARK(BM_ResolveFrameNoiseThenReply)
    ->ArgNames({"noise", "kind", "chunk"})
    ->Args({1 << 20, Random, 0})
    ->Args({1 << 20, Random, 1})
    ->Args({1 << 18, Random, 1})
    ->Args({1 << 16, Random, 1})
    ->Args({1 << 20, AddressBytes, 0})
    ->Args({1 << 20, AddressBytes, 1})
    ->Args({1 << 20, HeaderPairs, 0})
    ->Args({1 << 18, HeaderPairs, 0})
    ->Args({1 << 20, HeaderPairs, 1})
    ->Unit(benchmark::kMillisecond);

// One read reply of a plotted status register: decode, chart append (buffer full at 300), and with
// state.range(0) == 1 a record piece written to the open record file (each reply here ends its round, the
// queue being empty after it, so each is also handed to the system), then the next send.
void BM_ApplyReadReply(benchmark::State& state) {
    FakeSerialLine line;
    BenchModel model(line);
    QTemporaryDir dir;
    if (state.range(0) == 1)
        model.startRecord(dir.filePath(QStringLiteral("bench.tvdata")));
    auto reg = makeRegister(QStringLiteral("载气流量"), RegisterType::Status, 100, DataType::Float);
    reg->displayChart = true;
    Bytes reply{0x01, 0x04, 0x04, 0x00, 0x00, 0x3F, 0xC0};
    auto crc = crc16Modbus(reply);
    reply.push_back(crc[0]);
    reply.push_back(crc[1]);
    double index = 0;
    for (auto _ : state) {
        reg->chartIndexBuff = ++index;
        model.readRegister(reg);
        model.sendNow();
        line.deliver(reply);
        if (line.written.size() > 4096)
            line.written.clear();
    }
    if (reg->chartValueBuff->size() != std::min<std::size_t>(300, std::size_t(index))) {
        state.SkipWithError("chart buffer wrong");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_ApplyReadReply)->ArgName("recording")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // timers need an event dispatcher
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
