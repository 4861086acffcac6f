/*
 * Describes the registers a profile can hold, converts profiles to and from JSON, compares them
 * with a device and runs register reads and writes as batches. The catalogues are built once from
 * the pages' register lists and serve lookup, range checks and loading. The steps chain:
 * profileOf() takes the result of readRegisters(), diffProfile() compares two profiles, and
 * tickedValues() turns its rows into the input of writeValues(). Loading helpers throw a Refusal
 * that profileFromJson() turns into a message. Both transfers go through SequenceRun, which
 * matches outcomes to registers by record pointer.
 */
#include "profiles/profile.h"

#include "models/device.h"
#include "models/number_format.h"
#include "models/register_batches.h"
#include "models/safe_file.h"
#include "models/value_parse.h"
#include "pages/kd71_registers.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>

using ordered_json = nlohmann::ordered_json;

namespace {

// Negated for the lower bound as well, since numeric_limits<float>::min() is the smallest positive
// normal number and not the most negative one.
constexpr double kSingleMax = std::numeric_limits<float>::max();

// Gives the widest range the data type allows; callers tighten it afterwards where a register
// takes less.
ProfileRegister fromRecord(const QString& group, const RegisterInformation& reg) {
    ProfileRegister p;
    p.name = group + QLatin1Char('/') + reg.name;
    p.kind = reg.registerType;
    p.address = reg.address;
    p.type = reg.dataType;
    if (reg.dataType == DataType::Int) {
        p.minimum = kIntRegisterMin;
        p.maximum = kIntRegisterMax;
    } else {
        p.minimum = -kSingleMax;
        p.maximum = kSingleMax;
    }
    return p;
}

void addAll(std::vector<ProfileRegister>& out, const QString& group, const RegisterList& rows) {
    for (const RegisterPtr& reg : rows) out.push_back(fromRecord(group, *reg));
}

// The ranges the device can take where they are narrower than the register's width; the same rules as
// the basic page's entries.
void narrowRange(ProfileRegister& reg) {
    // The address alone decides, so this is meant for entries of settingRegisters() only.
    // changesLink makes diffProfile() leave the row unticked.
    const int address = reg.address;
    if (address == 3) {  // 地址: Modbus slave addresses (0 is broadcast, 248..255 reserved)
        reg.minimum = kLowestDeviceAddress;
        reg.maximum = kHighestDeviceAddress;
        reg.changesLink = true;
    } else if (address == 4) {  // 波特率, in hundreds
        // 1..655 stands for 100..65500 baud; 9600 is held as 96.
        reg.minimum = 1;
        reg.maximum = 655;
        reg.changesLink = true;
    } else if (address == 17) {  // 标况温度
        reg.minimum = -50;
        reg.maximum = 100;
    }
}

// Order and names both matter here. findRegister() returns the first entry with a wanted kind and
// address, and loading stops at the first equal name, so a qualified name must not occur twice.
// Two of the PID groups bear the same names as branches, so their rows must differ in name from
// that branch's rows.
std::vector<ProfileRegister> buildCatalogue() {
    const QString branchNames[] = {QStringLiteral("载气"), QStringLiteral("毛细"), QStringLiteral("吹扫")};
    const QString pidNames[] = {QStringLiteral("载气"), QStringLiteral("分流"), QStringLiteral("吹扫"),
                                QStringLiteral("不分流")};
    std::vector<ProfileRegister> out;
    for (const RegisterPtr& reg : settingRegisters()) {
        out.push_back(fromRecord(QStringLiteral("基础"), *reg));
        narrowRange(out.back());
    }
    out.push_back(fromRecord(branchNames[kCapillaryBranch], *precolumnModeRegister()));
    out.back().minimum = 0;
    out.back().maximum = 2;
    for (int b = 0; b < 3; ++b) {
        addAll(out, branchNames[b], controlSwitchRegisters()[b]);
        // The range set below goes to out.back(), so the set-point has to be the last row added
        // here. setPointRefusal() takes it at index 0; both hold as long as the list has that
        // single row.
        addAll(out, branchNames[b], targetRegisters()[b]);
        // The set-point: 0 up to the branch's full scale (the wider one while the switch is not known).
        const SetPointRange range = setPointRange(b, std::nullopt);
        out.back().minimum = range.minimum;
        out.back().maximum = range.maximum;
        addAll(out, branchNames[b], filterRegisters()[b]);
        addAll(out, branchNames[b], calibrationRegisters()[b]);
    }
    for (int g = 0; g < 4; ++g) addAll(out, pidNames[g], pidTunningRegisters()[g]);
    return out;
}

// Names and ranges are left out on purpose of the comparison: a raw "26:float" and a catalogue
// entry of the same kind, address and type are one register on the device.
bool sameRegister(const ProfileRegister& a, const ProfileRegister& b) {
    return a.kind == b.kind && a.address == b.address && a.type == b.type;
}

QString group(const QString& qualified) {
    return qualified.section(QLatin1Char('/'), 0, 0);
}
// Everything after the first slash, so a register name that contains a slash itself stays whole:
// "A/B/C" gives "B/C".
QString shortName(const QString& qualified) {
    return qualified.section(QLatin1Char('/'), 1);
}

}  // namespace

