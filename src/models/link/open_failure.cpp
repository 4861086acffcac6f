/*
 * Turns the system's error code from a failed open into a case the program knows, and that case
 * into the Chinese text the user reads. Codes from configuring the line pass through one extra
 * check and then share the table for opening. The permission message on Linux also looks up the
 * group that owns the device file, so the command it suggests names the right one.
 */
#include "models/link/open_failure.h"

#include <QFile>

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#endif

// The same refusal means different things by platform: access denied is Busy on Windows, while
// EACCES is PermissionDenied elsewhere. Unlisted codes become Other, the case whose message can
// carry the system's own text.
PortError portErrorFromSystemCode(int code) {
#ifdef _WIN32
    switch (code) {
        case ERROR_ACCESS_DENIED:  // another program has the port open: Windows opens ports exclusively
        case ERROR_SHARING_VIOLATION:
            return PortError::Busy;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_GEN_FAILURE:  // an adapter unplugged while its port is being opened
            return PortError::DeviceGone;
        default:
            return PortError::Other;
    }
#else
    switch (code) {
        case EBUSY:  // held exclusively by another program (TIOCEXCL), or a modem manager probing it
            return PortError::Busy;
        case EACCES:
        case EPERM:
            return PortError::PermissionDenied;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EIO:  // the adapter went away between enumeration and open
            return PortError::DeviceGone;
        default:
            return PortError::Other;
    }
#endif
}

// The invalid-argument code is caught first because the shared table would turn it into Other.
PortError portErrorFromConfigureCode(int code) {
#ifdef _WIN32
    if (code == ERROR_INVALID_PARAMETER)
        return PortError::RateNotSupported;
#else
    if (code == EINVAL)
        return PortError::RateNotSupported;
#endif
    return portErrorFromSystemCode(code);
}

QString deviceGroupName(const QString& path) {
#ifndef _WIN32
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
        // getgrgid returns null for a group id without an entry, which leads to the fallback name.
        // Its result lives in storage that later calls may overwrite, so the name is copied at
        // once.
        if (const group* owner = ::getgrgid(info.st_gid))
            return QString::fromLocal8Bit(owner->gr_name);
    }
#else
    Q_UNUSED(path);
#endif
    return QStringLiteral("dialout");
}

QString openFailureMessage(PortError kind, const QString& port, int baudRate, const QString& systemText) {
    const QString failed = QStringLiteral("串口打开失败!");
    // Checked before the case, since every message below that names the port would have a gap.
    if (port.isEmpty())
        return failed + QStringLiteral(" 未选择串口。");
    switch (kind) {
        case PortError::Busy:
            return failed + QStringLiteral(" %1 正被其他程序占用，请先关闭占用它的程序。").arg(port);
        case PortError::PermissionDenied: {
#ifdef Q_OS_LINUX
            const QString group = deviceGroupName(port);
            // Both places marked %2 get the group name. Passing the two values in one arg call
            // keeps a percent sign in the port name from being taken for a marker.
            return failed + QStringLiteral(
                                " 没有打开 %1 的权限：当前用户不在 %2 组。"
                                "执行 sudo usermod -aG %2 $USER，然后注销并重新登录。")
                                .arg(port, group);
#else
            return failed + QStringLiteral(" 没有打开 %1 的权限。").arg(port);
#endif
        }
        case PortError::RateNotSupported:
            return failed + QStringLiteral(" %1 不支持波特率 %2。").arg(port).arg(baudRate);
        case PortError::DeviceGone:
            return failed + QStringLiteral(" 找不到 %1：设备已拔出或不存在。").arg(port);
        case PortError::None:
        case PortError::Other:
            break;
    }
    return systemText.isEmpty() ? failed : failed + QStringLiteral(" （%1）").arg(systemText);
}
