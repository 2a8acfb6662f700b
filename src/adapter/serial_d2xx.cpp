#include "adapter/serial_d2xx.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "adapter/d2xx_api.h"
#include "adapter/port_link.h"
#include "adapter/rfc2217_url.h"
#include "platform/serial_port.h"
#include "platform/serial_port_list.h"
#include "platform/serial_port_presence.h"

namespace quorvel {

namespace {

using platform::SerialError;
using platform::SerialFault;

using Clock = std::chrono::steady_clock;

// One listed port; its SerialPort stays open from the first FT_Open to the end of the run.
struct PortEntry {
    platform::SerialPortInfo info;
    std::unique_ptr<PortLink> port;  // a local or a network port, as the path says
    std::uintptr_t handle = 0;       // this entry's handle, never reused for another entry
    bool handleOpen = false;         // between FT_Open and FT_Close
    // A network port whose connection went away: its handle stays open, and answers
    // FtDeviceNotFound, until FT_Close.
    bool lost = false;
    Clock::time_point settled{};  // the first open's settle ends here
    std::uint32_t readTimeoutMs = 0;
    std::uint32_t writeTimeoutMs = 0;
};

struct SerialState {
    std::mutex mutex;
    // In the order the last count listed them; an entry keeps its object (and its open port)
    // across counts.
    std::vector<std::unique_ptr<PortEntry>> entries;
    std::string fixedPort;  // --port PATH: the one entry, never listed again
    std::uintptr_t nextHandle = 1;
    std::string lastError;
    bool latencyDefault = false;
};

SerialState& State() {
    // Destroyed at program end, which closes the ports with hang-up off.
    static SerialState state;
    return state;
}

// The entry a handle names while it is open, or nullptr.
PortEntry* Entry(FtHandle handle) {
    const auto number = reinterpret_cast<std::uintptr_t>(handle);
    for (const auto& entry : State().entries) {
        if (entry->handle == number)
            return entry->handleOpen && (entry->lost || entry->port->IsOpen()) ? entry.get()
                                                                               : nullptr;
    }
    return nullptr;
}

// A new entry for `info` with a handle of its own.
std::unique_ptr<PortEntry> NewEntry(const platform::SerialPortInfo& info) {
    auto entry = std::make_unique<PortEntry>();
    entry->info = info;
    entry->port = MakePortLink(info.path);
    entry->handle = State().nextHandle++;
    return entry;
}

// Lists the ports again: the ports listed now, in path order, each keeping its entry (and its
// open port) when it had one. A port no longer listed is gone with its device: its entry is
// dropped, and the port, when this program still holds it open from an earlier upload, is closed
// (the device's next port is another entry). Without a fresh list (it could not be read) the
// entries stay as they are. Caller holds the table's lock.
void ListAgainLocked() {
    SerialState& state = State();
    if (!state.fixedPort.empty()) return;
    std::vector<platform::SerialPortInfo> ports;
    std::string reason;
    if (!platform::ListUsbSerialPorts(AdapterUsbVendor, ports, reason)) return;
    std::vector<std::unique_ptr<PortEntry>> entries;
    for (const platform::SerialPortInfo& info : ports) {
        const auto old =
            std::find_if(state.entries.begin(), state.entries.end(),
                         [&](const auto& e) { return e && e->info.path == info.path; });
        // The same path with another serial number is another device behind a reused name.
        if (old != state.entries.end() && (*old)->port->IsOpen() &&
            (*old)->info.serial == info.serial) {
            entries.push_back(std::move(*old));
        } else {
            entries.push_back(NewEntry(info));
        }
    }
    for (auto& old : state.entries) {
        if (old) old->port->Close();
    }
    state.entries = std::move(entries);
}

// The remedy a user can apply, after the system's words.
std::string Explain(const SerialError& error) {
    switch (error.fault) {
        case SerialFault::PermissionDenied:
            return error.text + " (permission denied: add your user to the dialout group)";
        case SerialFault::Busy:
            return error.text + " (busy: another program has the port)";
        case SerialFault::NotATerminal:
            return error.text + " (not a serial port)";
        case SerialFault::Gone:
            return error.text + " (the adapter is gone: plug it in again)";
        default:
            return error.text;
    }
}

// The driver status for a failed port call; remembers the reason.
FtStatus Failed(const SerialError& error, FtStatus status) {
    State().lastError = Explain(error);
    return error.fault == SerialFault::Gone ? FtIoError : status;
}

// The driver status for a failed call on `entry`'s port. A network port whose connection is
// gone (the server closed or reset it) is lost for good: the connection is closed, and this call
// and every later one on the handle answer FtDeviceNotFound, as the driver does for a device that
// is not there. Connecting again would reach a server that may have restarted and opened its port
// afresh, moving the lines.
FtStatus Failed(PortEntry& entry, const SerialError& error, FtStatus status) {
    if (error.fault != SerialFault::Gone || !IsNetworkPort(entry.info.path))
        return Failed(error, status);
    State().lastError = error.text;
    entry.port->Close();
    entry.lost = true;
    return FtDeviceNotFound;
}

// Runs `call` on the open port behind `handle` under the table's lock.
template <class Call>
FtStatus OnPort(FtHandle handle, Call&& call) {
    std::lock_guard<std::mutex> lock(State().mutex);
    PortEntry* entry = Entry(handle);
    if (entry == nullptr) return FtInvalidHandle;
    if (entry->lost) return FtDeviceNotFound;
    return call(*entry);
}

FtStatus Line(FtHandle handle, platform::SerialLine line, bool level) {
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        return entry.port->SetLine(line, level, error) ? FtOk : Failed(entry, error, FtIoError);
    });
}