// Built on the first call and unchanged afterwards, which lets findRegister() keep pointers into
// it.
const std::vector<ProfileRegister>& profileCatalogue() {
    static const std::vector<ProfileRegister> catalogue = buildCatalogue();
    return catalogue;
}

const std::vector<ProfileRegister>& statusCatalogue() {
    static const std::vector<ProfileRegister> catalogue = [] {
        std::vector<ProfileRegister> out;
        addAll(out, QStringLiteral("状态"), tunningStatusRegisters());
        return out;
    }();
    return catalogue;
}

std::vector<ProfileRegister> customProfileRegisters(const std::vector<RegisterPtr>& customList) {
    std::vector<ProfileRegister> out;
    // Text registers are skipped because a profile value is a number, and status registers because
    // they cannot be written back.
    for (const RegisterPtr& reg : customList) {
        if (reg->dataType != DataType::String && reg->registerType == RegisterType::Config)
            out.push_back(fromRecord(QString::fromUtf8(kCustomGroup), *reg));
    }
    return out;
}

namespace {

// "26:float", "input:1:float", "holding:600:int".
RegisterLookup rawRegister(const QString& text) {
    // Three parts start with the table, which is taken off: "input:1:float" leaves "1" and
    // "float". Two parts mean a holding register.
    QStringList parts = text.split(QLatin1Char(':'));
    ProfileRegister reg;
    reg.kind = RegisterType::Config;
    if (parts.size() == 3) {
        const QString table = parts.takeFirst().toLower();
        if (table == QLatin1String("input"))
            reg.kind = RegisterType::Status;
        else if (table != QLatin1String("holding"))
            return {std::nullopt, QStringLiteral("“%1”：寄存器表应为 input 或 holding").arg(text)};
    }
    // Any count other than two remaining parts yields no address, so "26" with too few or too many
    // colons ends in the same refusal as a bad address. Past this check parts[1] exists.
    const auto address = parts.size() == 2 ? parseWholeNumber(parts[0]) : std::nullopt;
    if (!address || *address < 0 || *address > kRegisterAddressMax)
        return {std::nullopt,
                QStringLiteral("“%1”不是寄存器：原始寄存器写成 ADDR:TYPE 或 input:ADDR:TYPE，地址 0..65535")
                    .arg(text)};
    reg.address = int(*address);
    const QString type = parts[1].toLower();
    if (type == QLatin1String("float")) {
        reg.type = DataType::Float;
        reg.minimum = -kSingleMax;
        reg.maximum = kSingleMax;
    } else if (type == QLatin1String("int")) {
        // The type is not set in the two whole-number branches, so they rely on ProfileRegister
        // starting out as Int. signedWord is what separates them when reading: the word 65535
        // becomes -1 for "int" and stays 65535 for "uint".
        reg.signedWord = true;
        reg.minimum = -32768;
        reg.maximum = 32767;
    } else if (type == QLatin1String("uint")) {
        reg.minimum = 0;
        reg.maximum = 65535;
    } else {
        return {std::nullopt, QStringLiteral("“%1”：类型应为 int、uint 或 float").arg(text)};
    }
    // Rebuilt from the parsed parts, so different spellings get one name: "HOLDING:600:INT"
    // becomes "600:int".
    reg.name = (reg.kind == RegisterType::Status ? QStringLiteral("input:") : QString()) +
               QStringLiteral("%1:%2").arg(reg.address).arg(type);
    return {reg, {}};
}

}  // namespace

