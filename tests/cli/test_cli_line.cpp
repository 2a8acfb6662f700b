// The production line's faults, end to end: the file checked is the file written, a child stops
// in order when its parent or its output goes, every adapter ends in one outcome counted once, the
// exit statuses, text from adapters shown escaped and JSON kept valid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "image/flash_image.h"
#include "line_test_support.h"
#include "platform/child_process.h"
#include "platform/process_info.h"

namespace quorvel::test {
namespace {

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string rather
// than an error, so the polling waits below keep retrying until the file appears.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plain substring search, used on both stderr text and JSON fields.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A HEX file other than blink.hex: one data record at 0x0000.
constexpr const char* OtherHex = ":040000001122334452\n:00000001FF\n";

// The fifo can be read only once, so both children holding the image and both results carrying
// blink's hash shows the parent read the bytes once and passed the same bytes to each child.
TEST(CliLineFile, APipeIsReadOnceAndEveryChildWritesItsBytes) {
    Line line(Adapter("QV000001") + Adapter("QV000002"));
    const std::string fifo = line.folder.Path("firmware.pipe");
    // A named pipe readable only by the owner; it stands in for the path a shell process
    // substitution hands to the loader.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // As `<(cat blink.hex)`: the bytes can be read from the path once only.
    std::thread writer([&] {
        // Opening a fifo for writing blocks until a reader opens it, which is why the writing runs
        // on its own thread while RunLoader blocks this one.
        std::ofstream out(fifo, std::ios::binary);
        out << ReadText(Blink);
    });
    const ProcessResult run =
        RunLoader({"upload", fifo, "--all", "--simulate", "--json"}, line.Environment());
    // Joined only after the loader has returned, since the loader's open of the path is what lets
    // the writer finish.
    writer.join();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = JsonLines(run.out);
    for (const std::string serial : {"QV000001", "QV000002"}) {
        SCOPED_TRACE(serial);
        EXPECT_TRUE(FlashHoldsImage(line.Flash(serial + ".bin")));
        const auto results = Events(lines, "result", serial);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["status"], "finished");
        EXPECT_EQ(results[0]["sha256"], BlinkSha256());
    }
    // The hash on stderr is the one the parent reports for the bytes it checked; it must match the
    // hash in every child's result.
    EXPECT_TRUE(Contains(run.err, "SHA-256 " + BlinkSha256())) << run.err;
}

// The file is rewritten between the first and second uploads of one --each-new run. The second
// adapter must still get blink's bytes and hash, so the loader uses what it checked at the start
// and does not reread the path.
TEST(CliLineFile, AFileReplacedDuringEachNewChangesNothingThatIsWritten) {
    Line line(Adapter("QV000001", "present = @/plug1\nflash = blank\n") +
              Adapter("QV000002", "present = @/plug2\nflash = blank\n"));
    const std::string file = line.folder.Write("firmware.hex", ReadText(Blink));
    // Each adapter's present setting is tied to its own plug, so only QV000001 is there when the
    // run starts.
    line.Plug("plug1");
    // Background starts the loader without waiting for it, so the test can change the file and
    // plug adapters while it runs.
    Background run(line, {"upload", file, "--each-new", "--simulate", "--json"});
    // Waiting for the first result makes the rewrite fall strictly after the first upload and
    // before the second adapter appears.
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000001"))) << run.Err();
    // OtherHex is a different image. Had the loader reread the path, QV000002's flash and sha256
    // would differ from blink's.
    line.folder.Write("firmware.hex", OtherHex);
    line.Plug("plug2");
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000002"))) << run.Err();
    // --each-new runs until interrupted. With both uploads finished and nothing running, the
    // interrupt ends it with status 0.
    EXPECT_EQ(run.InterruptAndWait(), 0) << run.Err();
    // Both hold the file as it was checked, and say so.
    for (const std::string serial : {"QV000001", "QV000002"}) {
        SCOPED_TRACE(serial);
        EXPECT_TRUE(FlashHoldsImage(line.Flash(serial + ".bin")));
        const auto results = Events(run.Lines(), "result", serial);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["status"], "finished");
        EXPECT_EQ(results[0]["sha256"], BlinkSha256());
    }
}

