#include "adapter/device_list.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

DeviceListRecord DeviceList;
std::int32_t SelectedDevice = 0;

namespace detail {

namespace {
// Ticket lock: each thread draws a ticket and is served in ticket order, so the receive thread's
// endless polling cannot take the lock again ahead of a line change that is waiting for it.
std::atomic<std::uint32_t> nextTicket{0};
std::atomic<std::uint32_t> nowServing{0};
}  // namespace

void LockDriver() {
    const std::uint32_t ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
    while (nowServing.load(std::memory_order_acquire) != ticket) std::this_thread::yield();
}

void UnlockDriver() {
    nowServing.fetch_add(1, std::memory_order_release);
}

bool ValidIndex(std::int32_t index) {
    return index >= 0 && static_cast<std::uint32_t>(index) < DeviceList.Count &&
           DeviceList.DeviceHandles != nullptr;
}

}  // namespace detail

namespace {

bool DriverLoaded() {
    return D2xxApi.Open != nullptr;
}

FtHandle& HandleEntry(std::int32_t index) {
    return DeviceList.DeviceHandles[static_cast<std::size_t>(index)];
}

bool& OpenFlag(std::int32_t index) {
    return DeviceList.HandleOpen[static_cast<std::size_t>(index)];
}

// What every successful open is followed by: the latency timer, which an open may have put back
// to the driver's default. Optional: a driver without the entry point, or a failing call, leaves
// the link as it was. Caller holds the driver lock.
void AfterOpenLocked(std::int32_t index) {
    if (D2xxApi.SetLatencyTimer != nullptr)
        D2xxApi.SetLatencyTimer(HandleEntry(index), LinkLatencyTimerMs);
}

std::string FieldText(const char* field, std::size_t size) {
    return std::string(field, std::find(field, field + size, '\0'));
}

// Records beyond the counted ones: the driver fills one per device whatever count it is given,
// and an adapter may be plugged in between counting and filling.
constexpr std::uint32_t ListSpare = 16;
// The status an open answers when it reached another adapter than the pinned one (the
// driver's "device not found").
constexpr FtStatus WrongAdapterStatus = 2;

// The serial number every open must reach, and why an open did not; guarded by PinMutex.
std::mutex PinMutex;
std::string PinnedSerial;
std::string PinError;

// The serial number the driver lists for `handle` on a fresh device list; false when the list
// cannot be read or does not hold the handle.
bool SerialOfHandle(FtHandle handle, std::string& serial) {
    std::uint32_t count = 0;
    if (D2xxApi.CreateDeviceInfoList(&count) != FtOk) return false;
    std::vector<DeviceInfoRecord> records(count + ListSpare);
    std::uint32_t filled = count;
    if (D2xxApi.GetDeviceInfoList(records.data(), &filled) != FtOk) return false;
    filled = std::min<std::uint32_t>(filled, static_cast<std::uint32_t>(records.size()));
    for (std::uint32_t i = 0; i < filled; ++i) {
        if (records[i].ftHandle == handle) {
            serial = FieldText(records[i].SerialNumber, sizeof records[i].SerialNumber);
            return true;
        }
    }
    return false;
}

// Every open of this program goes through here: by serial number when one is pinned and the
// driver can, otherwise by index (checked against the pinned serial number when there is one).
FtStatus OpenDevice(std::int32_t index, FtHandle& handle) {
    std::lock_guard<std::mutex> pin(PinMutex);
    if (PinnedSerial.empty()) return D2xxApi.Open(index, &handle);
    if (D2xxApi.OpenEx != nullptr) {
        std::string serial = PinnedSerial;
        return D2xxApi.OpenEx(serial.data(), FtOpenBySerialNumber, &handle);
    }
    const FtStatus status = D2xxApi.Open(index, &handle);
    if (status != FtOk) return status;
    std::string found;
    const bool listed = SerialOfHandle(handle, found);
    if (listed && found == PinnedSerial) return FtOk;
    D2xxApi.Close(handle);
    handle = nullptr;
    PinError = "adapter index " + std::to_string(index) + " is " +
               (listed ? "serial number '" + found + "'" : "not in the device list") +
               " now, not serial number '" + PinnedSerial + "'";
    return WrongAdapterStatus;
}

// Opens device `index` into its entry; the entry counts as open only when the driver said 0.
// Caller holds the driver lock.
FtStatus OpenEntryLocked(std::int32_t index) {
    const FtStatus status = OpenDevice(index, HandleEntry(index));
    OpenFlag(index) = status == FtOk;
    if (status == FtOk) AfterOpenLocked(index);
    return status;
}

// Closes the entry's handle, if a successful open produced it. Caller holds the driver lock.
FtStatus CloseEntryLocked(std::int32_t index) {
    if (!OpenFlag(index)) return FtOk;
    const FtStatus status = D2xxApi.Close(HandleEntry(index));
    if (status == FtOk) OpenFlag(index) = false;
    return status;
}

// Drives one or both lines, then closes and reopens the adapter as one locked step.
bool ChangeLines(std::int32_t index, FtLineFn dtr, FtLineFn rts) {
    if (!DriverLoaded() || !detail::ValidIndex(index)) return false;
    if (dtr != nullptr && CallOnAdapter(index, [&](FtHandle h) { return dtr(h); }) != FtOk)
        return false;
    if (CallOnAdapter(index, [&](FtHandle h) { return rts(h); }) != FtOk) return false;

    detail::DriverLockGuard guard;
    if (CloseEntryLocked(index) != FtOk) return false;
    // The reopen's status is not examined: a failed reopen shows up at the next driver call.
    OpenEntryLocked(index);
    return true;
}

// Where an adapter open in the previous list (`handle`, `serial`, at `oldIndex`) is in the new
// one: the record holding its handle, otherwise the same place when the same serial number is
// listed there (a driver that does not report handles); -1 when it is gone.
std::int32_t NewPlaceLocked(FtHandle handle, const std::string& serial, std::int32_t oldIndex) {
    for (std::uint32_t i = 0; i < DeviceList.Count; ++i) {
        if (DeviceList.DeviceRecords[i].ftHandle == handle) return static_cast<std::int32_t>(i);
    }
    if (oldIndex < static_cast<std::int32_t>(DeviceList.Count) && !serial.empty() &&
        AdapterSerialNumber(oldIndex) == serial)
        return oldIndex;
    return -1;
}

}  // namespace

