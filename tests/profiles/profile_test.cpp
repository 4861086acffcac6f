// Profiles without a display: the catalogue's names, the file's checks, the comparison, and reading and
// writing a profile over the real link against a simulated KD71.
#include "profiles/profile.h"
#include "../models/simulated_kd71.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kd71_test;

namespace {

// Looks a register up by its catalogue name for use as test data. A failed lookup is recorded with
// findRegister's own error, and a default register comes back so that the test runs on.
// ASSERT_TRUE cannot stand here, because it returns without a value and this function has one to
// return.
ProfileRegister named(const char* name) {
    const RegisterLookup found = findRegister(QString::fromUtf8(name));
    EXPECT_TRUE(found.reg) << found.error.toStdString();
    return found.reg.value_or(ProfileRegister{});
}

// Fills the header with fixed values, so profiles built here differ only in their values.
// `missing` stays empty; a test that needs it appends the names itself.
Profile profileWith(std::vector<ProfileValue> values) {
    Profile p;
    p.created = QDateTime(QDate(2024, 3, 5), QTime(9, 30));
    p.tool = QStringLiteral("Flowdeck test");
    p.port = QStringLiteral("ttyTEST");
    p.baudRate = 9600;
    p.deviceAddress = 1;
    p.values = std::move(values);
    return p;
}

}  // namespace

