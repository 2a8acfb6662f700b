#include "support/fake_driver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "adapter/device_list.h"
#include "sim_flash.h"
#include "sim_mcu.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel::fake {

namespace {

// Per-adapter state, indexed like FakeState::adapters. Close leaves `handle` set, but the handle
// is accepted only while it is in liveHandles.
struct DeviceState {
    bool open = false;
    FtHandle handle = nullptr;
    bool dtr = false;
    bool rts = false;
};

// Shared fake state. Its fields are read and written with `mutex` held, including by the chip's
// log callback, which runs inside locked calls.
struct FakeState {
    std::mutex mutex;
    std::vector<AdapterEntry> adapters;
    std::vector<DeviceState> devices;
    // DeviceOf looks the handle up here, and that lookup is the only handle check. Close erases
    // the entry, and ChangeAdapters rebuilds the map.
    std::map<FtHandle, std::size_t> liveHandles;  // open handle -> device index
    // Fake pointer values, stepping by 0x10 per successful Open: the first is 0x1000, the next
    // 0x1010. Install does not reset this, so handle values are not reused within a process.
    std::uintptr_t nextHandle = 0x1000;

    // FIFO of bytes the adapter "sends". Read consumes it, GetQueueStatus reports its size, and
    // Purge with mask bit 0 empties it.
    std::deque<std::uint8_t> replies;
    std::vector<Frame> frames;
    std::vector<std::string> events;
    // 1-based count of GetQueueStatus calls. It is incremented before any check, so failing polls
    // are counted too.
    std::uint32_t polls = 0;

    // Each counter makes that many next calls fail with the paired status, losing one per failure.
    // shortReads makes reads succeed with zero bytes.
    std::uint32_t failWrites = 0, failReads = 0, failPolls = 0, shortReads = 0, failOpens = 0;
    FtStatus writeStatus = FtIoError, readStatus = FtIoError, pollStatus = FtIoError,
             openStatus = FtDeviceNotOpened;
    // Poll number to status. It is checked before failPolls and never erased, so a matching poll
    // does not consume a failPolls count.
    std::map<std::uint32_t, FtStatus> pollStatusAt;
    // Once set, every driver call fails with FtIoError before any handle check.
    bool unplugged = false;

    std::function<void(const std::vector<std::uint8_t>&)> onWrite;
    std::function<void(std::uint32_t)> onPoll;

    // The simulated adapter's chip, held in its bootloader; `chipClock` orders what it receives.
    std::unique_ptr<sim::Mcu> chip;
    // Time stamps passed to Receive. BootloaderAnswer keeps them strictly increasing.
    sim::Micros chipClock = 0;
    // Raised only by the chip's log callback in StartChip.
    std::size_t programmedBlocks = 0;
};

// Function-local static: one state for the whole process, built on first use. Tests share it, and
// Install resets it.
FakeState& State() {
    static FakeState state;
    return state;
}

// A chip with an erased firmware area that has answered a probe: the next packet is taken.
// Caller holds the lock.
void StartChip(FakeState& s) {
    // The flash starts fully erased and then gets the bootloader, so the firmware area reads
    // ErasedByte until blocks are programmed.
    sim::ChipFlash flash;
    flash.fill(ErasedByte);
    sim::InstallBootloader(flash);
    s.programmedBlocks = 0;
    s.chipClock = 0;
    // The callback captures the static state by reference. It counts a block only when a log line
    // has both " block " and "result=programmed", so refused packets are not counted.
    s.chip = std::make_unique<sim::Mcu>(
        0, sim::AdapterConfig{}, flash, sim::Micros{0}, [&s](const sim::LogLine& line) {
            if (line.Text().find(" block ") != std::string::npos &&
                line.Text().find("result=programmed") != std::string::npos) {
                ++s.programmedBlocks;
            }
        });
    s.chip->Reset(0);
    // The probe is fed at time 1 and its reply discarded, so tests start after the handshake and
    // that reply never reaches `replies`.
    s.chip->Receive(sim::ProbeByte, ++s.chipClock);
    s.chip->TakeOutput();
}

// Looks up the device of an open handle; false when the handle is not open.
bool DeviceOf(FakeState& s, FtHandle handle, std::size_t& index) {
    const auto found = s.liveHandles.find(handle);
    if (found == s.liveHandles.end()) return false;
    index = found->second;
    return true;
}

FtStatus CreateDeviceInfoList(std::uint32_t* count) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.events.push_back("CreateDeviceInfoList");
    if (s.unplugged) return FtIoError;
    *count = static_cast<std::uint32_t>(s.adapters.size());
    return FtOk;
}

