#include "cli/autotune_command.h"

#include "models/device.h"
#include "models/step_journal.h"
#include "models/value_parse.h"
#include "pages/kd71_registers.h"
#include "stepbench/autotune_run.h"

#include <QCoreApplication>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

enum ExitCode { kFound = 0, kDeviceFailure = 1, kUsage = 2, kNoneBetter = 3 };

struct AutotuneOptions {
    QString port;
    int baudRate = 9600;
    int deviceAddress = 1;
    bool json = false;
    bool apply = false;
    autotune::RunPlan plan;
};

void errorLine(const QString& text) {
    std::fprintf(stderr, "flowdeck-cli: %s\n", qUtf8Printable(text));
}

std::optional<AutotuneOptions> parse(const QStringList& args, QString* error) {
    AutotuneOptions o;
    bool from = false, to = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const auto text = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        const auto number = [&](double low, double high) -> std::optional<double> {
            const auto t = text();
            const auto v = t ? parseDecimalValue(*t) : std::nullopt;
            if (!v || *v < low || *v > high) {
                *error = QStringLiteral("%1 的值无效：%2").arg(a, t.value_or(QString()));
                return std::nullopt;
            }
            return v;
        };
        if (a == QLatin1String("autotune")) {
            continue;
        } else if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--apply")) {
            o.apply = true;
        } else if (a == QLatin1String("--search-d")) {
            o.plan.settings.searchD = true;
        } else if (a == QLatin1String("--port")) {
            const auto t = text();
            if (!t)
                return *error = QStringLiteral("--port 缺少端口"), std::nullopt;
            o.port = *t;
        } else if (a == QLatin1String("--branch")) {
            const QString b = text().value_or(QString());
            if (b == QLatin1String("carrier")) {
                o.plan.branch = kCarrierBranch, o.plan.pidGroup = kCarrierPid;
            } else if (b == QLatin1String("capillary")) {
                o.plan.branch = kCapillaryBranch, o.plan.pidGroup = kSplitPid;
            } else if (b == QLatin1String("purge")) {
                o.plan.branch = kPurgeBranch, o.plan.pidGroup = kPurgePid;
            } else {
                return *error = QStringLiteral("--branch 应为 carrier、capillary 或 purge：%1").arg(b),
                       std::nullopt;
            }
        } else if (a == QLatin1String("--baud") || a == QLatin1String("--address")) {
            const bool baud = a == QLatin1String("--baud");
            const auto v = number(baud ? 300 : 1, baud ? 4000000 : 247);
            if (!v)
                return std::nullopt;
            (baud ? o.baudRate : o.deviceAddress) = int(*v);
        } else if (a == QLatin1String("--from") || a == QLatin1String("--to")) {
            const auto v = number(-1e9, 1e9);
            if (!v)
                return std::nullopt;
            (a == QLatin1String("--from") ? o.plan.startValue : o.plan.targetValue) = *v;
            (a == QLatin1String("--from") ? from : to) = true;
        } else if (a == QLatin1String("--hold")) {
            const auto v = number(0.5, 600);
            if (!v)
                return std::nullopt;
            o.plan.holdSeconds = *v;
        } else if (a == QLatin1String("--max-overshoot")) {
            const auto v = number(0, 100);
            if (!v)
                return std::nullopt;
            o.plan.settings.maxOvershoot = *v;
        } else if (a == QLatin1String("--trials")) {
            const auto v = number(2, 100);
            if (!v)
                return std::nullopt;
            o.plan.settings.maxTrials = int(*v);
        } else if (a == QLatin1String("--budget")) {
            const auto v = number(10, 3600);
            if (!v)
                return std::nullopt;
            o.plan.settings.timeBudget = *v;
        } else {
            return *error = QStringLiteral("autotune：未知参数：%1").arg(a), std::nullopt;
        }
    }
    if (o.port.isEmpty())
        return *error = QStringLiteral("autotune 需要 --port"), std::nullopt;
    if (!from || !to || o.plan.startValue == o.plan.targetValue)
        return *error = QStringLiteral("autotune 需要 --from 与 --to（两者不同）"), std::nullopt;
    return o;
}

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) {
    interrupted = true;
}

QString metricText(const autotune::Outcome& o) {
    if (o.cut)
        return QStringLiteral("中止\t-\t-");
    return QStringLiteral("%1\t%2\t%3")
        .arg(o.settlingTime ? QString::number(*o.settlingTime, 'f', 3) : QStringLiteral("-"))
        .arg(QString::number(o.overshoot, 'f', 2))
        .arg(QString::number(o.iae, 'g', 6));
}

nlohmann::ordered_json gainsJson(const autotune::Gains& g) {
    return {{"p", g[0]}, {"i", g[1]}, {"d", g[2]}};
}

nlohmann::ordered_json outcomeJson(const autotune::Outcome& o) {
    nlohmann::ordered_json j;
    j["settlingTime"] =
        o.settlingTime ? nlohmann::ordered_json(*o.settlingTime) : nlohmann::ordered_json(nullptr);
    j["overshoot"] = o.overshoot;
    j["iae"] = o.iae;
    j["cut"] = o.cut;
    return j;
}

}  // namespace

bool isAutotuneCommand(const QStringList& args) {
    return args.contains(QStringLiteral("autotune"));
}