TEST(ProfileCatalogue, NamesAreUniqueAndRecurringNamesMustBeQualified) {
    QStringList names;
    for (const ProfileRegister& r : profileCatalogue()) {
        EXPECT_FALSE(names.contains(r.name)) << r.name.toStdString();
        names << r.name;
    }
    // `errorHas` is read only for a refused row, where the message must contain it.
    struct Case {
        const char* typed;
        const char* found;  // null: refused
        const char* errorHas;
    };
    // 积分限幅 and 压力0 are refused, and the error must offer a qualified name to type instead. 载气 P is
    // accepted without its group. A number is taken as an address, in decimal or hex: 0x16 is 1*16
    // + 6 = 22, so both spellings reach the same register.
    const Case cases[] = {
        {"载气/积分限幅", "载气/积分限幅", ""},
        {"积分限幅", nullptr, "不分流/积分限幅"},
        {"压力0", nullptr, "吹扫/压力0"},
        {"载气 P", "载气/载气 P", ""},
        {"22", "载气/载气 P", ""},
        {"0x16", "载气/载气 P", ""},
        {"9999", nullptr, "9999"},
        {"没有", nullptr, "没有"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const RegisterLookup got = findRegister(QString::fromUtf8(c.typed));
        if (c.found) {
            // Must be fatal: the next line dereferences the optional.
            ASSERT_TRUE(got.reg);
            EXPECT_EQ(got.reg->name, QString::fromUtf8(c.found));
        } else {
            EXPECT_FALSE(got.reg);
            EXPECT_TRUE(got.error.contains(QString::fromUtf8(c.errorHas))) << got.error.toStdString();
        }
    }
    // A bare address does not say which kind of register is meant. The second argument settles it,
    // so 13 is looked up among the Status registers.
    EXPECT_EQ(findRegister(QStringLiteral("13"), RegisterType::Status).reg->name,
              QStringLiteral("状态/柱前压"));
}

TEST(ProfileFile, ASavedProfileLoadsBackTheSame) {
    QTemporaryDir dir;
    // One float and one int register, so both types pass through the file. 0.1 has no exact binary
    // form, which is why it is compared differently from the 7 below.
    Profile p = profileWith({{named("载气/载气 P"), 0.1}, {named("基础/地址"), 7}});
    p.missing << QStringLiteral("吹扫/压力0");
    const QString path = dir.filePath(QStringLiteral("p.json"));
    QString error;
    ASSERT_TRUE(saveProfile(p, path, &error)) << error.toStdString();
    const ProfileParse back = loadProfile(path);
    ASSERT_TRUE(back.profile) << back.error.toStdString();
    ASSERT_EQ(back.profile->values.size(), 2u);
    EXPECT_EQ(back.profile->values[0].reg.name, QStringLiteral("载气/载气 P"));
    // Compares the two as the device would hold them in a Float register, so a difference smaller
    // than single precision does not count.
    EXPECT_TRUE(sameDeviceValue(DataType::Float, back.profile->values[0].value, 0.1));
    EXPECT_EQ(back.profile->values[1].value, 7);
    EXPECT_EQ(back.profile->missing, p.missing);
    EXPECT_EQ(back.profile->created, p.created);
    EXPECT_EQ(back.profile->baudRate, 9600);
}

// The custom page's registers ("包含自定义列表") are saved under 自定义/ with their own address and type,
// and load back so.
TEST(ProfileFile, ACustomListEntryLoadsBack) {
    // Builds the profile entry from a page's register rather than from the catalogue; the 自定义/
    // prefix is added on the way, as the loaded name below shows.
    auto custom = customProfileRegisters(
        {makeRegister(QStringLiteral("阀门"), RegisterType::Config, 600, DataType::Int)});
    ASSERT_EQ(custom.size(), 1u);
    // The round trip stays in memory: the same JSON text as a file would hold, without the disk.
    const ProfileParse back = profileFromJson(profileToJson(profileWith({{custom[0], 3}})));
    ASSERT_TRUE(back.profile) << back.error.toStdString();
    EXPECT_EQ(back.profile->values[0].reg.name, QStringLiteral("自定义/阀门"));
    EXPECT_EQ(back.profile->values[0].reg.address, 600);
    EXPECT_EQ(back.profile->values[0].value, 3);
}

TEST(ProfileFile, BadFilesAreRefusedWithTheEntryNamed) {
    // Ends inside the open `registers` array, so each entry under test sits in an otherwise valid
    // file and the refusal can only come from that entry.
    const QByteArray head = R"({"format":"flowdeck-profile","version":1,"created":"2024-03-05T09:30:00.000",
        "tool":"t","port":"p","baudRate":9600,"deviceAddress":1,"registers":[)";
    // Closes the array and the object. `entry` is pasted in as text, so it may hold two objects
    // with a comma between them, as the duplicate row does, or something that is not an object.
    const auto withEntry = [&](const char* entry) { return head + entry + "]}"; };
    struct Case {
        const char* what;
        QByteArray text;
        const char* errorHas;
    };
    // Positions count from 1. The cut-short text has 10 characters, so its end is column 11. In
    // the third row x is the 8th character but the 12th byte, as 载 and 气 take three bytes each in
    // UTF-8. 4294967318 is 2^32 + 22: cut to 32 bits it would become 22, the right address for
    // that name, and slip through. 70000 is above 65535 and -40000 below -32768, so neither fits a
    // 16-bit word, and 1e39 is beyond the largest single, about 3.4e38.
    const Case cases[] = {
        {"not JSON, cut short", "{\"format\":", "不是 JSON：第 1 行第 11 列处文件意外结束"},
        {"not JSON, a bad word", "{\n  \"format\": x\n}", "不是 JSON：第 2 行第 13 列有误"},
        {"not JSON, column in characters", "{\"载气\": x}", "第 1 行第 8 列"},
        {"empty", "  \n", "文件是空的"},
        {"another format", R"({"format":"other","version":1})", "other"},
        {"another version", R"({"format":"flowdeck-profile","version":2})", "版本 2"},
        {"no registers", R"({"format":"flowdeck-profile","version":1,"created":"","tool":"","port":"",
            "baudRate":1,"deviceAddress":1})",
         "registers"},
        {"type against the catalogue",
         withEntry(R"({"name":"载气/载气 P","address":22,"type":"int","value":1})"),
         "“载气/载气 P”的类型“int”"},
        {"address beyond int, not cut to a valid one",
         withEntry(R"({"name":"载气/载气 P","address":4294967318,"type":"float","value":1})"), "超出范围"},
        {"address against the catalogue",
         withEntry(R"({"name":"载气/载气 P","address":23,"type":"float","value":1})"), "地址 23"},
        {"unknown name", withEntry(R"({"name":"载气/无此项","address":22,"type":"float","value":1})"),
         "无此项"},
        {"value a string", withEntry(R"({"name":"基础/地址","address":3,"type":"int","value":"1"})"),
         "“基础/地址”的值不是数"},
        {"value null", withEntry(R"({"name":"基础/地址","address":3,"type":"int","value":null})"),
         "值不是数"},
        {"int wider than a word",
         withEntry(R"({"name":"基础/记忆功能","address":14,"type":"int","value":70000})"), "记忆功能"},
        {"float beyond single",
         withEntry(R"({"name":"载气/载气 I","address":24,"type":"float","value":1e39})"), "载气/载气 I"},
        {"second entry bad", withEntry(R"({"name":"基础/地址","address":3,"type":"int","value":2},
            {"name":"基础/波特率","address":4,"type":"int","value":-40000})"),
         "第 2 项“基础/波特率”"},
        {"entry not an object", withEntry("3"), "第 1 项不是对象"},
        {"duplicate", withEntry(R"({"name":"基础/地址","address":3,"type":"int","value":2},
            {"name":"基础/地址","address":3,"type":"int","value":2})"),
         "重复"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProfileParse got = profileFromJson(c.text);
        // One bad entry refuses the whole file: in the row with a bad second entry, the good first
        // one is not handed back as a partial profile.
        EXPECT_FALSE(got.profile);
        EXPECT_TRUE(got.error.contains(QString::fromUtf8(c.errorHas))) << got.error.toStdString();
    }
}

