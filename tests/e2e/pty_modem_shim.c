/* Test-only LD_PRELOAD shim: modem lines for a pseudo-terminal.
 *
 * libserialport asks every port for its modem lines when it opens and configures it (TIOCMGET, then
 * TIOCMBIS/TIOCMBIC for RTS and DTR), and lists a serial8250 port only when TIOCGSERIAL names a UART
 * type. A pseudo-terminal has neither and refuses with ENOTTY, so the library cannot be driven against a
 * simulated device on a pty. Preloaded into the libserialport end-to-end driver, this answers exactly
 * those requests on a pty slave, as a UART with all lines up would, and leaves every other request and
 * every other descriptor to the system. Never linked into Flowdeck itself.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* Unix98 pty slaves use majors 136 to 143. */
static int isPtySlave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

/* One set of lines for the process: the driver opens one port at a time. */
static int modemLines = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;

typedef int (*IoctlFunction)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...) {
    static IoctlFunction next;
    if (!next)
        next = (IoctlFunction)dlsym(RTLD_NEXT, "ioctl");

    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    const int result = next(fd, request, argument);
    const int error = errno;
    if (result == 0 || (error != ENOTTY && error != EINVAL) || !argument || !isPtySlave(fd)) {
        errno = error;
        return result;
    }

    switch (request) {
        case TIOCMGET:
            __atomic_store_n((int*)argument, __atomic_load_n(&modemLines, __ATOMIC_SEQ_CST),
                             __ATOMIC_SEQ_CST);
            return 0;
        case TIOCMSET:
            __atomic_store_n(&modemLines, *(const int*)argument, __ATOMIC_SEQ_CST);
            return 0;
        case TIOCMBIS:
            __atomic_fetch_or(&modemLines, *(const int*)argument, __ATOMIC_SEQ_CST);
            return 0;
        case TIOCMBIC:
            __atomic_fetch_and(&modemLines, ~*(const int*)argument, __ATOMIC_SEQ_CST);
            return 0;
        case TIOCGSERIAL: {
            struct serial_struct* info = (struct serial_struct*)argument;
            memset(info, 0, sizeof *info);
            info->type = PORT_16550A;
            info->xmit_fifo_size = 16;
            info->baud_base = 115200;
            return 0;
        }
        default:
            errno = error;
            return result;
    }
}
