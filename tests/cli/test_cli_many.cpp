// quorvel-loader upload --all / --each-new against the simulated adapter shared by the parent and
// its child processes (share_dir), checked from the merged JSON lines and the flash files. The
// background runs use the program's own ChildProcess, so a test can wait for events and send
// Ctrl-C to the process group.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "line_test_support.h"
#include "platform/child_process.h"
#include "platform/process_info.h"

namespace quorvel::test {
namespace {

TEST(CliUploadAll, EveryAdapterFinishesWithTheImageAndTheJsonTellsIt) {
    Line line(Adapter("QV000001") + Adapter("QV000002") + Adapter("QV000003"));
    const ProcessResult run = RunLoader(
        {"upload", Blink, "--all", "--json", "--simulate", "--tick-ms", "1"}, line.Environment());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    for (const std::string serial : {"QV000001", "QV000002", "QV000003"}) {
        SCOPED_TRACE(serial);
        EXPECT_TRUE(FlashHoldsImage(line.Flash(serial + ".bin")));
        const auto adapter = Events(lines, "adapter", serial);
        ASSERT_EQ(adapter.size(), 1u);
        EXPECT_EQ(adapter[0]["description"], "Quorvel USB adapter");
        const auto results = Events(lines, "result", serial);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["status"], "finished");
        EXPECT_EQ(results[0]["exit"], 0);
        EXPECT_EQ(results[0]["sha256"], BlinkSha256());
        EXPECT_GT(results[0]["seconds"].get<double>(), 0.0);
        // Progress rises to the whole image, each step at least a tenth or half a second after
        // the one before.
        const auto progress = Events(lines, "progress", serial);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["bytes"], UploadBytes);
        for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
            const int grew = progress[i]["bytes"].get<int>() - progress[i - 1]["bytes"].get<int>();
            const double waited =
                progress[i]["elapsed"].get<double>() - progress[i - 1]["elapsed"].get<double>();
            EXPECT_GT(grew, 0);
            EXPECT_TRUE(grew * 10 >= static_cast<int>(UploadBytes) || waited >= 0.499)
                << "step " << i << ": " << grew << " bytes in " << waited << " s";
        }
        EXPECT_TRUE(Events(lines, "resend", serial).empty());
    }
    const auto summary = Events(lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["finished"], 3);
    EXPECT_EQ(summary[0]["failed"], 0);
    EXPECT_EQ(summary[0]["sha256"], BlinkSha256());
    EXPECT_NE(run.err.find("3 finished, 0 no answer, 0 failed, 0 interrupted, 0 skipped"),
              std::string::npos)
        << run.err;
}

// A loaded test machine was seen to stop an upload process for seconds right after the reset:
// with the chip's own 2 s probe window the bootloader then gave up, and one upload of many ended
// in "no answer". The line tests' adapters (PatientBootloader) outwait such a stop.
TEST(CliLineAdapters, OutwaitAnUploadStoppedForSecondsRightAfterTheReset) {
    // Longer than the chip's own probe window (2 s): the stop a loaded machine can cause.
    constexpr auto Stall = std::chrono::milliseconds(2500);
    // 20 probes the bootloader leaves unanswered (about a second): the stop lands in that wait.
    const Line line(Adapter("QV000001", "log = @/events.log\nignore_probes = 20\n"));
    RunningLoader run({"upload", Blink, "--serial", "QV000001", "--simulate", "--quiet"},
                      line.Environment());
    const auto log = [&] {
        const auto bytes = ReadBytes(line.folder.Path("events.log"));
        return std::string(bytes.begin(), bytes.end());
    };
    ASSERT_TRUE(
        WaitUntil([&] { return log().find(" bootloader adapter=0") != std::string::npos; }));
    run.Signal(SIGSTOP);
    // The stop itself is what is tested: no condition ends it early.
    std::this_thread::sleep_for(Stall);
    run.Signal(SIGCONT);
    const ProcessResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_NE(log().find(" answered=1"), std::string::npos) << log();
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000001.bin")));
}

TEST(CliUploadAll, QuietDropsTheProgressLinesAndKeepsTheResults) {
    Line line(Adapter("QV000001") + Adapter("QV000002"));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "without --quiet");
        std::vector<std::string> arguments = {"upload",     Blink,       "--all",
                                              "--simulate", "--tick-ms", "1"};
        if (quiet) arguments.push_back("--quiet");
        const ProcessResult run = RunLoader(arguments, line.Environment());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const std::string serial : {"QV000001", "QV000002"}) {
            EXPECT_EQ(run.out.find(serial + ": started") == std::string::npos, quiet) << run.out;
            EXPECT_NE(run.out.find(serial + ": finished ("), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(serial + "  finished "), std::string::npos) << run.out;
        }
        EXPECT_EQ(run.out.find(" bytes)") == std::string::npos, quiet) << run.out;
        EXPECT_NE(run.out.find("2 finished, 0 no answer"), std::string::npos) << run.out;
    }
}