// A profile records what a device held: any value its register's type can hold loads, even one the
// catalogue would not write (a device whose address register reads 0). Writing it is refused, with the
// range, before anything is sent.
TEST(ProfileFile, AnyValueTheTypeHoldsLoadsAndOnlyAWriteChecksTheRange) {
    // Both values fit their types but lie outside what may be written: 0 is below 1..247, and 200
    // is above -50..100.
    const QByteArray text = R"({"format":"flowdeck-profile","version":1,"created":"2024-03-05T09:30:00.000",
        "tool":"t","port":"p","baudRate":9600,"deviceAddress":1,"registers":[
        {"name":"基础/地址","address":3,"type":"int","value":0},
        {"name":"基础/标况温度","address":17,"type":"float","value":200}]})";
    const ProfileParse got = profileFromJson(text);
    ASSERT_TRUE(got.profile) << got.error.toStdString();
    const ProfileValue& address = got.profile->values[0];
    EXPECT_EQ(address.value, 0);
    EXPECT_TRUE(writeRefusal(address.reg, address.value).contains(QStringLiteral("1..247")))
        << writeRefusal(address.reg, address.value).toStdString();
    // 248 and 247 stand on either side of the upper limit, so an off-by-one in the range check
    // shows here. The refusal must also name the register.
    EXPECT_TRUE(writeRefusal(address.reg, 248).contains(QStringLiteral("基础/地址")));
    EXPECT_EQ(writeRefusal(address.reg, 247), QString());
    EXPECT_TRUE(writeRefusal(got.profile->values[1].reg, 200).contains(QStringLiteral("-50..100")));
    // A Status register cannot be written at all, so the reason has to be that it is read-only,
    // whatever the value.
    const ProfileRegister status = *findRegister(QStringLiteral("温度")).reg;
    EXPECT_TRUE(writeRefusal(status, 30).contains(QStringLiteral("只读")));
}

