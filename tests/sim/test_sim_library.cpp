// The simulated adapter as the program meets it: loaded through LoadD2xx and driven through its
// entry points, with the event log and flash dumps read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "adapter/d2xx_api.h"
#include "sim_session.h"

namespace quorvel {
namespace {

using simtest::LogRecord;
using simtest::SimSession;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t Probe = 0xC1;
const Bytes CK = {0x43, 0x4B};
const Bytes K = {0x4B};
// Bound for replies in realistic mode: far above the modelled delays, far below a hang.
constexpr auto ReplyBound = std::chrono::seconds(3);

void Load() {
    std::string error;
    ASSERT_TRUE(LoadD2xx(QUORVEL_SIM_LIBRARY, &error)) << error;
}

FtHandle Open(int index) {
    FtHandle handle = nullptr;
    EXPECT_EQ(D2xxApi.Open(index, &handle), FtOk);
    return handle;
}

void SetLink(FtHandle h) {
    EXPECT_EQ(D2xxApi.SetBaudRate(h, 500000), FtOk);
    EXPECT_EQ(D2xxApi.SetDataCharacteristics(h, 8, 0, 0), FtOk);
    EXPECT_EQ(D2xxApi.SetFlowControl(h, 0, 0, 0), FtOk);
    EXPECT_EQ(D2xxApi.SetTimeouts(h, 5000, 5000), FtOk);
}

void Write(FtHandle h, Bytes bytes) {
    std::uint32_t written = 0;
    EXPECT_EQ(D2xxApi.Write(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written),
              FtOk);
}

std::uint32_t Queued(FtHandle h) {
    std::uint32_t queued = 0;
    EXPECT_EQ(D2xxApi.GetQueueStatus(h, &queued), FtOk);
    return queued;
}

Bytes ReadAll(FtHandle h) {
    Bytes bytes(256);
    std::uint32_t read = 0;
    EXPECT_EQ(D2xxApi.Read(h, bytes.data(), Queued(h), &read), FtOk);
    bytes.resize(read);
    return bytes;
}

// Both lines away from and then to the level that resets a normally wired adapter.
void PulseReset(FtHandle h) {
    D2xxApi.ClrDtr(h);
    D2xxApi.ClrRts(h);
    D2xxApi.SetDtr(h);
    D2xxApi.SetRts(h);
}

Bytes BlockPacket(std::size_t address, std::uint8_t fill) {
    Bytes packet = {0x00, static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint8_t>(address), 64};
    for (int i = 0; i < 64; ++i) packet.push_back(static_cast<std::uint8_t>(fill + i));
    const unsigned sum = std::accumulate(packet.begin(), packet.end(), 0u);
    packet.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return packet;
}

TEST(SimDriver, HandlesAndOpensBehaveLikeTheDriver) {
    SimSession session("adapter = QVA | A\nadapter = QVB | B");
    Load();
    FtHandle a = Open(0);
    FtHandle again = nullptr;
    EXPECT_EQ(D2xxApi.Open(0, &again), FtDeviceNotOpened);  // already open
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(D2xxApi.Open(2, &again), FtDeviceNotFound);  // no such device
    EXPECT_EQ(D2xxApi.Open(-1, &again), FtDeviceNotFound);
    FtHandle b = Open(1);
    EXPECT_NE(a, b);
    EXPECT_EQ(D2xxApi.Close(a), FtOk);
    // A closed handle answers "invalid handle" everywhere.
    std::uint32_t n = 0;
    EXPECT_EQ(D2xxApi.Close(a), FtInvalidHandle);
    EXPECT_EQ(D2xxApi.GetQueueStatus(a, &n), FtInvalidHandle);
    EXPECT_EQ(D2xxApi.SetDtr(a), FtInvalidHandle);
    EXPECT_EQ(D2xxApi.Write(a, &n, 1, &n), FtInvalidHandle);
    EXPECT_EQ(D2xxApi.SetBaudRate(a, 500000), FtInvalidHandle);
    EXPECT_EQ(D2xxApi.Purge(nullptr, 3), FtInvalidHandle);
    EXPECT_EQ(D2xxApi.SetLatencyTimer(a, 2), FtInvalidHandle);
    FtHandle reopened = Open(0);
    EXPECT_NE(reopened, a);  // handles are never reused
    EXPECT_EQ(D2xxApi.Purge(b, 3), FtOk);

    DeviceInfoRecord records[2] = {};
    std::uint32_t count = 0;
    EXPECT_EQ(D2xxApi.GetDeviceInfoList(records, &count), FtOk);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(records[0].Flags & 1u, 1u);
    EXPECT_EQ(records[0].ftHandle, reopened);
    EXPECT_STREQ(records[1].SerialNumber, "QVB");
}

TEST(SimDriver, LatencyTimerTakesTwoTo255Milliseconds) {
    SimSession session("adapter = QVA | A");
    Load();
    ASSERT_NE(D2xxApi.SetLatencyTimer, nullptr);
    FtHandle h = Open(0);
    const struct {
        std::uint8_t ms;
        FtStatus status;
    } cases[] = {{0, 6}, {1, 6}, {2, FtOk}, {16, FtOk}, {255, FtOk}};
    for (const auto& c : cases) EXPECT_EQ(D2xxApi.SetLatencyTimer(h, c.ms), c.status) << int{c.ms};
    std::vector<std::string> logged;
    for (const LogRecord& r : session.Calls())
        if (r.name == "FT_SetLatencyTimer")
            logged.push_back(r.Field("latency") + ":" + r.Field("status") + ":" +
                             r.Field("adapter"));
    EXPECT_EQ(logged, (std::vector<std::string>{"0:6:0", "1:6:0", "2:0:0", "16:0:0", "255:0:0"}));
}

TEST(SimDriver, SettingsSurviveReopenAndAMisSetPortGarblesTheBytes) {
    SimSession session("adapter = QVA | A");
    Load();
    FtHandle h = Open(0);
    PulseReset(h);      // the bootloader now waits for the probe
    Write(h, {Probe});  // at 9600 baud: garbled, not a probe
    EXPECT_EQ(Queued(h), 0u);
    SetLink(h);
    D2xxApi.ClrDtr(h);
    ASSERT_EQ(D2xxApi.Close(h), FtOk);
    h = Open(0);  // nothing set on the new handle
    Write(h, {Probe});
    EXPECT_EQ(ReadAll(h), CK);

    const auto writes = [&] {
        std::vector<LogRecord> out;
        for (const LogRecord& r : session.Calls())
            if (r.name == "FT_Write") out.push_back(r);
        return out;
    }();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].Field("garbled"), "1");
    EXPECT_EQ(writes[1].Field("garbled"), "");
    EXPECT_EQ(writes[1].Field("data"), "C1");
    // The lines kept their levels too: DTR clear, RTS still set from the reset.
    D2xxApi.ClrRts(h);
    EXPECT_EQ(session.Calls().back().Field("dtr"), "0");
}

