// quorvel-loader through a serial port (--port) on a pseudo-terminal whose other end plays the
// simulated chip; checked from the chip's log (line changes with their cause, resets, probes,
// blocks) and its flash.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "fake_sysfs.h"
#include "pty_chip.h"
#include "serial_sequences.h"
#include "ui/messages.h"

namespace quorvel::test {
namespace {

constexpr const char* Finished = "Upload finished successful.";
constexpr const char* NoAnswer = "There is no answer from the adapter.";
// The serial-info flag that makes ftdi_sio hand received bytes over every 1 ms.
constexpr int LowLatencyFlag = 0x2000;

bool FlashHoldsImage(const sim::ChipFlash& flash) {
    return quorvel::test::FlashHoldsImage(flash.data(), flash.size());
}

ProcessResult Upload(const PtyChip& chip, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"upload", Blink, "--port", chip.PortPath(), "--quiet"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunLoader(arguments, chip.Environment());
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

template <class Match>
std::size_t Count(const std::vector<ChipEvent>& events, Match match) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match));
}

// Every setting of the port as it was before the run, but hang-up on close: that stays off, so
// that no close drops the lines (which resets an adapter wired inverted).
void ExpectSettingsBack(const termios& before, const termios& after) {
    EXPECT_NE(before.c_cflag & HUPCL, 0u);
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

TEST(SerialPort, UploadLeavesTheImageInFlashAndThePortAsItFoundIt) {
    PtyChip chip(sim::AdapterConfig{});
    const termios before = chip.PortSettings();
    const auto result = Upload(chip);
    ExpectSettingsBack(before, chip.PortSettings());
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, Finished)) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(FlashHoldsImage(chip.Flash()));

    const auto events = chip.Log();
    EXPECT_EQ(Count(events,
                    [](const ChipEvent& e) {
                        return e.name == "block" && e.Field("result") == "programmed";
                    }),
              509u);
    // One open of the port for the whole run, and one real close at its end.
    EXPECT_EQ(Count(events, [](const ChipEvent& e) { return e.Field("cause") == "open"; }), 2u);
    EXPECT_EQ(Count(events, [](const ChipEvent& e) { return e.name == "closed"; }), 1u);
    // The close leaves the lines where the sequence left them: no hang-up.
    EXPECT_EQ(Count(events, [](const ChipEvent& e) { return e.Field("cause") == "hangup"; }), 0u);
    // Low latency set at the open, the old flags back at the close.
    std::vector<int> flags;
    for (const auto& e : events) {
        if (e.name == "serial") flags.push_back(std::stoi(e.Field("flags")));
    }
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0], LowLatencyFlag);
    EXPECT_EQ(flags[1], 0);
}

class SerialSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SerialSequence, LinesMoveInOrderAfterTheFirstOpensGlitch) {
    const SequenceCase& c = GetParam();
    sim::AdapterConfig config;
    config.inverted = c.invert;
    // A firmware written without the bootloader: only the restore-boot command brings it back.
    if (c.restoreBoot) config.flash = sim::FlashStart::Application;
    PtyChip chip(config);
    std::vector<std::string> options;
    if (c.invert) options.push_back("--invert");
    if (c.restoreBoot) options.push_back("--restore-boot");
    const auto result = Upload(chip, options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(FlashHoldsImage(chip.Flash()));

    const auto events = chip.Log();
    std::vector<ChipEvent> lines;
    for (const auto& e : events) {
        if (e.name == "lines") lines.push_back(e);
        if (e.name == "restore-boot") {
            EXPECT_EQ(e.Field("result"), "written");
        }
    }
    const std::vector<LineStep> seen = RequestedSteps(events);
    // The first open: the kernel clears both lines, then raises both; nothing else opens again.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].Field("cause"), "open");
    EXPECT_EQ(lines[0].Field("dtr") + lines[0].Field("rts"), "00");
    EXPECT_EQ(lines[1].Field("cause"), "open");
    EXPECT_EQ(lines[1].Field("dtr") + lines[1].Field("rts"), "11");

    // The port's first open puts both lines back (DTR, then RTS); OpenAdapter clears both.
    std::vector<LineStep> expected = {{0, 1}, {0, 0}, {0, 0}, {0, 0}};
    const auto sequence = StepsToTheEnd(c);
    expected.insert(expected.end(), sequence.begin(), sequence.end());
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].dtr, expected[i].dtr) << "step " << i;
        EXPECT_EQ(seen[i].rts, expected[i].rts) << "step " << i;
        EXPECT_EQ(seen[i].restore, expected[i].restore) << "step " << i;
    }

    // Two resets in every case: the one the sequence asks for, and one the first open causes (a
    // normal adapter at the open's raise, an inverted one when the lines go back to clear).
    // The firmware runs again before the sequence's reset: its probe never met the bootloader
    // that the first open started.
    std::vector<std::size_t> resets;
    std::size_t requests = 0;
    std::size_t applicationStarts = 0;
    for (const auto& e : events) {
        if (e.name == "lines" && e.Field("cause") == "request") ++requests;
        if (e.name == "reset") resets.push_back(requests);
        if (e.name == "application" && resets.size() == 1) ++applicationStarts;
    }
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(resets[0], c.invert ? 2u : 0u);
    EXPECT_EQ(applicationStarts, 1u);
}

INSTANTIATE_TEST_SUITE_P(InvertAndRestoreBoot, SerialSequence, ::testing::ValuesIn(SequenceCases),
                         [](const auto& info) { return SequenceName(info.param); });

TEST(SerialPort, RestoreBootCommandMeetsTheFirmwareAfterTheFirstOpensReset) {
    // The old firmware starts through the bootloader: after the first open's reset it runs only
    // once the bootloader's wait for a probe is over, and the command must still reach it.
    PtyChip chip(sim::AdapterConfig{});
    const auto result = Upload(chip, {"--restore-boot"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(FlashHoldsImage(chip.Flash()));
    const auto events = chip.Log();
    EXPECT_EQ(Count(events,
                    [](const ChipEvent& e) {
                        return e.name == "restore-boot" && e.Field("result") == "written";
                    }),
              1u);
}

TEST(SerialPort, SilentChipEndsWithTheNoAnswerText) {
    sim::AdapterConfig config;
    config.silent = true;
    PtyChip chip(config);
    const termios before = chip.PortSettings();
    const auto result = Upload(chip, {"--tick-ms", "1"});
    ExpectSettingsBack(before, chip.PortSettings());
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, NoAnswer)) << result.out;
    EXPECT_FALSE(Contains(result.out, Finished));
}

// The result's status is the upload's outcome: a note printed on the way (a pseudo-terminal's
// receive latency cannot be lowered) is a note event, never the result's message.
TEST(SerialPort, SilentChipIsANoAnswerResultInJsonWithTheNoteApart) {
    sim::AdapterConfig config;
    config.silent = true;
    PtyChip chip(config);
    const auto result = RunLoader(
        {"upload", Blink, "--port", chip.PortPath(), "--quiet", "--tick-ms", "1", "--json"},
        chip.Environment() + " QUORVEL_PTY_NO_LOW_LATENCY=1");
    EXPECT_EQ(result.exitCode, 1) << result.err;
    std::string resultLine;
    std::string noteLine;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (Contains(line, "\"event\":\"result\"")) resultLine = line;
        if (Contains(line, "\"event\":\"note\"")) noteLine = line;
    }
    EXPECT_TRUE(Contains(resultLine, "\"status\":\"no-answer\"")) << result.out;
    EXPECT_TRUE(Contains(resultLine, NoAnswer)) << result.out;
    ASSERT_TRUE(Contains(result.err, "note: the port's receive latency")) << result.err;
    EXPECT_TRUE(Contains(noteLine, "receive latency could not be lowered")) << result.out;
}

