// The custom page's stored lists read entry by entry: damaged texts keep what is good, name what is not,
// and keep the original text before anything can rewrite it.
#include "models/custom_lists.h"
#include "../settings_sandbox.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The address goes in unquoted, so a case can pass -5 or 27.5 as a JSON number. Both places are
// filled in one arg call, so a name containing a percent mark would not be filled again.
QString entry(const char* name, const char* address) {
    return QStringLiteral(R"({"name":"%1","registerType":"config","address":%2,"dataType":"int",)"
                          R"("chartIndexBuff":0,"updated":false})")
        .arg(QString::fromUtf8(name), QString::fromUtf8(address));
}

TEST(CustomLists, DamagedTextsKeepTheGoodEntriesAndNameTheBad) {
    struct Case {
        const char* label;
        QString text;
        std::vector<int> loaded;         // addresses of the entries that load, in order
        std::vector<const char*> named;  // what the skipped lines say, in order
        bool isArray;
    };
    const QString a = entry("a", "1");
    const QString b = entry("b", "2");
    // Messages count entries from 1. A text that breaks off inside an entry is named twice, first
    // for the unfinished array and then for the entry; one that ends after a comma has only the
    // first. The brackets in the last case's name must not be taken for the list's own.
    const Case cases[] = {
        {"whole", "[" + a + "," + b + "]", {1, 2}, {}, true},
        {"one bad entry", "[" + a + R"(,{"name":"x"},)" + b + "]", {1, 2}, {"第 2 项"}, true},
        {"not an object", "[" + a + ",7]", {1}, {"第 2 项"}, true},
        {"cut off", "[" + a + "," + b.left(20), {1}, {"数组不完整", "第 2 项"}, true},
        {"cut after a comma", "[" + a + ",", {1}, {"数组不完整"}, true},
        {"address too high",
         "[" + entry("h", "65536") + "," + a + "]",
         {1},
         {"第 1 项：address 65536 不在 0..65535 内"},
         true},
        {"address 70000", "[" + entry("h", "70000") + "]", {}, {"address 70000"}, true},
        {"negative address", "[" + entry("n", "-5") + "]", {}, {"address -5"}, true},
        {"fraction", "[" + entry("f", "27.5") + "]", {}, {"address 27.5 不是整数"}, true},
        {"highest address", "[" + entry("t", "65535") + "]", {65535}, {}, true},
        {"garbage", "garbage", {}, {"不是 JSON 数组"}, false},
        {"an object", "{}", {}, {"不是 JSON 数组"}, false},
        {"strings with brackets", "[" + entry("x],[{", "3") + "]", {3}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const custom_store::ListRead read = custom_store::readListText(c.text);
        std::vector<int> addresses;
        for (const RegisterPtr& reg : read.registers) addresses.push_back(reg->address);
        EXPECT_EQ(addresses, c.loaded);
        // Stops here on a wrong count, since the loop below indexes skipped by the expected
        // entries.
        ASSERT_EQ(read.skipped.size(), qsizetype(c.named.size())) << read.skipped.join(" | ").toStdString();
        for (std::size_t i = 0; i < c.named.size(); ++i)
            EXPECT_TRUE(read.skipped[qsizetype(i)].contains(QString::fromUtf8(c.named[i])))
                << read.skipped[qsizetype(i)].toStdString();
        EXPECT_EQ(read.whole, c.named.empty());
        // Stays true for a cut-off list or one whose entries are all bad, which tells these from a
        // text that is no list at all.
        EXPECT_EQ(read.isArray, c.isArray);
    }
}

TEST(CustomLists, AListThatDidNotLoadWholeIsKeptInABackupNamedInTheFailures) {
    QTemporaryDir storeDir;
    ASSERT_TRUE(storeDir.isValid());
    // Has to come before the first openStore, because this test clears and rewrites the store it
    // opens.
    keepSettingsIn(storeDir.path());
    // Damaged in two ways: the second entry lacks its fields and the closing bracket is gone.
    const QString damaged = "[" + entry("a", "1") + R"(,{"name":"x"})";
    {
        // The block gives up this store handle before loadLocalVars reads the settings.
        auto store = custom_store::openStore();
        store->clear();
        store->setValue(custom_store::kSettingListKey, damaged);
        // A whole, empty list needs no backup, so the single backup expected below is the setting
        // list's.
        store->setValue(custom_store::kStatusListKey, QStringLiteral("[]"));
    }
    const QString backups = storeDir.filePath(QStringLiteral("backups"));
    CustomPageData data;
    const custom_store::LoadOutcome outcome = custom_store::loadLocalVars(data, backups);
    ASSERT_EQ(data.settingWidgets.size(), 1u);
    // Counts as loaded although an entry was skipped: the good one is in use.
    EXPECT_TRUE(outcome.settingLoaded);
    ASSERT_EQ(outcome.backups.size(), 1);
    QFile kept(outcome.backups.front());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The backup is the stored text itself, bad entry and missing bracket included, not a list
    // written out again from what loaded.
    EXPECT_EQ(QString::fromUtf8(kept.readAll()), damaged);
    // The failure text shows the path with the platform's separators, so the expected path is
    // converted before the search.
    EXPECT_TRUE(outcome.failures.join('\n').contains(QDir::toNativeSeparators(outcome.backups.front())));

    // The next save rewrites the store with what loaded; the backup still holds the original.
    custom_store::saveWatchVarList(data);
    EXPECT_NE(custom_store::openStore()->value(custom_store::kSettingListKey).toString(), damaged);
    EXPECT_TRUE(QFile::exists(outcome.backups.front()));
    // Leaves no entries behind for a later test that opens the same store.
    custom_store::openStore()->clear();
}

}  // namespace
