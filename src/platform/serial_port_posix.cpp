// SerialPort on Linux and macOS: termios, ioctl and flock on the port's descriptor.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include "platform/serial_port.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif
#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The fault an errno value means for a port.
SerialFault FaultOf(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return SerialFault::PermissionDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return SerialFault::Busy;
        case ENOENT:
        case ENXIO:
            return SerialFault::NotFound;
        case ENOTTY:
            return SerialFault::NotATerminal;
        case EIO:
        case ENODEV:
        case EBADF:
            return SerialFault::Gone;
        default:
            return SerialFault::Other;
    }
}

// Fills `error` from errno after `operation` failed on `path`; returns false for the caller.
bool SystemFailure(const std::string& path, const char* operation, SerialError& error,
                   int code = errno) {
    error.fault = FaultOf(code);
    error.text = path + ": " + operation + ": " + std::strerror(code);
    return false;
}

// Milliseconds left until `deadline`, rounded up so that no wait ends early; at least 0.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits up to `ms` for `events` on `fd`. False with fault Gone when the port hung up.
bool WaitFor(int fd, short events, int ms, const std::string& path, SerialError& error) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, ms);
    if (ready < 0) return errno == EINTR || SystemFailure(path, "poll", error);
    // A hung-up port reports itself readable too; the hang-up is what counts.
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        error.fault = SerialFault::Gone;
        error.text = path + ": the port hung up";
        return false;
    }
    return true;
}

#if !defined(__APPLE__)
// The termios speed constant of a rate, 0 when the system has none.
speed_t SpeedConstant(std::uint32_t baud) {
    struct Rate {
        std::uint32_t baud;
        speed_t constant;
    };
    static constexpr Rate rates[] = {
        {1200, B1200},       {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},     {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400},   {460800, B460800}, {500000, B500000}, {921600, B921600},
        {1000000, B1000000},
    };
    for (const Rate& rate : rates) {
        if (rate.baud == baud) return rate.constant;
    }
    return 0;
}
#endif

}  // namespace

SerialPort::~SerialPort() {
    Close();
}

bool SerialPort::IsOpen() const {
    return fd_ >= 0;
}

bool SerialPort::Open(const std::string& path, SerialError& error) {
    Close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SystemFailure(path, "open", error);
    const auto fail = [&](const char* operation) {
        const int code = errno;
        ::close(fd);
        return SystemFailure(path, operation, error, code);
    };

    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return fail("terminal settings");
    // Two programs must never drive one adapter: TIOCEXCL keeps out other opens (of users
    // without the privilege to override it), the lock keeps out programs that lock as we do.
    // Nothing of the port is changed before the lock is ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return SystemFailure(path, "lock", error, code);
    }
    // Hang-up on close off before anything else: whichever way the program ends from here on
    // (a failure, a signal, being killed), the last close then leaves the lines where they are
    // instead of dropping both, which would reset an adapter wired inverted.
    if ((settings.c_cflag & HUPCL) != 0) {
        settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        if (::tcsetattr(fd, TCSANOW, &settings) != 0) return fail("settings");
    }
    fd_ = fd;
    path_ = path;
    // From here on every way out goes through Close, which puts these settings back.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&settings);
    savedSettings_.assign(bytes, bytes + sizeof settings);
    const auto failClosing = [&](const char* operation) {
        SystemFailure(path, operation, error);
        Close();
        return false;
    };
    if (::ioctl(fd_, TIOCEXCL) != 0) return failClosing("exclusive use");

    // Raw: without it output processing would turn 0x0A into 0x0D 0x0A inside a packet.
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return failClosing("settings");
    if (!SetBaudRate(500000, error)) {
        Close();
        return false;
    }

    lowLatency_ = false;
    restoreSerialFlags_ = false;
#if defined(__linux__)
    // ftdi_sio hands received bytes over every 16 ms by default, every 1 ms with this flag;
    // an ordinary user may set it.
    serial_struct serial{};
    if (::ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
        savedSerialFlags_ = serial.flags;
        if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
            lowLatency_ = true;
        } else {
            serial.flags |= ASYNC_LOW_LATENCY;
            lowLatency_ = ::ioctl(fd_, TIOCSSERIAL, &serial) == 0;
            restoreSerialFlags_ = lowLatency_;
        }
    }
#endif
    return true;
}