// Tries the forms in order: a colon means a raw register, a whole number an address, anything else
// a name. `kind` matters for a plain address only; a raw register states its own table, and names
// are searched in both catalogues.
RegisterLookup findRegister(const QString& text, RegisterType kind) {
    const QString wanted = text.trimmed();
    if (wanted.contains(QLatin1Char(':')))
        return rawRegister(wanted);
    std::vector<const ProfileRegister*> all;
    for (const auto& r : profileCatalogue()) all.push_back(&r);
    for (const auto& r : statusCatalogue()) all.push_back(&r);
    // A text that reads as a whole number is settled here and is not tried as a name, even when no
    // address matches.
    if (const auto address = parseWholeNumber(wanted)) {
        for (const ProfileRegister* r : all) {
            if (r->kind == kind && r->address == *address)
                return {*r, {}};
        }
        return {std::nullopt, QStringLiteral("目录中没有地址 %1 的寄存器").arg(*address)};
    }
    std::vector<const ProfileRegister*> matches;
    for (const ProfileRegister* r : all) {
        // A full name wins at once, whatever short names were collected before it. Short names are
        // gathered to the end, because a second match makes them ambiguous.
        if (r->name == wanted)
            return {*r, {}};
        if (shortName(r->name) == wanted)
            matches.push_back(r);
    }
    if (matches.size() == 1)
        return {*matches.front(), {}};
    if (matches.empty())
        return {std::nullopt, QStringLiteral("目录中没有名为“%1”的寄存器").arg(wanted)};
    QStringList candidates;
    // The full names are listed, since each of them is accepted when typed back.
    for (const ProfileRegister* r : matches) candidates << r->name;
    return {std::nullopt,
            QStringLiteral("“%1”不唯一，请写成：%2").arg(wanted, candidates.join(QStringLiteral("、")))};
}

bool valueFits(const ProfileRegister& reg, double value) {
    if (!std::isfinite(value) || refusalFor(reg.type, value))
        return false;
    // An int register carries whole numbers only: 1.5 would go out as 1, which nobody asked for.
    if (reg.type == DataType::Int && std::trunc(value) != value)
        return false;
    // Both ends are included: 标况温度 accepts -50 as well as 100.
    return value >= reg.minimum && value <= reg.maximum;
}

// An empty text means the write may go ahead. The reasons are tested from the most basic on, so a
// read-only register is refused whatever the value, and a fraction for an int register is called
// that and not out of range.
QString writeRefusal(const ProfileRegister& reg, double value) {
    if (reg.readOnly())
        return QStringLiteral("%1 是只读的状态值，不能写入").arg(reg.name);
    if (valueFits(reg, value))
        return {};
    if (reg.type == DataType::Int && std::isfinite(value) && std::trunc(value) != value)
        return QStringLiteral("%1：%2 不是整数").arg(reg.name, formatShortest(value));
    // The words of the pages' fields ("基础/标况温度：150 超出范围 -50..100"), one rule for every write.
    const QString accepts =
        QStringLiteral("%1..%2").arg(valueText(reg.type, reg.minimum), valueText(reg.type, reg.maximum));
    // Infinity and NaN get a word of their own, because valueText() would have to cast them to a
    // whole number for an int register.
    const QString typed = std::isfinite(value) ? valueText(reg.type, value) : QStringLiteral("非有限数");
    return refusalText(reg.name, typed, ParsedValue::refused(ValueRefusal::OutOfRange, accepts));
}

// Judges the set-point by the range that goes with the present switch value, where the catalogue
// holds the range for an unknown switch. `branch` must be 0..2, as it indexes both lists directly.
QString setPointRefusal(int branch, std::optional<double> controlSwitch, double value) {
    const RegisterPtr& setPoint = targetRegisters()[std::size_t(branch)][0];
    const QString groups[] = {QStringLiteral("载气"), QStringLiteral("毛细"), QStringLiteral("吹扫")};
    ProfileRegister reg = fromRecord(groups[branch], *setPoint);
    const SetPointRange range = setPointRange(branch, controlSwitch);
    reg.minimum = range.minimum;
    reg.maximum = range.maximum;
    return writeRefusal(reg, value);
}

bool sameDeviceValue(DataType type, double a, double b) {
    if (type == DataType::Float)
        return static_cast<float>(a) == static_cast<float>(b);
    const auto word = [](double v) { return static_cast<std::int64_t>(std::trunc(v)) & 0xFFFF; };
    return word(a) == word(b);
}

QString valueText(DataType type, double value) {
    if (type == DataType::Int)
        return formatWhole(value);
    // The shortest text that reads back as the same single, as the device holds it ("0.1", not the
    // double expansion of the single).
    char buffer[32];
    // to_chars writes no terminating zero, so the length comes from the end pointer. The buffer is
    // ample: -3.4028235e+38 takes 14 characters.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value)).ptr;
    return QString::fromLatin1(buffer, int(end - buffer));
}