std::uint32_t EnumerateAdapters() {
    if (!DriverLoaded()) return 0;
    detail::DriverLockGuard guard;
    // Adapters still open from an earlier upload keep their handles in the new list.
    struct OpenEntry {
        FtHandle handle;
        std::string serial;
        std::int32_t index;
    };
    std::vector<OpenEntry> stillOpen;
    for (std::uint32_t i = 0; DeviceList.HandleOpen && i < DeviceList.Count; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        if (OpenFlag(index))
            stillOpen.push_back({HandleEntry(index), AdapterSerialNumber(index), index});
    }
    const auto keepOpen = [&stillOpen] {
        for (const OpenEntry& entry : stillOpen) {
            const std::int32_t place = NewPlaceLocked(entry.handle, entry.serial, entry.index);
            if (place < 0) {
                D2xxApi.Close(entry.handle);
                continue;
            }
            HandleEntry(place) = entry.handle;
            OpenFlag(place) = true;
        }
    };

    std::uint32_t count = 0;
    if (D2xxApi.CreateDeviceInfoList(&count) != FtOk) {
        // No list now: no index may reach the arrays, and no handle stays open unlisted.
        for (const OpenEntry& entry : stillOpen) {
            D2xxApi.Close(entry.handle);
            OpenFlag(entry.index) = false;
        }
        DeviceList.Count = 0;
        return 0;
    }
    DeviceList.DeviceRecords = std::make_unique<DeviceInfoRecord[]>(count);
    DeviceList.DeviceHandles = std::make_unique<FtHandle[]>(count);
    DeviceList.HandleOpen = std::make_unique<bool[]>(count);
    DeviceList.Count = count;

    std::uint32_t filled = count;
    if (D2xxApi.GetDeviceInfoList(DeviceList.DeviceRecords.get(), &filled) != FtOk) {
        // The arrays stay, but the caller was told 0: no index may reach them.
        DeviceList.Count = 0;
    } else {
        // Never offer more adapters than there are records for.
        DeviceList.Count = std::min(filled, count);
    }
    keepOpen();
    return DeviceList.Count;
}