// One parameter of the signal test: a readable name for the test's title and the signal number
// sent to the loader.
struct StopCase {
    const char* name;
    int signal;
};

// Lets googletest print a case by its name in failure output instead of dumping the struct's
// bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class CliLineParentSignal : public ::testing::TestWithParam<StopCase> {};

// A closed terminal or a dropped session (SIGHUP) stops the run as termination does: every
// upload stopped in order, each counted interrupted, exit status 130.
TEST_P(CliLineParentSignal, StopsEveryUploadInOrder) {
    // SlowTiming keeps both uploads mid-transfer long enough for the signal to land while they
    // run.
    Line line(SlowTiming + Adapter("QV000001") + Adapter("QV000002"));
    Background run(line, {"upload", Blink, "--all", "--simulate", "--json"});
    // Waiting for progress from both serials ensures both children have started before the signal
    // is sent.
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000001"))) << run.Err();
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000002"))) << run.Err();
    run.Signal(GetParam().signal);
    // 130 is the shell's status for an interrupt (128 + SIGINT's 2); the run reports it whichever
    // of SIGHUP or SIGTERM it received.
    EXPECT_EQ(run.Wait(), 130) << run.Err();
    for (const std::string serial : {"QV000001", "QV000002"}) {
        const auto results = Events(run.Lines(), "result", serial);
        ASSERT_EQ(results.size(), 1u) << serial;
        EXPECT_EQ(results[0]["status"], "interrupted");
        // Each child's own result also carries 130, so the stop reached every upload, not just the
        // parent.
        EXPECT_EQ(results[0]["exit"], 130);
    }
    const auto summary = Events(run.Lines(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    // The summary's count equals the number of per-adapter interrupted results: each adapter
    // counted once.
    EXPECT_EQ(summary[0]["interrupted"], 2);
}

// The last argument names each instantiation HangUp or Terminate from the case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, CliLineParentSignal,
                         ::testing::Values(StopCase{"HangUp", SIGHUP},
                                           StopCase{"Terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// An upload whose output goes to files, started by a shell that is then killed: nothing breaks
// its output, so only the parent's end can stop it. It stops in order and says so.
TEST(CliLineParentEnd, AChildStopsInOrderWhenItsParentIsKilled) {
    // Builds its own folder and config rather than a Line, because here the loader is started by a
    // shell, not by RunLoader.
    ScratchFolder folder;
    const std::string log = folder.Path("events.log");
    // The log setting gives a file the test later searches for the driver's close call; flash_out
    // gives the file checked at the end for the image.
    const std::string config =
        folder.Write("sim.conf", "log = " + log +
                                     "\ntiming = realistic\nadapter = QV000001 | Quorvel USB "
                                     "adapter\nflash_out = " +
                                     folder.Path("flash.bin") + "\n");
    // Set in the test's own environment so the shell started below, and the loader it starts, pick
    // up the config.
    platform::SetEnvironment("QUORVEL_SIM_CONFIG", config);
    const std::string out = folder.Path("out");
    // $$ is the shell's pid, passed as --parent. Output goes to files and stdin comes from
    // /dev/null, so no closing pipe or terminal can stop the upload. "& wait" keeps the shell
    // alive as its parent until it is killed.
    const std::string script = "'" + std::string(QUORVEL_LOADER_PATH) + "' upload '" + Blink +
                               "' --simulate --json --parent $$ >'" + out + "' 2>'" +
                               folder.Path("err") + "' </dev/null & wait";
    platform::ChildProcess shell;
    std::string error;
    ASSERT_TRUE(shell.Start("/bin/sh", {"-c", script}, error)) << error;
    // The upload must be mid-transfer, shown by a progress event in its output file, before its
    // parent is killed.
    ASSERT_TRUE(WaitUntil([&] { return Contains(ReadText(out), "\"progress\""); }))
        << ReadText(folder.Path("err"));
    // The shell alone; the upload is left running without its parent.
    kill(static_cast<pid_t>(shell.Id()), SIGKILL);
    // The parent's death is now the only thing that can stop the upload, so a result here shows
    // the loader noticed it.
    ASSERT_TRUE(WaitUntil([&] { return Contains(ReadText(out), "\"result\""); }))
        << ReadText(folder.Path("err"));
    const auto results = Events(JsonLines(ReadText(out)), "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["status"], "interrupted");
    EXPECT_EQ(results[0]["exit"], 130);
    EXPECT_TRUE(Contains(ReadText(folder.Path("err")), "upload stopped, lines released"));
    // The interrupted transfer must leave the flash file without the full image.
    EXPECT_FALSE(FlashHoldsImage(ReadBytes(folder.Path("flash.bin"))));
    // The adapter was closed: its handle's last call is the close.
    ASSERT_TRUE(WaitUntil([&] { return Contains(ReadText(log), "FT_Close"); }));
}

// `upload ... | head -n 1`: the reader goes after the first line; the next write fails, and the
// upload stops in order with 130 instead of dying of SIGPIPE mid-transfer.
TEST(CliLineOutput, AReaderThatGoesStopsTheUploadInOrder) {
    // The same single-adapter setup as above, but the loader's stdout feeds a pipe whose reader
    // leaves after one line.
    ScratchFolder folder;
    const std::string log = folder.Path("events.log");
    const std::string config = folder.Write(
        "sim.conf",
        "log = " + log + "\ntiming = realistic\nadapter = QV000001 | Quorvel USB adapter\n");
    // The braces send the loader and the echo into head's pipe together. "echo $?" saves the
    // loader's own status to rc, since the pipeline's status is head's.
    const std::string script = "{ QUORVEL_SIM_CONFIG='" + config + "' '" +
                               std::string(QUORVEL_LOADER_PATH) + "' upload '" + Blink +
                               "' --simulate --json 2>'" + folder.Path("err") + "'; echo $? >'" +
                               folder.Path("rc") + "'; } | head -n 1 >/dev/null";
    // std::system returns the pipeline's status, which is head's, so 0 only shows the shell ran
    // it.
    ASSERT_EQ(std::system(script.c_str()), 0);
    // "130" shows the loader exited by itself. Death by SIGPIPE would have left the shell's 141
    // (128 + 13).
    EXPECT_EQ(ReadText(folder.Path("rc")), "130\n") << ReadText(folder.Path("err"));
    EXPECT_TRUE(
        Contains(ReadText(folder.Path("err")), "output closed: upload stopped, lines released"))
        << ReadText(folder.Path("err"));
    // The driver close in the log shows the adapter was released before exit.
    EXPECT_TRUE(Contains(ReadText(log), "FT_Close"));
}

// One refusal case: arguments for the loader, expected exit status, and a piece of text that must
// appear on stderr and, with --json, in the summary's message.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class CliLineRefusal : public ::testing::TestWithParam<UsageCase> {};

// Each refusal: its exit status, one error line that says what is wrong (and, for the driver,
// where the program looked and what to install), and with --json a summary on standard output
// that carries the same.
TEST_P(CliLineRefusal, SaysWhatIsWrongInTextAndJson) {
    const UsageCase& c = GetParam();
    // Only the NoAdapter case gets a line with no adapters; every other case has QV000001
    // attached.
    Line line(c.name == std::string("NoAdapter") ? "" : Adapter("QV000001"));
    std::vector<std::string> arguments = c.arguments;
    // "BROKEN" is a placeholder replaced by the path of a HEX file the loader must reject, written
    // into the line's folder once that folder exists.
    for (std::string& argument : arguments) {
        if (argument == "BROKEN")
            argument = line.folder.Write("broken.hex", ":0400000001020304F1\n:00000001FF\n");
    }
    const ProcessResult run = RunLoader(arguments, line.Environment());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    std::istringstream errors(run.err);
    // Every line beginning with the program's prefix must stay under 300 characters, so a refusal
    // is one short line, not a dump.
    for (std::string error; std::getline(errors, error);) {
        if (error.rfind("quorvel-loader:", 0) == 0) {
            EXPECT_LT(error.size(), 300u) << error;
        }
    }
    // No refusal may reach the adapter: its flash file must not have been created.
    EXPECT_FALSE(FileExists(line.folder.Path("QV000001.bin")));
    // Only cases passing --json get their summary checked; text-only cases are checked on stderr
    // and exit status alone.
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    if (json) {
        const auto summary = Events(JsonLines(run.out), "summary");
        ASSERT_EQ(summary.size(), 1u) << run.out;
        EXPECT_EQ(summary[0]["exit"], c.exitCode);
        // With an empty default, a summary without a message fails the Contains check instead of
        // breaking the lookup.
        EXPECT_TRUE(Contains(summary[0].value("message", ""), c.message)) << summary[0];
    }
}

// As these cases expect, bad arguments or a bad file give 2, and a missing port, adapter or driver
// gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliLineRefusal,
    ::testing::Values(UsageCase{"ListMissingPort",
                                {"list", "--port", "/nonexistent/ttyUSB9"},
                                3,
                                "/nonexistent/ttyUSB9: no such port"},
                      UsageCase{"AllWithAMalformedPort",
                                {"upload", Blink, "--all", "--port", "/dev/null", "--port",
                                 "rfc2217://127.0.0.1", "--json"},
                                2,
                                "rfc2217://127.0.0.1: no port number"},
                      UsageCase{"PortsWithoutAll",
                                {"upload", Blink, "--port", "/dev/null", "--port", "/dev/zero"},
                                2,
                                "--port names one port, or several with --all"},
                      UsageCase{"EachNewWithPort",
                                {"upload", Blink, "--each-new", "--port", "/dev/null"},
                                2,
                                "upload to them with --all"},
                      UsageCase{"JobsZero",
                                {"upload", Blink, "--all", "--jobs", "0", "--simulate"},
                                2,
                                "--jobs: Value 0 not in range 1 to 256"},
                      UsageCase{"BadFileJson",
                                {"upload", "BROKEN", "--all", "--simulate", "--json"},
                                2,
                                "broken.hex:1:"},
                      UsageCase{"NoAdapter",
                                {"upload", Blink, "--all", "--simulate", "--json"},
                                3,
                                "no adapter attached"},
                      UsageCase{"NoDriverJson",
                                {"upload", Blink, "--all", "--driver", "/nonexistent/libftd2xx.so",
                                 "--json"},
                                3,
                                "Can't load FTDI driver."}),
    [](const auto& info) { return std::string(info.param.name); });

// A second loader already holding QV000002 makes the run skip that adapter by its index, count it
// skipped and exit 1 rather than fail it.
TEST(CliLineCounts, AnAdapterInUseElsewhereIsSkippedByItsIndexNotFailed) {
    Line line(SlowTiming + Adapter("QV000001") + Adapter("QV000002"));
    // The holder uploads to QV000002 alone at slow timing, so it keeps that adapter open for the
    // whole run below.
    Background holder(line, {"upload", Blink, "--serial", "QV000002", "--simulate", "--json"});
    ASSERT_TRUE(holder.WaitFor(Has("adapter", ""))) << holder.Err();
    // The same adapters at instant timing for the run (the holder's upload stays slow).
    const std::string fast = line.folder.Write(
        "fast.conf", "share_dir = " + line.folder.Path("") +
                         "\nadapter = QV000001 | Quorvel USB adapter\nflash_out = " +
                         line.folder.Path("QV000001.bin") +
                         "\nadapter = QV000002 | Quorvel USB adapter\nflash_out = " +
                         line.folder.Path("QV000002.bin") + "\n");
    const ProcessResult run =
        RunLoader({"upload", Blink, "--all", "--simulate", "--json"}, "QUORVEL_SIM_CONFIG=" + fast);
    // The holder is stopped only after the run has returned, so the adapter was held throughout.
    holder.InterruptAndWait();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const auto lines = JsonLines(run.out);
    const auto skipped = Events(lines, "skipped");
    ASSERT_EQ(skipped.size(), 1u);
    // Index 1 is QV000002's position in the list; the skip is reported by position.
    EXPECT_EQ(skipped[0]["index"], 1);
    EXPECT_EQ(skipped[0]["reason"], "in use by another program");
    const auto summary = Events(lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["finished"], 1);
    EXPECT_EQ(summary[0]["skipped"], 1);
    EXPECT_EQ(summary[0]["failed"], 0);
    EXPECT_TRUE(Contains(run.err, "adapter 1: skipped, in use by another program")) << run.err;
    // Text output names the adapter as "adapter 1", never with a "#1" form.
    EXPECT_FALSE(Contains(run.err, "#1")) << run.err;
}

TEST(CliLineCounts, TwoAdaptersSharingASerialNumberAreBothSkippedAndNeitherWritten) {
    // A child opens its adapter by serial number: with two listed under one, it could reach only
    // the first, twice. Both are left alone, the third is uploaded to.
    Line line(
        "adapter = QV000007 | Quorvel USB adapter\nflash = blank\n"
        "adapter = QV000007 | Quorvel USB adapter\nflash = blank\n" +
        Adapter("QV000008"));
    // Both duplicates get a skipped event, carrying indexes 0 and 1 in list order, and neither
    // gets a result.
    const ProcessResult run =
        RunLoader({"upload", Blink, "--all", "--simulate", "--json"}, line.Environment());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const auto lines = JsonLines(run.out);
    const auto skipped = Events(lines, "skipped", "QV000007");
    ASSERT_EQ(skipped.size(), 2u) << run.out;
    EXPECT_EQ(skipped[0]["index"], 0);
    EXPECT_EQ(skipped[1]["index"], 1);
    for (const auto& event : skipped)
        EXPECT_EQ(event["reason"], "serial number listed more than once");
    EXPECT_EQ(Events(lines, "result", "QV000007").size(), 0u);
    const auto summary = Events(lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["finished"], 1);
    EXPECT_EQ(summary[0]["skipped"], 2);
    EXPECT_EQ(summary[0]["failed"], 0);

    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000008.bin")));
    // The chips' flash as the processes share it (adapter-N.flash): still blank below the
    // bootloader.
    for (const char* name : {"adapter-0.flash", "adapter-1.flash"}) {
        const std::vector<std::uint8_t> flash = line.Flash(name);
        ASSERT_EQ(flash.size(), FlashSize) << name;
        EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + UploadSize,
                                [](std::uint8_t byte) { return byte == ErasedByte; }))
            << name << " was written";
    }
}

// With one job only QV000001 is running when the interrupt arrives: it counts interrupted, the two
// never started count skipped, nothing counts failed, and the exit is 130.
TEST(CliLineCounts, StoppingAOneJobRunCountsTheRestSkippedNotFailed) {
    Line line(SlowTiming + Adapter("QV000001") + Adapter("QV000002") + Adapter("QV000003"));
    Background run(line, {"upload", Blink, "--all", "--jobs", "1", "--simulate", "--json"});
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000001"))) << run.Err();
    EXPECT_EQ(run.InterruptAndWait(), 130) << run.Err();
    EXPECT_EQ(Events(run.Lines(), "result").size(), 1u);
    EXPECT_EQ(Events(run.Lines(), "skipped").size(), 2u);
    const auto summary = Events(run.Lines(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["interrupted"], 1);
    EXPECT_EQ(summary[0]["skipped"], 2);
    EXPECT_EQ(summary[0]["failed"], 0);
    EXPECT_EQ(summary[0]["finished"], 0);
}

// QV000001 is set silent and ends as no-answer while QV000002 finishes. With nothing running, the
// interrupt yields 1 for the failed upload, not 130.
TEST(CliLineCounts, EachNewWithAFailedUploadExitsOneWhenStopped) {
    Line line(Adapter("QV000001", "silent = true\n") + Adapter("QV000002"));
    // --tick-ms 1 shortens the simulated timing so the test does not wait long for results.
    Background run(line, {"upload", Blink, "--each-new", "--simulate", "--json", "--tick-ms", "1"});
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000001"))) << run.Err();
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000002"))) << run.Err();
    // Nothing runs: one Ctrl-C ends the run.
    EXPECT_EQ(run.InterruptAndWait(), 1) << run.Err();
    const auto summary = Events(run.Lines(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["no-answer"], 1);
    EXPECT_EQ(summary[0]["finished"], 1);
    EXPECT_TRUE(Contains(run.Err(), "upload failed for QV000001")) << run.Err();
}

// Walks the events in order, counting uploads started without a result yet. Under --jobs 1 the
// count must be 0 at every adapter event: adapter, result, adapter gives 0 then 1, 0 then 1.
TEST(CliLineJobs, OneJobStartsEachUploadAfterThePreviousResult) {
    Line line(Adapter("QV000001") + Adapter("QV000002") + Adapter("QV000003"));
    const ProcessResult run = RunLoader(
        {"upload", Blink, "--all", "--jobs", "1", "--simulate", "--json", "--tick-ms", "1"},
        line.Environment());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = JsonLines(run.out);
    int running = 0;
    std::size_t adapters = 0;
    for (const Json& event : lines) {
        if (event["event"] == "adapter") {
            ++adapters;
            EXPECT_EQ(running, 0) << "an upload started while another ran: " << event;
            ++running;
        } else if (event["event"] == "result") {
            --running;
        }
    }
    EXPECT_EQ(adapters, 3u);
}

// The pids of the running processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(long parent) {
    // Scans /proc for entries whose parent pid is parent. Non-numeric entries such as self are
    // skipped.
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadText(entry.path() / "stat");
        // "PID (COMMAND) STATE PPID ...": the command may hold spaces, the last ')' ends it.
        const auto close = stat.rfind(')');
        // A process that exits mid-scan leaves an empty stat read, with no ')' to find, and is
        // passed over.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // std::stol cannot throw here, since name was checked to be all digits.
        if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

TEST(CliLineChild, OneKilledMidUploadIsCountedFailedAndTheRunGoesOn) {
    // Realistic timing keeps QV000001's upload mid-transfer while its child process is found and
    // killed.
    Line line("timing = realistic\n" + Adapter("QV000001") + Adapter("QV000002"));
    Background run(line, {"upload", Blink, "--all", "--simulate", "--json"});
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000001"))) << run.Err();
    pid_t victim = 0;
    // The child is picked by its command line holding the serial. The arguments are NUL-separated,
    // but a raw substring search still finds it.
    for (pid_t child : ChildrenOf(run.Id())) {
        if (Contains(ReadText("/proc/" + std::to_string(child) + "/cmdline"), "QV000001"))
            victim = child;
    }
    // Stops the test before kill runs with pid 0, which would signal this whole process group.
    ASSERT_GT(victim, 0);
    kill(victim, SIGKILL);
    EXPECT_EQ(run.Wait(), 1) << run.Err();
    const auto killed = Events(run.Lines(), "result", "QV000001");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0]["status"], "failed");
    // 137 is 128 + SIGKILL's 9, the status the shell convention gives a killed process.
    EXPECT_EQ(killed[0]["exit"], 137);
    EXPECT_TRUE(Contains(killed[0]["message"], "ended without a result")) << killed[0];
    const auto other = Events(run.Lines(), "result", "QV000002");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]["status"], "finished");
    EXPECT_TRUE(Contains(run.Err(), "QV000001: failed: the upload ended without a result"))
        << run.Err();
}