// ---------------------------------------------------------------------------------------------------

QByteArray profileToJson(const Profile& profile) {
    // ordered_json keeps the members in the order they are set, so the order of the lines below is
    // the order in the file.
    ordered_json doc;
    doc["format"] = kProfileFormat;
    doc["version"] = kProfileVersion;
    doc["created"] = profile.created.toString(Qt::ISODateWithMs).toStdString();
    doc["tool"] = profile.tool.toStdString();
    doc["port"] = profile.port.toStdString();
    doc["baudRate"] = profile.baudRate;
    doc["deviceAddress"] = profile.deviceAddress;
    ordered_json entries = ordered_json::array();
    for (const ProfileValue& v : profile.values) {
        ordered_json e;
        e["name"] = v.reg.name.toStdString();
        e["address"] = v.reg.address;
        e["type"] = std::string(valueName(v.reg.type));
        // Whole numbers are written without a decimal point. A float is rounded to a single first,
        // so 0.1 goes out as 0.10000000149011612, the value the device holds, and casts back to
        // the same single after loading.
        if (v.reg.type == DataType::Int)
            e["value"] = static_cast<std::int64_t>(std::trunc(v.value));
        else
            e["value"] = static_cast<double>(static_cast<float>(v.value));
        entries.push_back(std::move(e));
    }
    doc["registers"] = std::move(entries);
    // Written even when empty, while readProfile() also accepts a file without this member.
    ordered_json missing = ordered_json::array();
    for (const QString& name : profile.missing) missing.push_back(name.toStdString());
    doc["missing"] = std::move(missing);
    return QByteArray::fromStdString(doc.dump(2) + "\n");
}

