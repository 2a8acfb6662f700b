/*
 * Wraps each port type in LinkOf, a template that holds one Port by value and forwards every
 * PortLink call to it unchanged, so callers keep a single std::unique_ptr<PortLink> whatever the
 * port. MakePortLink picks the type from the path alone, before anything is opened. A path
 * starting with "rfc2217:" in any letter case gets an Rfc2217Port; any other path gets a
 * platform::SerialPort. The link it returns has had no Open call yet.
 */
#include "adapter/port_link.h"

#include "adapter/rfc2217_port.h"
#include "adapter/rfc2217_url.h"

namespace quorvel {

namespace {

using platform::SerialError;

// A PortLink over a port type with the same calls.
template <class Port>
class LinkOf final : public PortLink {
  public:
    bool Open(const std::string& path, SerialError& error) override {
        return port_.Open(path, error);
    }
    bool IsOpen() const override { return port_.IsOpen(); }
    void Close() override { port_.Close(); }
    bool LowLatency() const override { return port_.LowLatency(); }
    bool AckMissing() const override {
        // The requires-expression is checked at compile time. A Port type without an AckMissing
        // member always reports false, so only a port that tracks acknowledgements can ever report
        // true.
        if constexpr (requires(const Port& p) { p.AckMissing(); }) {
            return port_.AckMissing();
        } else {
            return false;
        }
    }
    bool SetBaudRate(std::uint32_t baud, SerialError& error) override {
        return port_.SetBaudRate(baud, error);
    }
    bool SetFraming(unsigned dataBits, unsigned stopBits, platform::SerialParity parity,
                    SerialError& error) override {
        return port_.SetFraming(dataBits, stopBits, parity, error);
    }
    bool SetFlowControl(bool rtsCts, bool xonXoff, SerialError& error) override {
        return port_.SetFlowControl(rtsCts, xonXoff, error);
    }
    bool SetLine(platform::SerialLine line, bool level, SerialError& error) override {
        return port_.SetLine(line, level, error);
    }
    bool Waiting(std::uint32_t& count, SerialError& error) override {
        return port_.Waiting(count, error);
    }
    bool Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs, std::size_t& got,
              SerialError& error) override {
        return port_.Read(buffer, size, timeoutMs, got, error);
    }
    bool Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
               std::size_t& written, SerialError& error) override {
        return port_.Write(bytes, size, timeoutMs, written, error);
    }
    bool Purge(bool received, bool sent, SerialError& error) override {
        return port_.Purge(received, sent, error);
    }

  private:
    Port port_;
};

}  // namespace

std::unique_ptr<PortLink> MakePortLink(const std::string& path) {
    // The prefix test ignores case and needs no "//". A malformed network name still gets the
    // network link and is rejected later, when Open parses the address.
    if (IsNetworkPort(path)) return std::make_unique<LinkOf<Rfc2217Port>>();
    return std::make_unique<LinkOf<platform::SerialPort>>();
}

}  // namespace quorvel
