// The side bar's log: it keeps its newest text, dropping the oldest 5 characters at a time once it
// grows past 2000, and tells its listeners about every change.
#include "models/log_notifier.h"

#include <gtest/gtest.h>

namespace {

// A text of `n` characters whose every position is recognisable, so a test can see which end was cut.
QString numbered(qsizetype n, qsizetype offset = 0) {
    QString text;
    text.reserve(n);
    for (qsizetype i = 0; i < n; ++i) text += QChar(u'A' + char16_t((offset + i) % 26));
    return text;
}

struct TrimCase {
    const char* name;
    qsizetype before;
    qsizetype added;
    qsizetype after;
};

class LogTrimming : public ::testing::TestWithParam<TrimCase> {};

TEST_P(LogTrimming, KeepsTheNewestTextInWholeStepsOfFive) {
    const TrimCase& c = GetParam();
    LogNotifier log;
    if (c.before > 0)
        log.addMessage(numbered(c.before));
    ASSERT_EQ(log.message().size(), c.before);

    const QString added = numbered(c.added, c.before);
    log.addMessage(added);

    const QString whole = numbered(c.before + c.added);
    EXPECT_EQ(log.message().size(), c.after);
    EXPECT_EQ(log.message(), whole.right(c.after)) << "the oldest text must go first";
    EXPECT_LE(log.message().size(), LogNotifier::kMaxLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogTrimming,
                         ::testing::Values(TrimCase{"ShortAppendNoTrim", 100, 10, 110},
                                           TrimCase{"ExactlyFullIsKept", 1990, 10, 2000},
                                           TrimCase{"OneOverDropsFive", 2000, 1, 1996},
                                           TrimCase{"TenOverANearlyFullLogTrimsTwice", 1999, 10, 1999},
                                           TrimCase{"LongFirstMessage", 0, 2003, 1998},
                                           TrimCase{"FiveOverLandsOnTheLowEnd", 1996, 9, 2000},
                                           TrimCase{"HugeMessageKeepsItsTail", 0, 10001, 1996},
                                           TrimCase{"EmptyMessageOnFullLog", 2000, 0, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogNotifier, AppendsTextUnchangedWithoutAddingLineBreaks) {
    LogNotifier log;
    log.addMessage(QStringLiteral("a"));
    log.addMessage(QStringLiteral("\n[警告]通信：串口通信超时\n"));
    EXPECT_EQ(log.message(), QStringLiteral("a\n[警告]通信：串口通信超时\n"));
}

TEST(LogNotifier, NotifiesOnEveryChangeAndOnEveryClean) {
    LogNotifier log;
    int changed = 0;
    QObject::connect(&log, &LogNotifier::changed, [&changed] { ++changed; });

    log.cleanMessage();  // already empty: listeners still hear of it
    EXPECT_EQ(changed, 1);

    log.addMessage(numbered(2100));  // one notification even when trimming takes many steps
    EXPECT_EQ(changed, 2);

    log.cleanMessage();
    EXPECT_TRUE(log.message().isEmpty());
    EXPECT_EQ(changed, 3);
}

}  // namespace