namespace {

// Carries the reason a file is turned down from any depth of the reading helpers up to
// profileFromJson(). It does not derive from std::exception and so needs a catch clause of its own
// there.
struct Refusal {
    QString message;
};

// Returns a reference into `object`, which must outlive its use. `where` opens the message and
// tells the user which part of the file is meant.
const ordered_json& member(const ordered_json& object, const char* key, const QString& where) {
    if (!object.is_object() || !object.contains(key))
        throw Refusal{QStringLiteral("%1缺少“%2”").arg(where, QLatin1String(key))};
    return object.at(key);
}

QString stringMember(const ordered_json& object, const char* key, const QString& where) {
    const auto& v = member(object, key, where);
    if (!v.is_string())
        throw Refusal{QStringLiteral("%1的“%2”不是文本").arg(where, QLatin1String(key))};
    return QString::fromStdString(v.get<std::string>());
}

// The parser stores whole numbers from zero up as unsigned and negative ones as signed, so the
// limits are checked in the type actually held; an unsigned value needs the upper limit only.
int intMember(const ordered_json& object, const char* key, const QString& where) {
    const auto& v = member(object, key, where);
    // 9600.0 is refused as well, since a number with a decimal point is parsed as floating point.
    if (!v.is_number_integer())
        throw Refusal{QStringLiteral("%1的“%2”不是整数").arg(where, QLatin1String(key))};
    // get<int>() would cut a wider number to another that may look valid (4294967297 to 1).
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= std::uint64_t(INT_MAX)
                          : v.get<std::int64_t>() >= INT_MIN && v.get<std::int64_t>() <= INT_MAX;
    if (!fits)
        throw Refusal{QStringLiteral("%1的“%2”超出范围").arg(where, QLatin1String(key))};
    return v.get<int>();
}

// The catalogue's register of that name, or the custom list's entry as the file gives it.
ProfileRegister catalogueRegister(const QString& name, int address, DataType type, const QString& where) {
    // The custom group has no catalogue entry to check against, so the address from the file is
    // tested here and the range is the full one of the type.
    if (group(name) == QString::fromUtf8(kCustomGroup)) {
        ProfileRegister reg;
        reg.name = name;
        reg.address = address;
        reg.type = type;
        reg.minimum = type == DataType::Int ? kIntRegisterMin : -kSingleMax;
        reg.maximum = type == DataType::Int ? kIntRegisterMax : kSingleMax;
        if (address < 0 || address > kRegisterAddressMax)
            throw Refusal{QStringLiteral("%1的地址 %2 超出 0..65535").arg(where).arg(address)};
        return reg;
    }
    for (const ProfileRegister& reg : profileCatalogue()) {
        if (reg.name != name)
            continue;
        // Address and type in the file only confirm that the name still means the same register; a
        // mismatch stops the load. What is returned is the catalogue's own entry, so range and
        // changesLink never come from the file.
        if (reg.address != address)
            throw Refusal{
                QStringLiteral("%1的地址 %2 与目录不符（应为 %3）").arg(where).arg(address).arg(reg.address)};
        if (reg.type != type)
            throw Refusal{QStringLiteral("%1的类型“%2”与目录不符（应为“%3”）")
                              .arg(where, QString::fromUtf8(valueName(type).data()),
                                   QString::fromUtf8(valueName(reg.type).data()))};
        return reg;
    }
    throw Refusal{QStringLiteral("%1：目录中没有这个寄存器").arg(where)};
}

// Messages count entries from 1, and also give the name as soon as it has been read.
ProfileValue readEntry(const ordered_json& e, int index) {
    QString where = QStringLiteral("第 %1 项").arg(index + 1);
    if (!e.is_object())
        throw Refusal{where + QStringLiteral("不是对象")};
    const QString name = stringMember(e, "name", where);
    where = QStringLiteral("第 %1 项“%2”").arg(index + 1).arg(name);
    const int address = intMember(e, "address", where);
    const QString typeName = stringMember(e, "type", where);
    const auto type = dataTypeFromName(typeName.toStdString());
    if (!type || *type == DataType::String)
        throw Refusal{QStringLiteral("%1的类型“%2”不是 int 或 float").arg(where, typeName)};
    // The name, address and type are settled before the value is looked at; the 0 is a placeholder
    // until then.
    ProfileValue v{catalogueRegister(name, address, *type, where), 0};
    const auto& value = member(e, "value", where);
    if (!value.is_number())
        throw Refusal{QStringLiteral("%1的值不是数").arg(where)};
    v.value = value.get<double>();
    // Any value the register's type can hold loads: a profile records what a device held. Whether it
    // may be written is decided when something is to be written (writeRefusal).
    if (refusalFor(v.reg.type, v.value))
        throw Refusal{QStringLiteral("%1的值 %2 不是 %3 寄存器能存的数")
                          .arg(where, QString::fromStdString(value.dump()),
                               QString::fromUtf8(valueName(v.reg.type).data()))};
    return v;
}

Profile readProfile(const ordered_json& doc) {
    const QString top = QStringLiteral("文件");
    if (!doc.is_object())
        throw Refusal{QStringLiteral("不是配置文件（顶层不是对象）")};
    // Format and version come before the other members, so a foreign or newer file is refused as
    // such and not for a member it happens to lack.
    const QString format = stringMember(doc, "format", top);
    if (format != QLatin1String(kProfileFormat))
        throw Refusal{
            QStringLiteral("格式“%1”不是配置文件（%2）").arg(format, QLatin1String(kProfileFormat))};
    const int version = intMember(doc, "version", top);
    if (version != kProfileVersion)
        throw Refusal{
            QStringLiteral("配置文件版本 %1 不受支持（支持 %2）").arg(version).arg(kProfileVersion)};
    Profile p;
    p.created = QDateTime::fromString(stringMember(doc, "created", top), Qt::ISODateWithMs);
    p.tool = stringMember(doc, "tool", top);
    p.port = stringMember(doc, "port", top);
    p.baudRate = intMember(doc, "baudRate", top);
    p.deviceAddress = intMember(doc, "deviceAddress", top);
    const auto& entries = member(doc, "registers", top);
    if (!entries.is_array())
        throw Refusal{QStringLiteral("“registers”不是数组")};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ProfileValue v = readEntry(entries[i], int(i));
        // Two entries for one register would give diffProfile() two rows for it, and a restore
        // would write both, so a repeated name stops the load.
        for (const ProfileValue& earlier : p.values) {
            if (earlier.reg.name == v.reg.name)
                throw Refusal{QStringLiteral("第 %1 项“%2”重复").arg(i + 1).arg(v.reg.name)};
        }
        p.values.push_back(std::move(v));
    }
    // Optional, unlike the members above: without it the list stays empty.
    if (doc.contains("missing")) {
        const auto& missing = doc.at("missing");
        if (!missing.is_array())
            throw Refusal{QStringLiteral("“missing”不是数组")};
        for (const auto& m : missing) {
            if (!m.is_string())
                throw Refusal{QStringLiteral("“missing”的一项不是文本")};
            p.missing << QString::fromStdString(m.get<std::string>());
        }
    }
    return p;
}

}  // namespace

