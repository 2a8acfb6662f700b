// The serial ports the system knows with their USB identity (libserialport; SetupAPI on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

// One USB serial port.
struct SerialPortInfo {
    std::string path;         // e.g. /dev/ttyUSB0, COM5
    std::string serial;       // USB serial number, "" when the device has none
    std::string description;  // USB product string
};

// True when this build can list serial ports.
bool SerialPortListingBuilt();

// The USB serial ports of vendor `vendorId`, sorted by path. False with `error` when the system's
// list could not be read (or listing is not built).
bool ListUsbSerialPorts(std::uint16_t vendorId, std::vector<SerialPortInfo>& ports,
                        std::string& error);

}  // namespace quorvel::platform
