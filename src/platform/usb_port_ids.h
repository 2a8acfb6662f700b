// What Windows' device data says about a USB serial port: the USB vendor and product in its
// hardware ids, the USB serial number in its instance ids. Plain text work, no system call, so
// that it is tested on every platform with recorded device data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port_list.h"

namespace quorvel::platform {

// A USB vendor and product id.
struct UsbIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// The ids in a device id such as "USB\VID_0403&PID_6001&REV_0600",
// "FTDIBUS\COMPORT&VID_0403&PID_6001" or "FTDIBUS\VID_0403+PID_6001+QV000123A\0000" (letters in
// either case); nothing when it lacks either.
std::optional<UsbIds> UsbIdsOf(std::string_view deviceId);

// The USB serial number in a USB device's instance id "USB\VID_0403&PID_6001\QV000123"; "" when
// the last part is one Windows made up (it holds '&') or the id is no whole USB device's.
std::string SerialOfUsbInstanceId(std::string_view instanceId);

// The USB serial number in the FTDI driver's port id "FTDIBUS\VID_0403+PID_6001+QV000123A\0000":
// the third part without the interface letter the driver appends; "" for other ids and for a
// part Windows made up (it holds '&').
std::string SerialOfFtdiBusId(std::string_view instanceId);

// One port device as Windows' device data describes it.
struct PortDeviceData {
    std::vector<std::string> hardwareIds;  // SPDRP_HARDWAREID
    std::string instanceId;                // the port device's own instance id
    std::string parentInstanceId;          // the instance id of the device above it
    std::string portName;                  // the device key's "PortName", e.g. COM5
    std::string description;               // the USB product string, else the device's text
};

// The port's entry when it is a COM port of a USB device of `vendorId`: the serial number from
// the parent's instance id, else from the port's own id (the FTDI driver's, or the USB device's
// when Windows' own driver runs the port).
std::optional<SerialPortInfo> UsbPortOf(const PortDeviceData& device, std::uint16_t vendorId);

// Port names in the order a person counts them: COM2 before COM10.
bool PortNameBefore(const std::string& a, const std::string& b);

}  // namespace quorvel::platform
