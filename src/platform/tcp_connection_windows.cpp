// TcpConnection on Windows: Winsock, non-blocking, waited on with WSAPoll.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "platform/bounded_call.h"
#include "platform/tcp_connection.h"

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the program and never stopped (it ends with the process).
bool WinsockStarted() {
    // A function-local static is initialised once even when several threads call, so WSAStartup
    // runs once and every later call returns its saved result.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Winsock codes have no strerror. The usual connect and lookup failures get readable text and the
// rest their number; getaddrinfo on Windows returns Winsock codes, hence the name-lookup cases.
std::string ErrorText(int code) {
    switch (code) {
        case WSAECONNREFUSED:
            return "Connection refused";
        case WSAECONNRESET:
            return "Connection reset by peer";
        case WSAETIMEDOUT:
            return "Connection timed out";
        case WSAEHOSTUNREACH:
            return "No route to host";
        case WSAENETUNREACH:
            return "Network is unreachable";
        case WSAHOST_NOT_FOUND:
            return "Host not found";
        case WSATRY_AGAIN:
            return "Temporary failure in name resolution";
        default:
            return "Winsock error " + std::to_string(code);
    }
}

bool Failure(const std::string& name, const char* operation, SerialError& error, int code,
             SerialFault fault = SerialFault::Other) {
    error.fault = fault;
    error.text = name + ": " + operation + ": " + ErrorText(code);
    return false;
}

// As on POSIX, only codes that mean the connection broke map to Gone; Windows adds aborted and
// network-reset.
SerialFault FaultOf(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT ||
                   code == WSAEHOSTUNREACH || code == WSAENETUNREACH || code == WSAENETDOWN ||
                   code == WSAENETRESET
               ? SerialFault::Gone
               : SerialFault::Other;
}

// Rounded up, so a deadline under a millisecond away still waits 1 ms instead of returning at
// once; a deadline already passed gives 0.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` until `deadline`: 1 ready, 0 timed out, -1 failed.
int WaitUntil(SOCKET s, short events, Clock::time_point deadline, short& revents) {
    // Unlike the POSIX wait there is no retry loop here; SOCKET_ERROR becomes -1, and
    // WSAGetLastError then holds the cause.
    WSAPOLLFD entry{s, events, 0};
    const int ready = WSAPoll(&entry, 1, MsLeft(deadline));
    revents = entry.revents;
    return ready == SOCKET_ERROR ? -1 : ready;
}

// Connects `s` to `address` before `deadline`; 0 connected, else the Winsock error.
int ConnectOne(SOCKET s, const addrinfo& address, Clock::time_point deadline) {
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
    const int started = WSAGetLastError();
    // A non-blocking connect reports WSAEWOULDBLOCK while the handshake runs; any other code is an
    // immediate failure.
    if (started != WSAEWOULDBLOCK) return started;
    short revents = 0;
    // One wait to the full deadline: unlike the POSIX side, it does not cut the wait into slices
    // to look for Ctrl-C.
    const int ready = WaitUntil(s, POLLWRNORM, deadline, revents);
    if (ready < 0) return WSAGetLastError();
    if (ready == 0) return WSAETIMEDOUT;
    int code = 0;
    int size = sizeof code;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0)
        return WSAGetLastError();
    // WSAPoll can flag a refused connect with POLLERR or POLLHUP while SO_ERROR still reads 0.
    // That case counts as refused, so a failed attempt does not pass as connected.
    if (code == 0 && (revents & (POLLERR | POLLHUP)) != 0) return WSAECONNREFUSED;
    return code;
}

}  // namespace

TcpConnection::~TcpConnection() {
    Close();
}

bool TcpConnection::IsOpen() const {
    // SOCKET is unsigned; INVALID_SOCKET stored in the intptr_t reads -1, the same marker Close
    // writes.
    return socket_ != -1;
}

void TcpConnection::Close() {
    if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
    socket_ = -1;
}