QString autotuneUsage() {
    return QStringLiteral(
        "用法：flowdeck-cli autotune --port PATH [--baud N] [--address N] --branch carrier|capillary|purge\n"
        "       --from V --to V [--hold S] [--max-overshoot 5] [--trials 20] [--budget 180] [--search-d]\n"
        "       [--apply] [--json]\n"
        "每次试验一行（试验、P、I、D、调节时间 s、超调 %、IAE），然后是结果。--apply "
        "写入最佳增益（不烧录）。\n"
        "退出码：0 找到更好的增益，3 没有优于原增益的，1 设备或串口故障，2 用法错误。\n");
}

int runAutotuneCommand(const QStringList& args) {
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fprintf(stdout, "%s", qUtf8Printable(autotuneUsage()));
        return kFound;
    }
    QString error;
    const auto parsed = parse(args, &error);
    if (!parsed) {
        errorLine(error);
        std::fprintf(stderr, "%s", qUtf8Printable(autotuneUsage()));
        return kUsage;
    }
    const AutotuneOptions& o = *parsed;
    SerialModel link;
    link.setPortName(o.port);
    link.setBaudRate(o.baudRate);
    link.setDeviceAddress(o.deviceAddress);
    link.open();
    if (!link.isOpen()) {
        errorLine(QStringLiteral("无法打开 %1：%2").arg(o.port, link.lastOpenError()));
        return kDeviceFailure;
    }
    // Every trial goes into the step bench's journal, so the window shows the command's runs too.
    step::StepJournal journal(step::StepJournal::defaultPath());
    autotune::AutoTuneRun run(link, nullptr, &journal);
    int code = kDeviceFailure;
    const int limit = o.plan.settings.maxTrials;

    QObject::connect(&run, &autotune::AutoTuneRun::trialFinished, &run, [&](int index) {
        if (o.json)
            return;
        const autotune::TrialRecord& t = run.result().trials[std::size_t(index)];
        std::fprintf(stdout, "%d/%d\t%s\t%s%s\n", index + 1, limit,
                     qUtf8Printable(autotune::gainsText(t.trial.gains)),
                     qUtf8Printable(metricText(t.trial.outcome)), t.trial.repeat ? "\t重复" : "");
        std::fflush(stdout);
    });
    QObject::connect(&run, &autotune::AutoTuneRun::failed, &run,
                     [](const QString& message) { errorLine(message); });
    QObject::connect(&run, &autotune::AutoTuneRun::adopted, &run, [&](bool ok, const QString& message) {
        if (!ok) {
            errorLine(message);
            code = kDeviceFailure;
        }
        QCoreApplication::exit(code);
    });
    QObject::connect(&run, &autotune::AutoTuneRun::finished, &run, [&] {
        const autotune::Result& r = run.result();
        if (r.stopped || !r.failure.isEmpty() || run.hasPendingRestore()) {
            if (run.hasPendingRestore())
                errorLine(QStringLiteral("原增益与设定值未能恢复（端口已断开）"));
            else if (r.stopped)
                errorLine(QStringLiteral("已中断，已恢复原增益与设定值"));
            QCoreApplication::exit(kDeviceFailure);
            return;
        }
        code = r.improved ? kFound : kNoneBetter;
        if (o.json) {
            nlohmann::ordered_json trials = nlohmann::ordered_json::array();
            for (const autotune::TrialRecord& t : r.trials)
                trials.push_back({{"gains", gainsJson(t.trial.gains)},
                                  {"repeat", t.trial.repeat},
                                  {"outcome", outcomeJson(t.trial.outcome)}});
            nlohmann::ordered_json doc{
                {"improved", r.improved},
                {"original",
                 {{"gains", gainsJson(r.original)},
                  {"outcome", outcomeJson(r.trials[std::size_t(r.originalTrial)].trial.outcome)}}},
                {"best",
                 {{"gains", gainsJson(r.best)},
                  {"outcome", outcomeJson(r.trials[std::size_t(r.bestTrial)].trial.outcome)}}},
                {"trials", trials},
                {"seconds", r.seconds},
                {"applied", o.apply && r.improved},
            };
            std::fprintf(stdout, "%s\n", doc.dump(2).c_str());
        } else {
            std::fprintf(stdout, "原增益\t%s\t%s\n", qUtf8Printable(autotune::gainsText(r.original)),
                         qUtf8Printable(metricText(r.trials[std::size_t(r.originalTrial)].trial.outcome)));
            if (r.improved)
                std::fprintf(stdout, "最佳\t%s\t%s\n", qUtf8Printable(autotune::gainsText(r.best)),
                             qUtf8Printable(metricText(r.trials[std::size_t(r.bestTrial)].trial.outcome)));
            else
                std::fprintf(stdout, "没有优于原增益的增益\n");
        }
        std::fflush(stdout);
        if (o.apply && r.improved && run.adopt())
            return;  // ends when the write was read back
        if (!o.apply && r.improved)
            std::fprintf(stderr, "未写入：加 --apply 写入最佳增益\n");
        QCoreApplication::exit(code);
    });

    // Ctrl-C ends the run: the original gains and set-point are written back before the program ends.
    interrupted = false;
    auto previous = std::signal(SIGINT, onInterrupt);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &run, [&] {
        if (interrupted.exchange(false))
            run.stop();
    });
    watch.start(100);
    if (!run.start(o.plan)) {
        errorLine(QStringLiteral("自动整定未能开始"));
        return kDeviceFailure;
    }
    const int result = QCoreApplication::exec();
    std::signal(SIGINT, previous);
    link.close();
    return result;
}
