// SerialPort on Windows: not built yet; every call says so.
#ifdef _WIN32

#include "platform/serial_port.h"

namespace quorvel::platform {

namespace {

bool NotBuilt(SerialError& error) {
    error.fault = SerialFault::Unsupported;
    error.text = "serial ports are not supported in this build";
    return false;
}

}  // namespace

SerialPort::~SerialPort() {
    Close();
}
bool SerialPort::IsOpen() const {
    return false;
}
bool SerialPort::Open(const std::string&, SerialError& error) {
    return NotBuilt(error);
}
void SerialPort::Close() {}
bool SerialPort::SetBaudRate(std::uint32_t, SerialError& error) {
    return NotBuilt(error);
}
bool SerialPort::SetFraming(unsigned, unsigned, SerialParity, SerialError& error) {
    return NotBuilt(error);
}
bool SerialPort::SetFlowControl(bool, bool, SerialError& error) {
    return NotBuilt(error);
}
bool SerialPort::SetLine(SerialLine, bool, SerialError& error) {
    return NotBuilt(error);
}
bool SerialPort::Waiting(std::uint32_t&, SerialError& error) {
    return NotBuilt(error);
}
bool SerialPort::Read(std::uint8_t*, std::size_t, std::uint32_t, std::size_t& got,
                      SerialError& error) {
    got = 0;
    return NotBuilt(error);
}
bool SerialPort::Write(const std::uint8_t*, std::size_t, std::uint32_t, std::size_t& written,
                       SerialError& error) {
    written = 0;
    return NotBuilt(error);
}
bool SerialPort::Purge(bool, bool, SerialError& error) {
    return NotBuilt(error);
}

}  // namespace quorvel::platform

#endif  // _WIN32