QString jsonErrorText(const QByteArray& text, std::size_t byte) {
    // The parser counts the byte it stopped at from 1; lines and columns are counted in characters.
    const qsizetype end = std::min<qsizetype>(text.size(), qsizetype(byte > 0 ? byte - 1 : 0));
    int line = 1;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    // Decoded before counting, so a Chinese character of three bytes moves the column by one and
    // not by three.
    const int column = int(QString::fromUtf8(text.mid(lineStart, end - lineStart)).size()) + 1;
    if (text.trimmed().isEmpty())
        return QStringLiteral("不是 JSON：文件是空的");
    // The parser points past the last byte when the text ends too soon. An empty or blank file
    // would also land here and is therefore named before.
    if (qsizetype(byte) > text.size())
        return QStringLiteral("不是 JSON：第 %1 行第 %2 列处文件意外结束").arg(line).arg(column);
    return QStringLiteral("不是 JSON：第 %1 行第 %2 列有误").arg(line).arg(column);
}

ProfileParse profileFromJson(const QByteArray& text) {
    ordered_json doc;
    // Syntax errors are caught apart from content errors, since only the former have a byte
    // position to turn into line and column.
    try {
        doc = ordered_json::parse(text.toStdString());
    } catch (const nlohmann::json::parse_error& e) {
        return {std::nullopt, jsonErrorText(text, e.byte)};
    } catch (const std::exception&) {
        return {std::nullopt, QStringLiteral("不是 JSON")};
    }
    try {
        return {readProfile(doc), {}};
    } catch (const Refusal& r) {
        return {std::nullopt, r.message};
    } catch (const std::exception& e) {
        // Errors the JSON library raises while values are taken out also end as a message, so
        // nothing is thrown at the caller.
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

bool saveProfile(const Profile& profile, const QString& path, QString* error, SaveMode mode) {
    // NewFileOnly keeps a file that already exists; with any other mode it is replaced.
    const ExistingFile existing = mode == SaveMode::NewFileOnly ? ExistingFile::Keep : ExistingFile::Replace;
    if (saveFileSafely(path, profileToJson(profile), error, existing))
        return true;
    // `error` may be null. The hint is added to the reason already in it, and only when a file
    // stands at the path.
    if (error && existing == ExistingFile::Keep && QFileInfo(path).isFile())
        *error += QStringLiteral("（不完整的配置只写入新文件）");
    return false;
}

ProfileParse loadProfile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("无法打开 %1：%2").arg(path, cannotReadReason(path))};
    return profileFromJson(file.readAll());
}

// ---------------------------------------------------------------------------------------------------

std::vector<DiffRow> diffProfile(const Profile& file, const Profile& device) {
    // The rows follow the file's values: a register that only the device profile holds gives no
    // row. Differing rows come first, and within both groups the file's order is kept.
    std::vector<DiffRow> differing, same;
    for (const ProfileValue& v : file.values) {
        DiffRow row;
        row.reg = v.reg;
        row.file = v.value;
        for (const ProfileValue& d : device.values) {
            if (sameRegister(d.reg, v.reg))
                row.device = d.value;
        }
        // A register the device did not answer counts as differing, so it is ticked too unless it
        // changes the link.
        row.differs = !row.device || !sameDeviceValue(v.reg.type, *row.device, v.value);
        row.ticked = row.differs && !v.reg.changesLink;
        if (v.reg.changesLink)
            row.note = QStringLiteral("写入后设备改用新的通信参数应答，默认不写");
        else if (!row.device)
            row.note = QStringLiteral("设备未应答");
        (row.differs ? differing : same).push_back(std::move(row));
    }
    differing.insert(differing.end(), same.begin(), same.end());
    return differing;
}

int differingCount(const std::vector<DiffRow>& rows) {
    return int(std::count_if(rows.begin(), rows.end(), [](const DiffRow& r) { return r.differs; }));
}

Profile backupOf(const std::vector<DiffRow>& rows, const Profile& device) {
    // Copies the device profile for its header, such as port and time, then keeps only the values
    // about to be overwritten. A ticked row without a device value is skipped, as there is nothing
    // to put back.
    Profile backup = device;
    backup.values.clear();
    backup.missing.clear();
    for (const DiffRow& row : rows) {
        if (row.ticked && row.device)
            backup.values.push_back({row.reg, *row.device});
    }
    return backup;
}

std::vector<ProfileValue> tickedValues(const std::vector<DiffRow>& rows) {
    std::vector<ProfileValue> values;
    for (const DiffRow& row : rows) {
        if (row.ticked && row.file)
            values.push_back({row.reg, *row.file});
    }
    return values;
}

