/*
 * Serves each entry point of the simulated driver over the adapters that a configuration file
 * describes, and writes one event-log line per call. Each call takes the one mutex, loads the
 * configuration on first use, updates which adapters are attached and advances every device to the
 * present time before checking anything, so log lines stay in time order. Calls on a handle then
 * pass through Begin, which refuses a configuration error, an injected fault, an unknown handle or
 * an absent adapter, and end in Finish, which records the status and writes the line. Handles are
 * counters starting at 1, cast to pointers.
 */
#include "sim_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quorvel::sim {

namespace {

// The library's time zero: when it was loaded.
const std::chrono::steady_clock::time_point LoadTime = std::chrono::steady_clock::now();

// The environment variable that names the configuration file.
constexpr const char* ConfigVariable = "QUORVEL_SIM_CONFIG";
// The smallest latency timer the driver accepts, in milliseconds (the 8-bit argument caps it at
// 255); a smaller one is refused with FtInvalidParameter.
constexpr std::uint8_t MinLatencyMs = 2;

// Turns a handle back into the integer it was made from; OpenDevice casts ids from nextHandle_
// into handles, so this value matches the handle logged when it was opened.
std::int64_t HandleId(FtHandle handle) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// Reads the whole file in binary mode so its bytes come through unchanged; returns false only when
// the file cannot be opened, leaving text untouched.
bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Zero-fills the fixed-size field and copies at most size characters; in a 16-byte field a
// 10-character text leaves six zeros after it, while a 20-character text fills all 16 bytes with
// no zero after them.
void CopyField(char* field, std::size_t size, const std::string& text) {
    std::fill(field, field + size, '\0');
    std::copy_n(text.begin(), std::min(size, text.size()), field);
}

}  // namespace

Driver& Driver::Instance() {
    // Never destroyed, like a driver that stays loaded: a receive thread that the program does not
    // join may still call in while the process exits.
    static Driver* const driver = new Driver;
    return *driver;
}

// Microseconds on the monotonic clock since LoadTime, so log times never run backwards; the times
// this file gives to devices and log lines come from here.
Micros Driver::Now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 LoadTime)
        .count();
}

// loaded_ is set first, so a failed load is never retried: the error stays in configError_ and
// each later call answers from it. An unset or empty variable selects DefaultConfig; an unreadable
// or unparsable file records an error prefixed with the file's name.
void Driver::EnsureLoaded() {
    if (loaded_) return;
    loaded_ = true;
    const char* path = std::getenv(ConfigVariable);
    std::string name = "(default)";
    if (path == nullptr || *path == '\0') {
        config_ = DefaultConfig();
    } else {
        name = path;
        std::string text;
        std::string error;
        if (!ReadText(path, text)) {
            configError_ = name + ": cannot read the file";
        } else if (!ParseConfig(text, config_, error)) {
            configError_ = name + ":" + error;
        }
    }
    // A log that cannot be created becomes the error only when nothing failed before it, so the
    // first cause is the one reported.
    if (!config_.logPath.empty() && !log_.Open(config_.logPath) && configError_.empty())
        configError_ = name + ": cannot create the log " + config_.logPath;

    const Micros now = Now();
    const TimingModel timing = TimingModel::From(config_);
    // The loop stops at the first failing adapter; device indexes follow the configuration order,
    // which is also the order AttachedDevices lists them in.
    for (std::size_t i = 0; configError_.empty() && i < config_.adapters.size(); ++i) {
        const AdapterConfig& adapter = config_.adapters[i];
        std::string fileBytes;
        // Only a file start reads the flash file; for any other start InitialFlash gets empty
        // bytes.
        if (adapter.flash == FlashStart::File && !ReadText(adapter.flashIn, fileBytes)) {
            configError_ = name + ": cannot read the flash file " + adapter.flashIn;
            break;
        }
        ChipFlash flash;
        if (!InitialFlash(adapter.flash, fileBytes, flash)) {
            configError_ = name + ": the flash file " + adapter.flashIn + " is not 32768 bytes";
            break;
        }
        // Each device writes its own events through this lambda; the captured this stays valid
        // because the driver is never destroyed.
        devices_.push_back(std::make_unique<Device>(
            static_cast<int>(i), adapter, flash, timing,
            [this](const LogLine& line) { log_.Write(line); }, now, config_.shareFolder));
    }
    // On any error no device is kept, and each entry point then answers FtIoError. The reason goes
    // to stderr and, when the log is open, into a config-error line: a reason of cfg.txt: cannot
    // read the file is logged as reason=cfg.txt:_cannot_read_the_file.
    if (!configError_.empty()) {
        devices_.clear();
        std::fprintf(stderr, "quorvel sim: %s\n", configError_.c_str());
        // Values in the log hold no spaces.
        std::string reason = configError_;
        std::replace(reason.begin(), reason.end(), ' ', '_');
        log_.Write(LogLine(now, "config-error").Add("reason", reason));
    }
}

