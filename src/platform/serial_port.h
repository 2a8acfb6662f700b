// A serial port through the operating system's own calls: open, raw settings, modem lines,
// queue, reads and writes with time-outs. The only place that knows termios and ioctl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

// Why a port call failed, in the terms the remedy depends on.
enum class SerialFault {
    None,
    PermissionDenied,  // the user may not open the device
    Busy,              // another program holds the port
    NotFound,          // no such device
    NotATerminal,      // the path is not a serial port
    Gone,              // the port disappeared (adapter unplugged)
    Unsupported,       // a setting the port or this build cannot do
    Other,
};

// A failed call: the fault and the system's words, e.g. "/dev/ttyUSB0: open: Permission denied".
struct SerialError {
    SerialFault fault = SerialFault::None;
    std::string text;
};

// Parity of the port's characters.
enum class SerialParity { None, Odd, Even };

// One of the two modem-control outputs.
enum class SerialLine { Dtr, Rts };

// One open serial port; closed by Close or the destructor.
class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` for this program alone, in raw mode at 500000 baud 8N1 without any flow
    // control and, where the system has it, with the low-latency flag set. Hang-up on close is
    // turned off first thing, so that no way the program ends drops the lines; the port's other
    // settings are kept for Close. The modem lines are left as the open left them.
    bool Open(const std::string& path, SerialError& error);
    bool IsOpen() const;
    // Closes the port leaving both modem lines where they are (hang-up on close stays off) and
    // puts back every other setting Open and the calls after it changed, latency flag included.
    void Close();
    // False when Open could not set the low-latency flag (the port then runs at the system's
    // default receive latency).
    bool LowLatency() const { return lowLatency_; }

    // The port's speed; fault Unsupported for a rate the system has no setting for.
    bool SetBaudRate(std::uint32_t baud, SerialError& error);
    // Character size (5..8 bits), stop bits (1 or 2) and parity.
    bool SetFraming(unsigned dataBits, unsigned stopBits, SerialParity parity, SerialError& error);
    // Hardware (RTS/CTS) and software (XON/XOFF) flow control; both off for the bootloader.
    bool SetFlowControl(bool rtsCts, bool xonXoff, SerialError& error);
    // Sets or clears one modem line with one request to the port.
    bool SetLine(SerialLine line, bool level, SerialError& error);
    // Bytes received and waiting to be read.
    bool Waiting(std::uint32_t& count, SerialError& error);
    // Reads up to `size` bytes, waiting at most `timeoutMs` for all of them; `got` says how many.
    bool Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs, std::size_t& got,
              SerialError& error);
    // Writes `size` bytes, waiting at most `timeoutMs` for room; `written` says how many left.
    bool Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
               std::size_t& written, SerialError& error);
    // Drops received bytes and/or bytes not yet sent.
    bool Purge(bool received, bool sent, SerialError& error);

  private:
    std::string path_;
    int fd_ = -1;                              // POSIX: the port's descriptor
    [[maybe_unused]] void* handle_ = nullptr;  // Windows: the port's handle
    bool lowLatency_ = false;
    // The port's settings as Open found them (hang-up off), in the system's own record (POSIX: a
    // termios); empty when there is nothing to put back.
    std::vector<unsigned char> savedSettings_;
    bool restoreSerialFlags_ = false;
    int savedSerialFlags_ = 0;
};

}  // namespace quorvel::platform