// Bytes a strict reader chokes on, in an adapter's description: not UTF-8 (0xE9), quotes, a
// control character and an escape sequence.
constexpr const char* OddDescription = "Caf\xe9 \"q\" \x01\x1b[2J";
// The same as JSON carries it: the odd byte replaced, the rest escaped.
constexpr const char* OddDescriptionJson = "Caf\xef\xbf\xbd \"q\" \x01\x1b[2J";

TEST(CliLineText, OddBytesInADescriptionKeepJsonValidAndTheTerminalSafe) {
    // The serial also carries a double quote, so escaping is checked on both fields.
    Line line(std::string("adapter = QV\"00001 | ") + OddDescription + "\nflash_out = @/q.bin\n");
    const ProcessResult listed = RunLoader({"list", "--simulate", "--json"}, line.Environment());
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto adapters = JsonLines(listed.out);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0]["serial"], "QV\"00001");
    EXPECT_EQ(adapters[0]["description"], OddDescriptionJson);

    const ProcessResult text = RunLoader({"list", "--simulate"}, line.Environment());
    // Text output is tab-separated. The non-UTF-8 byte and control bytes are shown as uppercase
    // \xHH, while quotes and printable text pass unchanged.
    EXPECT_EQ(text.out, "0\tQV\"00001\tCaf\\xE9 \"q\" \\x01\\x1B[2J\n");

    const ProcessResult run = RunLoader(
        {"upload", Blink, "--all", "--simulate", "--json", "--tick-ms", "1"}, line.Environment());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = JsonLines(run.out);
    const auto adapter = Events(lines, "adapter", "QV\"00001");
    ASSERT_EQ(adapter.size(), 1u);
    EXPECT_EQ(adapter[0]["description"], OddDescriptionJson);
    EXPECT_EQ(Events(lines, "result", "QV\"00001").at(0)["status"], "finished");
    // No raw escape byte reaches stderr during the upload.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// An unknown serial holding an escape sequence gives status 3, and the error shows it quoted with