std::string AdapterDescription(std::int32_t index) {
    if (!detail::ValidIndex(index)) return {};
    const DeviceInfoRecord& record = DeviceList.DeviceRecords[static_cast<std::size_t>(index)];
    return FieldText(record.Description, sizeof record.Description);
}

std::string AdapterSerialNumber(std::int32_t index) {
    if (!detail::ValidIndex(index)) return {};
    const DeviceInfoRecord& record = DeviceList.DeviceRecords[static_cast<std::size_t>(index)];
    return FieldText(record.SerialNumber, sizeof record.SerialNumber);
}

void PinAdapterSerial(const std::string& serial) {
    std::lock_guard<std::mutex> pin(PinMutex);
    PinnedSerial = serial;
    PinError.clear();
}

std::string PinnedAdapterError() {
    std::lock_guard<std::mutex> pin(PinMutex);
    return PinError;
}

bool AdapterListedOpen(std::int32_t index) {
    if (!detail::ValidIndex(index)) return false;
    return (DeviceList.DeviceRecords[static_cast<std::size_t>(index)].Flags & FtFlagOpen) != 0;
}

bool OpenAdapter(std::int32_t index) {
    if (!DriverLoaded() || !detail::ValidIndex(index)) return false;
    {
        // The driver refuses to open a device that is still open, as it is after an earlier
        // upload in this run: close that handle first.
        detail::DriverLockGuard guard;
        CloseEntryLocked(index);
        if (OpenEntryLocked(index) != FtOk) return false;
    }
    if (!ConfigureLink(index)) return false;
    if (!SetLines(index, false)) return false;
    SelectedDevice = index;
    return true;
}

bool ConfigureLink(std::int32_t index) {
    if (!DriverLoaded() || !detail::ValidIndex(index)) return false;
    auto call = [index](auto&& op) { return CallOnAdapter(index, op) == FtOk; };
    if (!call([](FtHandle h) { return D2xxApi.SetBaudRate(h, LinkBaudRate); })) return false;
    if (!call([](FtHandle h) {
            return D2xxApi.SetDataCharacteristics(h, LinkWordLength, LinkStopBits, LinkParity);
        }))
        return false;
    if (!call([](FtHandle h) { return D2xxApi.SetTimeouts(h, LinkTimeoutMs, LinkTimeoutMs); }))
        return false;
    return call([](FtHandle h) { return D2xxApi.SetFlowControl(h, 0, 0, 0); });
}

bool SetLines(std::int32_t index, bool level) {
    return level ? ChangeLines(index, D2xxApi.SetDtr, D2xxApi.SetRts)
                 : ChangeLines(index, D2xxApi.ClrDtr, D2xxApi.ClrRts);
}

bool SetRtsLine(std::int32_t index, bool level) {
    return ChangeLines(index, nullptr, level ? D2xxApi.SetRts : D2xxApi.ClrRts);
}

ReopenOutcome ReopenAdapter(std::int32_t index) {
    if (!DriverLoaded() || !detail::ValidIndex(index)) return ReopenOutcome::Failed;
    detail::DriverLockGuard guard;
    const bool wasOpen = OpenFlag(index);
    if (wasOpen) {
        // The handle is already reported invalid: its close status tells nothing.
        D2xxApi.Close(HandleEntry(index));
        OpenFlag(index) = false;
    }
    if (OpenEntryLocked(index) != FtOk) return ReopenOutcome::Failed;
    return wasOpen ? ReopenOutcome::Reopened : ReopenOutcome::Returned;
}

}  // namespace quorvel