void SerialPort::Close() {
    if (fd_ < 0) return;
#if defined(__linux__)
    if (restoreSerialFlags_) {
        serial_struct serial{};
        if (::ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
            serial.flags = savedSerialFlags_;
            ::ioctl(fd_, TIOCSSERIAL, &serial);
        }
    }
#endif
    // The settings as Open found them, hang-up off: the lines stay where the sequence left
    // them. A port that is gone refuses this, and there is nothing left to put back then.
    termios settings{};
    if (savedSettings_.size() == sizeof settings) {
        std::memcpy(&settings, savedSettings_.data(), sizeof settings);
        ::tcsetattr(fd_, TCSANOW, &settings);
    }
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    savedSettings_.clear();
    restoreSerialFlags_ = false;
}

bool SerialPort::SetBaudRate(std::uint32_t baud, SerialError& error) {
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) return SystemFailure(path_, "settings", error);
#if defined(__APPLE__)
    // macOS sets rates beyond its table through its own request, after the other settings.
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return SystemFailure(path_, "settings", error);
    speed_t speed = baud;
    if (::ioctl(fd_, IOSSIOSPEED, &speed) != 0) return SystemFailure(path_, "speed", error);
    return true;
#else
    const speed_t speed = SpeedConstant(baud);
    if (speed == 0) {
        error.fault = SerialFault::Unsupported;
        error.text = path_ + ": no setting for " + std::to_string(baud) + " baud";
        return false;
    }
    if (::cfsetspeed(&settings, speed) != 0) return SystemFailure(path_, "speed", error);
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return SystemFailure(path_, "speed", error);
    return true;
#endif
}

bool SerialPort::SetFraming(unsigned dataBits, unsigned stopBits, SerialParity parity,
                            SerialError& error) {
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        error.fault = SerialFault::Unsupported;
        error.text = path_ + ": no setting for " + std::to_string(dataBits) + " data bits and " +
                     std::to_string(stopBits) + " stop bits";
        return false;
    }
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) return SystemFailure(path_, "settings", error);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    settings.c_cflag |= sizes[dataBits - 5];
    if (stopBits == 2) settings.c_cflag |= CSTOPB;
    if (parity != SerialParity::None) settings.c_cflag |= PARENB;
    if (parity == SerialParity::Odd) settings.c_cflag |= PARODD;
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return SystemFailure(path_, "settings", error);
    return true;
}

bool SerialPort::SetFlowControl(bool rtsCts, bool xonXoff, SerialError& error) {
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) return SystemFailure(path_, "settings", error);
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (rtsCts) settings.c_cflag |= CRTSCTS;
    if (xonXoff) settings.c_iflag |= IXON | IXOFF;
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return SystemFailure(path_, "settings", error);
    return true;
}

bool SerialPort::SetLine(SerialLine line, bool level, SerialError& error) {
    const int bits = line == SerialLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    if (::ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bits) != 0)
        return SystemFailure(path_, line == SerialLine::Dtr ? "DTR" : "RTS", error);
    return true;
}

bool SerialPort::Waiting(std::uint32_t& count, SerialError& error) {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return SystemFailure(path_, "queue", error);
    count = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;
    // A port that hung up (adapter unplugged) may still answer the queue request with 0.
    return count > 0 || WaitFor(fd_, POLLIN, 0, path_, error);
}

bool SerialPort::Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                      std::size_t& got, SerialError& error) {
    got = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < size) {
        const ssize_t n = ::read(fd_, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // Raw mode without a minimum count answers 0 when nothing is there (and a hung-up port
        // does too, which the wait below tells apart).
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return SystemFailure(path_, "read", error);
        const int left = MsLeft(deadline);
        if (left == 0) break;
        if (!WaitFor(fd_, POLLIN, left, path_, error)) return false;
    }
    return true;
}

bool SerialPort::Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
                       std::size_t& written, SerialError& error) {
    written = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (written < size) {
        const ssize_t n = ::write(fd_, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return SystemFailure(path_, "write", error);
        const int left = MsLeft(deadline);
        if (left == 0) break;
        if (!WaitFor(fd_, POLLOUT, left, path_, error)) return false;
    }
    return true;
}

bool SerialPort::Purge(bool received, bool sent, SerialError& error) {
    if (!received && !sent) return true;
    const int queue = received && sent ? TCIOFLUSH : (received ? TCIFLUSH : TCOFLUSH);
    if (::tcflush(fd_, queue) != 0) return SystemFailure(path_, "purge", error);
    return true;
}

}  // namespace quorvel::platform

#endif  // _WIN32
