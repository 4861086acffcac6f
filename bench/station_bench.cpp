// The configuration part of a production line against kd71-sim keeping the line's timing at 9600 baud:
// a full snapshot (every configuration register of the catalogue, as `snapshot` reads it) and a station
// cycle (the example recipe's apply-and-burn and read-back steps, records written and synced) on one and
// on four ports at once.
//
//   build/<area>/bench/station_bench
//
// Counters: run_s (the run's own time), requests (sent per run, resends included), line_s (what the line
// itself needs for them: request and answer at 10 bits a character, and the 3.5-character silence before each
// and after each answer) and ratio (the run's time over line_s). Before each station cycle the devices get
// their factory values back, so that every cycle writes what a new module needs.
#include "finish_task.h"
#include "models/device.h"
#include "profiles/profile.h"
#include "sim_bench.h"
#include "station/recipe.h"
#include "station/station_run.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 9600;

// What the line needs for the requests a link sends, counted as they go.
class LineLoad : public LinkObserver {
  public:
    void onLinkEvent(const LinkEvent& event) override {
        if (event.kind != LinkEventKind::Sent && event.kind != LinkEventKind::Resent)
            return;
        const auto frame = event.frame();
        if (frame.size() < 6)
            return;
        const int function = frame[1];
        const int quantity = (frame[4] << 8) | frame[5];
        const std::size_t answer = function == 3 || function == 4 ? 5 + 2 * std::size_t(quantity) : 8;
        characters += double(frame.size() + answer) + 2 * 3.5;
        ++requests;
    }
    double seconds() const { return characters * 10.0 / kBaud; }
    double characters = 0;
    int requests = 0;
};

struct SimulatedModule {
    TimedSimLink device;
    LineLoad load;
    Profile factory;  // what the device held before the first cycle
    ~SimulatedModule() { device.link.removeObserver(&load); }
    bool open(benchmark::State& state) {
        if (!device.open(state, kBaud))
            return false;
        device.link.addObserver(&load);
        return true;
    }
};

Task<bool> snapshotOf(SerialModel& link, Profile* into) {
    auto reading = readRegisters(link, profileCatalogue(), {});
    const SequenceResult read = co_await reading;
    if (into)
        *into = profileOf(read, link);
    co_return read.allDone();
}

Task<bool> putBack(SerialModel& link, std::vector<ProfileValue> values) {
    auto writing = writeValues(link, std::move(values), {});
    const SequenceResult wrote = co_await writing;
    co_return wrote.allDone();
}

void BM_FullSnapshot(benchmark::State& state) {
    SimulatedModule module;
    if (!module.open(state))
        return;
    double seconds = 0;
    for (auto _ : state) {
        module.load = {};
        const auto start = Clock::now();
        if (!finishTask(snapshotOf(module.device.link, nullptr))) {
            state.SkipWithError("the snapshot was not read whole");
            return;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double run = seconds / double(state.iterations());
    state.counters["run_s"] = run;
    state.counters["requests"] = module.load.requests;
    state.counters["line_s"] = module.load.seconds();
    state.counters["ratio"] = run / module.load.seconds();
}
BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The example recipe's configuration steps, with its profile beside it.
std::shared_ptr<const station::Recipe> configurationRecipe(const QTemporaryDir& folder) {
    const QString examples = QStringLiteral(FLOWDECK_SOURCE_DIR "/docs/station");
    QFile::copy(examples + QStringLiteral("/kd71-example-profile.json"),
                folder.filePath(QStringLiteral("kd71-example-profile.json")));
    const QByteArray text = R"({"format": "flowdeck-station-recipe", "version": 1, "name": "bench",
        "profile": "kd71-example-profile.json", "records": "records", "steps": [
        {"kind": "apply", "name": "写入并烧录", "burn": true, "stopOnFail": true},
        {"kind": "readback", "name": "回读比较", "stopOnFail": true}]})";
    const station::RecipeParse parsed = station::recipeFromJson(text, folder.path());
    return parsed.recipe ? std::make_shared<const station::Recipe>(*parsed.recipe) : nullptr;
}

Task<bool> cycle(std::vector<std::unique_ptr<SimulatedModule>>& modules,
                 std::shared_ptr<const station::Recipe> recipe, QString folder) {
    std::vector<Task<station::RunResult>> runs;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        station::RunSetup setup;
        setup.link = &modules[i]->device.link;
        setup.device = setup.link->currentDevice();
        setup.recipe = recipe;
        setup.serial = QStringLiteral("SN%1").arg(i);
        setup.folder = folder;
        setup.tool = toolName();
        runs.push_back(station::runRecipe(setup, std::make_shared<station::RunControl>()));
    }
    bool passed = true;
    for (Task<station::RunResult>& run : runs) {
        const station::RunResult result = co_await run;
        passed = passed && result.record.outcome == station::Outcome::Pass;
    }
    co_return passed;
}

// state.range(0): ports at once.
void BM_StationCycle(benchmark::State& state) {
    QTemporaryDir folder;
    const auto recipe = configurationRecipe(folder);
    if (!recipe) {
        state.SkipWithError("the recipe does not load");
        return;
    }
    std::vector<std::unique_ptr<SimulatedModule>> modules;
    for (int i = 0; i < state.range(0); ++i) {
        modules.push_back(std::make_unique<SimulatedModule>());
        if (!modules.back()->open(state) ||
            !finishTask(snapshotOf(modules.back()->device.link, &modules.back()->factory)))
            return state.SkipWithError("a simulator did not start or answer");
    }
    double seconds = 0;
    double line = 0;
    int requests = 0;
    for (auto _ : state) {
        for (auto& m : modules) {
            if (!finishTask(putBack(m->device.link, m->factory.values)))
                return state.SkipWithError("the factory values did not go back");
            m->load = {};
        }
        const auto start = Clock::now();
        if (!finishTask(cycle(modules, recipe, folder.path())))
            return state.SkipWithError("a module did not pass");
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& m : modules) {
            line = std::max(line, m->load.seconds());
            requests = std::max(requests, m->load.requests);
        }
    }
    const double run = seconds / double(state.iterations());
    state.counters["run_s"] = run;
    state.counters["requests"] = requests;
    state.counters["line_s"] = line;
    state.counters["ratio"] = run / line;
}
BENCHMARK(BM_StationCycle)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

QT_BENCHMARK_MAIN();