TEST(CliUploadAll, ASilentAdapterFailsAloneAndIsNamed) {
    Line line(Adapter("QV000001") + Adapter("QV000002", "silent = true\n") + Adapter("QV000003") +
              "adapter = QV000004 | Quorvel USB adapter\nwrong_ack = 3 times 2\n");
    const ProcessResult run = RunLoader(
        {"upload", Blink, "--all", "--jobs", "2", "--simulate", "--json", "--tick-ms", "1"},
        line.Environment());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000001.bin")));
    EXPECT_FALSE(FlashHoldsImage(line.Flash("QV000002.bin")));
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000003.bin")));
    const std::map<std::string, std::string> expected = {{"QV000001", "finished"},
                                                         {"QV000002", "no-answer"},
                                                         {"QV000003", "finished"},
                                                         {"QV000004", "finished"}};
    for (const auto& [serial, status] : expected) {
        const auto results = Events(lines, "result", serial);
        ASSERT_EQ(results.size(), 1u) << serial;
        EXPECT_EQ(results[0]["status"], status) << serial;
    }
    // The refused block's two resends, with its address and cause.
    const auto resends = Events(lines, "resend", "QV000004");
    ASSERT_EQ(resends.size(), 2u);
    EXPECT_EQ(resends[0]["address"], 3 * 64);
    EXPECT_EQ(resends[0]["attempt"], 2);
    EXPECT_EQ(resends[1]["attempt"], 3);
    EXPECT_EQ(resends[0]["cause"], "wrong-reply");
    EXPECT_NE(run.err.find("upload failed for QV000002"), std::string::npos) << run.err;
    // The final table: one row per adapter.
    EXPECT_NE(run.err.find("QV000002  no-answer"), std::string::npos) << run.err;
}