// Every value bound for the device passes one rule: an int register takes whole numbers only (1.5 is
// not sent as 1), a set-point 0 up to its branch's full scale.
TEST(ProfileFile, WrittenValuesAreWholeForIntsAndSetPointsWithinFullScale) {
    struct Case {
        const char* reg;
        double value;
        const char* refusalHas;  // empty: may be written
    };
    // 401 is one past the capillary full scale of 400, and -50 checks the lower end. 250.5 shows
    // that the whole-number rule does not reach set-points.
    const Case cases[] = {
        {"基础/气体种类", 1.5, "不是整数"},   {"基础/气体种类", 2, ""},
        {"载气/载气设定值", 10000, "0..500"}, {"载气/载气设定值", -50, "0..500"},
        {"载气/载气设定值", 250.5, ""},       {"毛细/毛细设定值", 401, "0..400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        const RegisterLookup found = findRegister(QString::fromUtf8(c.reg));
        ASSERT_TRUE(found.reg) << found.error.toStdString();
        const QString why = writeRefusal(*found.reg, c.value);
        // Tests the first character for the terminator, so a row without refusal text demands an
        // empty answer and any other row demands a refusal. The contains check below could not
        // tell these apart, since every string contains the empty one.
        EXPECT_EQ(why.isEmpty(), *c.refusalHas == 0) << why.toStdString();
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.refusalHas))) << why.toStdString();
        if (!why.isEmpty())
            EXPECT_TRUE(why.contains(QString::fromUtf8(c.reg))) << why.toStdString();
    }
    // With the control switch known, the full scale of what the branch controls (column flow: 8).
    EXPECT_TRUE(setPointRefusal(kCapillaryBranch, 1.0, 10).contains(QStringLiteral("0..8")));
    // The same set-point of 10 is refused above, where the switch value 1.0 limits it to 8, and
    // accepted with 0.0. The limit therefore follows the switch, not the branch alone.
    EXPECT_EQ(setPointRefusal(kCapillaryBranch, 0.0, 10), QString());
}

TEST(ProfileCatalogue, RawRegistersBesideTheCatalogue) {
    // The defaults let a refused row give only its text and `found`; the other fields are not read
    // for it.
    struct Case {
        const char* typed;
        bool found = false;
        RegisterType kind = RegisterType::Config;
        int address = 0;
        DataType type = DataType::Int;
        double minimum = 0, maximum = 0;
    };
    // The form is an optional space, an address and a type. Without a space the register is
    // Config, the same as `holding`; `input` gives Status. 0x258 is 2*256 + 5*16 + 8 = 600. `int`
    // and `uint` both become DataType::Int and differ only in their range. 70000 is refused
    // because a register address is 16 bits wide, at most 65535.
    const Case cases[] = {
        {"26:float", true, RegisterType::Config, 26, DataType::Float, -3.4028234663852886e38,
         3.4028234663852886e38},
        {"input:1:float", true, RegisterType::Status, 1, DataType::Float, -3.4028234663852886e38,
         3.4028234663852886e38},
        {"holding:0x258:int", true, RegisterType::Config, 600, DataType::Int, -32768, 32767},
        {"600:uint", true, RegisterType::Config, 600, DataType::Int, 0, 65535},
        {"600:double", false},
        {"70000:int", false},
        {"coil:1:int", false},
        {"input:x:int", false},
        {"1:2:3:int", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const RegisterLookup got = findRegister(QString::fromUtf8(c.typed));
        // Fatal in both directions: the checks after the `continue` dereference the result, and a
        // row wrongly accepted has no expected values to compare.
        ASSERT_EQ(bool(got.reg), c.found) << got.error.toStdString();
        if (!c.found) {
            EXPECT_FALSE(got.error.isEmpty());
            continue;
        }
        EXPECT_EQ(got.reg->kind, c.kind);
        EXPECT_EQ(got.reg->address, c.address);
        EXPECT_EQ(got.reg->type, c.type);
        // Exact comparison is right for the float rows too: the limit is the largest finite
        // single, which a double holds without rounding.
        EXPECT_EQ(got.reg->minimum, c.minimum);
        EXPECT_EQ(got.reg->maximum, c.maximum);
        EXPECT_EQ(got.reg->readOnly(), c.kind == RegisterType::Status);
    }
}

// A partial snapshot goes to a new file only: whatever is at the path stays byte for byte.
TEST(ProfileFile, ANewFileOnlySaveNeverReplacesAFile) {
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("whole.json"));
    QString error;
    ASSERT_TRUE(saveProfile(profileWith({{named("基础/地址"), 7}}), existing, &error));
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    // The same QFile is opened again after the refused save, and open() fails on a file that is
    // still open.
    file.close();
    // Has no values at all, only a missing name. The save and load further down show that such a
    // profile is still a valid file.
    Profile partial = profileWith({});
    partial.missing << QStringLiteral("基础/地址");
    EXPECT_FALSE(saveProfile(partial, existing, &error, SaveMode::NewFileOnly));
    EXPECT_TRUE(error.contains(existing)) << error.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    file.close();
    const QString fresh = dir.filePath(QStringLiteral("partial.json"));
    ASSERT_TRUE(saveProfile(partial, fresh, &error, SaveMode::NewFileOnly)) << error.toStdString();
    const ProfileParse back = loadProfile(fresh);
    ASSERT_TRUE(back.profile) << back.error.toStdString();
    EXPECT_EQ(back.profile->missing, partial.missing);
    // The two are whole.json and partial.json. Hidden files are listed as well, so a leftover with
    // a leading dot would be counted, whether from the refused save or from the successful ones.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);  // no temporary left
}

