// The serial table's way to one port, whichever kind it is: a serial port of this machine
// (platform::SerialPort) or one on another machine through a network serial server
// (Rfc2217Port). Both have the same calls; this gives them one type.
#pragma once

#include <memory>
#include <string>

#include "platform/serial_port.h"

namespace quorvel {

class PortLink {
  public:
    virtual ~PortLink() = default;
    virtual bool Open(const std::string& path, platform::SerialError& error) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    virtual bool LowLatency() const = 0;
    // True when a line or port command went unacknowledged (network ports only).
    virtual bool AckMissing() const = 0;
    virtual bool SetBaudRate(std::uint32_t baud, platform::SerialError& error) = 0;
    virtual bool SetFraming(unsigned dataBits, unsigned stopBits, platform::SerialParity parity,
                            platform::SerialError& error) = 0;
    virtual bool SetFlowControl(bool rtsCts, bool xonXoff, platform::SerialError& error) = 0;
    virtual bool SetLine(platform::SerialLine line, bool level, platform::SerialError& error) = 0;
    virtual bool Waiting(std::uint32_t& count, platform::SerialError& error) = 0;
    virtual bool Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                      std::size_t& got, platform::SerialError& error) = 0;
    virtual bool Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
                       std::size_t& written, platform::SerialError& error) = 0;
    virtual bool Purge(bool received, bool sent, platform::SerialError& error) = 0;
};

// The link for `path`: a network port for rfc2217://..., otherwise a serial port of this machine.
std::unique_ptr<PortLink> MakePortLink(const std::string& path);

}  // namespace quorvel