FtStatus GetDeviceInfoList(DeviceInfoRecord* list, std::uint32_t* count) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.events.push_back("GetDeviceInfoList");
    if (s.unplugged) return FtIoError;
    // Fills at most the caller's capacity in *count and writes back how many were filled. For
    // example, capacity 1 with three adapters fills one record and sets *count to 1.
    const std::size_t n = std::min<std::size_t>(*count, s.adapters.size());
    for (std::size_t i = 0; i < n; ++i) {
        DeviceInfoRecord& record = list[i];
        // Zeroing, then copying at most size-1 characters, keeps each string NUL-terminated even
        // when the source is longer.
        std::memset(&record, 0, sizeof record);
        std::strncpy(record.SerialNumber, s.adapters[i].serial.c_str(),
                     sizeof record.SerialNumber - 1);
        std::strncpy(record.Description, s.adapters[i].description.c_str(),
                     sizeof record.Description - 1);
        // As the driver does: the handle of an open device.
        if (s.devices[i].open) record.ftHandle = s.devices[i].handle;
    }
    *count = static_cast<std::uint32_t>(n);
    return FtOk;
}

FtStatus Open(int deviceNumber, FtHandle* handle) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.events.push_back("Open " + std::to_string(deviceNumber));
    if (s.unplugged) return FtIoError;
    // Scripted open failures come before the index check, so an out-of-range index still consumes
    // one.
    if (s.failOpens > 0) {
        --s.failOpens;
        return s.openStatus;
    }
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= s.devices.size()) {
        return FtDeviceNotOpened;
    }
    DeviceState& device = s.devices[static_cast<std::size_t>(deviceNumber)];
    // A second Open of an open device fails, as the driver's exclusive open does.
    if (device.open) return FtDeviceNotOpened;
    device.open = true;
    device.handle = reinterpret_cast<FtHandle>(s.nextHandle);
    s.nextHandle += 0x10;
    s.liveHandles[device.handle] = static_cast<std::size_t>(deviceNumber);
    *handle = device.handle;
    return FtOk;
}

FtStatus Close(FtHandle handle) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.events.push_back("Close");
    if (s.unplugged) return FtIoError;
    std::size_t index = 0;
    if (!DeviceOf(s, handle, index)) return FtInvalidHandle;
    s.liveHandles.erase(handle);
    s.devices[index].open = false;
    return FtOk;
}

FtStatus Read(FtHandle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Built once so every outcome logs the same prefix, for example "Read 256 -> 3" or "Read 256
    // failed".
    const std::string call = "Read " + std::to_string(toRead);
    if (s.unplugged) {
        s.events.push_back(call + " failed");
        return FtIoError;
    }
    std::size_t index = 0;
    if (!DeviceOf(s, handle, index)) {
        s.events.push_back(call + " failed");
        return FtInvalidHandle;
    }
    if (s.failReads > 0) {
        --s.failReads;
        s.events.push_back(call + " failed");
        return s.readStatus;
    }
    std::uint32_t got = 0;
    // A short read uses up one count and returns FtOk with zero bytes; the queued replies stay.
    if (s.shortReads > 0) {
        --s.shortReads;
    } else {
        // Delivers min(toRead, queued). With 5 bytes queued and toRead 3, three are copied and
        // removed and two remain.
        got = static_cast<std::uint32_t>(std::min<std::size_t>(toRead, s.replies.size()));
        std::copy_n(s.replies.begin(), got, static_cast<std::uint8_t*>(buffer));
        s.replies.erase(s.replies.begin(), s.replies.begin() + got);
    }
    *read = got;
    s.events.push_back(call + " -> " + std::to_string(got));
    return FtOk;
}