// ---------------------------------------------------------------------------------------------------

QString fateText(RegisterFate fate) {
    switch (fate) {
        case RegisterFate::Done:
            return QStringLiteral("成功");
        case RegisterFate::Mismatch:
            return QStringLiteral("回读不一致");
        case RegisterFate::Refused:
            return QStringLiteral("设备拒绝");
        case RegisterFate::Unanswered:
            return QStringLiteral("无应答");
        case RegisterFate::NotAttempted:
            return QStringLiteral("未执行");
    }
    // Reached only by a value outside the listed fates; the switch has no default, so compilers
    // can warn about a fate added later.
    return {};
}

int SequenceResult::count(RegisterFate fate) const {
    return int(std::count_if(registers.begin(), registers.end(),
                             [fate](const RegisterResult& r) { return r.fate == fate; }));
}

QString SequenceResult::summary(const QString& verb) const {
    // A refusal replaces the counts altogether.
    if (!refusal.isEmpty())
        return refusal;
    QStringList parts;
    for (RegisterFate fate : {RegisterFate::Done, RegisterFate::Mismatch, RegisterFate::Refused,
                              RegisterFate::Unanswered, RegisterFate::NotAttempted}) {
        // Fates that did not occur are left out. With the verb 读取, ten registers of which eight
        // succeeded and two stayed silent read "读取 10 个：成功 8，无应答 2".
        if (const int n = count(fate))
            parts << QStringLiteral("%1 %2").arg(fateText(fate)).arg(n);
    }
    QString text =
        QStringLiteral("%1 %2 个：%3").arg(verb).arg(registers.size()).arg(parts.join(QStringLiteral("，")));
    if (cancelled)
        text += QStringLiteral("（已取消）");
    return text;
}

namespace {

// What the register holds as the user reads it: a signed raw "int" turns words from 0x8000 negative.
std::optional<double> deviceValue(const ProfileRegister& reg, std::optional<double> read) {
    // 65535 becomes -1 while 32767 stays as it is. An absent value passes through unchanged.
    if (read && reg.signedWord && *read >= 32768)
        return *read - 65536;
    return read;
}

// Each register needs a record of its own, because indexOf() tells them apart by pointer.
RegisterPtr recordFor(const ProfileRegister& reg) {
    return makeRegister(reg.name, reg.kind, reg.address, reg.type);
}

// Done means no more than answered here; for a write, writeValues() still compares the read-back.
RegisterFate fateOf(const RegisterOutcome& outcome) {
    if (outcome.answered)
        return RegisterFate::Done;
    return outcome.refused ? RegisterFate::Refused : RegisterFate::Unanswered;
}

// One register per request of the batch (its write and read-back share the register's record).
struct SequenceRun {
    // The three vectors run in parallel: index i is the same register in each, so entries are
    // added through add() only.
    std::vector<RegisterResult> registers;
    std::vector<RegisterPtr> records;
    std::vector<BatchRequest> requests;
    SequenceControl control;

    explicit SequenceRun(SequenceControl c) : control(std::move(c)) {}

    void add(const ProfileRegister& reg, RegisterPtr record, RequestKind kind) {
        RegisterResult result;
        result.reg = reg;
        registers.push_back(std::move(result));
        // Copied here and moved on the next line; the other order would store a null pointer.
        records.push_back(record);
        requests.push_back({std::move(record), kind});
    }
    std::size_t indexOf(const RegisterPtr& record) const {
        // An unknown record yields records.size(), and callers index with the result unchecked, so
        // only outcomes of this run's own batch may be passed in.
        return std::size_t(std::find(records.begin(), records.end(), record) - records.begin());
    }
    // A register is finished by its read (a read-back included), or by a write left unanswered, which
    // is not read back.
    BatchControlPtr listen() {
        const BatchControlPtr batch = control.batch;
        const auto total = int(registers.size());
        // Shared, because the callback goes on counting after listen() has returned.
        auto finished = std::make_shared<int>(0);
        batch->onOutcome = [progress = control.progress, total, finished](const RegisterOutcome& o) {
            // An answered write is not counted, since its read-back follows. Three writes of which
            // one stays silent count two read-backs and one silent write, so progress still
            // reaches 3 of 3.
            if (o.kind == RequestKind::Read || o.silent) {
                ++*finished;
                if (progress)
                    progress(*finished, total);
            }
        };
        return batch;
    }
    // A member coroutine keeps using this object while suspended, so the run must outlive it; both
    // callers hold it in their own coroutine frame until the wait is over.
    Task<BatchResult> run(SerialModel& link) {
        BatchPolicy policy;
        policy.giveUpAfter = control.giveUpAfter;
        policy.blockReads = true;
        policy.device = control.device;
        BatchControlPtr batch = listen();
        Task<BatchResult> running = runBatch(link, requests, policy, batch);
        BatchResult result = co_await running;
        // The control belongs to the caller and can outlive the run, so the callback is taken off
        // it.
        batch->onOutcome = nullptr;
        co_return result;
    }
    SequenceResult finish(const BatchResult& batch) {
        SequenceResult result;
        // Moves the results out, so this must be the last call on the run, after the fates have
        // been filled in.
        result.registers = std::move(registers);
        result.refusal = batch.refusal;
        result.cancelled = control.isCancelled();
        return result;
    }
};

}  // namespace

