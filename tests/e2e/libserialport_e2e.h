#pragma once

// What the libserialport end-to-end test and its driver agree on. The driver runs in a private mount
// namespace in which the simulator's pseudo-terminal is bound onto kBoundPort, a name with a sysfs entry,
// so that libserialport finds, opens and configures it as it would a UART.

namespace lsp_e2e {

inline constexpr char kBoundPort[] = "/dev/ttyS0";
inline constexpr char kSysfsEntry[] = "/sys/class/tty/ttyS0";
inline constexpr int kBaud = 115200;

// Configuration registers the driver writes through the link and reads back; the test then finds each
// write in the simulator's trace with the same value.
struct WriteCase {
    int address;
    bool isFloat;
    double value;
};
inline constexpr WriteCase kWrites[] = {
    {569, false, 2},    // split mode
    {2, false, 3},      // gas type
    {11, true, 12.5},   // carrier set-point
    {38, true, -0.75},  // a negative float
};

}  // namespace lsp_e2e