extern "C" {

FtStatus QUORVEL_D2XX_CALL SerialCreateDeviceInfoList(std::uint32_t* count) {
    std::lock_guard<std::mutex> lock(State().mutex);
    ListAgainLocked();
    *count = static_cast<std::uint32_t>(State().entries.size());
    return FtOk;
}

FtStatus QUORVEL_D2XX_CALL SerialGetDeviceInfoList(DeviceInfoRecord* list, std::uint32_t* count) {
    std::lock_guard<std::mutex> lock(State().mutex);
    const auto& entries = State().entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        DeviceInfoRecord record{};
        const PortEntry& entry = *entries[i];
        const auto& info = entry.info;
        std::memcpy(record.SerialNumber, info.serial.data(),
                    std::min(info.serial.size(), sizeof record.SerialNumber));
        std::memcpy(record.Description, info.description.data(),
                    std::min(info.description.size(), sizeof record.Description));
        record.LocId = static_cast<std::uint32_t>(i + 1);
        if (entry.handleOpen) {
            record.Flags = FtFlagOpen;
            record.ftHandle = reinterpret_cast<FtHandle>(entry.handle);
        } else if (!entry.port->IsOpen() && platform::SerialPortLocked(info.path)) {
            // Held by another program: listed open, as the driver lists a device another
            // process has.
            record.Flags = FtFlagOpen;
        }
        list[i] = record;
    }
    *count = static_cast<std::uint32_t>(entries.size());
    return FtOk;
}

FtStatus QUORVEL_D2XX_CALL SerialOpen(int deviceNumber, FtHandle* handle) {
    std::lock_guard<std::mutex> lock(State().mutex);
    auto& entries = State().entries;
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= entries.size())
        return FtDeviceNotFound;
    PortEntry& entry = *entries[static_cast<std::size_t>(deviceNumber)];
    if (entry.handleOpen) return FtDeviceNotOpened;
    if (!entry.port->IsOpen()) {
        SerialError error;
        if (!entry.port->Open(entry.info.path, error)) {
            State().lastError = Explain(error);
            return error.fault == SerialFault::NotFound ? FtDeviceNotFound : FtDeviceNotOpened;
        }
        if (!entry.port->LowLatency()) State().latencyDefault = true;
        // Back to the level the lines had before the open, as the FTDI library leaves them.
        if (!entry.port->SetLine(platform::SerialLine::Dtr, false, error) ||
            !entry.port->SetLine(platform::SerialLine::Rts, false, error)) {
            State().lastError = Explain(error);
            entry.port->Close();
            return FtDeviceNotOpened;
        }
        entry.settled = Clock::now() + FirstOpenSettle;
    }
    entry.handleOpen = true;
    *handle = reinterpret_cast<FtHandle>(entry.handle);
    return FtOk;
}

