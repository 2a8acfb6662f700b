// The driver table filled with the system's serial ports instead of FTDI's library: the same 16
// entry points, so the transfer engine and the upload sequence run unchanged.
//
// Each port is opened once and kept for the run: the program closes and reopens the adapter
// after every line change, and a real close (hang-up) or a first open (ftdi_sio raises both
// lines) would move the lines the sequence did not ask for. FT_Close only marks the entry
// closed; the next FT_Open of it reuses the port. At program end the ports are closed for real
// with hang-up off, so the lines stay where the sequence left them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

// USB vendor of the adapters' serial chip (FTDI).
inline constexpr std::uint16_t AdapterUsbVendor = 0x0403;

// After the first open of a port. Electrically: the open pulses both lines (the kernel's driver
// clears and then raises them), which resets a normal adapter, and clearing them again resets an
// inverted one; the bootloader so started waits 2 s for its probe. Waiting longer than that lets
// it give up and start the firmware, so the sequence's own probe never meets it (it would answer,
// and the sequence's reset right after would lose the transfer's first block). The table does
// not wait itself: it notes when the port has settled (SerialSettleLeft), and the upload
// sequence adds what is left of it to its first step's delay, on the clock that drives it.
inline constexpr std::chrono::milliseconds FirstOpenSettle{2500};

// Fills D2xxApi with serial ports: `portPath` alone when given (any terminal device, the vendor
// not checked), otherwise the FTDI ports the system lists, sorted by path, listed again at every
// FT_CreateDeviceInfoList (a port that is open stays listed). False with `error` when the ports
// could not be listed; the table then stays as it was.
bool InstallSerialD2xx(const std::string& portPath, std::string* error = nullptr);

// True while D2xxApi holds the serial ports.
bool SerialD2xxInstalled();

// What the last failed call of the serial table met: the system's words and the usual remedy
// ("" when none failed).
std::string SerialLastError();

// The device path of entry `index`, "" outside the list.
std::string SerialPortPath(std::int32_t index);

// How much of the first open's settle of entry `index` is left (0 when none, or when the table
// is not installed): the upload sequence waits it out before its first step. The table itself
// never waits, so no caller is held up under its lock or on a window's thread.
std::chrono::milliseconds SerialSettleLeft(std::int32_t index);

// True when some open port could not get the low-latency setting (it then receives at the
// system's default latency, which slows the upload down).
bool SerialLatencyDefault();

// True when some network port's server left a line or port command unacknowledged (the
// sequence then went on without waiting for it).
bool SerialAckMissing();

// Closes every port for real, leaving the lines where they are (also done at program end).
void CloseSerialPorts();

}  // namespace quorvel