TEST(ProfileDiff, DifferingRowsComeFirstComparedAsStoredAndLinkRowsAreNotTicked) {
    // Each entry stands for one case against the device below: equal once stored, plainly
    // different, a link setting, equal as a 16-bit word, and one the device gave no value for.
    const Profile file = profileWith({{named("载气/载气 P"), 0.1},
                                      {named("载气/载气 I"), 2.0},
                                      {named("基础/地址"), 9},
                                      {named("基础/记忆功能"), -1},
                                      {named("吹扫/压力0"), 3.0}});
    // double(0.1f) is about 0.1000000015, not 0.1, yet both are the same single. Likewise -1 and
    // 65535 are both the word 0xFFFF. Compared as plain doubles, these two rows would wrongly
    // count as differing.
    const Profile device = profileWith({{named("载气/载气 P"), double(0.1f)},
                                        {named("载气/载气 I"), 2.5},
                                        {named("基础/地址"), 1},
                                        {named("基础/记忆功能"), 65535}});
    const auto rows = diffProfile(file, device);
    QStringList order;
    // Writes each row as name, then `differs` and `ticked` as 1 or 0, so a single comparison
    // covers order and both flags. "基础/地址:10" differs but is not ticked.
    for (const DiffRow& r : rows)
        order << QStringLiteral("%1:%2%3").arg(r.reg.name).arg(r.differs).arg(r.ticked);
    // Within the differing rows and within the equal ones, the file's order is kept.
    EXPECT_EQ(order, (QStringList{"载气/载气 I:11", "基础/地址:10", "吹扫/压力0:11", "载气/载气 P:00",
                                  "基础/记忆功能:00"}));
    EXPECT_FALSE(rows[1].note.isEmpty());
    // Counts the unticked address row and the unanswered 压力0 as well, so this is not the number of
    // rows that would be written.
    EXPECT_EQ(differingCount(rows), 3);
    // The backup takes the device's values, not the file's, hence 2.5 rather than 2.0. The address
    // row differs too, but it is not ticked and stays out.
    const Profile backup = backupOf(rows, device);
    ASSERT_EQ(backup.values.size(), 1u);  // the unanswered row has nothing to restore
    EXPECT_EQ(backup.values[0].value, 2.5);
}

TEST(ProfileLink, ASnapshotNamesEveryRegisterAndAWriteIsReadBack) {
    LinkFixture f;
    f.device.setFloat(3, 22, 1.5);
    // Function 3 at address 28 gets no reply, which is the read of 载气/载气 D. It is placed in the
    // middle of the list to show that one silent register does not stop the read of those after
    // it.
    f.device.silence(3, 28);
    // Apart from each other: one request each.
    const std::vector<ProfileRegister> regs{named("载气/载气 P"), named("载气/载气 D"), named("基础/地址")};
    const SequenceResult read = f.runToEnd(readRegisters(f.model, regs, {}));
    // Sorts the results into values for the registers that answered and names under `missing` for
    // those that did not, so a gap in a snapshot stays visible.
    const Profile snap = profileOf(read, f.model);
    ASSERT_EQ(snap.values.size(), 2u);
    EXPECT_EQ(snap.values[0].value, 1.5);
    EXPECT_EQ(snap.missing, QStringList{"载气/载气 D"});

    // Ends the silence set above, so that the writes meet a device that answers everything.
    f.device.speakAgain();
    const SequenceResult wrote =
        f.runToEnd(writeValues(f.model, {{named("载气/载气 I"), 0.25}, {named("基础/记忆功能"), 1}}, {}));
    EXPECT_TRUE(wrote.allDone()) << wrote.summary("写入").toStdString();
    // 0.25 is exact in single precision, so the value comes back unchanged and plain equality
    // holds.
    EXPECT_EQ(wrote.registers[0].value, 0.25);
}