// Counts calls per entry name, the first being 1, and returns the status of the first configured
// fault for that entry whose onCall is 0 (every call) or equals this count; an FT_Read fault with
// onCall 3 fails only the third FT_Read. Calls refused earlier for a configuration error are not
// counted.
FtStatus Driver::InjectedFault(const char* entry) {
    const std::uint32_t call = ++calls_[entry];
    for (const EntryFault& fault : config_.faults) {
        if (fault.entry == entry && (fault.onCall == 0 || fault.onCall == call))
            return fault.status;
    }
    return FtOk;
}

// A null handle is refused at once because handles start at 1; otherwise the device whose current
// handle equals the id is returned.
Device* Driver::Find(FtHandle handle) {
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    if (id == 0) return nullptr;
    for (auto& device : devices_)
        if (device->Handle() == id) return device.get();
    return nullptr;
}

// Adds the status, writes the line and hands the status back, so callers can end with a single
// return.
FtStatus Driver::Finish(LogLine& line, FtStatus status) {
    line.Add("status", status);
    log_.Write(line);
    return status;
}

// The order decides which status wins: a configuration error, then an injected fault (counted even
// when the handle turns out bad), then an unknown handle, then an unplugged or detached adapter as
// FtIoError. device is usable only when FtOk comes back.
FtStatus Driver::Begin(const char* entry, FtHandle handle, LogLine& line, Device*& device) {
    if (!configError_.empty()) return Finish(line, FtIoError);
    if (const FtStatus fault = InjectedFault(entry)) return Finish(line, fault);
    device = Find(handle);
    if (device == nullptr) return Finish(line, FtInvalidHandle);
    if (device->Unplugged() || !device->Attached())
        return Finish(line.Add("adapter", device->Index()), FtIoError);
    return FtOk;
}

// A positive change means the adapter has just attached, a negative one that it has just detached,
// and 0 means no change.
void Driver::CheckPresence(Micros now) {
    for (auto& device : devices_) {
        const int change = device->CheckPresence(now);
        if (change == 0) continue;
        log_.Write(
            LogLine(now, change > 0 ? "attached" : "detached").Add("adapter", device->Index()));
    }
}

std::vector<Device*> Driver::AttachedDevices() {
    std::vector<Device*> attached;
    for (auto& device : devices_)
        if (device->Attached()) attached.push_back(device.get());
    return attached;
}

