/*
 * Turns the argument words into CliOptions in one pass, then holds the result against the row of
 * the command that was found. Options may stand before the command word, so during the pass an
 * option is accepted if some row knows it, and only afterwards refused if this command does not
 * take it. The first error ends the parse with a single line of text. The address list and file
 * pattern helpers serve runs over several devices, and the usage text is built from the same rows.
 */
#include "cli/cli_options.h"

#include "models/device.h"
#include "models/value_parse.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The pointer returned leads into the caller's table and is valid only as long as that table is.
const CommandShape* findCommand(std::span<const CommandShape> commands, const QString& name) {
    for (const CommandShape& c : commands) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

// Looks through all rows, because the command may not have been read yet. An option therefore has
// to be of the same kind in every row: the parser asks this before isFlag, so a name listed as
// valued in one row takes a value for all commands.
bool takesValue(std::span<const CommandShape> commands, const QString& option) {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const CommandShape& c) { return c.valued.contains(option); });
}
bool isFlag(std::span<const CommandShape> commands, const QString& option) {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const CommandShape& c) { return c.flags.contains(option); });
}

}  // namespace

QString CliOptions::value(const QString& option) const {
    const auto it = named.find(option);
    // The last one given wins. A flag also yields an empty string, so only has() tells a flag that
    // was given from one that was not.
    return it == named.end() || it->second.isEmpty() ? QString() : it->second.back();
}

QStringList CliOptions::values(const QString& option) const {
    const auto it = named.find(option);
    return it == named.end() ? QStringList() : it->second;
}