TEST(ProfileLink, ADeviceThatStopsAnsweringHalfwayLeavesTheRestUnwrittenAndSaysSo) {
    LinkFixture f;
    // Function 16 writes several registers at once, as a float of two words needs. The second and
    // third writes get no reply; the fourth, at 28, would be answered if it were sent.
    f.device.silence(16, 24);
    f.device.silence(16, 26);
    const std::vector<ProfileValue> values{{named("载气/载气 P"), 1},
                                           {named("载气/载气 I"), 2},
                                           {named("载气/积分限幅"), 3},
                                           {named("载气/载气 D"), 4}};
    int lastProgress = 0;
    SequenceControl control;
    // Captures a local by reference, which is sound because runToEnd returns only after the
    // sequence has finished.
    control.progress = [&](int done, int) { lastProgress = done; };
    const SequenceResult result = f.runToEnd(writeValues(f.model, values, control));
    std::vector<RegisterFate> fates;
    std::vector<bool> written;
    for (const RegisterResult& r : result.registers) {
        fates.push_back(r.fate);
        written.push_back(r.written);
    }
    // Two unanswered writes in a row end the sequence. The fourth register is then NotAttempted
    // rather than Unanswered, which tells the user that nothing was sent for it.
    EXPECT_EQ(fates, (std::vector<RegisterFate>{RegisterFate::Done, RegisterFate::Unanswered,
                                                RegisterFate::Unanswered, RegisterFate::NotAttempted}));
    EXPECT_EQ(written, (std::vector<bool>{true, false, false, false}));
    // Progress counts registers that were tried, answered or not, so it stops at 3 of 4.
    EXPECT_EQ(lastProgress, 3);
    EXPECT_TRUE(result.summary(QStringLiteral("写入")).contains(QStringLiteral("未执行 1")));
}

TEST(ProfileLink, ACancelledReadStopsBetweenRequests) {
    LinkFixture f;
    SequenceControl control;
    // Cancels from inside the run's own callback, after the first register is done. The sequence
    // has to notice a cancel made through this object once it is already running.
    control.progress = [&](int done, int) {
        if (done == 1)
            control.cancel();
    };
    const SequenceResult result =
        f.runToEnd(readRegisters(f.model, {named("载气/载气 P"), named("载气/载气 D")}, control));
    EXPECT_TRUE(result.cancelled);
    // A register that was not reached still has its entry in the result, so results line up with
    // the list that was asked for.
    EXPECT_EQ(result.registers[1].fate, RegisterFate::NotAttempted);
    EXPECT_EQ(f.requests.size(), 1u);
}

// The sequences run on the request engine: its checks come before anything is sent.
TEST(ProfileLink, AClosedPortSendsNothingAndSaysWhy) {
    LinkFixture f;
    f.model.close();
    const SequenceResult read = f.runToEnd(readRegisters(f.model, {named("载气/载气 P")}, {}));
    const SequenceResult wrote = f.runToEnd(writeValues(f.model, {{named("载气/载气 I"), 0.25}}, {}));
    // Reading and writing must refuse alike. The summary is the bare reason, without the action's
    // name or any counts, since no register was tried.
    for (const SequenceResult* result : {&read, &wrote}) {
        EXPECT_EQ(result->summary(QStringLiteral("写入")), QStringLiteral("串口未打开"));
        ASSERT_EQ(result->registers.size(), 1u);
        EXPECT_EQ(result->registers[0].fate, RegisterFate::NotAttempted);
    }
    // Looks at what went out on the line itself, so even a stray byte would fail the test.
    EXPECT_TRUE(f.line.written.empty());
}