// Unplugged or a refused open attempt answers FtDeviceNotFound; an already open device or a failed
// Acquire answers FtDeviceNotOpened. nextHandle_ only grows, so each successful open gets an id
// that no earlier open got.
FtStatus Driver::OpenDevice(Device& device, FtHandle* handle, LogLine& line, Micros now) {
    line.Add("adapter", device.Index());
    if (device.Unplugged()) return Finish(line, FtDeviceNotFound);
    if (!device.OpenAttempt(now)) return Finish(line, FtDeviceNotFound);
    if (device.IsOpen() || !device.Acquire(now)) return Finish(line, FtDeviceNotOpened);
    const std::uintptr_t id = nextHandle_++;
    device.Opened(id, now);
    *handle = reinterpret_cast<FtHandle>(id);
    line.Add("status", FtOk).Add("handle", static_cast<std::int64_t>(id));
    log_.Write(line);
    return FtOk;
}

// Every call starts the same way: the lock, the configuration, the present time, and every
// device brought up to it so that the log stays in time order.
#define QUORVEL_SIM_CALL(entry)                     \
    std::unique_lock<std::mutex> lock(mutex_);      \
    EnsureLoaded();                                 \
    const Micros now = Now();                       \
    CheckPresence(now);                             \
    for (auto& each : devices_) each->Advance(now); \
    LogLine line(now, entry)

FtStatus Driver::CreateDeviceInfoList(std::uint32_t* count) {
    QUORVEL_SIM_CALL("FT_CreateDeviceInfoList");
    if (!configError_.empty()) return Finish(line, FtIoError);
    if (const FtStatus fault = InjectedFault("FT_CreateDeviceInfoList")) return Finish(line, fault);
    if (count == nullptr) return Finish(line, FtInvalidParameter);
    // Keeps this snapshot of the attached devices for the next FT_GetDeviceInfoList, replacing any
    // earlier one.
    listed_ = AttachedDevices();
    *count = static_cast<std::uint32_t>(listed_->size());
    line.Add("status", FtOk).Add("count", *count);
    log_.Write(line);
    return FtOk;
}

FtStatus Driver::GetDeviceInfoList(DeviceInfoRecord* list, std::uint32_t* count) {
    QUORVEL_SIM_CALL("FT_GetDeviceInfoList");
    if (count != nullptr) line.Add("count_in", *count);
    if (!configError_.empty()) return Finish(line, FtIoError);
    if (const FtStatus fault = InjectedFault("FT_GetDeviceInfoList")) return Finish(line, fault);
    // Like the real driver, the records describe the list that FT_CreateDeviceInfoList built, so
    // an adapter plugged in between the two calls never makes more records than were counted.
    const std::vector<Device*> attached = listed_ ? *listed_ : AttachedDevices();
    // list may be null only when there are no records to write.
    if (count == nullptr || (list == nullptr && !attached.empty()))
        return Finish(line, FtInvalidParameter);
    // Like the real driver, one record per listed device, whatever count was passed in.
    for (std::size_t i = 0; i < attached.size(); ++i) {
        const Device& device = *attached[i];
        DeviceInfoRecord& record = list[i];
        // Open in another process: listed as open, without serial number and description.
        const bool elsewhere = !device.IsOpen() && device.OpenElsewhere();
        record.Flags = device.IsOpen() || elsewhere ? RecordFlagOpen : 0;
        record.Type = RecordTypeFt232r;
        record.ID = RecordUsbId;
        // Location ids are 1 plus the adapter's index in the configuration, so the first adapter
        // is 1.
        record.LocId = static_cast<std::uint32_t>(device.Index() + 1);
        CopyField(record.SerialNumber, sizeof record.SerialNumber,
                  elsewhere ? std::string() : device.Config().serial);
        CopyField(record.Description, sizeof record.Description,
                  elsewhere ? std::string() : device.Config().description);
        record.ftHandle = reinterpret_cast<FtHandle>(device.Handle());
    }
    *count = static_cast<std::uint32_t>(attached.size());
    line.Add("status", FtOk).Add("count", *count);
    log_.Write(line);
    return FtOk;
}