FtStatus Write(FtHandle handle, void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    auto& s = State();
    std::function<void(const std::vector<std::uint8_t>&)> hook;
    // Copied before locking, so the hook later gets its own vector after the lock is gone.
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer),
                                    static_cast<std::uint8_t*>(buffer) + toWrite);
    {
        std::lock_guard lock(s.mutex);
        s.events.push_back("Write " + std::to_string(toWrite));
        std::size_t index = 0;
        FtStatus status = FtOk;
        if (s.unplugged) {
            status = FtIoError;
        } else if (!DeviceOf(s, handle, index)) {
            status = FtInvalidHandle;
        } else if (s.failWrites > 0) {
            --s.failWrites;
            status = s.writeStatus;
        }
        DeviceState device;
        if (index < s.devices.size()) device = s.devices[index];
        // Failed writes are kept too, with `failed` set, which is why WriteCount and CountFrames
        // include them.
        s.frames.push_back(Frame{bytes, device.dtr, device.rts, status != FtOk});
        // Returns before *written is set, so a failing write leaves it untouched.
        if (status != FtOk) return status;
        *written = toWrite;
        // Copied under the lock and called after release, because AnswerAsBootloader's hook calls
        // QueueReply and BootloaderAnswer, which lock the same non-recursive mutex.
        hook = s.onWrite;
    }
    if (hook) hook(bytes);
    return FtOk;
}

// A call that only needs an open handle and records its name.
FtStatus SimpleCall(FtHandle handle, const std::string& name, std::size_t* device = nullptr) {
    auto& s = State();
    s.events.push_back(name);
    if (s.unplugged) return FtIoError;
    std::size_t index = 0;
    if (!DeviceOf(s, handle, index)) return FtInvalidHandle;
    if (device != nullptr) *device = index;
    return FtOk;
}

FtStatus SetBaudRate(FtHandle handle, std::uint32_t baud) {
    std::lock_guard lock(State().mutex);
    return SimpleCall(handle, "SetBaudRate " + std::to_string(baud));
}

FtStatus SetDataCharacteristics(FtHandle handle, std::uint8_t word, std::uint8_t stop,
                                std::uint8_t parity) {
    std::lock_guard lock(State().mutex);
    return SimpleCall(handle, "SetDataCharacteristics " + std::to_string(word) + " " +
                                  std::to_string(stop) + " " + std::to_string(parity));
}

FtStatus SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t writeMs) {
    std::lock_guard lock(State().mutex);
    return SimpleCall(handle,
                      "SetTimeouts " + std::to_string(readMs) + " " + std::to_string(writeMs));
}

FtStatus SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
    std::lock_guard lock(State().mutex);
    return SimpleCall(handle, "SetFlowControl " + std::to_string(flow) + " " + std::to_string(xon) +
                                  " " + std::to_string(xoff));
}

FtStatus GetQueueStatus(FtHandle handle, std::uint32_t* rxBytes) {
    auto& s = State();
    std::function<void(std::uint32_t)> hook;
    std::uint32_t number = 0;
    {
        std::lock_guard lock(s.mutex);
        // The hook runs unlocked between the two locks, so it can queue replies that this same
        // poll then reports.
        number = ++s.polls;
        hook = s.onPoll;
    }
    if (hook) hook(number);

    std::lock_guard lock(s.mutex);
    FtStatus status = FtOk;
    std::size_t index = 0;
    if (s.unplugged) {
        status = FtIoError;
    } else if (!DeviceOf(s, handle, index)) {
        status = FtInvalidHandle;
    } else if (const auto at = s.pollStatusAt.find(number); at != s.pollStatusAt.end()) {
        status = at->second;
    } else if (s.failPolls > 0) {
        --s.failPolls;
        status = s.pollStatus;
    }
    if (status != FtOk) {
        s.events.push_back("Poll status " + std::to_string(status));
        return status;
    }
    *rxBytes = static_cast<std::uint32_t>(s.replies.size());
    return FtOk;
}

FtStatus Purge(FtHandle handle, std::uint32_t mask) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    const FtStatus status = SimpleCall(handle, "Purge " + std::to_string(mask));
    // Only mask bit 0 empties the reply queue; other bits are just logged.
    if (status == FtOk && (mask & 1) != 0) s.replies.clear();
    return status;
}

