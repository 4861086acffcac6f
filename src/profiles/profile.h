#pragma once

// Device profiles without a display: the catalogue of configuration registers under readable qualified
// names ("载气/积分限幅"), the versioned profile file, the comparison of a profile with the device, and
// the sequences that read and write a whole profile over the link with every register's fate. The
// profile window and flowdeck-cli both run these; they only show and ask.

#include "models/define.h"
#include "models/register_batches.h"
#include "models/task.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SerialModel;

// One register as a profile knows it. The qualified name is unique over the catalogue: the group
// ("基础", a branch or a PID group, "状态" for status values, "自定义" for the custom list) and the
// register's own name.
struct ProfileRegister {
    QString name;
    RegisterType kind = RegisterType::Config;
    int address = 0;
    DataType type = DataType::Int;
    double minimum = 0;
    double maximum = 0;
    // Writing it changes how the device answers (its address, its baud rate): never chosen by default.
    bool changesLink = false;
    // A raw "int" register: the 16-bit word read as a signed number (the catalogue's ints read unsigned).
    bool signedWord = false;
    // A status value (an input register): read and watched, never written.
    bool readOnly() const { return kind == RegisterType::Status; }
};

inline constexpr const char* kCustomGroup = "自定义";

// Every configuration register of the catalogue, in the pages' order: the basic settings, the split
// mode, the branches' switches, set-points, filters and calibration tables, and the four PID groups.
const std::vector<ProfileRegister>& profileCatalogue();
// The tuning page's status values (for reading and watching; never part of a profile).
const std::vector<ProfileRegister>& statusCatalogue();
// The custom page's configuration list as profile registers ("自定义/<name>").
std::vector<ProfileRegister> customProfileRegisters(const std::vector<RegisterPtr>& customList);

// REG as a user types it: a qualified name, a name that occurs once, or an address (decimal or "0x").
// An address finds the register of `kind` at that address. Refused with a reason; an ambiguous name
// lists the qualified candidates. A raw register beside the catalogue is "ADDR:TYPE" (a configuration
// holding register) or "input:ADDR:TYPE" (an input register, read-only), TYPE int, uint or float.
struct RegisterLookup {
    std::optional<ProfileRegister> reg;
    QString error;
};
RegisterLookup findRegister(const QString& text, RegisterType kind = RegisterType::Config);

// Whether `value` fits the register (finite, in its range; a float register as a finite single).
bool valueFits(const ProfileRegister& reg, double value);
// Why `value` may not be written to the register (read-only, out of its range), naming both; empty
// when it may. Checked before anything is sent: a profile records what a device holds, whatever it is.
QString writeRefusal(const ProfileRegister& reg, double value);
// Why a set-point may not be written to `branch` (below 0, beyond the branch's full scale for the
// control switch, the wider one when the switch is not known), naming the set-point; empty when it may.
// The one rule for the profiles, the command line's write and steptest, and the step bench.
QString setPointRefusal(int branch, std::optional<double> controlSwitch, double value);
// Two values as the device stores them: floats in single precision, ints as the 16-bit word written.
bool sameDeviceValue(DataType type, double a, double b);
// A value as the pages show it (shortest round trip; ints whole).
QString valueText(DataType type, double value);

// ---------------------------------------------------------------------------------------------------
// The profile file: JSON, UTF-8, format "flowdeck-profile" version 1.

inline constexpr const char* kProfileFormat = "flowdeck-profile";
inline constexpr int kProfileVersion = 1;

struct ProfileValue {
    ProfileRegister reg;
    double value = 0;
};

struct Profile {
    QDateTime created;
    QString tool;
    QString port;
    int baudRate = 0;
    int deviceAddress = 0;
    std::vector<ProfileValue> values;
    QStringList missing;  // registers the snapshot could not read, by qualified name
};

QByteArray profileToJson(const Profile& profile);
// The profile, or a message naming the entry at fault (nothing partial is returned).
struct ProfileParse {
    std::optional<Profile> profile;
    QString error;
};
ProfileParse profileFromJson(const QByteArray& text);
// "不是 JSON：第 L 行第 C 列有误" for a parser that stopped at `byte` (counted from 1) of `text`.
QString jsonErrorText(const QByteArray& text, std::size_t byte);
// Written to a temporary file and renamed; false with `error` set when that failed. NewFileOnly never
// replaces a file at `path` (a partial snapshot must not take the place of a whole one).
enum class SaveMode { Replace, NewFileOnly };
bool saveProfile(const Profile& profile, const QString& path, QString* error,
                 SaveMode mode = SaveMode::Replace);