FtStatus Driver::Open(int deviceNumber, FtHandle* handle) {
    QUORVEL_SIM_CALL("FT_Open");
    line.Add("device", deviceNumber);
    if (!configError_.empty()) return Finish(line, FtIoError);
    if (const FtStatus fault = InjectedFault("FT_Open")) return Finish(line, fault);
    const std::vector<Device*> attached = AttachedDevices();
    // The number indexes the devices attached now, not the list FT_CreateDeviceInfoList kept; an
    // out-of-range number is reported before a null handle pointer.
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= attached.size())
        return Finish(line, FtDeviceNotFound);
    if (handle == nullptr) return Finish(line, FtInvalidParameter);
    return OpenDevice(*attached[static_cast<std::size_t>(deviceNumber)], handle, line, now);
}

FtStatus Driver::OpenEx(void* arg, std::uint32_t flags, FtHandle* handle) {
    QUORVEL_SIM_CALL("FT_OpenEx");
    const char* text = static_cast<const char*>(arg);
    std::string wanted = text == nullptr ? std::string() : std::string(text);
    // Values in the log hold no spaces.
    std::string shown = wanted;
    std::replace(shown.begin(), shown.end(), ' ', '_');
    line.Add("flags", flags).Add("arg", shown.empty() ? std::string("-") : shown);
    if (!configError_.empty()) return Finish(line, FtIoError);
    if (const FtStatus fault = InjectedFault("FT_OpenEx")) return Finish(line, fault);
    if (text == nullptr || handle == nullptr ||
        (flags != FtOpenBySerialNumber && flags != OpenByDescription))
        return Finish(line, FtInvalidParameter);
    // The first attached device whose serial number or description equals the whole argument is
    // opened; no match answers FtDeviceNotFound.
    for (Device* device : AttachedDevices()) {
        const AdapterConfig& config = device->Config();
        if ((flags == FtOpenBySerialNumber ? config.serial : config.description) == wanted)
            return OpenDevice(*device, handle, line, now);
    }
    return Finish(line, FtDeviceNotFound);
}

FtStatus Driver::Close(FtHandle handle) {
    QUORVEL_SIM_CALL("FT_Close");
    line.Add("handle", HandleId(handle));
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_Close", handle, line, device)) return status;
    device->Closed();
    // Forgets the handle's last poll so lastPoll_ keeps no entry for it after the close.
    lastPoll_.erase(reinterpret_cast<std::uintptr_t>(handle));
    line.Add("adapter", device->Index());
    return Finish(line, FtOk);
}

