#pragma once

#include "models/link/serial_port.h"

#include <QString>

// Which case a system error code is when opening a port: busy, permission denied, gone, or other.
// POSIX errno values, or Windows' GetLastError codes on Windows (where a port held by another program
// reports "access denied").
PortError portErrorFromSystemCode(int code);
// The same while the line is configured, where a refused argument can only be the baud rate.
PortError portErrorFromConfigureCode(int code);

// What the user reads when a port did not open: "串口打开失败!" followed by the case and what to do
// about it. `systemText` is shown only when the case is none of the known ones.
QString openFailureMessage(PortError kind, const QString& port, int baudRate, const QString& systemText);

// The group that owns the device file (POSIX), the one a user must join to open it; "dialout" when it
// cannot be told.
QString deviceGroupName(const QString& path);