struct BootCase {
    const char* name;
    std::string settings;
    std::vector<const char*> lines;  // line calls in order
    bool answers;                    // the probe afterwards is answered
    const char* lastStart;           // the last start-up event: "bootloader" or "application"
    friend void PrintTo(const BootCase& c, std::ostream* out) { *out << c.name; }
};

class SimBoot : public testing::TestWithParam<BootCase> {};

TEST_P(SimBoot, ResetAndStartUpRules) {
    const BootCase& c = GetParam();
    SimSession session("adapter = QVA | A\nprobe_window_ms = 60000\n" + c.settings);
    Load();
    FtHandle h = Open(0);
    SetLink(h);
    for (const std::string line : c.lines) {
        if (line == "SetDtr") D2xxApi.SetDtr(h);
        if (line == "SetRts") D2xxApi.SetRts(h);
        if (line == "ClrDtr") D2xxApi.ClrDtr(h);
        if (line == "ClrRts") D2xxApi.ClrRts(h);
    }
    Write(h, {Probe});
    EXPECT_EQ(ReadAll(h), c.answers ? CK : Bytes{});
    const auto events = session.ChipEvents();
    std::string last;
    for (const std::string& e : events)
        if (e == "bootloader" || e == "application") last = e;
    EXPECT_EQ(last, c.lastStart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimBoot,
    testing::Values(
        BootCase{"PowerOnRunsTheApplication", "", {}, false, "application"},
        BootCase{"BothSetResetsIntoTheBootloader", "", {"SetDtr", "SetRts"}, true, "bootloader"},
        BootCase{"OneLineDoesNotReset", "", {"SetRts"}, false, "application"},
        BootCase{"InvertedIgnoresBothSet",
                 "inverted = true",
                 {"SetDtr", "SetRts"},
                 false,
                 "application"},
        BootCase{"InvertedResetsOnBothClear",
                 "inverted = true",
                 {"SetDtr", "SetRts", "ClrDtr", "ClrRts"},
                 true,
                 "bootloader"},
        BootCase{"BlankChipReachesTheBootloader",
                 "flash = blank",
                 {"SetDtr", "SetRts"},
                 true,
                 "bootloader"},
        BootCase{"CodeAtZeroStartsTheApplication",
                 "flash = application",
                 {"SetDtr", "SetRts"},
                 false,
                 "application"}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

TEST(SimUpload, EveryBlockProgrammedAndDumpedBootloaderUntouched) {
    SimSession session("adapter = QVA | A\nflash_out = {dir}/flash.bin");
    Load();
    FtHandle h = Open(0);  // the first call reads the configuration and dumps the flash
    const Bytes initial = session.ReadBytes("flash.bin");
    ASSERT_EQ(initial.size(), 32768u);
    SetLink(h);
    PulseReset(h);
    Write(h, {Probe});
    ASSERT_EQ(ReadAll(h), CK);
    for (std::size_t address = 0; address < 0x7F40; address += 64) {
        Write(h, BlockPacket(address, static_cast<std::uint8_t>(address / 64)));
        ASSERT_EQ(ReadAll(h), K) << address;
    }
    const Bytes flash = session.ReadBytes("flash.bin");
    ASSERT_EQ(flash.size(), 32768u);
    for (std::size_t a = 0; a < 0x7F40; ++a)
        ASSERT_EQ(flash[a], static_cast<std::uint8_t>(a / 64 + a % 64)) << a;
    EXPECT_TRUE(std::equal(flash.begin() + 0x7F40, flash.end(), initial.begin() + 0x7F40));
    const auto events = session.ChipEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "block"), 509);
}

TEST(SimFaults, SplitProbeReplyComesOverTwoPolls) {
    SimSession session("adapter = QVA | A\nsplit_probe_reply = true");
    Load();
    FtHandle h = Open(0);
    SetLink(h);
    PulseReset(h);
    Write(h, {Probe});
    EXPECT_EQ(Queued(h), 1u);
    EXPECT_EQ(Queued(h), 2u);
    EXPECT_EQ(ReadAll(h), CK);
}

TEST(SimFaults, LateProbeReplyPrecedesTheFirstBlocksAnswer) {
    SimSession session("adapter = QVA | A\nlate_probe_reply = true");
    Load();
    FtHandle h = Open(0);
    SetLink(h);
    PulseReset(h);
    Write(h, {Probe});
    ASSERT_EQ(ReadAll(h), CK);
    Write(h, BlockPacket(0, 1));
    EXPECT_EQ(ReadAll(h), (Bytes{0x43, 0x4B, 0x4B}));
    Write(h, BlockPacket(0, 1));
    EXPECT_EQ(ReadAll(h), K);
}

TEST(SimFaults, UnpluggedAdapterFailsEveryCallWithoutInvalidHandle) {
    SimSession session("adapter = QVA | A\nunplug_after_block = 1");
    Load();
    FtHandle h = Open(0);
    SetLink(h);
    PulseReset(h);
    Write(h, {Probe});
    ASSERT_EQ(ReadAll(h), CK);
    Write(h, BlockPacket(0, 1));
    ASSERT_EQ(ReadAll(h), K);
    Write(h, BlockPacket(64, 1));
    std::uint32_t n = 0;
    EXPECT_EQ(D2xxApi.GetQueueStatus(h, &n), FtIoError);
    EXPECT_EQ(D2xxApi.Write(h, &n, 1, &n), FtIoError);
    EXPECT_EQ(D2xxApi.SetDtr(h), FtIoError);
    EXPECT_EQ(D2xxApi.Close(h), FtIoError);
    FtHandle again = nullptr;
    EXPECT_EQ(D2xxApi.Open(0, &again), FtDeviceNotFound);
}

TEST(SimFaults, RestoreBootReplyIsDroppedByThePurge) {
    SimSession session("adapter = QVA | A\nflash = application\nrestore_boot_reply = 4F4B");
    Load();
    FtHandle h = Open(0);
    SetLink(h);
    Write(h, {0x09, 0x00, 0x2C, 0xA0, 0xEF, 0x3F, 0xF0, 0x12, 0x00, 0xFF, 0xFF, 0x03});
    EXPECT_EQ(Queued(h), 2u);
    EXPECT_EQ(D2xxApi.Purge(h, 3), FtOk);
    EXPECT_EQ(Queued(h), 0u);
    PulseReset(h);  // the jump is back at 0x0000: the reset reaches the bootloader
    Write(h, {Probe});
    EXPECT_EQ(ReadAll(h), CK);
}

TEST(SimFaults, BadConfigurationFailsEveryCall) {
    SimSession session("adapter = QVA | A\ncolour = red");
    Load();
    std::uint32_t count = 7;
    EXPECT_EQ(D2xxApi.CreateDeviceInfoList(&count), FtIoError);
    FtHandle h = nullptr;
    EXPECT_EQ(D2xxApi.Open(0, &h), FtIoError);
    const auto log = session.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].name, "config-error");
}