FtStatus Driver::Read(FtHandle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read) {
    QUORVEL_SIM_CALL("FT_Read");
    line.Add("handle", HandleId(handle)).Add("length", toRead);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_Read", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    if (buffer == nullptr && toRead > 0) return Finish(line, FtInvalidParameter);
    // Like the real driver, wait up to the read time-out for the bytes asked for.
    const Micros deadline = now + static_cast<Micros>(device->Settings().readTimeoutMs) * 1000;
    while (device->Queued() < toRead && Now() < deadline) {
        // The lock is dropped while sleeping so that other calls, such as a write or a close from
        // another thread, can run; the handle is looked up again afterwards because it may have
        // been closed meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ReadPollMs));
        lock.lock();
        device = Find(handle);
        if (device == nullptr) return Finish(line, FtInvalidHandle);
        const Micros later = Now();
        // Devices are brought up to the new time before the queue is checked again.
        for (auto& each : devices_) each->Advance(later);
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::size_t count = device->Read(bytes, toRead);
    if (read != nullptr) *read = static_cast<std::uint32_t>(count);
    line.Add("status", FtOk)
        .Add("read", static_cast<std::int64_t>(count))
        .AddHex("data", bytes, count);
    log_.Write(line);
    return FtOk;
}

FtStatus Driver::Write(FtHandle handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* written) {
    QUORVEL_SIM_CALL("FT_Write");
    line.Add("handle", HandleId(handle)).Add("length", toWrite);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_Write", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    if (buffer == nullptr && toWrite > 0) return Finish(line, FtInvalidParameter);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const bool garbled = !device->LinkMatches();
    const bool held = device->Settings().flow != 0;
    // The line is written before the chip reacts, so that the write comes before its effects.
    line.Add("status", FtOk);
    // With any flow control set, the caller is told 0 bytes went out, yet every byte is logged and
    // passed to the device.
    const std::size_t count = held ? 0 : toWrite;
    line.Add("written", static_cast<std::int64_t>(count)).AddHex("data", bytes, toWrite);
    if (garbled) line.Add("garbled", 1);
    if (held) line.Add("held", 1);
    log_.Write(line);
    device->Write(bytes, toWrite, now);
    if (written != nullptr) *written = static_cast<std::uint32_t>(count);
    return FtOk;
}

FtStatus Driver::SetBaudRate(FtHandle handle, std::uint32_t baud) {
    QUORVEL_SIM_CALL("FT_SetBaudRate");
    line.Add("handle", HandleId(handle)).Add("baud", baud);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_SetBaudRate", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    // Zero is the only refused rate; any other value is stored as given.
    if (baud == 0) return Finish(line, FtInvalidBaudRate);
    device->Settings().baud = baud;
    return Finish(line, FtOk);
}

FtStatus Driver::SetDataCharacteristics(FtHandle handle, std::uint8_t wordLength,
                                        std::uint8_t stopBits, std::uint8_t parity) {
    QUORVEL_SIM_CALL("FT_SetDataCharacteristics");
    line.Add("handle", HandleId(handle))
        .Add("bits", wordLength)
        .Add("stop", stopBits)
        .Add("parity", parity);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_SetDataCharacteristics", handle, line, device))
        return status;
    line.Add("adapter", device->Index());
    PortSettings& settings = device->Settings();
    settings.wordLength = wordLength;
    settings.stopBits = stopBits;
    settings.parity = parity;
    return Finish(line, FtOk);
}

FtStatus Driver::SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t writeMs) {
    QUORVEL_SIM_CALL("FT_SetTimeouts");
    line.Add("handle", HandleId(handle)).Add("read", readMs).Add("write", writeMs);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_SetTimeouts", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    device->Settings().readTimeoutMs = readMs;
    device->Settings().writeTimeoutMs = writeMs;
    return Finish(line, FtOk);
}

FtStatus Driver::SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t xon,
                                std::uint8_t xoff) {
    QUORVEL_SIM_CALL("FT_SetFlowControl");
    line.Add("handle", HandleId(handle)).Add("flow", flow).Add("xon", xon).Add("xoff", xoff);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_SetFlowControl", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    device->Settings().flow = flow;
    device->Settings().xon = xon;
    device->Settings().xoff = xoff;
    return Finish(line, FtOk);
}

