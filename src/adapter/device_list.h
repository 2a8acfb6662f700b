// The attached adapters, opening and configuring one, and driving its DTR and RTS lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "adapter/d2xx_api.h"

namespace quorvel {

// Serial link settings of the bootloader.
inline constexpr std::uint32_t LinkBaudRate = 500000;
inline constexpr std::uint8_t LinkWordLength = 8;  // 8 data bits
inline constexpr std::uint8_t LinkStopBits = 0;    // driver code for 1 stop bit
inline constexpr std::uint8_t LinkParity = 0;      // driver code for no parity
// Read and write time-outs of the driver, in milliseconds.
inline constexpr std::uint32_t LinkTimeoutMs = 5000;
// The USB chip's receive latency timer, set after every open where the driver offers it: the
// chip holds a reply until the timer expires, so the default 16 ms would round every block's
// stop-and-wait cycle up to 16 ms. 2 ms is the smallest value the driver accepts.
inline constexpr std::uint8_t LinkLatencyTimerMs = 2;

// The adapters as the driver listed them at start; index = position in the driver's list.
struct DeviceListRecord {
    std::unique_ptr<DeviceInfoRecord[]> DeviceRecords;
    std::unique_ptr<FtHandle[]> DeviceHandles;
    // Per entry: true while the handle in DeviceHandles came from an FT_Open that returned 0.
    std::unique_ptr<bool[]> HandleOpen;
    // Entries in both arrays (0 until EnumerateAdapters has built them).
    std::uint32_t Count = 0;
};

extern DeviceListRecord DeviceList;

// Index of the adapter that the last successful OpenAdapter opened; 0 at start.
extern std::int32_t SelectedDevice;

// Lists the attached adapters (again); returns their number, 0 when there are none or a driver
// call failed. An adapter still open from an earlier upload keeps its open handle at its new
// place in the list; the handle of one no longer listed is closed. Never while a transfer runs.
std::uint32_t EnumerateAdapters();

// The description of adapter `index` (cut at its field's end when it has no NUL), or "".
std::string AdapterDescription(std::int32_t index);
// The serial number of adapter `index` (cut at its field's end when it has no NUL), or "".
std::string AdapterSerialNumber(std::int32_t index);

// Opens adapter `index`, makes the link settings (ConfigureLink), clears both lines, and makes
// it SelectedDevice. An entry still open from an earlier upload is closed first. False on any
// failure or on an index outside the list. Every successful open (here, in SetLines, SetRtsLine
// and ReopenAdapter) is followed by setting the latency timer to LinkLatencyTimerMs when the
// driver offers that; without it, or when it fails, nothing changes.
bool OpenAdapter(std::int32_t index);

// Sets 500000 baud 8N1, 5 s time-outs and no flow control on the open adapter `index`, in that
// order, stopping at the first failure. False on a failure or an index outside the list.
bool ConfigureLink(std::int32_t index);
// Ties every later open and reopen of this process to the adapter with serial number `serial`
// (empty: opens go by index alone). With a driver that has FT_OpenEx the adapter is opened by its
// serial number; otherwise each open by index is checked on a fresh device list and refused
// when its handle belongs to another adapter (indexes shift when adapters come and go).
void PinAdapterSerial(const std::string& serial);

// Why an open was refused for reaching another adapter than the pinned one, or "" when none was.
std::string PinnedAdapterError();

// True when the driver lists adapter `index` as open (by this or another process).
bool AdapterListedOpen(std::int32_t index);

// Sets (level true) or clears DTR then RTS on adapter `index`, then closes and reopens it.
bool SetLines(std::int32_t index, bool level);

// Sets or clears RTS alone on adapter `index`, then closes and reopens it.
bool SetRtsLine(std::int32_t index, bool level);

// One driver call on the handle of adapter `index`, made while no close-and-reopen of any entry
// is under way on another thread. Returns FtInvalidHandle for an index outside the list.
template <class Call>
FtStatus CallOnAdapter(std::int32_t index, Call&& call);

// What ReopenAdapter did.
enum class ReopenOutcome {
    Failed,    // the open failed (or the index is outside the list): the entry holds no open handle
    Reopened,  // the entry's open handle was closed and replaced by a fresh one
    Returned,  // the entry's last open had failed and this one succeeded: the adapter is back
};

// Closes the handle of adapter `index` and opens the adapter again into the same entry, as one
// step with respect to every other driver call (the receive thread's invalid-handle recovery).
ReopenOutcome ReopenAdapter(std::int32_t index);

namespace detail {
// The one lock around driver calls and close-and-reopens. Fair: a thread asking for it is
// served before a thread that asks later, so a busy polling loop cannot starve a line change.
void LockDriver();
void UnlockDriver();
bool ValidIndex(std::int32_t index);
struct DriverLockGuard {
    DriverLockGuard() { LockDriver(); }
    ~DriverLockGuard() { UnlockDriver(); }
    DriverLockGuard(const DriverLockGuard&) = delete;
    DriverLockGuard& operator=(const DriverLockGuard&) = delete;
};
}  // namespace detail

template <class Call>
FtStatus CallOnAdapter(std::int32_t index, Call&& call) {
    if (!detail::ValidIndex(index)) return FtInvalidHandle;
    detail::DriverLockGuard guard;
    return call(DeviceList.DeviceHandles[static_cast<std::size_t>(index)]);
}

}  // namespace quorvel
