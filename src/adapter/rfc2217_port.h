// A serial port on another machine, reached through a network serial server that speaks Telnet
// with COM-PORT-OPTION (RFC 2217): the same calls as platform::SerialPort, so that the serial
// table drives it unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter/rfc2217_codec.h"
#include "platform/serial_port.h"
#include "platform/tcp_connection.h"

namespace quorvel {

// Connecting and the server's agreement to COM-PORT-OPTION, together, within this bound.
inline constexpr std::chrono::milliseconds NetworkOpenTimeout{5000};
// How long a port command waits for the server's acknowledgement before going on without it.
inline constexpr std::chrono::milliseconds NetworkAckTimeout{1000};
// How long a command's bytes may wait for room on the connection.
inline constexpr std::uint32_t NetworkCommandSendMs = 1000;

class Rfc2217Port {
  public:
    // Connects to the server `url` names (rfc2217://HOST:PORT), negotiates Telnet BINARY both
    // ways and COM-PORT-OPTION, and only then sets the port to 500000 baud 8N1 without flow
    // control. A server that refuses COM-PORT-OPTION, or sends data before any Telnet
    // negotiation (a plain TCP service), fails the open.
    bool Open(const std::string& url, platform::SerialError& error);
    bool IsOpen() const { return connection_.IsOpen(); }
    // Closes the connection (the server then closes its port).
    void Close();
    // The network adds its own latency; nothing on this side can lower it.
    bool LowLatency() const { return true; }

    bool SetBaudRate(std::uint32_t baud, platform::SerialError& error);
    bool SetFraming(unsigned dataBits, unsigned stopBits, platform::SerialParity parity,
                    platform::SerialError& error);
    bool SetFlowControl(bool rtsCts, bool xonXoff, platform::SerialError& error);
    // One SET-CONTROL, then the server's acknowledgement (at most NetworkAckTimeout).
    bool SetLine(platform::SerialLine line, bool level, platform::SerialError& error);
    bool Waiting(std::uint32_t& count, platform::SerialError& error);
    bool Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs, std::size_t& got,
              platform::SerialError& error);
    bool Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
               std::size_t& written, platform::SerialError& error);
    // PURGE-DATA on the server, and the bytes received here dropped when `received`.
    bool Purge(bool received, bool sent, platform::SerialError& error);

    // True once some command went unacknowledged; from then on commands do not wait.
    bool AckMissing() const { return ackMissing_; }

  private:
    // Sends a command and waits (bounded) for its reply.
    bool Command(rfc2217::Command command, const std::vector<std::uint8_t>& value,
                 platform::SerialError& error);
    // Receives once (waiting at most `timeoutMs`), decodes, answers the negotiation; `got` is
    // how many bytes came.
    bool Pump(std::uint32_t timeoutMs, std::size_t& got, platform::SerialError& error);
    bool SendAll(const std::vector<std::uint8_t>& bytes, platform::SerialError& error);
    // Closes after a failed open; a connection the server ended is its refusal of the port.
    bool ClosedWhileOpening(platform::SerialError& error);

    std::string name_;
    platform::TcpConnection connection_;
    rfc2217::Decoder decoder_;
    std::vector<std::uint8_t> received_;  // serial data not yet read
    bool ackMissing_ = false;
};

}  // namespace quorvel