// Sets one line of the handle's device.
FtStatus LineCall(FtHandle handle, const char* name, bool DeviceState::*line, bool level) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    std::size_t index = 0;
    const FtStatus status = SimpleCall(handle, name, &index);
    if (status == FtOk) s.devices[index].*line = level;
    return status;
}

FtStatus SetDtr(FtHandle h) {
    return LineCall(h, "SetDtr", &DeviceState::dtr, true);
}
FtStatus ClrDtr(FtHandle h) {
    return LineCall(h, "ClrDtr", &DeviceState::dtr, false);
}
FtStatus SetRts(FtHandle h) {
    return LineCall(h, "SetRts", &DeviceState::rts, true);
}
FtStatus ClrRts(FtHandle h) {
    return LineCall(h, "ClrRts", &DeviceState::rts, false);
}

}  // namespace

// Resets the counters, queues, hooks and chip under the lock. The stored fault statuses and
// nextHandle are kept and only replaced by the next Fail* call or Open.
void Install(std::vector<AdapterEntry> adapters) {
    auto& s = State();
    {
        std::lock_guard lock(s.mutex);
        s.adapters = std::move(adapters);
        // Every adapter starts closed with both lines low.
        s.devices.assign(s.adapters.size(), DeviceState{});
        s.liveHandles.clear();
        s.replies.clear();
        s.frames.clear();
        s.events.clear();
        s.polls = 0;
        s.failWrites = s.failReads = s.failPolls = s.shortReads = s.failOpens = 0;
        s.pollStatusAt.clear();
        s.unplugged = false;
        s.onWrite = nullptr;
        s.onPoll = nullptr;
        StartChip(s);
    }
    D2xxApiTable table;
    table.CreateDeviceInfoList = &CreateDeviceInfoList;
    table.GetDeviceInfoList = &GetDeviceInfoList;
    table.Open = &Open;
    table.Close = &Close;
    table.Read = &Read;
    table.Write = &Write;
    table.SetBaudRate = &SetBaudRate;
    table.SetDataCharacteristics = &SetDataCharacteristics;
    table.SetTimeouts = &SetTimeouts;
    table.SetFlowControl = &SetFlowControl;
    table.GetQueueStatus = &GetQueueStatus;
    table.Purge = &Purge;
    table.SetDtr = &SetDtr;
    table.ClrDtr = &ClrDtr;
    table.SetRts = &SetRts;
    table.ClrRts = &ClrRts;
    InstallD2xx(table);
}

void ChangeAdapters(std::vector<AdapterEntry> adapters) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Each new adapter whose serial matches an old one takes over its state and handle; the others
    // start closed. Old handles not matched are dropped. For example, old [A open, B] and new [B,
    // A] moves A's handle to index 1.
    std::vector<DeviceState> devices(adapters.size());
    std::map<FtHandle, std::size_t> liveHandles;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        for (std::size_t old = 0; old < s.adapters.size(); ++old) {
            if (s.adapters[old].serial != adapters[i].serial) continue;
            devices[i] = s.devices[old];
            if (devices[i].open) liveHandles[devices[i].handle] = i;
            break;
        }
    }
    s.adapters = std::move(adapters);
    s.devices = std::move(devices);
    s.liveHandles = std::move(liveHandles);
}

bool InstallAndOpen(std::int32_t index) {
    Install();
    // OpenAdapter runs only when enumeration found at least one adapter.
    return EnumerateAdapters() > 0 && OpenAdapter(index);
}

void QueueReply(const std::vector<std::uint8_t>& bytes) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.replies.insert(s.replies.end(), bytes.begin(), bytes.end());
}

std::size_t QueuedReplyBytes() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.replies.size();
}

void SetOnWrite(std::function<void(const std::vector<std::uint8_t>&)> hook) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.onWrite = std::move(hook);
}

void SetOnPoll(std::function<void(std::uint32_t)> hook) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.onPoll = std::move(hook);
}