// The adapter pulled out during the blocks and not back: its port hangs up and its device is
// gone, so reopening fails. With the real tick the upload ends within seconds of the window (2 s)
// and says so; waiting out the block's resends took about two minutes.
TEST(SerialPort, PortVanishingMidUploadEndsWithinSecondsSayingTheAdapterWentAway) {
    sim::AdapterConfig config;
    config.unplugAfterBlock = 100;
    PtyChip chip(config);
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        RunLoader({"upload", Blink, "--port", chip.LinkPath(), "--quiet"}, chip.Environment());
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, std::string("quorvel-loader: ") + AdapterGoneText + " (" +
                                         chip.LinkPath() + ": open: "))
        << result.err;
    EXPECT_FALSE(Contains(result.out + result.err, NoAnswer)) << result.out;
    EXPECT_FALSE(Contains(result.out, Finished));
    EXPECT_EQ(Count(chip.Log(), [](const ChipEvent& e) { return e.name == "unplugged"; }), 1u);
    std::printf("the upload ended after %.2f s\n", seconds.count());
    // The port's first-open settle, the line sequence and the window come first (over 5 s);
    // generous above it: the machine is shared.
    EXPECT_GE(seconds.count(), 5.0);
    EXPECT_LT(seconds.count(), 20.0);
}

// An adapter pulled out and plugged back during the blocks: its chip has restarted and would
// answer no further block, so the upload ends as soon as the port is back, and says why. With
// the real waits, not waiting for the port would take 11 block waits (110 s) and end in no answer.
TEST(SerialPort, PortBackDuringTheBlocksEndsTheUploadAtOnceSayingSo) {
    sim::AdapterConfig config;
    config.unplugAfterBlock = 100;
    PtyChip chip(config);
    chip.PlugBackAfter(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        RunLoader({"upload", Blink, "--port", chip.LinkPath(), "--quiet"}, chip.Environment());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out + result.err, AdapterRestartedText))
        << result.out << result.err;
    EXPECT_FALSE(Contains(result.out, Finished));
    EXPECT_FALSE(Contains(result.out, NoAnswer));
    const auto events = chip.Log();
    EXPECT_EQ(Count(events, [](const ChipEvent& e) { return e.name == "unplugged"; }), 1u);
    EXPECT_EQ(Count(events, [](const ChipEvent& e) { return e.name == "plugged-back"; }), 1u);
    // Far below the block waits (generous: the machine is shared).
    EXPECT_LT(seconds.count(), 60.0);
}

TEST(SerialPort, OpenThatFailsAfterTheSettingsLeavesThemAsTheyWere) {
    // Without the interposer the pseudo-terminal has no modem lines: the port opens and is set
    // up, then the first line request fails.
    PtyChip chip(sim::AdapterConfig{});
    const termios before = chip.PortSettings();
    const auto result = RunLoader({"upload", Blink, "--port", chip.PortPath()});
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "Can't open the adapter.")) << result.err;
    ExpectSettingsBack(before, chip.PortSettings());
}

TEST(SerialPort, CtrlCDuringTheUploadLeavesThePortAsItFoundIt) {
    sim::AdapterConfig config;
    config.ignoreProbes = 1000000;  // the upload waits in its probe phase until stopped
    PtyChip chip(config);
    const termios before = chip.PortSettings();
    RunningLoader loader({"upload", Blink, "--port", chip.PortPath(), "--quiet"},
                         chip.Environment());
    // The sequence's own reset (the second: the first open caused the first) starts the probes.
    ASSERT_TRUE(WaitUntil([&] {
        return Count(chip.Log(), [](const ChipEvent& e) { return e.name == "reset"; }) >= 2;
    }));
    loader.Signal(SIGINT);
    const auto result = loader.Finish();
    EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
    ExpectSettingsBack(before, chip.PortSettings());
    EXPECT_EQ(Count(chip.Log(), [](const ChipEvent& e) { return e.Field("cause") == "hangup"; }),
              0u);
}

