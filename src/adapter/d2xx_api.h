// The USB-serial driver's entry points, declared by us, and the table that holds them.
// The real driver and the simulated adapter both fill this table through LoadD2xx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dynamic_library.h"

#if defined(_WIN32) && !defined(_WIN64)
#define QUORVEL_D2XX_CALL __stdcall
#else
#define QUORVEL_D2XX_CALL
#endif

namespace quorvel {

// Every entry returns a 32-bit status: 0 success, anything else failure.
using FtStatus = std::uint32_t;
// A driver handle: pointer-sized, opaque.
using FtHandle = void*;

// The driver's statuses that this program and the simulated adapter tell apart or answer with.
inline constexpr FtStatus FtOk = 0;
// A handle that is not (or no longer) open.
inline constexpr FtStatus FtInvalidHandle = 1;
// No adapter at that index (or it was pulled out).
inline constexpr FtStatus FtDeviceNotFound = 2;
// The adapter is there but cannot be opened (already open elsewhere).
inline constexpr FtStatus FtDeviceNotOpened = 3;
// The adapter stopped answering on the USB (every call once it is pulled out).
inline constexpr FtStatus FtIoError = 4;
// A null pointer or an out-of-range argument.
inline constexpr FtStatus FtInvalidParameter = 6;
// A baud rate the chip cannot make.
inline constexpr FtStatus FtInvalidBaudRate = 7;
// Flow-control codes of FT_SetFlowControl: RTS/CTS and XON/XOFF (0 is none).
inline constexpr std::uint16_t FtFlowRtsCts = 0x0100;
inline constexpr std::uint16_t FtFlowXonXoff = 0x0400;
// Purge mask: the receive queue alone (1), and receive and transmit queue (1 | 2).
inline constexpr std::uint32_t FtPurgeRx = 1;
inline constexpr std::uint32_t FtPurgeRxTx = 3;
// FT_OpenEx flag: the argument is the device's serial number (a NUL-terminated string).
inline constexpr std::uint32_t FtOpenBySerialNumber = 1;

// Device-information record flag: the device is open (in this or another process).
inline constexpr std::uint32_t FtFlagOpen = 1;

// The driver's device-information record, in the driver's own layout.
struct DeviceInfoRecord {
    std::uint32_t Flags;
    std::uint32_t Type;
    std::uint32_t ID;
    std::uint32_t LocId;
    char SerialNumber[16];
    char Description[64];
    FtHandle ftHandle;
};
static_assert(offsetof(DeviceInfoRecord, SerialNumber) == 16);
static_assert(offsetof(DeviceInfoRecord, Description) == 32);
static_assert(sizeof(DeviceInfoRecord) == (sizeof(void*) == 8 ? 104 : 100));

extern "C" {
using FtCreateDeviceInfoListFn = FtStatus(QUORVEL_D2XX_CALL*)(std::uint32_t* count);
using FtGetDeviceInfoListFn = FtStatus(QUORVEL_D2XX_CALL*)(DeviceInfoRecord* list,
                                                           std::uint32_t* count);
using FtOpenFn = FtStatus(QUORVEL_D2XX_CALL*)(int deviceNumber, FtHandle* handle);
using FtOpenExFn = FtStatus(QUORVEL_D2XX_CALL*)(void* arg, std::uint32_t flags, FtHandle* handle);
using FtCloseFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle);
using FtReadFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, void* buffer, std::uint32_t toRead,
                                              std::uint32_t* read);
using FtWriteFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, void* buffer, std::uint32_t toWrite,
                                               std::uint32_t* written);
using FtSetBaudRateFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, std::uint32_t baud);
using FtSetDataCharacteristicsFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle,
                                                                std::uint8_t wordLength,
                                                                std::uint8_t stopBits,
                                                                std::uint8_t parity);
using FtSetTimeoutsFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, std::uint32_t readMs,
                                                     std::uint32_t writeMs);
using FtSetFlowControlFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, std::uint16_t flow,
                                                        std::uint8_t xon, std::uint8_t xoff);
using FtGetQueueStatusFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, std::uint32_t* rxBytes);
using FtPurgeFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, std::uint32_t mask);
using FtLineFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle);
using FtSetLatencyTimerFn = FtStatus(QUORVEL_D2XX_CALL*)(FtHandle handle, std::uint8_t latencyMs);
}

// The loaded library and its 16 entry points; all empty until LoadD2xx succeeds. Optional entry
// points follow them: they stay empty when the library lacks them, and nothing else changes.
struct D2xxApiTable {
    platform::DynamicLibrary library;
    FtCreateDeviceInfoListFn CreateDeviceInfoList = nullptr;
    FtGetDeviceInfoListFn GetDeviceInfoList = nullptr;
    FtOpenFn Open = nullptr;
    FtCloseFn Close = nullptr;
    FtReadFn Read = nullptr;
    FtWriteFn Write = nullptr;
    FtSetBaudRateFn SetBaudRate = nullptr;
    FtSetDataCharacteristicsFn SetDataCharacteristics = nullptr;
    FtSetTimeoutsFn SetTimeouts = nullptr;
    FtSetFlowControlFn SetFlowControl = nullptr;
    FtGetQueueStatusFn GetQueueStatus = nullptr;
    FtPurgeFn Purge = nullptr;
    FtLineFn SetDtr = nullptr;
    FtLineFn ClrDtr = nullptr;
    FtLineFn SetRts = nullptr;
    FtLineFn ClrRts = nullptr;
    // Optional: sets the USB chip's receive latency timer (the driver accepts 2..255 ms).
    FtSetLatencyTimerFn SetLatencyTimer = nullptr;
    // Optional, not among the 16: opening by serial number (FT_OpenEx); null when the driver
    // lacks it.
    FtOpenExFn OpenEx = nullptr;
};

// The driver as loaded for this process.
extern D2xxApiTable D2xxApi;

// Loads the driver library and looks up its 16 entry points, then the optional ones. An empty
// `path` loads the platform's driver by its bare file name through the system's library search;
// otherwise the library at `path`. A library that lacks any of the 16 counts as not loadable: the
// table then stays empty. On failure `error` (when given) says what was missing.
bool LoadD2xx(const std::string& path = {}, std::string* error = nullptr);

// Fills the table from already-resolved entry points (tests drive the link with a scripted
// driver this way). Returns false, leaving the table empty, when any of the 16 is null; the
// optional entries are taken as given.
bool InstallD2xx(const D2xxApiTable& entries);

}  // namespace quorvel