std::vector<std::uint8_t> BootloaderAnswer(const std::vector<std::uint8_t>& frame) {
    // With byte 3 equal to L, a frame is whole only at exactly PacketHeader + L + 1 bytes. Longer
    // or shorter frames get an empty answer without reaching the chip.
    const bool wholePacket =
        frame.size() > sim::PacketHeader && frame.size() == sim::PacketHeader + frame[3] + 1u;
    if (!IsProbe(frame) && !wholePacket) return {};
    auto& s = State();
    std::lock_guard lock(s.mutex);
    for (const std::uint8_t byte : frame) {
        // Every byte arrives after the one before it and after any programming has finished.
        s.chipClock = std::max(s.chipClock + 1, s.chip->BusyUntil());
        s.chip->Receive(byte, s.chipClock);
    }
    std::vector<std::uint8_t> answer;
    // Draining the output keeps answers from leaking into the next call; the send times are
    // dropped.
    for (const sim::ChipByte& sent : s.chip->TakeOutput()) answer.push_back(sent.value);
    return answer;
}

void AnswerAsBootloader() {
    // Runs inside Write after the lock is released, so the answer is queued before Write returns
    // to its caller.
    SetOnWrite([](const std::vector<std::uint8_t>& frame) { QueueReply(BootloaderAnswer(frame)); });
}

void FailWrites(std::uint32_t count, FtStatus status) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Replaces any remaining count rather than adding to it.
    s.failWrites = count;
    s.writeStatus = status;
}

void FailReads(std::uint32_t count, FtStatus status) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.failReads = count;
    s.readStatus = status;
}

void FailPolls(std::uint32_t count, FtStatus status) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.failPolls = count;
    s.pollStatus = status;
}

void ShortReads(std::uint32_t count) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.shortReads = count;
}

void PollStatusAt(std::uint32_t pollNumber, FtStatus status) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Entries stay until the next Install clears them.
    s.pollStatusAt[pollNumber] = status;
}

void Unplug() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Only Install clears this.
    s.unplugged = true;
}

void FailOpens(std::uint32_t count, FtStatus status) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    s.failOpens = count;
    s.openStatus = status;
}

std::vector<Frame> Frames() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.frames;
}

std::vector<std::string> Events() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.events;
}

std::uint32_t PollCount() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.polls;
}

std::size_t WriteCount() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.frames.size();
}

bool Dtr(std::int32_t index) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // at throws std::out_of_range when the index is past the current adapter list.
    return s.devices.at(static_cast<std::size_t>(index)).dtr;
}

bool Rts(std::int32_t index) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.devices.at(static_cast<std::size_t>(index)).rts;
}

bool IsOpen(std::int32_t index) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.devices.at(static_cast<std::size_t>(index)).open;
}

FlashImageBytes FakeFlash() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // The copy below relies on both arrays having the same size.
    static_assert(sizeof(FlashImageBytes) == sizeof(sim::ChipFlash));
    FlashImageBytes flash;
    std::copy(s.chip->Flash().begin(), s.chip->Flash().end(), flash.begin());
    return flash;
}

std::size_t ProgrammedBlocks() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.programmedBlocks;
}

bool IsProbe(const std::vector<std::uint8_t>& frame) {
    return frame.size() == 1 && frame[0] == ProbeByte;
}

bool IsBlock(const std::vector<std::uint8_t>& frame) {
    // Byte 3 is the data length, and the total must equal it plus BlockOverhead. For example, byte
    // 3 of 64 needs exactly 64 + BlockOverhead bytes.
    return frame.size() > BlockOverhead && frame[0] == BlockLeadByte &&
           frame.size() == frame[3] + BlockOverhead;
}

std::int32_t BlockOffset(const std::vector<std::uint8_t>& frame) {
    // Big-endian from bytes 1 and 2: 0x7F, 0x00 gives 0x7F00. at throws on frames shorter than
    // three bytes.
    return (frame.at(1) << 8) | frame.at(2);
}

std::size_t CountFrames(const std::function<bool(const Frame&)>& match) {
    // Counts over a snapshot taken under the lock, so `match` runs unlocked and may call back into
    // the fake.
    const std::vector<Frame> frames = Frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), match));
}

}  // namespace quorvel::fake
