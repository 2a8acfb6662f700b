// One TCP connection to a server, with reads and writes bounded in time: the only place that
// knows the system's socket calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace quorvel::platform {

// A client connection; closed by Close or the destructor.
class TcpConnection {
  public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Resolves `host` and connects to the first of its addresses that answers, all within
    // `timeout`; the connection then sends small writes at once (no Nagle delay). Errors start
    // with `name`: fault NotFound when the name does not resolve, Other otherwise.
    bool Connect(const std::string& name, const std::string& host, std::uint16_t port,
                 std::chrono::milliseconds timeout, SerialError& error);
    bool IsOpen() const;
    void Close();
    // Waits at most `timeoutMs` for bytes and reads what came, up to `size`; `got` is 0 after a
    // time-out. Fault Gone when the server closed the connection or it broke.
    bool Receive(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs, std::size_t& got,
                 SerialError& error);
    // Sends `size` bytes, waiting at most `timeoutMs` for room; `sent` says how many left.
    bool Send(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
              std::size_t& sent, SerialError& error);

  private:
    std::string name_;
    std::intptr_t socket_ = -1;
};

}  // namespace quorvel::platform
