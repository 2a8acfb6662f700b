// TcpConnection on POSIX: BSD sockets, non-blocking, waited on with poll.
#ifndef _WIN32

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/bounded_call.h"
#include "platform/interrupt.h"
#include "platform/tcp_connection.h"

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a connect looks for Ctrl-C.
constexpr std::chrono::milliseconds InterruptCheck{20};

// Fills `error` with the name, the operation and the system's text for the errno `code`, then
// returns false so a caller can return it directly; the fault is Other unless the caller passes
// one.
bool Failure(const std::string& name, const char* operation, SerialError& error, int code,
             SerialFault fault = SerialFault::Other) {
    error.fault = fault;
    error.text = name + ": " + operation + ": " + std::strerror(code);
    return false;
}

// The fault of a broken connection's errno.
SerialFault FaultOf(int code) {
    // Only errnos that mean the link to the server is gone map to Gone; any other error, such as a
    // bad descriptor, stays Other.
    return code == ECONNRESET || code == EPIPE || code == ETIMEDOUT || code == EHOSTUNREACH ||
                   code == ENETUNREACH || code == ENETDOWN
               ? SerialFault::Gone
               : SerialFault::Other;
}

// Rounds up, so a deadline 0.3 ms away gives 1 ms rather than 0, which would make poll return at
// once and spin. A deadline already passed gives 0, so poll only checks.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` until `deadline`: 1 ready, 0 timed out, -1 failed (errno set).
int WaitUntil(int fd, short events, Clock::time_point deadline, short& revents) {
    // A signal that interrupts poll restarts the wait with the time left recomputed, so the
    // deadline holds however often it happens.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        revents = entry.revents;
        return ready;
    }
}

// Connects `fd` to `address` before `deadline` (or Ctrl-C); 0 connected, else the errno.
int ConnectOne(int fd, const addrinfo& address, Clock::time_point deadline) {
    // The socket is non-blocking, so connect usually answers EINPROGRESS; any other errno is a
    // failure decided at once.
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    short revents = 0;
    int ready = 0;
    // Waits in slices of at most InterruptCheck, so Ctrl-C is seen within about 20 ms even when
    // the deadline is seconds away.
    while (ready == 0 && Clock::now() < deadline && !InterruptPending())
        ready = WaitUntil(fd, POLLOUT, std::min(deadline, Clock::now() + InterruptCheck), revents);
    if (ready < 0) return errno;
    // No answer: EINTR when Ctrl-C ended the wait, so Connect can tell an interrupt from a
    // time-out.
    if (ready == 0) return InterruptPending() ? EINTR : ETIMEDOUT;
    int code = 0;
    socklen_t size = sizeof code;
    // Writable means the handshake ended; SO_ERROR then says whether it succeeded (0) or which
    // errno it failed with.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) return errno;
    return code;
}

}  // namespace

TcpConnection::~TcpConnection() {
    Close();
}

bool TcpConnection::IsOpen() const {
    return socket_ >= 0;
}

void TcpConnection::Close() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
    socket_ = -1;
}

bool TcpConnection::Connect(const std::string& name, const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout, SerialError& error) {
    // Closing first lets one object connect again; the single deadline covers the lookup and every
    // address tried.
    Close();
    name_ = name;
    const auto deadline = Clock::now() + timeout;
    // The lookup has no time-out of its own (a resolver that does not answer holds it for its
    // retries): it runs on a thread of its own, within the bound and until Ctrl-C.
    struct Lookup {
        addrinfo* found = nullptr;
        int resolved = 0;
        ~Lookup() {
            if (found != nullptr) ::freeaddrinfo(found);
        }
    };
    // The lambda captures this shared pointer and copies of host and port, so it refers to nothing
    // in this frame; the addresses are freed by Lookup's destructor when the last owner lets go.
    auto lookup = std::make_shared<Lookup>();
    const BoundedCallEnd end = RunBounded(
        [lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            lookup->resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->found);
        },
        deadline);
    if (end != BoundedCallEnd::Done) {
        error.fault = SerialFault::Other;
        // The seconds are whole: a timeout of 2500 ms reads "2 s", and one under 1000 ms reads "0
        // s".
        error.text = end == BoundedCallEnd::Interrupted
                         ? name + ": interrupted while looking up the name " + host
                         : name + ": the name " + host + " did not resolve within " +
                               std::to_string(timeout.count() / 1000) + " s";
        return false;
    }
    if (lookup->resolved != 0) {
        error.fault = SerialFault::NotFound;
        error.text = name + ": the name " + host + " does not resolve (" +
                     ::gai_strerror(lookup->resolved) + ")";
        return false;
    }
    addrinfo* found = lookup->found;
    int code = ETIMEDOUT;
    // Tries the addresses in the resolver's order while time remains. `code` keeps the last
    // failure; it starts as ETIMEDOUT for when no address was tried.
    for (addrinfo* a = found; a != nullptr && Clock::now() < deadline; a = a->ai_next) {
        // Created non-blocking, so ConnectOne can wait with poll, and close-on-exec, so child
        // processes do not inherit it.
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            code = errno;
            continue;
        }
        code = ConnectOne(fd, *a, deadline);
        if (code == 0) {
            // Small writes then leave at once instead of waiting to be joined with later ones.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            socket_ = fd;
            break;
        }
        ::close(fd);
    }
    if (socket_ >= 0) return true;
    // An interrupt outranks whatever errno the last address left in `code`.
    if (InterruptPending()) {
        error.fault = SerialFault::Other;
        error.text = name + ": interrupted while connecting";
        return false;
    }
    // ETIMEDOUT from the wait or from the kernel, or no address tried before the deadline, all
    // read as no answer.
    if (code == ETIMEDOUT) {
        error.fault = SerialFault::Other;
        error.text =
            name + ": connect: no answer within " + std::to_string(timeout.count() / 1000) + " s";
        return false;
    }
    return Failure(name, "connect", error, code);
}

bool TcpConnection::Receive(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                            std::size_t& got, SerialError& error) {
    // `got` stays 0 on every return except a successful read.
    got = 0;
    const int fd = static_cast<int>(socket_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Reads first, so bytes already waiting return without a poll; only an empty non-blocking
        // socket leads to the wait.
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        // recv returning 0 is the peer's orderly shutdown; it is reported as Gone, so callers can
        // tell it from an empty read.
        if (n == 0) {
            error.fault = SerialFault::Gone;
            error.text = name_ + ": the server closed the connection";
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Failure(name_, "receive", error, errno, FaultOf(errno));
        short revents = 0;
        const int ready = WaitUntil(fd, POLLIN, deadline, revents);
        if (ready < 0) return Failure(name_, "poll", error, errno);
        // A time-out is no error: the call returns true with `got` 0. With `timeoutMs` 0 the poll
        // only checks once.
        if (ready == 0) return true;
    }
}

bool TcpConnection::Send(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
                         std::size_t& sent, SerialError& error) {
    sent = 0;
    const int fd = static_cast<int>(socket_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sent < size) {
        // MSG_NOSIGNAL makes a write to a broken connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Failure(name_, "send", error, errno, FaultOf(errno));
        short revents = 0;
        const int ready = WaitUntil(fd, POLLOUT, deadline, revents);
        if (ready < 0) return Failure(name_, "poll", error, errno);
        // The deadline passed with no room freed: the call returns true, and a `sent` below `size`
        // tells the caller how much is left.
        if (ready == 0) return true;
    }
    return true;
}

}  // namespace quorvel::platform

#endif  // !_WIN32