TEST(CliUploadAll, AnAdapterPulledOutMidUploadIsNamedAsGoneNeverFinished) {
    // The second adapter is pulled out after block 100: its upload ends saying so; the others
    // finish. The human board and the final table tell it, with no success for it.
    Line line(Adapter("QV000001") + Adapter("QV000002", "unplug_after_block = 100\n") +
              Adapter("QV000003"));
    const ProcessResult run =
        RunLoader({"upload", Blink, "--all", "--simulate", "--tick-ms", "1"}, line.Environment());
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000001.bin")));
    EXPECT_FALSE(FlashHoldsImage(line.Flash("QV000002.bin")));
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000003.bin")));
    EXPECT_NE(all.find("QV000002: failed: The adapter went away during the upload: the upload was "
                       "stopped. Plug it in again and upload again. (every queue poll failed for "
                       "2000 ms with status 4, an I/O error)"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("QV000002  failed"), std::string::npos) << all;
    EXPECT_EQ(all.find("QV000002: finished"), std::string::npos) << all;
    EXPECT_EQ(all.find("QV000002  finished"), std::string::npos) << all;
    EXPECT_EQ(all.find("There is no answer"), std::string::npos) << all;
    EXPECT_NE(all.find("2 finished, 0 no answer, 1 failed"), std::string::npos) << all;
}

struct RefusalCase {
    const char* name;
    std::string adapters;
    std::vector<std::string> options;
    int exitCode;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class CliUploadAllRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CliUploadAllRefusal, StartsNothing) {
    const RefusalCase& c = GetParam();
    Line line(c.adapters);
    std::vector<std::string> arguments = {"upload"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const std::string broken =
        line.folder.Write("broken.hex", ":0400000001020304F1\n:00000001FF\n");
    for (std::string& argument : arguments)
        if (argument == "BROKEN") argument = broken;
    const ProcessResult run = RunLoader(arguments, line.Environment());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // No child opened an adapter: its flash dump was never written.
    EXPECT_FALSE(FileExists(line.folder.Path("QV000001.bin")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUploadAllRefusal,
    ::testing::Values(
        RefusalCase{
            "BadFile", Adapter("QV000001"), {"BROKEN", "--all", "--simulate"}, 2, "broken.hex:1:"},
        RefusalCase{"NoAdapter", "", {Blink, "--all", "--simulate"}, 3, "no adapter attached"},
        RefusalCase{"JobsWithoutAll",
                    Adapter("QV000001"),
                    {Blink, "--jobs", "2", "--simulate"},
                    2,
                    "--jobs needs --all or --each-new"},
        RefusalCase{"AllWithSerial",
                    Adapter("QV000001"),
                    {Blink, "--all", "--serial", "QV000001", "--simulate"},
                    2,
                    "excludes"},
        RefusalCase{"NoDriver",
                    Adapter("QV000001"),
                    {Blink, "--all", "--driver", "/nonexistent/libftd2xx.so"},
                    3,
                    "Can't load FTDI driver."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliUploadEachNew, FlashesEachPluggedAdapterOncePerPlugAndSkipsABlankSerial) {
    Line line(Adapter("QV000001", "present = @/plug1\n") +
              Adapter("QV000002", "present = @/plug2\n") +
              "adapter =  | Quorvel USB adapter\npresent = @/plug3\n");
    line.Plug("plug1");
    Background run(line, {"upload", Blink, "--each-new", "--simulate", "--json", "--tick-ms", "1"});
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000001"))) << run.Err();

    line.Plug("plug2");
    line.Plug("plug3");
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000002"))) << run.Err();
    ASSERT_TRUE(run.WaitFor(Has("skipped", ""))) << run.Err();
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000002.bin")));

    // Still attached: never again. Unplugged and plugged in again: once more.
    std::filesystem::remove(line.folder.Path("QV000001.bin"));
    line.Unplug("plug1");
    ASSERT_TRUE(run.WaitFor(Has("unplugged", "QV000001"))) << run.Err();
    line.Plug("plug1");
    ASSERT_TRUE(run.WaitFor(Has("result", "QV000001", 2))) << run.Err();
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000001.bin")));

    const int exitCode = run.InterruptAndWait();
    EXPECT_EQ(exitCode, 0) << run.Err();
    EXPECT_EQ(run.Count("result", "QV000001"), 2u);
    EXPECT_EQ(run.Count("result", "QV000002"), 1u);
    for (const Json& result : Events(run.Lines(), "result"))
        EXPECT_EQ(result["status"], "finished");
    const auto skipped = Events(run.Lines(), "skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0]["reason"].get<std::string>().find("blank serial number"),
              std::string::npos);
    const auto summary = Events(run.Lines(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["finished"], 3);
    // The closing table has a row for each count: both attachments of QV000001, and the skip.
    const std::string& err = run.Err();
    const std::string table = err.substr(err.rfind("serial "));
    std::map<std::string, int> rows;  // "serial result" -> rows
    std::istringstream tableLines(table);
    for (std::string row; std::getline(tableLines, row);) {
        std::istringstream cells(row);
        std::string first;
        std::string second;
        std::string result;
        cells >> first >> second;
        // "adapter 2" (no serial number) takes two words.
        if (first == "adapter")
            cells >> result;
        else
            result = second;
        ++rows[first + " " + result];
    }
    EXPECT_EQ(rows["QV000001 finished"], 2) << table;
    EXPECT_EQ(rows["QV000002 finished"], 1) << table;
    EXPECT_EQ(rows["adapter skipped"], 1) << table;
    EXPECT_NE(table.find("3 finished, 0 no answer, 0 failed, 0 interrupted, 1 skipped"),
              std::string::npos)
        << table;
}

TEST(CliUploadEachNew, FirstCtrlCLetsTheUploadFinishTheSecondStopsIt) {
    Line line(SlowTiming + Adapter("QV000001") + Adapter("QV000002"));
    Background run(line, {"upload", Blink, "--each-new", "--simulate", "--json"});
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000001"))) << run.Err();
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000002"))) << run.Err();
    run.Interrupt();
    // The uploads go on after the first Ctrl-C.
    const std::size_t before = run.Count("progress", "QV000001");
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000001", before + 1))) << run.Err();
    EXPECT_EQ(run.Count("result", "QV000001"), 0u);
    // Stopping interrupted two uploads: 130, and each of them counted once as interrupted.
    const int exitCode = run.InterruptAndWait();
    EXPECT_EQ(exitCode, 130) << run.Err();
    const auto summary = Events(run.Lines(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["interrupted"], 2);
    EXPECT_EQ(summary[0]["failed"], 0);
    for (const std::string serial : {"QV000001", "QV000002"}) {
        const auto results = Events(run.Lines(), "result", serial);
        ASSERT_EQ(results.size(), 1u) << serial;
        EXPECT_EQ(results[0]["status"], "interrupted");
        EXPECT_EQ(results[0]["exit"], 130);
        EXPECT_NE(results[0]["message"].get<std::string>().find("lines released"),
                  std::string::npos);
    }
}

TEST(CliUploadAll, CtrlCStopsEveryUploadAndExits130) {
    Line line(SlowTiming + Adapter("QV000001") + Adapter("QV000002"));
    Background run(line, {"upload", Blink, "--all", "--simulate", "--json"});
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000001"))) << run.Err();
    ASSERT_TRUE(run.WaitFor(Has("progress", "QV000002"))) << run.Err();
    EXPECT_EQ(run.InterruptAndWait(), 130) << run.Err();
    for (const std::string serial : {"QV000001", "QV000002"}) {
        const auto results = Events(run.Lines(), "result", serial);
        ASSERT_EQ(results.size(), 1u) << serial;
        EXPECT_EQ(results[0]["exit"], 130);
        EXPECT_FALSE(FlashHoldsImage(line.Flash(serial + ".bin")));
    }
    EXPECT_NE(run.Err().find("interrupted: every upload stopped, lines released"),
              std::string::npos)
        << run.Err();
}

TEST(CliListJson, AnAdapterOpenInAnotherProcessIsListedBusyWithoutItsSerialNumber) {
    Line line(SlowTiming + Adapter("QV000001") + Adapter("QV000002"));
    Background upload(line, {"upload", Blink, "--serial", "QV000002", "--simulate", "--json"});
    ASSERT_TRUE(upload.WaitFor(Has("progress", ""))) << upload.Err();
    const ProcessResult listed = RunLoader({"list", "--simulate", "--json"}, line.Environment());
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const std::vector<Json> lines = JsonLines(listed.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Json::parse(R"({"event":"adapter","index":0,"serial":"QV000001",
        "description":"Quorvel USB adapter","open":false})"));
    EXPECT_EQ(lines[1], Json::parse(R"({"event":"adapter","index":1,"serial":"",
        "description":"","open":true})"));
    EXPECT_EQ(upload.InterruptAndWait(), 130);
}

struct ShiftCase {
    const char* name;
    std::string library;
    std::string status;   // the result of QV000002's upload
    std::string message;  // part of its message
};

void PrintTo(const ShiftCase& c, std::ostream* os) {
    *os << c.name;
}

class CliUploadShift : public ::testing::TestWithParam<ShiftCase> {};

// QV000001 is plugged in while QV000002's child changes its lines: QV000001 takes index 0,
// where QV000002 was. The child reopens QV000002 itself (by serial number) or, with a driver
// that cannot, notices the other serial number and stops; QV000001 never gets the upload.
TEST_P(CliUploadShift, APluggedAdapterNeverGetsAnotherAdaptersUpload) {
    const ShiftCase& c = GetParam();
    Line line("adapter = QV000001 | Quorvel USB adapter\npresent = @/plug1\nflash = blank\n" +
              Adapter("QV000002"));
    Background run(line, {"upload", Blink, "--all", "--driver", c.library, "--json"});
    // The child has opened its adapter; the reset sequence's first step comes a second later.
    ASSERT_TRUE(run.WaitFor(Has("adapter", "QV000002"))) << run.Err();
    line.Plug("plug1");
    ASSERT_TRUE(run.WaitFor(Has("summary", ""))) << run.Err();
    const auto results = Events(run.Lines(), "result", "QV000002");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["status"], c.status);
    EXPECT_NE(results[0]["message"].get<std::string>().find(c.message), std::string::npos)
        << results[0]["message"];
    EXPECT_EQ(FlashHoldsImage(line.Flash("QV000002.bin")), c.status == "finished");
    // QV000001 still holds its blank flash.
    const auto first = line.Flash("adapter-0.flash");
    ASSERT_EQ(first.size(), 32768u);
    EXPECT_EQ(std::count(first.begin(), first.begin() + UploadBytes, 0xFF),
              static_cast<long>(UploadBytes));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliUploadShift,
                         ::testing::Values(ShiftCase{"OpenBySerial", QUORVEL_SIM_LIBRARY,
                                                     "finished", "Upload finished successful."},
                                           ShiftCase{"CheckedOnTheList",
                                                     QUORVEL_SIM_NO_OPENEX_LIBRARY, "failed",
                                                     "is serial number 'QV000001' now, not serial "
                                                     "number 'QV000002'"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