// A port that cannot be opened: the error names the system's reason and the remedy.
struct OpenCase {
    const char* name;
    const char* message;  // expected within standard error
};

class SerialOpenFailure : public ::testing::TestWithParam<OpenCase> {};

TEST_P(SerialOpenFailure, SaysWhyAndOpensNothing) {
    const OpenCase& c = GetParam();
    PtyChip chip(sim::AdapterConfig{});
    ScratchFolder folder;
    std::string port = chip.PortPath();
    int holder = -1;
    if (std::string(c.name) == "PermissionDenied") {
        ASSERT_EQ(chmod(port.c_str(), 0), 0);
    } else if (std::string(c.name) == "HeldByAnotherProgram") {
        holder = open(port.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    } else {
        port = folder.Write("not-a-port", "text");
    }
    const auto result = RunLoader({"upload", Blink, "--port", port}, chip.Environment());
    if (holder >= 0) close(holder);
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "quorvel-loader: Can't open the adapter. (" + port))
        << result.err;
    EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
    // The program drove no line (an open as such may move them: that is the kernel's doing).
    EXPECT_EQ(Count(chip.Log(), [](const ChipEvent& e) { return e.Field("cause") == "request"; }),
              0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SerialOpenFailure,
    ::testing::Values(OpenCase{"PermissionDenied",
                               "(permission denied: add your user to the dialout group)"},
                      OpenCase{"HeldByAnotherProgram", "(busy: another program has the port)"},
                      OpenCase{"NotATerminal", "(not a serial port)"}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(QUORVEL_SERIAL_LISTING)

TEST(SerialPort, ListShowsTheFtdiPortsSortedWithTheirPath) {
    const FakeSysfs sysfs({{"ttyUSB1", "0403", "6001", "QV000002", "Quorvel USB adapter", ""},
                           {"ttyACM0", "2341", "0043", "85736323", "Other board", ""},
                           {"ttyUSB0", "0403", "6001", "QV000001", "Quorvel USB adapter", ""}});
    const auto result = RunLoader({"list", "--backend", "serial"}, sysfs.Environment());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "0\tQV000001\tQuorvel USB adapter\t/dev/ttyUSB0\n"
              "1\tQV000002\tQuorvel USB adapter\t/dev/ttyUSB1\n");
    EXPECT_EQ(result.err, "");
}

TEST(SerialPort, ListWithoutFtdiPortsSaysNoAdapter) {
    const FakeSysfs sysfs({{"ttyACM0", "2341", "0043", "85736323", "Other board", ""}});
    const auto result = RunLoader({"list", "--backend", "serial"}, sysfs.Environment());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quorvel-loader: no adapter attached\n");
}

TEST(SerialPort, AutoUsesTheSerialPortsWithoutFtdisLibrary) {
    void* library = dlopen("libftd2xx.so", RTLD_NOW);
    if (library != nullptr) {
        dlclose(library);
        GTEST_SKIP() << "FTDI's library is installed here: auto would try it first";
    }
    const FakeSysfs sysfs({{"ttyUSB0", "0403", "6001", "QV000001", "Quorvel USB adapter", ""}});
    const auto result = RunLoader({"list"}, sysfs.Environment());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "0\tQV000001\tQuorvel USB adapter\t/dev/ttyUSB0\n");
    // Asked for by name, the library's absence is the answer.
    const auto d2xx = RunLoader({"list", "--backend", "d2xx"}, sysfs.Environment());
    EXPECT_EQ(d2xx.exitCode, 3);
    EXPECT_EQ(d2xx.err.rfind("quorvel-loader: Can't load FTDI driver.", 0), 0u) << d2xx.err;
}

// --each-new through the serial ports: an adapter plugged in after the start is found at the next
// count and written. The parameter is the --backend option: serial, or none (auto, which falls
// back to the serial ports without FTDI's library).
class SerialEachNew : public ::testing::TestWithParam<std::string> {};