FtStatus QUORVEL_D2XX_CALL SerialClose(FtHandle handle) {
    std::lock_guard<std::mutex> lock(State().mutex);
    PortEntry* entry = Entry(handle);
    if (entry == nullptr) return FtInvalidHandle;
    // As the driver's close does, the bytes not yet read are dropped; the port stays open. A lost
    // network port has no connection left: its next open connects afresh.
    if (!entry->lost) {
        SerialError error;
        entry->port->Purge(true, false, error);
    }
    entry->handleOpen = false;
    entry->lost = false;
    return FtOk;
}

FtStatus QUORVEL_D2XX_CALL SerialRead(FtHandle handle, void* buffer, std::uint32_t toRead,
                                      std::uint32_t* read) {
    *read = 0;
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        std::size_t got = 0;
        const bool ok = entry.port->Read(static_cast<std::uint8_t*>(buffer), toRead,
                                         entry.readTimeoutMs, got, error);
        *read = static_cast<std::uint32_t>(got);
        return ok ? FtOk : Failed(entry, error, FtIoError);
    });
}

FtStatus QUORVEL_D2XX_CALL SerialWrite(FtHandle handle, void* buffer, std::uint32_t toWrite,
                                       std::uint32_t* written) {
    *written = 0;
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        std::size_t sent = 0;
        const bool ok = entry.port->Write(static_cast<const std::uint8_t*>(buffer), toWrite,
                                          entry.writeTimeoutMs, sent, error);
        *written = static_cast<std::uint32_t>(sent);
        return ok ? FtOk : Failed(entry, error, FtIoError);
    });
}

FtStatus QUORVEL_D2XX_CALL SerialSetBaudRate(FtHandle handle, std::uint32_t baud) {
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        return entry.port->SetBaudRate(baud, error) ? FtOk
                                                    : Failed(entry, error, FtInvalidBaudRate);
    });
}

FtStatus QUORVEL_D2XX_CALL SerialSetDataCharacteristics(FtHandle handle, std::uint8_t wordLength,
                                                        std::uint8_t stopBits,
                                                        std::uint8_t parity) {
    // The driver's codes: stop bits 0 = one, 2 = two; parity 0 none, 1 odd, 2 even.
    if ((stopBits != 0 && stopBits != 2) || parity > 2) return FtInvalidParameter;
    const auto parityMode = parity == 0   ? platform::SerialParity::None
                            : parity == 1 ? platform::SerialParity::Odd
                                          : platform::SerialParity::Even;
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        return entry.port->SetFraming(wordLength, stopBits == 0 ? 1 : 2, parityMode, error)
                   ? FtOk
                   : Failed(entry, error, FtInvalidParameter);
    });
}

FtStatus QUORVEL_D2XX_CALL SerialSetTimeouts(FtHandle handle, std::uint32_t readMs,
                                             std::uint32_t writeMs) {
    return OnPort(handle, [&](PortEntry& entry) {
        entry.readTimeoutMs = readMs;
        entry.writeTimeoutMs = writeMs;
        return FtOk;
    });
}

FtStatus QUORVEL_D2XX_CALL SerialSetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t,
                                                std::uint8_t) {
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        return entry.port->SetFlowControl((flow & FtFlowRtsCts) != 0, (flow & FtFlowXonXoff) != 0,
                                          error)
                   ? FtOk
                   : Failed(entry, error, FtInvalidParameter);
    });
}