// Polls until `want` bytes are waiting; returns when they were first seen.
std::chrono::steady_clock::time_point WaitFor(FtHandle h, std::uint32_t want) {
    const auto give_up = std::chrono::steady_clock::now() + ReplyBound;
    while (Queued(h) < want && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    return std::chrono::steady_clock::now();
}

TEST(SimRealisticTiming, RepliesWaitForWireProgrammingAndLatencyTimer) {
    SimSession session("timing = realistic\nadapter = QVA | A");
    Load();
    const auto beforeOpen = std::chrono::steady_clock::now();
    FtHandle h = Open(0);
    SetLink(h);
    PulseReset(h);
    Write(h, {Probe});
    const auto seen = WaitFor(h, 2);
    // The latency timer runs from the open: nothing reaches the host before its first expiry.
    EXPECT_GE(seen - beforeOpen, std::chrono::milliseconds(16));
    EXPECT_LT(seen - beforeOpen, ReplyBound);
    ASSERT_EQ(ReadAll(h), CK);

    const auto beforeBlock = std::chrono::steady_clock::now();
    Write(h, BlockPacket(0, 1));
    const auto acked = WaitFor(h, 1);
    // 69 bytes at 500000 baud (1380 us), then 4 ms programming, then the latency timer.
    EXPECT_GE(acked - beforeBlock, std::chrono::microseconds(1380 + 4000));
    EXPECT_LT(acked - beforeBlock, ReplyBound);
    EXPECT_EQ(ReadAll(h), K);

    // The log puts the block's programming after its last byte arrived and the K at a latency
    // expiry: at least one latency after the earlier hand-over.
    std::int64_t writeTime = 0;
    std::int64_t programmed = 0;
    for (const LogRecord& r : session.Log()) {
        if (r.name == "FT_Write" && r.Field("length") == "69") writeTime = r.time;
        if (r.name == "block") programmed = r.time;
    }
    EXPECT_GE(programmed - writeTime, 1380);
}

TEST(SimInstantTiming, RepliesAreThereAtTheNextPoll) {
    SimSession session("adapter = QVA | A");
    Load();
    FtHandle h = Open(0);
    SetLink(h);
    PulseReset(h);
    Write(h, {Probe});
    EXPECT_EQ(Queued(h), 2u);
}

// The serial numbers the driver lists now, in its order ("" for a blank one).
std::vector<std::string> ListedSerials() {
    std::uint32_t count = 0;
    EXPECT_EQ(D2xxApi.CreateDeviceInfoList(&count), FtOk);
    std::vector<DeviceInfoRecord> records(count + 4);
    EXPECT_EQ(D2xxApi.GetDeviceInfoList(records.data(), &count), FtOk);
    std::vector<std::string> serials;
    for (std::uint32_t i = 0; i < count; ++i) serials.emplace_back(records[i].SerialNumber);
    return serials;
}

TEST(SimPresence, AdaptersComeAndGoAndIndexesShift) {
    SimSession session(
        "adapter = QVA | A\npresent = {dir}/a\nadapter = QVB | B\nadapter = QVC | C\n"
        "present = {dir}/c");
    std::ofstream(session.PathOf("c")).put('1');
    Load();
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"QVB", "QVC"}));
    // Index 1 is QVC while QVA is away; once QVA is plugged in, index 1 is QVB.
    FtHandle c = Open(1);
    std::ofstream(session.PathOf("a")).put('1');
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"QVA", "QVB", "QVC"}));
    FtHandle handle = nullptr;
    EXPECT_EQ(D2xxApi.Open(2, &handle), 3u) << "index 2 is QVC now, open already";
    // Pulled out: its handle dies and it leaves the list.
    std::filesystem::remove(session.PathOf("c"));
    std::uint32_t queued = 0;
    EXPECT_EQ(D2xxApi.GetQueueStatus(c, &queued), FtInvalidHandle);
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"QVA", "QVB"}));
    std::ofstream(session.PathOf("c")).put('1');
    FtHandle again = Open(2);
    EXPECT_NE(again, c);
    std::vector<std::string> changes;
    for (const LogRecord& r : session.Log()) {
        if (r.name == "attached" || r.name == "detached")
            changes.push_back(r.name + r.Field("adapter"));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"attached0", "detached2", "attached2"}));
}