bool TcpConnection::Connect(const std::string& name, const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout, SerialError& error) {
    Close();
    name_ = name;
    // Winsock must be started before getaddrinfo or socket; when that failed, every Connect
    // reports Unsupported.
    if (!WinsockStarted()) {
        error.fault = SerialFault::Unsupported;
        error.text = name + ": the system's network library (Winsock) did not start";
        return false;
    }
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
    // The lambda captures this shared pointer and copies of host and port, so it touches nothing
    // in this frame; Lookup's destructor frees the addresses when the last owner lets go.
    auto lookup = std::make_shared<Lookup>();
    const BoundedCallEnd end = RunBounded(
        [lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            // Asks only for TCP entries, matching the stream sockets created below.
            hints.ai_protocol = IPPROTO_TCP;
            lookup->resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->found);
        },
        deadline);
    if (end != BoundedCallEnd::Done) {
        error.fault = SerialFault::Other;
        // The seconds are whole: 2500 ms reads "2 s", and anything under 1000 ms reads "0 s".
        error.text = end == BoundedCallEnd::Interrupted
                         ? name + ": interrupted while looking up the name " + host
                         : name + ": the name " + host + " did not resolve within " +
                               std::to_string(timeout.count() / 1000) + " s";
        return false;
    }
    if (lookup->resolved != 0) {
        error.fault = SerialFault::NotFound;
        error.text =
            name + ": the name " + host + " does not resolve (" + ErrorText(lookup->resolved) + ")";
        return false;
    }
    addrinfo* found = lookup->found;
    // Starts as WSAETIMEDOUT, so an empty address list, or a deadline passed before the first
    // attempt, reads as no answer.
    int code = WSAETIMEDOUT;
    for (addrinfo* a = found; a != nullptr && Clock::now() < deadline; a = a->ai_next) {
        const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            code = WSAGetLastError();
            continue;
        }
        // Winsock sockets are created blocking; FIONBIO makes this one non-blocking before
        // ConnectOne, which relies on WSAEWOULDBLOCK.
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        code = ConnectOne(s, *a, deadline);
        if (code == 0) {
            // Small writes then leave at once instead of waiting to be joined with later ones.
            const BOOL on = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                         sizeof on);
            socket_ = static_cast<std::intptr_t>(s);
            break;
        }
        ::closesocket(s);
    }
    if (socket_ != -1) return true;
    // There is no Ctrl-C branch here: a failed connect ends as a time-out or as the last Winsock
    // error.
    if (code == WSAETIMEDOUT) {
        error.fault = SerialFault::Other;
        error.text =
            name + ": connect: no answer within " + std::to_string(timeout.count() / 1000) + " s";
        return false;
    }
    return Failure(name, "connect", error, code);
}

bool TcpConnection::Receive(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                            std::size_t& got, SerialError& error) {
    got = 0;
    const auto s = static_cast<SOCKET>(socket_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Reads first, so data already waiting returns without a poll.
        const int n = ::recv(s, reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        // Zero bytes means the server shut the connection down; this is reported as Gone, not as
        // an empty read.
        if (n == 0) {
            error.fault = SerialFault::Gone;
            error.text = name_ + ": the server closed the connection";
            return false;
        }
        const int code = WSAGetLastError();
        // Only WSAEWOULDBLOCK leads to waiting; every other code ends the call.
        if (code != WSAEWOULDBLOCK) return Failure(name_, "receive", error, code, FaultOf(code));
        short revents = 0;
        const int ready = WaitUntil(s, POLLRDNORM, deadline, revents);
        if (ready < 0) return Failure(name_, "poll", error, WSAGetLastError());
        // A time-out is no error: the call returns true with `got` 0.
        if (ready == 0) return true;
    }
}

bool TcpConnection::Send(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
                         std::size_t& sent, SerialError& error) {
    sent = 0;
    const auto s = static_cast<SOCKET>(socket_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sent < size) {
        // Flags 0: Winsock raises no signal on a broken connection, so nothing like MSG_NOSIGNAL
        // is needed.
        const int n = ::send(s, reinterpret_cast<const char*>(bytes + sent),
                             static_cast<int>(size - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return Failure(name_, "send", error, code, FaultOf(code));
        short revents = 0;
        const int ready = WaitUntil(s, POLLWRNORM, deadline, revents);
        if (ready < 0) return Failure(name_, "poll", error, WSAGetLastError());
        // The deadline passed: the call returns true, and a `sent` below `size` says how much is
        // left.
        if (ready == 0) return true;
    }
    return true;
}

}  // namespace quorvel::platform

#endif  // _WIN32
