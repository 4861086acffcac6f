// What the step bench's journal costs as it grows: opening the bench (the newest 50 runs) and
// appending one run, with journals of 50 to 2000 runs of two steps of 300 samples each (about 14 kB a
// line). Both should stay flat: the bench reads the file from its end, and a run is appended, never the
// file rewritten.
//
//   build/<area>/bench/step_journal_bench
#include "stepbench/step_journal.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

step::StepRunRecord sampleRun(int n) {
    step::StepRunRecord run;
    run.id = QStringLiteral("run-%1").arg(n);
    run.startedAt = QDateTime::currentDateTime();
    run.controlledName = QStringLiteral("载气流量");
    run.gains = {{QStringLiteral("载气 P"), 22, 1.5}, {QStringLiteral("载气 I"), 24, 3.0}};
    for (int s = 0; s < 2; ++s) {
        step::StepRecord step{50, 100, {}, {}};
        for (int i = 0; i < 300; ++i) step.samples.push_back({i * 0.027, 50 + 50 * (1 - 1.0 / (1 + i))});
        run.steps.push_back(step);
    }
    return run;
}

// A journal of `runs` runs, written once per size.
QString journalOf(const QTemporaryDir& dir, int runs) {
    const QString path = dir.filePath(QStringLiteral("j-%1.jsonl").arg(runs));
    if (!QFile::exists(path)) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        for (int n = 0; n < runs; ++n)
            file.write(QByteArray::fromStdString(step::toJsonLine(sampleRun(n))) + '\n');
    }
    return path;
}

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

void BM_OpenTheBench(benchmark::State& state) {
    const step::StepJournal journal(journalOf(folder(), int(state.range(0))));
    for (auto _ : state) {
        const auto loaded = journal.load();
        benchmark::DoNotOptimize(loaded.runs.size());
    }
    state.counters["file_MB"] = double(QFile(journal.path()).size()) / 1e6;
}

void BM_AppendARun(benchmark::State& state) {
    const QString path = journalOf(folder(), int(state.range(0)));
    step::StepJournal journal(path);
    const step::StepRunRecord run = sampleRun(-1);
    QString error;
    for (auto _ : state) benchmark::DoNotOptimize(journal.append(run, &error));
}

}  // namespace

BENCHMARK(BM_OpenTheBench)->Arg(50)->Arg(400)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendARun)->Arg(50)->Arg(400)->Arg(2000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