FtStatus Driver::GetQueueStatus(FtHandle handle, std::uint32_t* rxBytes) {
    QUORVEL_SIM_CALL("FT_GetQueueStatus");
    line.Add("handle", HandleId(handle));
    // Not routed through Begin: an adapter that is detached but not unplugged still answers, and
    // every outcome, errors included, goes through the change check below.
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    FtStatus status = FtOk;
    std::uint32_t queued = 0;
    Device* device = nullptr;
    std::uint32_t poll = 0;
    if (!configError_.empty()) {
        status = FtIoError;
    } else if (const FtStatus fault = InjectedFault("FT_GetQueueStatus")) {
        status = fault;
    } else if ((device = Find(handle)) == nullptr) {
        status = FtInvalidHandle;
    } else if (device->Unplugged()) {
        status = FtIoError;
    } else {
        // The poll's number from CountPoll is looked up in invalidHandleAtPoll; with a list
        // holding 3, poll number 3 answers FtInvalidHandle, logs handle-lost and closes the
        // device.
        poll = device->CountPoll();
        const auto& lost = device->Config().invalidHandleAtPoll;
        if (std::find(lost.begin(), lost.end(), poll) != lost.end()) {
            status = FtInvalidHandle;
            log_.Write(LogLine(now, "handle-lost")
                           .Add("adapter", device->Index())
                           .Add("handle", HandleId(handle)));
            device->Closed();
        } else {
            queued = static_cast<std::uint32_t>(device->Queued());
            // The poll is counted even when rxBytes is null.
            if (rxBytes == nullptr) status = FtInvalidParameter;
        }
    }
    // rxBytes is written only on FtOk, which the null check above leaves only for a usable
    // pointer.
    if (status == FtOk) *rxBytes = queued;
    const std::pair<FtStatus, std::uint32_t> result{status, queued};
    const auto previous = lastPoll_.find(id);
    // A poll is logged when its status or count differs from the handle's last poll, or always
    // with logAllPolls set; a handle's first poll is always logged. poll stays 0, and is left out,
    // when the call stopped before counting.
    const bool changed = previous == lastPoll_.end() || previous->second != result;
    lastPoll_[id] = result;
    if (config_.logAllPolls || changed) {
        if (device != nullptr) line.Add("adapter", device->Index());
        line.Add("status", status);
        if (status == FtOk) line.Add("queued", queued);
        if (poll != 0) line.Add("poll", poll);
        log_.Write(line);
    }
    // Only a successful poll is reported to the device.
    if (status == FtOk) device->PollSeen(now);
    return status;
}

FtStatus Driver::SetLatencyTimer(FtHandle handle, std::uint8_t ms) {
    QUORVEL_SIM_CALL("FT_SetLatencyTimer");
    line.Add("handle", HandleId(handle)).Add("latency", ms);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_SetLatencyTimer", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    // With MinLatencyMs at 2, only 0 and 1 are refused.
    if (ms < MinLatencyMs) return Finish(line, FtInvalidParameter);
    device->SetLatencyTimer(ms);
    return Finish(line, FtOk);
}

FtStatus Driver::Purge(FtHandle handle, std::uint32_t mask) {
    QUORVEL_SIM_CALL("FT_Purge");
    line.Add("handle", HandleId(handle)).Add("mask", mask);
    Device* device = nullptr;
    if (const FtStatus status = Begin("FT_Purge", handle, line, device)) return status;
    line.Add("adapter", device->Index());
    device->Purge(mask);
    return Finish(line, FtOk);
}

// `which`: 0 DTR, 1 RTS.
FtStatus Driver::LineCall(const char* entry, FtHandle handle, int which, bool level) {
    QUORVEL_SIM_CALL(entry);
    line.Add("handle", HandleId(handle));
    Device* device = nullptr;
    if (const FtStatus status = Begin(entry, handle, line, device)) return status;
    // Only the named line takes the new level; the other keeps its current one, so SetRts leaves
    // DTR as it was.
    const PortSettings before = device->Settings();
    const bool dtr = which == 0 ? level : before.dtr;
    const bool rts = which == 1 ? level : before.rts;
    line.Add("adapter", device->Index())
        .Add("status", FtOk)
        .Add("dtr", dtr ? 1 : 0)
        .Add("rts", rts ? 1 : 0);
    // The line is logged before SetLines, so the call appears before the chip's reaction to it.
    log_.Write(line);
    device->SetLines(dtr, rts, now);
    return FtOk;
}

FtStatus Driver::SetDtr(FtHandle handle) {
    return LineCall("FT_SetDtr", handle, 0, true);
}
FtStatus Driver::ClrDtr(FtHandle handle) {
    return LineCall("FT_ClrDtr", handle, 0, false);
}
FtStatus Driver::SetRts(FtHandle handle) {
    return LineCall("FT_SetRts", handle, 1, true);
}
FtStatus Driver::ClrRts(FtHandle handle) {
    return LineCall("FT_ClrRts", handle, 1, false);
}

}  // namespace quorvel::sim
