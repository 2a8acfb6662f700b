// Test-only interposer, preloaded into quorvel-loader: gives a pseudo-terminal what a USB serial
// port has and a pseudo-terminal lacks. The modem-control requests (which fail with ENOTTY on a
// pseudo-terminal) and the serial-info requests are answered here, and the kernel's line
// behaviour is reproduced: the first open of the port clears both lines and then raises both
// (ftdi_sio), the last close drops both when hang-up on close is set. Every line change and
// serial-flag change is written as one text line to the FIFO named by QUORVEL_PTY_EVENTS, where
// the test's simulated chip reads it; so is every write to the port ("wrote COUNT"), in the same
// locked step as the write (write, and writev, which network serial servers use), so that the FIFO
// holds line changes and writes in the order they happened; both carry the time they were made
// (CLOCK_MONOTONIC, microseconds), the chip's clock. A descriptor this process did not open itself
// (Wine's programs get theirs from the Wine server, which opened the port) is taken on at its first
// modem-control request, as a port that is open already. When running as root, an open of a
// pseudo-terminal whose mode grants nobody access fails with EACCES, as it does for an ordinary
// user. With QUORVEL_FAKE_SYSFS set, the paths under /sys/class/tty that libserialport reads to
// list the ports and their USB identity are looked up under that folder instead (a fake sysfs
// tree). With QUORVEL_FAKE_DEV set, an open of /dev/NAME opens FOLDER/NAME instead when that exists
// (a link to the pseudo-terminal that plays the port). Each listing of the fake /sys/class/tty is
// reported to the FIFO too.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The emulated port state of one pseudo-terminal.
struct Port {
    int openCount = 0;
    int lines = 0;  // TIOCM_DTR | TIOCM_RTS
    int serialFlags = 0;
};

// Never destroyed: the program's own static destructors still close the port at exit.
std::recursive_mutex& Lock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}
std::map<dev_t, Port>& Ports() {
    static auto* ports = new std::map<dev_t, Port>;
    return *ports;
}
// A descriptor of a pseudo-terminal's slave end.
struct Descriptor {
    dev_t device = 0;
    bool adopted = false;  // opened by another process: its open and close are that one's
};
std::map<int, Descriptor>& Descriptors() {
    static auto* descriptors = new std::map<int, Descriptor>;
    return *descriptors;
}

// Unix 98 pseudo-terminal slaves have majors 136..143.
bool IsPtySlave(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

void Report(const char* format, ...) {
    static int fifo = -2;
    if (fifo == -2) {
        const char* path = std::getenv("QUORVEL_PTY_EVENTS");
        static const OpenFn realOpen = Next<OpenFn>("open");
        fifo = path != nullptr ? realOpen(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    }
    if (fifo < 0) return;
    char text[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) (void)!write(fifo, text, static_cast<std::size_t>(n));
}

// Now on the clock the chip shares: CLOCK_MONOTONIC in microseconds.
long long MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void ReportLines(const Port& port, const char* cause) {
    Report("lines %d %d %s %lld\n", (port.lines & TIOCM_DTR) != 0 ? 1 : 0,
           (port.lines & TIOCM_RTS) != 0 ? 1 : 0, cause, MonotonicMicros());
}

// After a successful open: track the descriptor and play the kernel's first open.
int Opened(int fd) {
    if (fd < 0) return fd;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !IsPtySlave(st)) return fd;
    if (geteuid() == 0 && (st.st_mode & 0777) == 0) {
        Next<CloseFn>("close")(fd);
        errno = EACCES;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Descriptors()[fd] = {st.st_rdev, false};
    Port& port = Ports()[st.st_rdev];
    if (port.openCount++ == 0) {
        port.lines = 0;
        ReportLines(port, "open");
        port.lines = TIOCM_DTR | TIOCM_RTS;
        ReportLines(port, "open");
    }
    return fd;
}

// A pseudo-terminal descriptor this process got from another (received, inherited): tracked
// from now on. Its port is open already, so the kernel raised both lines at that open.
bool Adopted(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !IsPtySlave(st)) return false;
    Descriptors()[fd] = {st.st_rdev, true};
    const auto [port, added] = Ports().try_emplace(st.st_rdev);
    if (added) port->second.lines = TIOCM_DTR | TIOCM_RTS;
    return true;
}

// The path to use for `path`: under the fake sysfs tree when it names /sys/class/tty.
std::string Redirected(const char* path) {
    static const char prefix[] = "/sys/class/tty";
    const char* fake = std::getenv("QUORVEL_FAKE_SYSFS");
    if (fake == nullptr || path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0)
        return path != nullptr ? path : "";
    return std::string(fake) + "/class/tty" + (path + sizeof prefix - 1);
}

// The device to open for `path`: the fake one when QUORVEL_FAKE_DEV has it.
std::string Device(const char* path) {
    static const char prefix[] = "/dev/";
    const char* fake = std::getenv("QUORVEL_FAKE_DEV");
    if (fake == nullptr || path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0)
        return path != nullptr ? path : "";
    const std::string replacement = std::string(fake) + "/" + (path + sizeof prefix - 1);
    struct stat st {};
    return lstat(replacement.c_str(), &st) == 0 ? replacement : path;
}

// Runs a write to `fd` and, for a port taken on here, reports it locked with the write: no line
// change of another thread comes between the two.
template <class Call>
ssize_t ReportedWrite(int fd, Call&& call) {
    std::unique_lock<std::recursive_mutex> guard(Lock());
    if (Descriptors().count(fd) == 0) {
        guard.unlock();
        return call();
    }
    const ssize_t n = call();
    const int error = errno;
    if (n > 0) Report("wrote %zd %lld\n", n, MonotonicMicros());
    errno = error;
    return n;
}

}  // namespace