// The records describe the list FT_CreateDeviceInfoList made: an adapter plugged in between the
// two calls does not add a record the caller has no room for.
TEST(SimPresence, RecordsFollowTheCountedList) {
    SimSession session("adapter = QVA | A\nadapter = QVB | B\npresent = {dir}/b\n");
    Load();
    std::uint32_t count = 0;
    ASSERT_EQ(D2xxApi.CreateDeviceInfoList(&count), FtOk);
    ASSERT_EQ(count, 1u);
    std::ofstream(session.PathOf("b")).put('1');
    std::vector<DeviceInfoRecord> records(2);
    records[1].SerialNumber[0] = 'x';
    std::uint32_t filled = count;
    ASSERT_EQ(D2xxApi.GetDeviceInfoList(records.data(), &filled), FtOk);
    EXPECT_EQ(filled, 1u);
    EXPECT_STREQ(records[0].SerialNumber, "QVA");
    EXPECT_EQ(records[1].SerialNumber[0], 'x') << "a record beyond the counted list was written";
    // The next count sees the adapter that came.
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"QVA", "QVB"}));
}

struct OpenExCase {
    const char* name;
    std::uint32_t flags;
    const char* arg;
    FtStatus status;
    const char* adapter;  // the adapter opened, "" when none
};

void PrintTo(const OpenExCase& c, std::ostream* os) {
    *os << c.name;
}

