#pragma once

#include <QString>

// The device a run belongs to: the port it was opened on and the address. A run's requests go to it
// whatever the top bar says later, and never to another device on another port.
struct DeviceRef {
    QString port;
    int address = 1;
    bool operator==(const DeviceRef&) const = default;
};
