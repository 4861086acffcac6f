#include "cli/cli_options.h"

#include "models/value_parse.h"

namespace {

const QStringList kCommands{"ports", "read", "write", "snapshot", "diff", "apply", "burn", "watch"};

bool needsArguments(const QString& command) {
    return command == QLatin1String("read") || command == QLatin1String("write") ||
           command == QLatin1String("watch");
}

QString checkCommand(const CliOptions& o) {
    if (o.command.isEmpty())
        return QStringLiteral("缺少命令");
    if (!kCommands.contains(o.command))
        return QStringLiteral("未知命令：%1").arg(o.command);
    if (o.command != QLatin1String("ports") && o.port.isEmpty())
        return QStringLiteral("%1 需要 --port").arg(o.command);
    if (needsArguments(o.command) && o.arguments.isEmpty())
        return QStringLiteral("%1 需要至少一个寄存器").arg(o.command);
    if ((o.command == QLatin1String("diff") || o.command == QLatin1String("apply")) &&
        o.arguments.size() != 1)
        return QStringLiteral("%1 需要一个配置文件").arg(o.command);
    if (o.command == QLatin1String("snapshot") && o.output.isEmpty())
        return QStringLiteral("snapshot 需要 -o FILE");
    if (o.command == QLatin1String("watch") && !(o.seconds > 0))
        return QStringLiteral("watch 需要 --seconds S（大于 0）");
    for (const QString& word : o.arguments) {
        if (o.command == QLatin1String("write") && !word.contains(QLatin1Char('=')))
            return QStringLiteral("write 的参数应为 REG=VALUE：%1").arg(word);
    }
    return {};
}

}  // namespace

CliParse parseCliArguments(const QStringList& args) {
    CliOptions o;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const auto value = [&](QString* out) -> bool {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        QString text;
        if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--include-comms")) {
            o.includeComms = true;
        } else if (a == QLatin1String("--burn")) {
            o.burnAfter = true;
        } else if (a == QLatin1String("--port")) {
            if (!value(&o.port))
                return {std::nullopt, QStringLiteral("--port 缺少端口")};
        } else if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
            if (!value(&o.output))
                return {std::nullopt, QStringLiteral("-o 缺少文件")};
        } else if (a == QLatin1String("--csv")) {
            if (!value(&o.csv))
                return {std::nullopt, QStringLiteral("--csv 缺少文件")};
        } else if (a == QLatin1String("--baud") || a == QLatin1String("--address")) {
            const auto number = value(&text) ? parseWholeNumber(text) : std::nullopt;
            const bool baud = a == QLatin1String("--baud");
            if (!number || *number < (baud ? 300 : 1) || *number > (baud ? 4000000 : 254))
                return {std::nullopt, QStringLiteral("%1 的值无效：%2").arg(a, text)};
            (baud ? o.baudRate : o.deviceAddress) = int(*number);
        } else if (a == QLatin1String("--seconds")) {
            const auto number = value(&text) ? parseDecimalValue(text) : std::nullopt;
            if (!number)
                return {std::nullopt, QStringLiteral("--seconds 的值无效：%1").arg(text)};
            o.seconds = *number;
        } else if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
            return {std::nullopt, QStringLiteral("未知选项：%1").arg(a)};
        } else if (o.command.isEmpty()) {
            o.command = a;
        } else {
            o.arguments << a;
        }
    }
    if (const QString error = checkCommand(o); !error.isEmpty())
        return {std::nullopt, error};
    return {o, {}};
}

QString cliUsage() {
    return QStringLiteral(
        "用法：flowdeck-cli --port PATH [--baud N] [--address N] [--json] COMMAND\n"
        "  ports                              列出串口\n"
        "  read REG...                        读取寄存器\n"
        "  write REG=VALUE...                 写入并回读\n"
        "  snapshot -o FILE                   读取全部配置寄存器，存为配置文件\n"
        "  diff FILE                          配置文件与设备比较\n"
        "  apply FILE [--include-comms] [--burn]  写入不同的项（先备份），可随后烧录\n"
        "  burn                               烧录\n"
        "  watch REG... --seconds S [--csv FILE]  定时读取状态值\n"
        "REG：地址、目录名或限定名（如 载气/积分限幅）。\n"
        "退出码：0 完成，1 设备或串口故障，2 用法错误，3 回读不一致或存在差异。\n");
}