ProfileParse loadProfile(const QString& path);

// ---------------------------------------------------------------------------------------------------
// Comparison

struct DiffRow {
    ProfileRegister reg;
    std::optional<double> device;  // empty: the device did not answer
    std::optional<double> file;    // empty: not in the profile
    bool differs = false;
    bool ticked = false;  // written by "写入" unless the user changes it
    QString note;         // why a row is not ticked by default
};

// One row per register of the profile, differing rows first, each group in the profile's order.
// `device` holds what the device reported for those registers.
std::vector<DiffRow> diffProfile(const Profile& file, const Profile& device);
int differingCount(const std::vector<DiffRow>& rows);
// The device's present values of the ticked rows: what "撤销" writes back.
Profile backupOf(const std::vector<DiffRow>& rows, const Profile& device);

// ---------------------------------------------------------------------------------------------------
// Sequences over the link

// The sequences are batches of the request engine (models/register_batches.h): the same checks before
// sending (address, open port), the same judging of each request by its own outcome, the same cancel
// points. They read with block reads: the catalogue's runs of registers (a PID group, a calibration
// table) come in one request each. Each register has a fresh record, so the pages' records keep what
// the user typed.

// After this many unanswered requests in a row the device is taken as gone and the rest is not tried:
// each unanswered request costs the link's full retry time.
inline constexpr int kGiveUpAfterUnanswered = 2;

// Progress (in registers) and cancellation of a running sequence; copies share the cancel. Cancel is
// noticed after a request, never between a write and its read-back.
struct SequenceControl {
    std::function<void(int done, int total)> progress;
    BatchControlPtr batch = std::make_shared<BatchControl>();
    // The device the sequence is for (a run's own, whatever the window chooses meanwhile); none: the
    // window's address.
    std::optional<DeviceRef> device;
    // Unanswered requests in a row after which the device is taken as gone.
    int giveUpAfter = kGiveUpAfterUnanswered;
    void cancel() { batch->cancelRequested = true; }
    bool isCancelled() const { return batch->cancelRequested; }
};

enum class RegisterFate {
    Done,          // read; or written and read back equal
    Mismatch,      // written, but read back another value
    Refused,       // the device answered with an exception
    Unanswered,    // no answer after the link's retries
    NotAttempted,  // cancelled, or the device had stopped answering
};
QString fateText(RegisterFate fate);

struct RegisterResult {
    ProfileRegister reg;
    RegisterFate fate = RegisterFate::NotAttempted;
    std::optional<double> value;  // read, or read back
    bool written = false;         // the device accepted the write (whatever the read-back says)
};

struct SequenceResult {
    std::vector<RegisterResult> registers;
    bool cancelled = false;
    // Nothing was sent, and why ("串口未打开", "设备地址无效：…"); empty when the sequence ran.
    QString refusal;
    int count(RegisterFate fate) const;
    bool allDone() const { return count(RegisterFate::Done) == int(registers.size()); }
    // "写入 5 个：成功 3，回读不一致 1，未写 1 (…)" style summary of what happened; the refusal when
    // nothing was sent.
    QString summary(const QString& verb) const;
};

// Reads every register with fresh records (the pages' records keep what the user typed).
Task<SequenceResult> readRegisters(SerialModel& link, std::vector<ProfileRegister> regs,
                                   SequenceControl control);
// "Flowdeck 1.2.0": the tool and version files we write name, the window's and the CLI's alike.
QString toolName();
// The snapshot as a profile: answered registers as values, the others named as missing.
Profile profileOf(const SequenceResult& read, const SerialModel& link);
// Writes each value in order, then reads them back; Done only when the read-back equals what was written.
Task<SequenceResult> writeValues(SerialModel& link, std::vector<ProfileValue> values,
                                 SequenceControl control);
// The values of the ticked rows of a comparison.
std::vector<ProfileValue> tickedValues(const std::vector<DiffRow>& rows);
