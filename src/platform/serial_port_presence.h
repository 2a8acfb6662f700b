// Whether a serial port named by the operator is there, without opening it (an open moves the
// modem lines, which restarts an adapter's chip).
#pragma once

#include <string>

namespace quorvel::platform {

// True when `path` names a character device (on Windows: a COM port the system knows). False
// with a reason ("no such port", "not a serial port", ...) otherwise.
bool SerialPortPresent(const std::string& path, std::string& reason);

}  // namespace quorvel::platform