TEST_P(SerialEachNew, WritesAnAdapterPluggedInAfterTheStart) {
    if (GetParam().empty()) {
        void* library = dlopen("libftd2xx.so", RTLD_NOW);
        if (library != nullptr) {
            dlclose(library);
            GTEST_SKIP() << "FTDI's library is installed here: auto would try it first";
        }
    }
    PtyChip chip(sim::AdapterConfig{});
    FakeSysfs sysfs({{"ttyACM0", "2341", "0043", "85736323", "Other board", ""}});
    std::vector<std::string> arguments = {"upload", Blink, "--each-new", "--json"};
    if (!GetParam().empty()) arguments.insert(arguments.end(), {"--backend", GetParam()});
    RunningLoader loader(arguments,
                         sysfs.Environment() + " QUORVEL_PTY_EVENTS=" + chip.EventsPath());
    const auto logged = [&chip](const char* name, const char* result, std::size_t count) {
        return WaitUntil([&] {
            return Count(chip.Log(), [&](const ChipEvent& e) {
                       return e.name == name && e.Field("result") == result;
                   }) >= count;
        });
    };
    // Plugged in once the watching has listed the ports at least once.
    ASSERT_TRUE(logged("listed", "", 1));
    sysfs.Plug({"ttyUSB0", "0403", "6001", "QV000001", "Quorvel USB adapter", chip.PortPath()});
    ASSERT_TRUE(logged("block", "programmed", 509));
    // Ctrl-C ends the watching; the upload finishes first.
    loader.Signal(SIGINT);
    const auto result = loader.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(FlashHoldsImage(chip.Flash()));
    EXPECT_TRUE(Contains(result.out, R"("event":"result","status":"finished")")) << result.out;
    EXPECT_TRUE(Contains(result.out, R"("serial":"QV000001")")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, SerialEachNew, ::testing::Values("serial", ""),
                         [](const auto& info) {
                             return info.param.empty() ? std::string("Auto") : info.param;
                         });

// --all through the serial ports: a port another program holds is skipped with that reason, found
// before any upload starts (not counted failed after a child's open was refused), and never
// touched; the others are written.
TEST(SerialAll, APortAnotherProgramHoldsIsSkippedNotFailed) {
    PtyChip free(sim::AdapterConfig{});
    PtyChip held(sim::AdapterConfig{});
    FakeSysfs sysfs(
        {{"ttyUSB0", "0403", "6001", "QV000001", "Quorvel USB adapter", free.PortPath()},
         {"ttyUSB1", "0403", "6001", "QV000002", "Quorvel USB adapter", held.PortPath()}});
    // Another program holds the port as this program would.
    const int holder = open(held.PortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    const auto result = RunLoader({"upload", Blink, "--all", "--backend", "serial", "--json"},
                                  sysfs.Environment() + " QUORVEL_PTY_EVENTS=" + free.EventsPath());
    close(holder);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, R"({"event":"skipped","index":1,)")) << result.out;
    EXPECT_TRUE(Contains(result.out, R"("reason":"in use by another program")")) << result.out;
    EXPECT_TRUE(Contains(result.out,
                         R"("finished":1,"no-answer":0,"failed":0,"interrupted":0,"skipped":1,)"))
        << result.out;
    EXPECT_TRUE(FlashHoldsImage(free.Flash()));
    EXPECT_FALSE(FlashHoldsImage(held.Flash()));
    EXPECT_EQ(Count(held.Log(), [](const ChipEvent& e) { return e.name == "block"; }), 0u);
}

#endif  // QUORVEL_SERIAL_LISTING

TEST(SerialPort, BackendThatContradictsTheOtherOptionsIsAUsageError) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--port", "/dev/null", "--backend", "d2xx"},
          std::vector<std::string>{"--simulate", "--backend", "serial"},
          std::vector<std::string>{"--backend", "usb"}}) {
        std::vector<std::string> arguments = {"list"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const auto result = RunLoader(arguments);
        EXPECT_EQ(result.exitCode, 2) << options[0] << " " << options[1];
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace quorvel::test
