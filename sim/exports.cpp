// The driver's C entry points, each handing over to the simulated driver: the 16 the loader needs
// and the optional FT_SetLatencyTimer and FT_OpenEx. Built again without FT_ClrRts
// (QUORVEL_SIM_WITHOUT_CLR_RTS) for the library that lacks a needed entry point, without
// FT_SetLatencyTimer (QUORVEL_SIM_WITHOUT_LATENCY_TIMER) and without FT_OpenEx
// (QUORVEL_SIM_WITHOUT_OPEN_EX) for drivers that lack an optional one.
#include "adapter/d2xx_api.h"
#include "sim_driver.h"

#if defined(_WIN32)
// Windows build: each entry point is exported from the DLL, and extern "C" keeps the plain FT_
// names unmangled so the loader can find them by name.
#define QUORVEL_SIM_EXPORT extern "C" __declspec(dllexport)
#else
// Elsewhere the names are given default visibility, so they stay exported even if the library is
// built with symbols hidden by default.
#define QUORVEL_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using quorvel::FtHandle;
using quorvel::FtStatus;
using quorvel::sim::Driver;

// Every entry point below forwards its arguments unchanged to the process-wide Driver::Instance()
// and returns that call's status as it is, so all handles and devices live in that one object.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_CreateDeviceInfoList(std::uint32_t* count) {
    return Driver::Instance().CreateDeviceInfoList(count);
}

// The caller supplies the list storage and the count pointer; how many records are filled in is up
// to the simulated driver.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_GetDeviceInfoList(quorvel::DeviceInfoRecord* list,
                                                                   std::uint32_t* count) {
    return Driver::Instance().GetDeviceInfoList(list, count);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_Open(int deviceNumber, FtHandle* handle) {
    return Driver::Instance().Open(deviceNumber, handle);
}

#if !defined(QUORVEL_SIM_WITHOUT_OPEN_EX)
// Left out when QUORVEL_SIM_WITHOUT_OPEN_EX is defined, so this build exports no FT_OpenEx symbol
// at all.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_OpenEx(void* arg, std::uint32_t flags,
                                                        FtHandle* handle) {
    return Driver::Instance().OpenEx(arg, flags, handle);
}
#endif

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_Close(FtHandle handle) {
    return Driver::Instance().Close(handle);
}

// `read` receives the number of bytes the simulated driver actually copied into `buffer`, which
// may be fewer than `toRead`.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_Read(FtHandle handle, void* buffer,
                                                      std::uint32_t toRead, std::uint32_t* read) {
    return Driver::Instance().Read(handle, buffer, toRead, read);
}

// `buffer` is a plain void pointer here, matching the signature the loader declares for FT_Write,
// even though nothing needs to modify it.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_Write(FtHandle handle, void* buffer,
                                                       std::uint32_t toWrite,
                                                       std::uint32_t* written) {
    return Driver::Instance().Write(handle, buffer, toWrite, written);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetBaudRate(FtHandle handle, std::uint32_t baud) {
    return Driver::Instance().SetBaudRate(handle, baud);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetDataCharacteristics(FtHandle handle,
                                                                        std::uint8_t wordLength,
                                                                        std::uint8_t stopBits,
                                                                        std::uint8_t parity) {
    return Driver::Instance().SetDataCharacteristics(handle, wordLength, stopBits, parity);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetTimeouts(FtHandle handle, std::uint32_t readMs,
                                                             std::uint32_t writeMs) {
    return Driver::Instance().SetTimeouts(handle, readMs, writeMs);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetFlowControl(FtHandle handle, std::uint16_t flow,
                                                                std::uint8_t xon,
                                                                std::uint8_t xoff) {
    return Driver::Instance().SetFlowControl(handle, flow, xon, xoff);
}

// `rxBytes` reports what is waiting for the host; the simulated driver also uses these polls for
// its per-adapter poll counting.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_GetQueueStatus(FtHandle handle,
                                                                std::uint32_t* rxBytes) {
    return Driver::Instance().GetQueueStatus(handle, rxBytes);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_Purge(FtHandle handle, std::uint32_t mask) {
    return Driver::Instance().Purge(handle, mask);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetDtr(FtHandle handle) {
    return Driver::Instance().SetDtr(handle);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_ClrDtr(FtHandle handle) {
    return Driver::Instance().ClrDtr(handle);
}

QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetRts(FtHandle handle) {
    return Driver::Instance().SetRts(handle);
}

#if !defined(QUORVEL_SIM_WITHOUT_CLR_RTS)
// Left out when QUORVEL_SIM_WITHOUT_CLR_RTS is defined, which gives a library missing an entry
// point the loader needs.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_ClrRts(FtHandle handle) {
    return Driver::Instance().ClrRts(handle);
}
#endif

#if !defined(QUORVEL_SIM_WITHOUT_LATENCY_TIMER)
// Left out when QUORVEL_SIM_WITHOUT_LATENCY_TIMER is defined, which gives a driver without this
// optional entry point.
QUORVEL_SIM_EXPORT FtStatus QUORVEL_D2XX_CALL FT_SetLatencyTimer(FtHandle handle,
                                                                 std::uint8_t latencyMs) {
    return Driver::Instance().SetLatencyTimer(handle, latencyMs);
}
#endif