Task<SequenceResult> readRegisters(SerialModel& link, std::vector<ProfileRegister> regs,
                                   SequenceControl control) {
    SequenceRun run(std::move(control));
    for (const ProfileRegister& reg : regs) run.add(reg, recordFor(reg), RequestKind::Read);
    // Cancelled before the start: no request goes out, and the result still lists each register
    // with the fate it began with.
    if (run.control.isCancelled())
        co_return run.finish({});
    Task<BatchResult> running = run.run(link);
    const BatchResult batch = co_await running;
    for (const RegisterOutcome& o : batch.outcomes) {
        // Found by record and not by position, as outcomes exist only for requests that were made;
        // the remaining registers keep their initial fate.
        RegisterResult& r = run.registers[run.indexOf(o.reg)];
        r.fate = fateOf(o);
        if (o.answered)
            r.value = deviceValue(r.reg, o.reg->data);
    }
    co_return run.finish(batch);
}

QString toolName() {
    // FLOWDECK_VERSION must expand to a string literal, because it is joined to the text at
    // compile time.
    return QStringLiteral("Flowdeck " FLOWDECK_VERSION);
}

Profile profileOf(const SequenceResult& read, const SerialModel& link) {
    Profile p;
    p.created = QDateTime::currentDateTime();
    p.tool = toolName();
    // Port, baud rate and address are those of the link at this moment, so call this before the
    // link settings change after the read.
    p.port = link.portName();
    p.baudRate = link.baudRate();
    p.deviceAddress = link.deviceAddress();
    for (const RegisterResult& r : read.registers) {
        // A register lands either among the values or, by name, among the missing ones, so an
        // incomplete profile can be recognised.
        if (r.fate == RegisterFate::Done && r.value)
            p.values.push_back({r.reg, *r.value});
        else
            p.missing << r.reg.name;
    }
    return p;
}

Task<SequenceResult> writeValues(SerialModel& link, std::vector<ProfileValue> values,
                                 SequenceControl control) {
    SequenceRun run(std::move(control));
    for (const ProfileValue& v : values) {
        RegisterPtr record = recordFor(v.reg);
        // The record carries the value out and later holds what was read back, which is why the
        // comparison below uses `values` and not the record.
        record->data = v.value;
        run.add(v.reg, std::move(record), RequestKind::Write);
    }
    if (run.control.isCancelled())
        co_return run.finish({});
    Task<BatchResult> running = run.run(link);
    const BatchResult batch = co_await running;
    for (const RegisterOutcome& o : batch.outcomes) {
        const std::size_t index = run.indexOf(o.reg);
        RegisterResult& r = run.registers[index];
        // A write's outcome has to come before that of its read-back, because the read-back is
        // judged by the `written` flag set here.
        if (o.kind == RequestKind::Write) {
            r.written = o.answered;
            r.fate = fateOf(o);
            continue;
        }
        // The read-back of a write the device took: Done only when it holds what was written.
        if (!r.written)
            continue;
        // A read-back without an answer replaces Done, so a write the device took but could not
        // confirm is not reported as a success; `written` stays true.
        r.fate = fateOf(o);
        if (!o.answered)
            continue;
        r.value = deviceValue(r.reg, o.reg->data);
        // Negated as a whole, so a missing value counts as a mismatch too. `values` must keep the
        // order in which it was added, since `index` serves both lists.
        if (!(r.value && sameDeviceValue(r.reg.type, *r.value, values[index].value)))
            r.fate = RegisterFate::Mismatch;
    }
    co_return run.finish(batch);
}