std::vector<int> parseAddressList(const QString& text, QString* error) {
    std::vector<int> out;
    const auto address = [&](const QString& word) -> std::optional<int> {
        const auto n = parseWholeNumber(word.trimmed());
        // The range is checked on the parsed number before it is narrowed to int.
        if (!n || *n < kLowestDeviceAddress || *n > kHighestDeviceAddress)
            return std::nullopt;
        return int(*n);
    };
    for (const QString& part : text.split(QLatin1Char(','))) {
        // "5-8" splits into two ends and "5" into one, which then serves as both first and last.
        // "1-2-3" has three parts and is refused, as is "8-5", whose last lies below its first.
        const QStringList ends = part.split(QLatin1Char('-'));
        const auto first = address(ends.front());
        const auto last = ends.size() == 2 ? address(ends.back()) : first;
        if (ends.size() > 2 || !first || !last || *last < *first) {
            *error = QStringLiteral("--address 的值无效：%1（地址 %2..%3，如 1,3,5-8）")
                         .arg(part)
                         .arg(kLowestDeviceAddress)
                         .arg(kHighestDeviceAddress);
            // An empty list is the sign of failure. It cannot be mistaken for a result, because
            // each accepted part adds at least one address.
            return {};
        }
        for (int a = *first; a <= *last; ++a) out.push_back(a);
    }
    // Sorting has to come first, as std::unique drops only equal neighbours: "3,1-3" gives
    // 3,1,2,3, then 1,2,3,3, then 1,2,3.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

QString expandFilePattern(const QString& pattern, const QString& port, int address) {
    // The name is empty when the port text ends in a slash; the whole text is then used, with its
    // separators turned into underscores below.
    QString portPart = QFileInfo(port).fileName();
    if (portPart.isEmpty())
        portPart = port;
    // "\\.\COM10" and "/dev/ttyUSB0" become "COM10" and "ttyUSB0": a name part, never a path.
    portPart.replace(QRegularExpression(QStringLiteral("[\\\\/:*?\"<>|]")), QStringLiteral("_"));
    // For port /dev/ttyUSB0 and address 5, "log_{port}_{address}.csv" becomes "log_ttyUSB0_5.csv".
    // A pattern without placeholders comes back unchanged.
    QString out = pattern;
    out.replace(QLatin1String("{port}"), portPart);
    out.replace(QLatin1String("{address}"), QString::number(address));
    return out;
}

QString patternCheck(const QString& pattern, const CliOptions& o) {
    // With several addresses on several ports both placeholders are needed, since either one alone
    // would give two devices the same name.
    if (o.addresses.size() > 1 && !pattern.contains(QLatin1String("{address}")))
        return QStringLiteral("多个地址时文件名需含 {address}：%1").arg(pattern);
    if (o.ports.size() > 1 && !pattern.contains(QLatin1String("{port}")))
        return QStringLiteral("多个串口时文件名需含 {port}：%1").arg(pattern);
    return {};
}

CliParse parseCliArguments(const QStringList& args, std::span<const CommandShape> commands) {
    CliOptions o;
    for (int i = 0; i < args.size(); ++i) {
        QString a = args[i];
        // Steps i past the word it takes, so the loop does not see that word again. The word is
        // taken as it stands, even if it begins with dashes; at the end of the list the target is
        // left untouched.
        const auto value = [&](QString* out) -> bool {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        QString text;
        // The short form is renamed before the lookups, so the command rows need to list only
        // --output.
        if (a == QLatin1String("-o"))
            a = QStringLiteral("--output");
        if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--quiet") || a == QLatin1String("-q")) {
            o.quiet = true;
        } else if (a == QLatin1String("--verbose") || a == QLatin1String("-v")) {
            o.verbose = true;
        } else if (a == QLatin1String("--port")) {
            if (!value(&text) || text.isEmpty())
                return {std::nullopt, QStringLiteral("--port 缺少端口")};
            // Repeated --port options add up, and empty parts are skipped: "A,,B" gives A and B. A
            // repeated name is refused whether it comes from the same list or from an earlier
            // option.
            for (const QString& port : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (o.ports.contains(port))
                    return {std::nullopt, QStringLiteral("--port 重复：%1").arg(port)};
                o.ports << port;
            }
        } else if (a == QLatin1String("--report")) {
            if (!value(&o.report) || o.report.isEmpty())
                return {std::nullopt, QStringLiteral("--report 缺少文件")};
        } else if (a == QLatin1String("--baud")) {
            // A missing value and an unreadable number both end up as nullopt, so one message
            // serves for both.
            const auto number = value(&text) ? parseWholeNumber(text) : std::nullopt;
            if (!number || *number < 300 || *number > 4000000)
                return {std::nullopt, QStringLiteral("--baud 的值无效：%1").arg(text)};
            o.baudRate = int(*number);
        } else if (a == QLatin1String("--timeout")) {
            // The window's rule: a whole number of milliseconds the link waits for each answer.
            const auto ms = value(&text) ? parseWholeNumber(text) : std::nullopt;
            if (!ms || *ms < SerialModel::kMinResponseTimeout.count() ||
                *ms > SerialModel::kMaxResponseTimeout.count())
                return {std::nullopt, QStringLiteral("--timeout 的值无效：%1（%2..%3 毫秒）")
                                          .arg(text)
                                          .arg(SerialModel::kMinResponseTimeout.count())
                                          .arg(SerialModel::kMaxResponseTimeout.count())};
            o.responseTimeoutMs = int(*ms);
        } else if (a == QLatin1String("--address")) {
            if (!value(&text))
                return {std::nullopt, QStringLiteral("--address 缺少地址")};
            QString error;
            // Replaces the default address 1 and the list of any earlier --address, unlike --port,
            // which collects.
            o.addresses = parseAddressList(text, &error);
            if (o.addresses.empty())
                return {std::nullopt, error};
        } else if (takesValue(commands, a)) {
            if (!value(&text))
                return {std::nullopt, QStringLiteral("%1 缺少值").arg(a)};
            o.named[a] << text;
        } else if (isFlag(commands, a)) {
            o.named[a] << QString();
        } else if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
            // Only words with two dashes and something after them count as unknown options. A word
            // such as "-5" goes on to the branches below and can be the command's argument.
            return {std::nullopt, QStringLiteral("未知选项：%1").arg(a)};
        } else if (o.command.isEmpty()) {
            o.command = a;
        } else {
            o.arguments << a;
        }
    }
    if (o.command.isEmpty())
        return {std::nullopt, QStringLiteral("缺少命令")};
    const CommandShape* shape = findCommand(commands, o.command);
    if (!shape)
        return {std::nullopt, QStringLiteral("未知命令：%1").arg(o.command)};
    // Now that the command is known, the options accepted on behalf of other rows are sorted out.
    for (const auto& [option, given] : o.named) {
        if (!shape->flags.contains(option) && !shape->valued.contains(option))
            return {std::nullopt, QStringLiteral("%1 不接受选项 %2").arg(o.command, option)};
    }
    // --report has its own field and is not in `named`, so the loop above does not cover it.
    if (!o.report.isEmpty() && !shape->takesReport)
        return {std::nullopt, QStringLiteral("%1 不接受选项 --report").arg(o.command)};
    if (shape->needsPort && o.ports.isEmpty())
        return {std::nullopt, QStringLiteral("%1 需要 --port").arg(o.command)};
    // Runs last, so a row's check can count on a known command, on options that this command
    // takes, and on a port where one is needed.
    if (shape->check) {
        if (const QString error = shape->check(o); !error.isEmpty())
            return {std::nullopt, error};
    }
    return {o, {}};
}

QString cliUsage(std::span<const CommandShape> commands) {
    QString text = QStringLiteral(
        "用法：flowdeck-cli --port PATH[,PATH...] [--baud N] [--address N[,N-M...]] [--timeout MS]\n"
        "                   [--json] [--quiet] [--verbose] COMMAND ...\n");
    // Collected while the rows are printed and filled into the closing text, so the list of
    // reporting commands follows the table.
    QStringList reporting;  // the commands that take --report
    for (const CommandShape& c : commands) {
        text += QStringLiteral("  %1\n").arg(c.usage);
        if (c.takesReport)
            reporting << c.name;
    }
    text +=
        QStringLiteral(
            "REG：地址、目录名或限定名（如 载气/积分限幅）；原始寄存器 ADDR:TYPE 或 input:ADDR:TYPE（TYPE 为 "
            "int、uint、float）。\n"
            "多台设备：--address 1,3,5-8 在每个串口上依次执行，--port A,B 各串口同时执行；--json "
            "时每台一行。\n"
            "文件名可含 {port} 与 {address}。--report FILE.html（%1）：整次运行的 HTML 报告。\n"
            "退出码：0 完成，1 设备或串口故障，2 用法错误，3 回读不一致、存在差异或未达限值，130 被 Ctrl-C "
            "中断；多台设备取最严重者。\n")
            .arg(reporting.join(QStringLiteral("、")));
    return text;
}
