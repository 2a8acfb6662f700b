// The simulated driver: the adapters of the configuration behind the driver's entry points, with
// the entry-point faults, handle bookkeeping and the event log. One lock serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/d2xx_api.h"
#include "sim_config.h"
#include "sim_device.h"
#include "sim_event_log.h"

namespace quorvel::sim {

// FT_OpenEx flag: the argument is the device's description.
inline constexpr std::uint32_t OpenByDescription = 2;
// Longest a blocking FT_Read sleeps between looks at the queue.
inline constexpr int ReadPollMs = 1;

// Record fields the simulation reports for every adapter.
inline constexpr std::uint32_t RecordFlagOpen = 1;
inline constexpr std::uint32_t RecordTypeFt232r = 5;
inline constexpr std::uint32_t RecordUsbId = 0x04036001;

class Driver {
  public:
    // The one driver of this process; its configuration is read at the first call.
    static Driver& Instance();

    FtStatus CreateDeviceInfoList(std::uint32_t* count);
    FtStatus GetDeviceInfoList(DeviceInfoRecord* list, std::uint32_t* count);
    FtStatus Open(int deviceNumber, FtHandle* handle);
    // The optional entry point: opens by serial number (flags FtOpenBySerialNumber) or
    // description (OpenByDescription).
    FtStatus OpenEx(void* arg, std::uint32_t flags, FtHandle* handle);
    FtStatus Close(FtHandle handle);
    FtStatus Read(FtHandle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read);
    FtStatus Write(FtHandle handle, const void* buffer, std::uint32_t toWrite,
                   std::uint32_t* written);
    FtStatus SetBaudRate(FtHandle handle, std::uint32_t baud);
    FtStatus SetDataCharacteristics(FtHandle handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                    std::uint8_t parity);
    FtStatus SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t writeMs);
    FtStatus SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t xon,
                            std::uint8_t xoff);
    FtStatus GetQueueStatus(FtHandle handle, std::uint32_t* rxBytes);
    FtStatus Purge(FtHandle handle, std::uint32_t mask);
    FtStatus SetDtr(FtHandle handle);
    FtStatus ClrDtr(FtHandle handle);
    FtStatus SetRts(FtHandle handle);
    FtStatus ClrRts(FtHandle handle);
    FtStatus SetLatencyTimer(FtHandle handle, std::uint8_t ms);

  private:
    Driver() = default;

    // Reads the configuration once; caller holds the lock.
    void EnsureLoaded();
    Micros Now() const;
    // Counts the call and answers the configured failure status for it, or 0.
    FtStatus InjectedFault(const char* entry);
    // The device whose open handle `handle` is, or nullptr.
    Device* Find(FtHandle handle);
    // The common start of a call on a handle: fault, handle, unplug, time. Returns the status
    // to answer when the call cannot go on; otherwise 0 and `device`.
    FtStatus Begin(const char* entry, FtHandle handle, LogLine& line, Device*& device);
    FtStatus Finish(LogLine& line, FtStatus status);
    FtStatus LineCall(const char* entry, FtHandle handle, int line, bool level);
    // Brings each adapter's presence up to date (adapters that come and go), logging changes.
    void CheckPresence(Micros now);
    // The attached adapters in the driver's order: index n of the list is entry n.
    std::vector<Device*> AttachedDevices();
    // The common end of FT_Open and FT_OpenEx once the device is chosen.
    FtStatus OpenDevice(Device& device, FtHandle* handle, LogLine& line, Micros now);

    std::mutex mutex_;
    bool loaded_ = false;
    std::string configError_;
    SimConfig config_;
    EventLog log_;
    std::vector<std::unique_ptr<Device>> devices_;
    // The attached devices as the last FT_CreateDeviceInfoList listed them: what
    // FT_GetDeviceInfoList describes (the driver's own list, not a fresh look).
    std::optional<std::vector<Device*>> listed_;
    std::uintptr_t nextHandle_ = 1;
    std::map<std::string, std::uint32_t> calls_;
    // Last status and count each handle's queue poll reported (for log_polls = changes).
    std::map<std::uintptr_t, std::pair<FtStatus, std::uint32_t>> lastPoll_;
};

}  // namespace quorvel::sim
