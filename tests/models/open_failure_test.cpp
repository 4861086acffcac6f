// Why a port did not open, in the words the user reads.
#include "models/link/open_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OpenFailure, SystemCodesNameTheCase) {
#ifndef _WIN32
    // The codes are errno values, so the table is left out on Windows, where this test has nothing
    // to check.
    struct Case {
        int code;
        PortError open;
        PortError configure;
    };
    // Only EINVAL depends on the step that failed: while opening it is Other, while configuring it
    // means the rate was not accepted.
    const Case cases[] = {
        {EBUSY, PortError::Busy, PortError::Busy},
        {EACCES, PortError::PermissionDenied, PortError::PermissionDenied},
        {ENOENT, PortError::DeviceGone, PortError::DeviceGone},
        {EIO, PortError::DeviceGone, PortError::DeviceGone},
        {EINVAL, PortError::Other, PortError::RateNotSupported},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(portErrorFromSystemCode(c.code), c.open) << c.code;
        EXPECT_EQ(portErrorFromConfigureCode(c.code), c.configure) << c.code;
    }
#endif
}

TEST(OpenFailure, MessagesStartAsBeforeAndSayWhatToDo) {
    struct Case {
        PortError kind;
        QString port;
        QString expected;  // a part of the message
    };
    // An empty port name outranks the kind: Busy without a port must say that none is selected.
    // The Linux row expects the group root in the command, the group that normally owns /dev/null.
    const Case cases[] = {
        {PortError::Busy, QStringLiteral("COM3"), QStringLiteral("COM3 正被其他程序占用")},
        {PortError::RateNotSupported, QStringLiteral("COM3"), QStringLiteral("COM3 不支持波特率 14400")},
        {PortError::DeviceGone, QStringLiteral("COM3"), QStringLiteral("找不到 COM3：设备已拔出或不存在")},
        {PortError::Other, QStringLiteral("COM3"), QStringLiteral("（I/O 失败）")},
        {PortError::Busy, QString(), QStringLiteral("未选择串口")},
#ifdef Q_OS_LINUX
        {PortError::PermissionDenied, QStringLiteral("/dev/null"),
         QStringLiteral("sudo usermod -aG root $USER，然后注销并重新登录")},
#endif
    };
    // Rate and reason go into every call, though only the RateNotSupported and Other rows look for
    // them in the text.
    for (const Case& c : cases) {
        const QString message = openFailureMessage(c.kind, c.port, 14400, QStringLiteral("I/O 失败"));
        EXPECT_TRUE(message.startsWith(QStringLiteral("串口打开失败!"))) << message.toStdString();
        EXPECT_TRUE(message.contains(c.expected)) << message.toStdString();
    }
}

}  // namespace