extern "C" {

DIR* opendir(const char* path) {
    static const auto real = Next<DIR* (*)(const char*)>("opendir");
    const std::string redirected = Redirected(path);
    // A count of the ports begins: the test can wait for it.
    if (redirected != path && std::strcmp(path, "/sys/class/tty") == 0) Report("listed\n");
    return real(redirected.c_str());
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    static const auto real = Next<ssize_t (*)(const char*, char*, size_t)>("readlink");
    return real(Redirected(path).c_str(), buffer, size);
}

int __lxstat(int version, const char* path, struct stat* st) {
    static const auto real = Next<int (*)(int, const char*, struct stat*)>("__lxstat");
    return real(version, Redirected(path).c_str(), st);
}

int lstat(const char* path, struct stat* st) {
    static const auto real = Next<int (*)(const char*, struct stat*)>("lstat");
    return real(Redirected(path).c_str(), st);
}

FILE* fopen(const char* path, const char* mode) {
    static const auto real = Next<FILE* (*)(const char*, const char*)>("fopen");
    return real(Redirected(path).c_str(), mode);
}

int open(const char* path, int flags, ...) {
    static const OpenFn real = Next<OpenFn>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const int fd = real(Device(path).c_str(), flags, mode);
    // An O_PATH open only finds the file: the device is not opened.
    return (flags & O_PATH) != 0 ? fd : Opened(fd);
}

int open64(const char* path, int flags, ...) {
    static const OpenFn real = Next<OpenFn>("open64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const int fd = real(Device(path).c_str(), flags, mode);
    // An O_PATH open only finds the file: the device is not opened.
    return (flags & O_PATH) != 0 ? fd : Opened(fd);
}

int close(int fd) {
    static const CloseFn real = Next<CloseFn>("close");
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        const auto found = Descriptors().find(fd);
        if (found != Descriptors().end() && found->second.adopted) {
            Descriptors().erase(found);
        } else if (found != Descriptors().end()) {
            Port& port = Ports()[found->second.device];
            termios settings{};
            if (--port.openCount == 0 && tcgetattr(fd, &settings) == 0 &&
                (settings.c_cflag & HUPCL) != 0) {
                port.lines = 0;
                ReportLines(port, "hangup");
            }
            Report("closed %d\n", port.openCount);
            Descriptors().erase(found);
        }
    }
    return real(fd);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return ReportedWrite(fd, [&] { return real(fd, buffer, size); });
}

ssize_t writev(int fd, const iovec* parts, int count) {
    static const auto real = Next<ssize_t (*)(int, const iovec*, int)>("writev");
    return ReportedWrite(fd, [&] { return real(fd, parts, count); });
}

int ioctl(int fd, unsigned long request, ...) {
    static const IoctlFn real = Next<IoctlFn>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    auto found = Descriptors().find(fd);
    if (found == Descriptors().end()) {
        const bool modem = request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC ||
                           request == TIOCMSET;
        if (!modem || !Adopted(fd)) return real(fd, request, argument);
        found = Descriptors().find(fd);
    }
    Port& port = Ports()[found->second.device];
    switch (request) {
        case TIOCMGET:
            *static_cast<int*>(argument) = port.lines;
            return 0;
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCMSET: {
            const int bits = *static_cast<const int*>(argument) & (TIOCM_DTR | TIOCM_RTS);
            port.lines = request == TIOCMBIS   ? (port.lines | bits)
                         : request == TIOCMBIC ? (port.lines & ~bits)
                                               : bits;
            ReportLines(port, "request");
            return 0;
        }
        case TIOCGSERIAL: {
            serial_struct serial{};
            serial.flags = port.serialFlags;
            serial.baud_base = 24000000;
            *static_cast<serial_struct*>(argument) = serial;
            return 0;
        }
        case TIOCSSERIAL:
            // A driver without the low-latency flag refuses it (QUORVEL_PTY_NO_LOW_LATENCY set).
            if (std::getenv("QUORVEL_PTY_NO_LOW_LATENCY") != nullptr) {
                errno = EINVAL;
                return -1;
            }
            port.serialFlags = static_cast<const serial_struct*>(argument)->flags;
            Report("serial %d\n", port.serialFlags);
            return 0;
        default:
            return real(fd, request, argument);
    }
}

}  // extern "C"