FtStatus QUORVEL_D2XX_CALL SerialGetQueueStatus(FtHandle handle, std::uint32_t* rxBytes) {
    *rxBytes = 0;
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        if (entry.port->Waiting(*rxBytes, error)) return FtOk;
        const FtStatus status = Failed(entry, error, FtIoError);
        if (error.fault != SerialFault::Gone || entry.lost) return status;
        // A port that is gone (its adapter unplugged) never works again: it is closed, and its
        // handle with it. The transfer then opens the port afresh, which fails until the adapter
        // is back, and so learns that it came back.
        entry.port->Close();
        entry.handleOpen = false;
        return FtInvalidHandle;
    });
}

FtStatus QUORVEL_D2XX_CALL SerialPurge(FtHandle handle, std::uint32_t mask) {
    return OnPort(handle, [&](PortEntry& entry) {
        SerialError error;
        return entry.port->Purge((mask & 1) != 0, (mask & 2) != 0, error)
                   ? FtOk
                   : Failed(entry, error, FtIoError);
    });
}

FtStatus QUORVEL_D2XX_CALL SerialSetDtr(FtHandle handle) {
    return Line(handle, platform::SerialLine::Dtr, true);
}
FtStatus QUORVEL_D2XX_CALL SerialClrDtr(FtHandle handle) {
    return Line(handle, platform::SerialLine::Dtr, false);
}
FtStatus QUORVEL_D2XX_CALL SerialSetRts(FtHandle handle) {
    return Line(handle, platform::SerialLine::Rts, true);
}
FtStatus QUORVEL_D2XX_CALL SerialClrRts(FtHandle handle) {
    return Line(handle, platform::SerialLine::Rts, false);
}

}  // extern "C"

}  // namespace

bool InstallSerialD2xx(const std::string& portPath, std::string* error) {
    std::vector<platform::SerialPortInfo> ports;
    if (!portPath.empty()) {
        ports.push_back({portPath, "", portPath});
    } else {
        std::string reason;
        if (!platform::ListUsbSerialPorts(AdapterUsbVendor, ports, reason)) {
            if (error) *error = reason;
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().entries.clear();
        for (const auto& info : ports) State().entries.push_back(NewEntry(info));
        State().fixedPort = portPath;
        State().lastError.clear();
    }
    D2xxApiTable table;
    table.CreateDeviceInfoList = SerialCreateDeviceInfoList;
    table.GetDeviceInfoList = SerialGetDeviceInfoList;
    table.Open = SerialOpen;
    table.Close = SerialClose;
    table.Read = SerialRead;
    table.Write = SerialWrite;
    table.SetBaudRate = SerialSetBaudRate;
    table.SetDataCharacteristics = SerialSetDataCharacteristics;
    table.SetTimeouts = SerialSetTimeouts;
    table.SetFlowControl = SerialSetFlowControl;
    table.GetQueueStatus = SerialGetQueueStatus;
    table.Purge = SerialPurge;
    table.SetDtr = SerialSetDtr;
    table.ClrDtr = SerialClrDtr;
    table.SetRts = SerialSetRts;
    table.ClrRts = SerialClrRts;
    return InstallD2xx(table);
}

bool SerialD2xxInstalled() {
    return D2xxApi.Open == SerialOpen;
}

std::string SerialLastError() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().lastError;
}

std::string SerialPortPath(std::int32_t index) {
    std::lock_guard<std::mutex> lock(State().mutex);
    const auto& entries = State().entries;
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return {};
    return entries[static_cast<std::size_t>(index)]->info.path;
}

std::chrono::milliseconds SerialSettleLeft(std::int32_t index) {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (D2xxApi.Open != SerialOpen) return std::chrono::milliseconds(0);
    const auto& entries = State().entries;
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
        return std::chrono::milliseconds(0);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        entries[static_cast<std::size_t>(index)]->settled - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

bool SerialLatencyDefault() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().latencyDefault;
}

bool SerialAckMissing() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return std::any_of(State().entries.begin(), State().entries.end(),
                       [](const auto& entry) { return entry->port->AckMissing(); });
}

void CloseSerialPorts() {
    std::lock_guard<std::mutex> lock(State().mutex);
    for (const auto& entry : State().entries) {
        entry->port->Close();
        entry->handleOpen = false;
        entry->lost = false;
    }
}

}  // namespace quorvel