class SimOpenEx : public ::testing::TestWithParam<OpenExCase> {};

TEST_P(SimOpenEx, OpensTheAdapterNamed) {
    const OpenExCase& c = GetParam();
    SimSession session("adapter = QVA | First\nadapter = QVB | Second");
    Load();
    ASSERT_NE(D2xxApi.OpenEx, nullptr);
    std::string arg = c.arg;
    FtHandle handle = nullptr;
    EXPECT_EQ(D2xxApi.OpenEx(arg.data(), c.flags, &handle), c.status);
    std::string opened;
    for (const LogRecord& r : session.Log()) {
        if (r.name == "FT_OpenEx" && r.Field("status") == "0") opened = r.Field("adapter");
    }
    EXPECT_EQ(opened, c.adapter);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimOpenEx,
                         ::testing::Values(OpenExCase{"BySerial", 1, "QVB", FtOk, "1"},
                                           OpenExCase{"ByDescription", 2, "First", FtOk, "0"},
                                           OpenExCase{"UnknownSerial", 1, "QVX", 2, ""},
                                           OpenExCase{"SerialAsDescription", 2, "QVA", 2, ""},
                                           OpenExCase{"UnknownFlag", 4, "QVA", 6, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimOpenEx, LibraryWithoutItLoadsWithoutIt) {
    SimSession session("adapter = QVA | A");
    std::string error;
    ASSERT_TRUE(LoadD2xx(QUORVEL_SIM_NO_OPENEX_LIBRARY, &error)) << error;
    EXPECT_EQ(D2xxApi.OpenEx, nullptr);
    EXPECT_NE(D2xxApi.Open, nullptr);
}

TEST(SimShared, FlashOfAnotherProcessIsTakenAtOpen) {
    // What another process left: the shared flash with a recognisable row, and no lock held.
    SimSession session(
        "share_dir = {dir}\nadapter = QVA | A\nflash = blank\nflash_out = {dir}/out.bin");
    std::vector<char> flash(32768, static_cast<char>(0xFF));
    std::memset(flash.data() + 0x40, 0x12, 64);
    std::ofstream(session.PathOf("adapter-0.flash"), std::ios::binary).write(flash.data(), 32768);
    Load();
    EXPECT_FALSE(std::filesystem::exists(session.PathOf("out.bin")))
        << "only the process that has the adapter open writes its dump";
    FtHandle h = Open(0);
    EXPECT_EQ(D2xxApi.Close(h), FtOk);
    const Bytes dump = session.ReadBytes("out.bin");
    ASSERT_EQ(dump.size(), 32768u);
    EXPECT_EQ(dump[0x40], 0x12);
    EXPECT_EQ(dump[0x7F], 0x12);
    EXPECT_EQ(dump[0x80], 0xFF);
}

#if !defined(_WIN32)

// In a process of its own (a child forked before this test's process loaded the library; each
// test runs in a process of its own): resets the
// adapter into its bootloader, programs block 0x0040 with `fill`, closes it and ends. Exit
// status 0 when every step was answered as expected, otherwise the number of the failed step.
[[noreturn]] void ProgramOneBlockInAnotherProcess(std::uint8_t fill) {
    std::string error;
    FtHandle h = nullptr;
    const bool open = LoadD2xx(QUORVEL_SIM_LIBRARY, &error) && D2xxApi.Open(0, &h) == FtOk &&
                      D2xxApi.SetBaudRate(h, 500000) == FtOk &&
                      D2xxApi.SetDataCharacteristics(h, 8, 0, 0) == FtOk;
    if (!open) _exit(2);
    const auto exchange = [h](Bytes bytes, const Bytes& reply) {
        std::uint32_t written = 0;
        Bytes got(256);
        std::uint32_t queued = 0;
        std::uint32_t read = 0;
        return D2xxApi.Write(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) ==
                   FtOk &&
               D2xxApi.GetQueueStatus(h, &queued) == FtOk &&
               D2xxApi.Read(h, got.data(), queued, &read) == FtOk &&
               Bytes(got.begin(), got.begin() + read) == reply;
    };
    PulseReset(h);
    if (!exchange({Probe}, CK)) _exit(3);
    if (!exchange(BlockPacket(0x40, fill), K)) _exit(4);
    _exit(D2xxApi.Close(h) == FtOk ? 0 : 5);
}

TEST(SimShared, FlashProgrammedByOneProcessIsWhatTheNextOneLoads) {
    constexpr std::uint8_t fill = 0x21;
    SimSession session(
        "share_dir = {dir}\nadapter = QVA | A\nflash = blank\nflash_out = {dir}/out.bin");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) ProgramOneBlockInAnotherProcess(fill);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: open, 3: probe, 4: block, 5: close";

    // Written back to the shared folder by the process that had the adapter open.
    const Bytes shared = session.ReadBytes("adapter-0.flash");
    ASSERT_EQ(shared.size(), 32768u);
    for (std::size_t a = 0; a < 0x7F40; ++a) {
        const int expected = a >= 0x40 && a < 0x80 ? fill + static_cast<int>(a - 0x40) : 0xFF;
        ASSERT_EQ(shared[a], expected) << a;
    }
    // The next process starts from it: its dump at its own close shows the block.
    std::filesystem::remove(session.PathOf("out.bin"));
    Load();
    FtHandle h = Open(0);
    EXPECT_EQ(D2xxApi.Close(h), FtOk);
    const Bytes dump = session.ReadBytes("out.bin");
    ASSERT_EQ(dump.size(), 32768u);
    EXPECT_TRUE(std::equal(dump.begin(), dump.begin() + 0x7F40, shared.begin()));
}

#endif  // !_WIN32

}  // namespace
}  // namespace quorvel