// the byte as \x1B.
TEST(CliLineText, AnOddSerialNumberInAnErrorIsShownEscaped) {
    Line line(Adapter("QV000001"));
    const ProcessResult run =
        RunLoader({"upload", Blink, "--serial", "QV\x1b[2J", "--simulate"}, line.Environment());
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(Contains(run.err, "no adapter with serial number 'QV\\x1B[2J'")) << run.err;
}

// Two runs append to one record: two adapters (one silent, so exit 1), then QV000001 alone. That
// gives 4 lines: the foreign one, two from the first run and one from the second.
TEST(CliLineRecord, EachUploadAddsOneLineWithItsOutcome) {
    Line line(Adapter("QV000001") + Adapter("QV000002", "silent = true\n"));
    const std::string record = line.folder.Path("record.jsonl");
    // A line from another station is kept: the record is appended to.
    line.folder.Write("record.jsonl", "{\"station\":\"other\"}\n");
    const ProcessResult run =
        RunLoader({"upload", Blink, "--all", "--simulate", "--tick-ms", "1", "--log", record},
                  line.Environment());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const ProcessResult single = RunLoader(
        {"upload", Blink, "--serial", "QV000001", "--simulate", "--tick-ms", "1", "--log", record},
        line.Environment());
    EXPECT_EQ(single.exitCode, 0) << single.err;
    std::vector<Json> lines;
    std::istringstream in(ReadText(record));
    for (std::string text; std::getline(in, text);) lines.push_back(Json::parse(text));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["station"], "other");
    std::map<std::string, std::string> status;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const Json& entry = lines[i];
        for (const char* field : {"time", "station", "serial", "description", "backend", "port",
                                  "file", "sha256", "version", "status", "resends", "seconds"})
            EXPECT_TRUE(entry.contains(field)) << field << " in " << entry;
        EXPECT_EQ(entry["sha256"], BlinkSha256());
        EXPECT_EQ(entry["file"], Blink);
        EXPECT_EQ(entry["backend"], "simulated");
        EXPECT_EQ(entry["description"], "Quorvel USB adapter");
        // The time stamp must be exactly 24 characters long.
        EXPECT_EQ(entry["time"].get<std::string>().size(), 24u) << entry["time"];
        status[entry["serial"].get<std::string>() + std::to_string(i)] = entry["status"];
    }
    EXPECT_EQ(lines[3]["serial"], "QV000001");
    EXPECT_EQ(lines[3]["status"], "finished");
    // The first run's two uploads run side by side, so their record lines may come in either
    // order; the single run's line is always last.
    const bool firstTwo = (lines[1]["status"] == "finished" && lines[2]["status"] == "no-answer") ||
                          (lines[1]["status"] == "no-answer" && lines[2]["status"] == "finished");
    EXPECT_TRUE(firstTwo) << lines[1] << lines[2];
}

}  // namespace
}  // namespace quorvel::test
