// Whether a serial port is there, and whether another program holds it, without opening it (an
// open moves the modem lines, which restarts an adapter's chip).
#pragma once

#include <string>

namespace quorvel::platform {

// True when `path` names a character device (on Windows: a COM port the system knows). False
// with a reason ("no such port", "not a serial port", ...) otherwise.
bool SerialPortPresent(const std::string& path, std::string& reason);

// True when some open of the port at `path` holds a lock on it (flock, as this program's own
// opens and other serial programs take), found in the system's table of locks. False when none
// does, or when that cannot be told (no such port; on Windows, where a hold shows at the open).
bool SerialPortLocked(const std::string& path);

}  // namespace quorvel::platform
