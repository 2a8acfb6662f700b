// quorvel-loader upload against the simulated adapter, checked from the simulator's event log
// and flash file. Tests about counts use --tick-ms 1; tests about the line sequence keep the
// real tick and check each interval against its nominal length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace quorvel::test {
namespace {

constexpr const char* Finished = "Upload finished successful.\n";
constexpr const char* NoAnswer = "There is no answer from the adapter.\n";

// One line of the simulator's event log: "TIME NAME key=value ...".
struct SimEvent {
    long long us = 0;
    std::string name;
    std::map<std::string, std::string> fields;

    std::string Field(const std::string& key) const {
        const auto found = fields.find(key);
        return found == fields.end() ? "" : found->second;
    }
    bool IsLineCall() const {
        return name == "FT_SetDtr" || name == "FT_ClrDtr" || name == "FT_SetRts" ||
               name == "FT_ClrRts";
    }
    bool IsWrite(std::size_t length) const {
        return name == "FT_Write" && Field("status") == "0" &&
               Field("length") == std::to_string(length);
    }
    // A block packet for image offset `offset` (lead byte, address, length 64).
    bool IsBlockWrite(unsigned offset) const {
        char header[16];
        std::snprintf(header, sizeof header, "00%04X40", offset);
        return IsWrite(69) && Field("data").rfind(header, 0) == 0;
    }
};

std::vector<SimEvent> ReadLog(const std::string& path) {
    std::vector<SimEvent> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        SimEvent event;
        words >> event.us >> event.name;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) event.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        events.push_back(event);
    }
    return events;
}

template <class Match>
std::size_t Count(const std::vector<SimEvent>& events, Match match) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match));
}

// One upload run against a simulator configured by `global` settings and `adapters` lines.
struct UploadRun {
    ScratchFolder folder;
    ProcessResult result;
    std::vector<SimEvent> events;

    std::string Log() const { return folder.Path("events.log"); }
    std::vector<std::uint8_t> Flash(int adapter = 0) const {
        return ReadBytes(folder.Path("flash" + std::to_string(adapter) + ".bin"));
    }
};

// A single adapter, flash file flash0.bin.
std::string OneAdapter(const std::string& settings = "") {
    return "adapter = QV000001 | Quorvel USB adapter\nflash_out = @/flash0.bin\n" + settings;
}

// Writes the simulator's configuration for `run` (its log, `global` settings and `adapters`
// lines); returns the environment that names it.
std::string SimEnvironment(const UploadRun& run, const std::string& adapters,
                           const std::string& global = "") {
    std::string config = "log = " + run.Log() + "\n" + global + "\n" + adapters;
    for (std::size_t at = config.find("@/"); at != std::string::npos; at = config.find("@/")) {
        config.replace(at, 2, run.folder.Path(""));
    }
    return "QUORVEL_SIM_CONFIG=" + run.folder.Write("sim.conf", config);
}

// quorvel-loader upload blink.hex with `options` (and --simulate unless a driver is named).
std::vector<std::string> UploadArguments(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"upload", Blink};
    if (std::find(options.begin(), options.end(), "--driver") == options.end()) {
        arguments.push_back("--simulate");
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

// `wrapper` (e.g. "timeout 120") runs the program under a command of its own.
void Upload(UploadRun& run, const std::vector<std::string>& options, const std::string& adapters,
            const std::string& global = "", const std::string& wrapper = "") {
    run.result = RunLoader(UploadArguments(options), SimEnvironment(run, adapters, global) +
                                                         (wrapper.empty() ? "" : " " + wrapper));
    run.events = ReadLog(run.Log());
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CliUpload, SuccessWritesTheImageWithExactly509BlockPackets) {
    UploadRun run;
    Upload(run, {}, OneAdapter());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(EndsWith(run.result.out, Finished)) << run.result.out;
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(FlashHoldsImage(run.Flash()));
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsWrite(69); }), 509u);
    EXPECT_EQ(Count(run.events,
                    [](const SimEvent& e) {
                        return e.name == "block" && e.Field("result") == "programmed";
                    }),
              509u);
    // Not a terminal: a plain progress line at each 10 %, the last one at 100 %.
    EXPECT_NE(run.result.out.find("100% (32576 of 32576 bytes"), std::string::npos);
    EXPECT_GE(std::count(run.result.out.begin(), run.result.out.end(), '%'), 5);
}

TEST(CliUpload, QuietDropsOnlyTheProgress) {
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1"}, OneAdapter());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(run.result.out.find('%'), std::string::npos) << run.result.out;
    EXPECT_TRUE(EndsWith(run.result.out, Finished));
}

// The line levels of the sequence, one entry per line call: the call and the levels after it.
struct LineStep {
    std::string call;  // FT_SetDtr, FT_ClrRts, ... or "restore" for the restore-boot command
    int dtr;
    int rts;
};

struct SequenceCase {
    bool invert;
    bool restoreBoot;
    std::vector<LineStep> steps;  // from the Upload command's line step to the transfer's start
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << (c.invert ? "invert" : "plain") << (c.restoreBoot ? " + restore boot" : "");
}

class CliUploadSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CliUploadSequence, LinesMoveInOrderAndNoIntervalEndsEarly) {
    const SequenceCase& c = GetParam();
    std::vector<std::string> options;
    if (c.invert) options.push_back("--invert");
    if (c.restoreBoot) options.push_back("--restore-boot");
    options.push_back("--quiet");
    UploadRun run;
    // An adapter wired the inverted way resets when both lines clear.
    Upload(run, options, OneAdapter(c.invert ? "inverted = true\n" : ""));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(FlashHoldsImage(run.Flash()));

    // Line calls and the restore-boot command, with their times.
    std::vector<LineStep> seen;
    std::vector<long long> times;
    for (const auto& e : run.events) {
        if (e.IsLineCall()) {
            seen.push_back({e.name, std::stoi(e.Field("dtr")), std::stoi(e.Field("rts"))});
            times.push_back(e.us);
        } else if (e.IsWrite(12)) {
            seen.push_back({"restore", seen.empty() ? 0 : seen.back().dtr,
                            seen.empty() ? 0 : seen.back().rts});
            times.push_back(e.us);
        }
    }
    // OpenAdapter clears both lines first; the transfer's end clears them last.
    std::vector<LineStep> expected = {{"FT_ClrDtr", 0, 0}, {"FT_ClrRts", 0, 0}};
    expected.insert(expected.end(), c.steps.begin(), c.steps.end());
    expected.push_back({"FT_ClrDtr", 0, expected.back().rts});
    expected.push_back({"FT_ClrRts", 0, 0});
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].call, expected[i].call) << "step " << i;
        EXPECT_EQ(seen[i].dtr, expected[i].dtr) << "step " << i;
        EXPECT_EQ(seen[i].rts, expected[i].rts) << "step " << i;
    }

    // Intervals, from the end of one step to the start of the next, in milliseconds.
    const long long start = times[3];  // the Upload command's own line step
    auto ms = [&](std::size_t from, std::size_t to) { return (times[to] - times[from]) / 1000.0; };
    const std::size_t transferStart = seen.size() - 4;
    if (c.restoreBoot) {
        EXPECT_GE(ms(3, 4), 1000.0);  // RTS alone
        EXPECT_GE(ms(4, 5), 500.0);   // the command
        EXPECT_GE((times[5] - start) / 1000.0, 1500.0);
        EXPECT_GE(ms(5, 6), 100.0);               // both lines back
        EXPECT_GE(ms(7, transferStart), 1000.0);  // the reset into the bootloader
        EXPECT_GE((times[transferStart] - start) / 1000.0, 2600.0);
        EXPECT_LT((times[transferStart] - start) / 1000.0, 2600.0 + 5000.0);
    } else {
        EXPECT_GE(ms(3, transferStart), 1000.0);
        EXPECT_LT(ms(3, transferStart), 1000.0 + 5000.0);
    }
    // The first probe leaves just before the line change that starts the bootloader.
    const auto firstProbe = std::find_if(run.events.begin(), run.events.end(),
                                         [](const SimEvent& e) { return e.IsWrite(1); });
    ASSERT_NE(firstProbe, run.events.end());
    EXPECT_LE(firstProbe->us, times[transferStart]);
    EXPECT_GT(firstProbe->us, times[transferStart - 1]);
}

INSTANTIATE_TEST_SUITE_P(
    InvertAndRestoreBoot, CliUploadSequence,
    ::testing::Values(
        SequenceCase{false,
                     false,
                     {{"FT_ClrDtr", 0, 0},
                      {"FT_ClrRts", 0, 0},  // Upload: Invert level
                      {"FT_SetDtr", 1, 0},
                      {"FT_SetRts", 1, 1}}},  // start: the reset
        SequenceCase{
            true,
            false,
            {{"FT_SetDtr", 1, 0}, {"FT_SetRts", 1, 1}, {"FT_ClrDtr", 0, 1}, {"FT_ClrRts", 0, 0}}},
        SequenceCase{false,
                     true,
                     {{"FT_ClrDtr", 0, 0},
                      {"FT_ClrRts", 0, 0},  // Upload: Invert level
                      {"FT_SetRts", 0, 1},  // +1000 ms: RTS alone
                      {"restore", 0, 1},    // +500 ms: the command
                      {"FT_ClrDtr", 0, 1},
                      {"FT_ClrRts", 0, 0},  // +100 ms: back to Invert
                      {"FT_SetDtr", 1, 0},
                      {"FT_SetRts", 1, 1}}},  // +1000 ms: start
        SequenceCase{true,
                     true,
                     {{"FT_SetDtr", 1, 0},
                      {"FT_SetRts", 1, 1},
                      {"FT_ClrRts", 1, 0},
                      {"restore", 1, 0},
                      {"FT_SetDtr", 1, 0},
                      {"FT_SetRts", 1, 1},
                      {"FT_ClrDtr", 0, 1},
                      {"FT_ClrRts", 0, 0}}}),
    [](const auto& info) {
        return std::string(info.param.invert ? "Invert" : "Plain") +
               (info.param.restoreBoot ? "RestoreBoot" : "");
    });

TEST(CliUpload, ProbeRepeatsUntilTheBootloaderAnswers) {
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1"}, OneAdapter("ignore_probes = 5\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    const auto reset = std::find_if(run.events.begin(), run.events.end(),
                                    [](const SimEvent& e) { return e.name == "reset"; });
    ASSERT_NE(reset, run.events.end());
    // The chip logs a probe right after the write that carried it.
    const auto answered = std::find_if(reset, run.events.end(), [](const SimEvent& e) {
        return e.name == "probe" && e.Field("answered") == "1";
    });
    ASSERT_NE(answered, run.events.end());
    // One probe goes to the running firmware before the reset, five are ignored, the sixth is
    // answered. What follows the answer depends on when the reply was read, not on this rule.
    const auto probeWrite = [](const SimEvent& e) { return e.IsWrite(1); };
    EXPECT_EQ(Count(std::vector<SimEvent>(run.events.begin(), reset), probeWrite), 1u);
    EXPECT_EQ(Count(std::vector<SimEvent>(reset, answered), probeWrite), 6u);
    EXPECT_EQ(Count(std::vector<SimEvent>(reset, answered),
                    [](const SimEvent& e) { return e.name == "probe"; }),
              5u);
    // The probe's repeats are normal: not shown as resends. A resend line stands only for a block
    // packet sent again.
    std::size_t resendLines = 0;
    for (std::size_t at = run.result.out.find("resending"); at != std::string::npos;
         at = run.result.out.find("resending", at + 1)) {
        ++resendLines;
    }
    EXPECT_EQ(resendLines,
              Count(run.events, [](const SimEvent& e) { return e.IsWrite(69); }) - 509);
}

TEST(CliUpload, ProbeRepeatsWaitFiveTicksOfTenMilliseconds) {
    // The real tick: a probe is repeated only after its wait of 5 ticks ran out. The send falls
    // anywhere inside a tick, so more than 4 whole ticks (40 ms) lie between two probes.
    UploadRun run;
    Upload(run, {"--quiet"}, OneAdapter("ignore_probes = 3\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    // The probes up to the one answered (the chip logs a probe right after the write carrying it).
    std::vector<long long> probeTimes;
    for (const auto& e : run.events) {
        if (e.IsWrite(1)) probeTimes.push_back(e.us);
        if (e.name == "probe" && e.Field("answered") == "1") break;
    }
    // One before the reset, three ignored, one answered.
    ASSERT_EQ(probeTimes.size(), 5u);
    for (std::size_t i = 1; i < probeTimes.size(); ++i) {
        const double gapMs = (probeTimes[i] - probeTimes[i - 1]) / 1000.0;
        EXPECT_GT(gapMs, 40.0) << "probe " << i;
        EXPECT_LT(gapMs, 5000.0) << "probe " << i;
    }
}

TEST(CliUpload, SilentAdapterGets101ProbesThenTheNoAnswerText) {
    UploadRun run;
    Upload(run, {"--tick-ms", "1"}, OneAdapter("silent = true\n"));
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    EXPECT_TRUE(EndsWith(run.result.out, NoAnswer)) << run.result.out;
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsWrite(1); }), 101u);
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsWrite(69); }), 0u);
}

TEST(CliUpload, BlockWithOnlyWrongRepliesIsSentElevenTimesThenGivenUp) {
    UploadRun run;
    Upload(run, {"--tick-ms", "1"}, OneAdapter("wrong_ack = 100 times 11\n"));
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    EXPECT_TRUE(EndsWith(run.result.out, NoAnswer)) << run.result.out;
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsBlockWrite(0x1900); }), 11u);
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsBlockWrite(0x1940); }), 0u);
    for (int attempt = 2; attempt <= 11; ++attempt) {
        const std::string line = "block 0x1900: wrong reply, resending (attempt " +
                                 std::to_string(attempt) + " of 11)\n";
        EXPECT_NE(run.result.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(run.result.out.find(Finished), std::string::npos);
}

// Faults the upload recovers from: it must still leave exactly the image in flash.
struct RecoveryCase {
    const char* name;
    const char* settings;
    const char* shownResend;  // a resend line the output must hold, or nullptr for none
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

class CliUploadRecovers : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(CliUploadRecovers, AndFinishesWithTheImageInFlash) {
    UploadRun run;
    Upload(run, {"--tick-ms", "1"}, OneAdapter(GetParam().settings));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(EndsWith(run.result.out, Finished));
    EXPECT_TRUE(FlashHoldsImage(run.Flash()));
    if (GetParam().shownResend != nullptr) {
        EXPECT_NE(run.result.out.find(GetParam().shownResend), std::string::npos) << run.result.out;
    } else {
        EXPECT_EQ(run.result.out.find("resending"), std::string::npos) << run.result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliUploadRecovers,
    ::testing::Values(RecoveryCase{"WrongRepliesThreeTimes", "wrong_ack = 100 times 3\n",
                                   "block 0x1900: wrong reply, resending (attempt 4 of 11)\n"},
                      RecoveryCase{"SplitProbeReply", "split_probe_reply = true\n", nullptr},
                      RecoveryCase{"LateSecondProbeReply", "late_probe_reply = true\n",
                                   "block 0x0000: wrong reply, resending (attempt 2 of 11)\n"},
                      // Twelve resends in all: each block has an allowance of ten of its own.
                      RecoveryCase{"TwoBlocksRefusedSixTimesEach",
                                   "wrong_ack = 10 times 6\nwrong_ack = 300 times 6\n",
                                   "block 0x4B00: wrong reply, resending (attempt 7 of 11)\n"},
                      RecoveryCase{"InvalidHandleFromThePoll", "invalid_handle_at_poll = 3\n",
                                   nullptr},
                      RecoveryCase{"LatencyTimerFailing", "fail = FT_SetLatencyTimer\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliUpload, SplitProbeReplyIsReadOnlyWhole) {
    UploadRun run;
    // At the real tick: the probe's wait (5 ticks) must not run out between the two halves, even
    // on a loaded machine, or the resend's purge would drop the 'C'.
    Upload(run, {"--quiet"}, OneAdapter("split_probe_reply = true\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    // The poll saw the 'C' alone, yet the first read took both bytes.
    EXPECT_GE(Count(run.events,
                    [](const SimEvent& e) {
                        return e.name == "FT_GetQueueStatus" && e.Field("queued") == "1";
                    }),
              1u);
    const auto firstRead = std::find_if(run.events.begin(), run.events.end(),
                                        [](const SimEvent& e) { return e.name == "FT_Read"; });
    ASSERT_NE(firstRead, run.events.end());
    EXPECT_EQ(firstRead->Field("data"), "434B");
}

TEST(CliUpload, LateSecondProbeReplyCostsBlockZeroOneResend) {
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1"}, OneAdapter("late_probe_reply = true\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsBlockWrite(0x0000); }), 2u);
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsWrite(69); }), 510u);
}

TEST(CliUpload, InvalidHandleFromThePollIsClosedAndReopened) {
    // Poll 3 comes while the first probe, sent before the reset, is unanswered: no reply is
    // waiting that the close could drop, so no block needs a resend.
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1"}, OneAdapter("invalid_handle_at_poll = 3\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    const auto bad = std::find_if(run.events.begin(), run.events.end(), [](const SimEvent& e) {
        return e.name == "FT_GetQueueStatus" && e.Field("status") == "1";
    });
    ASSERT_NE(bad, run.events.end());
    // The recovery: close, then open into the same entry, then polling goes on.
    auto next = std::find_if(bad + 1, run.events.end(),
                             [](const SimEvent& e) { return e.name.rfind("FT_", 0) == 0; });
    ASSERT_NE(next, run.events.end());
    EXPECT_EQ(next->name, "FT_Close");
    next = std::find_if(next + 1, run.events.end(),
                        [](const SimEvent& e) { return e.name.rfind("FT_", 0) == 0; });
    ASSERT_NE(next, run.events.end());
    EXPECT_EQ(next->name, "FT_Open");
    EXPECT_EQ(next->Field("status"), "0");
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsWrite(69); }), 509u);
}

TEST(CliUpload, LatencyTimerIsSetToTwoAfterEveryOpen) {
    // Restore-boot moves RTS alone; the lost handle makes the receive thread reopen the adapter.
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1", "--restore-boot"},
           OneAdapter("invalid_handle_at_poll = 3\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    std::vector<SimEvent> calls;
    for (const SimEvent& e : run.events)
        if (e.name.rfind("FT_", 0) == 0) calls.push_back(e);
    std::size_t opens = 0;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        if (calls[i].name != "FT_Open") continue;
        ++opens;
        EXPECT_EQ(calls[i + 1].name, "FT_SetLatencyTimer") << "after open " << opens;
        EXPECT_EQ(calls[i + 1].Field("handle"), calls[i].Field("handle"));
        EXPECT_EQ(calls[i + 1].Field("latency"), "2");
    }
    // OpenAdapter's two opens, the reopens after the Invert level, RTS alone, both lines back,
    // the reset and the final clear, and the receive thread's recovery.
    EXPECT_EQ(opens, 8u);
    EXPECT_EQ(Count(calls, [](const SimEvent& e) { return e.name == "FT_SetLatencyTimer"; }),
              opens);
}

constexpr const char* AdapterGone =
    "quorvel-loader: The adapter went away during the upload: the upload was stopped. Plug it in "
    "again and upload again.";

TEST(CliUpload, AdapterUnpluggedMidTransferEndsWithinSecondsSayingItWentAway) {
    // Every call fails with an I/O error from block 200 on. With the real tick a block's wait
    // alone is 10 s, and its ten resends made it about two minutes.
    UploadRun run;
    const auto started = std::chrono::steady_clock::now();
    Upload(run, {"--json"}, OneAdapter("unplug_after_block = 200\n"));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    EXPECT_NE(run.result.err.find(std::string(AdapterGone) +
                                  " (every queue poll failed for 2000 ms with status 4, an I/O "
                                  "error)\n"),
              std::string::npos)
        << run.result.err;
    EXPECT_NE(run.result.out.find(
                  R"("event":"result","status":"failed","message":"The adapter went away)"),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(run.result.out.find("There is no answer"), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.out.find("Upload finished"), std::string::npos) << run.result.out;
    // Block 200 (0x3200) was programmed but its 'K' never came: not resent, nothing after it.
    EXPECT_EQ(run.result.out.find(R"("event":"resend")"), std::string::npos) << run.result.out;
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsBlockWrite(0x3200); }), 1u);
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.IsBlockWrite(0x3240); }), 0u);
    std::printf("the upload ended after %.2f s\n", seconds.count());
    // Not before the polls had failed for the whole window (2 s), and within seconds after it
    // (generous: the machine is shared).
    EXPECT_GE(seconds.count(), 2.0);
    EXPECT_LT(seconds.count(), 15.0);
}

// The first FT_Open of the upload that belongs to the transfer's start: OpenAdapter opens twice
// (its own open and its line change's reopen), the Upload command's line step once more, and
// the reset that starts the bootloader reopens a fourth time.
constexpr int ResetReopen = 4;

bool IsFailedOpen(const SimEvent& e) {
    return e.name == "FT_Open" && e.Field("status") == "2";
}

TEST(CliUpload, AdapterPulledOutDuringTheResetEndsSayingItWentAway) {
    // It never comes back: every poll on the dead handle answers 1, every reopen fails.
    UploadRun run;
    // A generous bound for an end that takes well under a second here: never waits for ever.
    Upload(run, {"--tick-ms", "1"},
           OneAdapter("unplug_at_open = " + std::to_string(ResetReopen) + "\n"), "", "timeout 120");
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    EXPECT_NE(run.result.err.find(std::string(AdapterGone) +
                                  " (its handle went bad, status 1, and every reopen failed for "
                                  "2000 ms)\n"),
              std::string::npos)
        << run.result.err;
    EXPECT_EQ(run.result.out.find(NoAnswer), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.out.find(Finished), std::string::npos);
    // The probes went out as their waits of 5 ticks ran out until the window of 200 ticks
    // ended: about 40 of them, not the 101 a silent adapter gets.
    std::vector<long long> probes;
    for (const auto& e : run.events) {
        if (e.name == "FT_Write" && e.Field("length") == "1") probes.push_back(e.us);
    }
    EXPECT_GE(probes.size(), 30u);
    EXPECT_LT(probes.size(), 101u);
    // Reopens were paced, one a tick at most, not made without pause.
    const std::size_t failedOpens = Count(run.events, IsFailedOpen);
    EXPECT_GE(failedOpens, 2u);
    EXPECT_LE(failedOpens, 2u * 201);
}

TEST(CliUpload, AdapterBackAfterThePullOutFinishesWithTheImage) {
    // Away for the reset's reopen and the next two; the third reopen finds it plugged back in,
    // at 9600 baud with a freshly started chip: the link settings are made again and the probes
    // reach its bootloader.
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1"},
           OneAdapter("unplug_at_open = " + std::to_string(ResetReopen) + " times 3\n"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(EndsWith(run.result.out, Finished));
    EXPECT_TRUE(FlashHoldsImage(run.Flash()));
    EXPECT_EQ(Count(run.events, IsFailedOpen), 3u);
    const auto back = std::find_if(run.events.begin(), run.events.end(),
                                   [](const SimEvent& e) { return e.name == "replugged"; });
    ASSERT_NE(back, run.events.end());
    std::vector<std::string> after;
    for (auto e = back; e != run.events.end() && after.size() < 6; ++e) {
        if (e->name.rfind("FT_", 0) == 0 && e->name != "FT_GetQueueStatus")
            after.push_back(e->name);
    }
    EXPECT_EQ(after, (std::vector<std::string>{"FT_Open", "FT_SetLatencyTimer", "FT_SetBaudRate",
                                               "FT_SetDataCharacteristics", "FT_SetTimeouts",
                                               "FT_SetFlowControl"}));
}

TEST(CliUpload, AdapterRepluggedDuringTheBlocksEndsAtOnceSayingSo) {
    // Pulled out once some blocks are programmed, and plugged back in: its chip has restarted,
    // and its bootloader would leave every further block unanswered (11 waits of 10 s each).
    UploadRun run;
    const std::string present = run.folder.Write("present", "attached");
    // Slow programming, so that the blocks go on long after the test has pulled the adapter.
    const std::string environment = SimEnvironment(run, OneAdapter("present = @/present\n"),
                                                   "timing = realistic\nprogramming_ms = 100\n");
    RunningLoader loader(UploadArguments({"--json"}), environment);
    const auto logged = [&run](const std::string& name, std::size_t count) {
        return WaitUntil([&] {
            return Count(ReadLog(run.Log()), [&](const SimEvent& e) {
                       return e.name == name && e.Field("result") != "refused";
                   }) >= count;
        });
    };
    ASSERT_TRUE(logged("block", 4));
    std::filesystem::remove(present);
    ASSERT_TRUE(logged("detached", 1));
    // Away until the loader has found it gone (a reopen that failed), as a real pull lasts far
    // longer than a poll: plugged back before that, it would look like a handle that went bad.
    ASSERT_TRUE(WaitUntil([&run] {
        const auto events = ReadLog(run.Log());
        const auto detached = std::find_if(events.begin(), events.end(),
                                           [](const SimEvent& e) { return e.name == "detached"; });
        return std::any_of(detached, events.end(), [](const SimEvent& e) {
            return e.name.rfind("FT_Open", 0) == 0 && e.Field("status") != "0";
        });
    }));
    run.folder.Write("present", "attached");
    run.result = loader.Finish();
    run.events = ReadLog(run.Log());

    EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
    EXPECT_NE(run.result.err.find("quorvel-loader: The adapter was unplugged during the upload and "
                                  "has restarted: the upload was stopped. Upload again.\n"),
              std::string::npos)
        << run.result.err;
    EXPECT_EQ(run.result.err.find("There is no answer"), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.out.find(R"("event":"result","status":"failed")"), std::string::npos)
        << run.result.out;
    // It ended as soon as the adapter was back: no block's wait ran out, nothing was resent.
    EXPECT_EQ(run.result.out.find(R"("event":"resend")"), std::string::npos) << run.result.out;
    const auto attached = std::find_if(run.events.begin(), run.events.end(),
                                       [](const SimEvent& e) { return e.name == "attached"; });
    ASSERT_NE(attached, run.events.end());
    EXPECT_TRUE(std::none_of(attached, run.events.end(),
                             [](const SimEvent& e) { return e.name == "FT_Write"; }));
}

// A firmware written without the bootloader's jump at 0x0000: only the restore-boot command
// brings the bootloader back, so the upload finishes only when the exact command arrived.
TEST(CliUpload, RestoreBootCommandReachesAnApplicationWithoutTheJump) {
    struct Case {
        bool restoreBoot;
        int exitCode;
    };
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.restoreBoot ? "with --restore-boot" : "without");
        UploadRun run;
        std::vector<std::string> options = {"--quiet", "--tick-ms", "1"};
        if (c.restoreBoot) options.push_back("--restore-boot");
        Upload(run, options, OneAdapter("flash = application\n"));
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.out << run.result.err;
        const std::size_t written = Count(run.events, [](const SimEvent& e) {
            return e.name == "restore-boot" && e.Field("result") == "written";
        });
        EXPECT_EQ(written, c.restoreBoot ? 1u : 0u);
        EXPECT_EQ(FlashHoldsImage(run.Flash()), c.restoreBoot);
    }
}

// Realistic timing, where the chip's receiver overruns while it programs a block: a packet sent
// before the previous one was answered loses all but two bytes.
struct OverrunCase {
    const char* name;
    const char* global;
    const char* settings;
    bool mustFinish;  // false: either outcome of the race below, each checked for what it is
};

void PrintTo(const OverrunCase& c, std::ostream* os) {
    *os << c.name;
}

class CliUploadUnderOverrun : public ::testing::TestWithParam<OverrunCase> {};

TEST_P(CliUploadUnderOverrun, NeverReportsASuccessWithABlockMissing) {
    const OverrunCase& c = GetParam();
    UploadRun run;
    Upload(run, {"--quiet", "--tick-ms", "1"}, OneAdapter(c.settings),
           std::string("timing = realistic\n") + c.global);
    if (c.mustFinish) {
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    }
    if (run.result.exitCode == 0) {
        EXPECT_TRUE(EndsWith(run.result.out, Finished));
        EXPECT_TRUE(FlashHoldsImage(run.Flash()));
        return;
    }
    // A failure is the overrun's: the receiver really overran, the flash is not the image, and
    // the upload says no answer, never a success.
    EXPECT_GT(Count(run.events, [](const SimEvent& e) { return e.name == "overrun"; }), 0u);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    EXPECT_TRUE(EndsWith(run.result.out, NoAnswer)) << run.result.out;
    EXPECT_FALSE(FlashHoldsImage(run.Flash()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUploadUnderOverrun,
    ::testing::Values(
        // A failed read leaves a block's 'K' queued: read as the answer to the resend it would
        // send the next block into the programming of that resend.
        OverrunCase{"FailedReadLeavesTheReplyQueued", "fail = FT_Read on call 50\n", "", true},
        // The extra probe reply comes ahead of block 0's 'K'. When it comes in a read of its own
        // (a 1 ms latency timer, a race with the reads), its 'K' is taken for block 0's answer
        // and block 1 goes out while block 0 is programmed: the overrun loses it, and the upload
        // ends in no answer with the image incomplete. When it comes together with block 0's
        // 'K' the upload finishes. Either way the result is true: a reply out of turn can cost
        // the upload, never yield a false success.
        OverrunCase{"LateSecondProbeReply", "latency_ms = 1\n", "late_probe_reply = true\n",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliUpload, SeveralAdaptersNeedAChoice) {
    const std::string two =
        "adapter = QVA | Quorvel USB adapter\nflash_out = @/flash0.bin\n"
        "adapter = QVB | Bench adapter\nflash_out = @/flash1.bin\n";
    UploadRun ambiguous;
    Upload(ambiguous, {}, two);
    EXPECT_EQ(ambiguous.result.exitCode, 2);
    EXPECT_NE(ambiguous.result.err.find("--device"), std::string::npos) << ambiguous.result.err;
    EXPECT_NE(ambiguous.result.err.find("0\tQVA\tQuorvel USB adapter"), std::string::npos);
    EXPECT_NE(ambiguous.result.err.find("1\tQVB\tBench adapter"), std::string::npos);
    EXPECT_EQ(Count(ambiguous.events, [](const SimEvent& e) { return e.name == "FT_Open"; }), 0u);

    // By serial number: the second adapter gets the image, the first is not opened.
    UploadRun bySerial;
    Upload(bySerial, {"--serial", "QVB", "--quiet", "--tick-ms", "1"}, two);
    ASSERT_EQ(bySerial.result.exitCode, 0) << bySerial.result.err;
    EXPECT_TRUE(FlashHoldsImage(bySerial.Flash(1)));
    EXPECT_FALSE(FlashHoldsImage(bySerial.Flash(0)));
    EXPECT_EQ(
        Count(bySerial.events,
              [](const SimEvent& e) { return e.name == "FT_Open" && e.Field("device") == "0"; }),
        0u);
}

struct ChoiceErrorCase {
    const char* name;
    std::vector<std::string> options;
    const char* adapters;
    int exitCode;
    const char* message;  // expected within standard error
};

void PrintTo(const ChoiceErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class CliUploadChoiceError : public ::testing::TestWithParam<ChoiceErrorCase> {};

TEST_P(CliUploadChoiceError, EndsBeforeAnyAdapterIsOpened) {
    const auto& c = GetParam();
    UploadRun run;
    Upload(run, c.options, c.adapters);
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.err;
    EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    EXPECT_EQ(Count(run.events, [](const SimEvent& e) { return e.name == "FT_Open"; }), 0u);
    EXPECT_EQ(run.result.out.find("Upload finished"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUploadChoiceError,
    ::testing::Values(
        ChoiceErrorCase{
            "UnknownSerial", {"--serial", "QV999999"}, "adapter = QVA | A\n", 3, "QV999999"},
        ChoiceErrorCase{"IndexOutOfRange", {"--device", "4"}, "adapter = QVA | A\n", 3, "index 4"},
        ChoiceErrorCase{"NoAdapter", {}, "", 3, "quorvel-loader: Select device.\n"},
        ChoiceErrorCase{"MissingLibrary",
                        {"--driver", "/nonexistent/libftd2xx.so"},
                        "",
                        3,
                        "quorvel-loader: Can't load FTDI driver."},
        ChoiceErrorCase{"DeviceAndSerialTogether",
                        {"--device", "0", "--serial", "QVA"},
                        "adapter = QVA | A\n",
                        2,
                        "excludes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliUpload, BadHexFileEndsBeforeTheAdapterIsOpened) {
    ScratchFolder folder;
    const std::string bad = folder.Write("bad.hex", ":0400000012EF00F0FF\n");  // wrong checksum
    const std::string log = folder.Path("events.log");
    const auto result = RunLoader(
        {"upload", bad, "--simulate"},
        "QUORVEL_SIM_CONFIG=" +
            folder.Write("sim.conf", "log = " + log + "\nadapter = QVA | Quorvel USB adapter\n"));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(bad + ":1:"), std::string::npos) << result.err;
    const auto events = ReadLog(log);
    EXPECT_EQ(Count(events, [](const SimEvent& e) { return e.name == "FT_Open"; }), 0u);
}

TEST(CliUpload, CtrlCStopsTheTransferAndReleasesTheLines) {
    UploadRun run;
    // The adapter never answers, so the transfer is still running when Ctrl-C comes: sent once
    // the simulator logged the transfer's start (both lines set: the reset into the bootloader).
    RunningLoader loader(UploadArguments({"--quiet"}),
                         SimEnvironment(run, OneAdapter("silent = true\n")));
    const bool started = WaitUntil([&run] {
        const auto events = ReadLog(run.Log());
        return std::any_of(events.begin(), events.end(), [](const SimEvent& e) {
            return e.name == "FT_SetRts" && e.Field("dtr") == "1" && e.Field("rts") == "1";
        });
    });
    loader.Signal(SIGINT);
    run.result = loader.Finish();
    run.events = ReadLog(run.Log());
    ASSERT_TRUE(started) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.exitCode, 130) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out.find(NoAnswer), std::string::npos);
    EXPECT_EQ(run.result.out.find(Finished), std::string::npos);
    // The last line calls clear both lines, after the transfer's own start had set them.
    std::vector<std::string> lineCalls;
    for (const auto& e : run.events) {
        if (e.IsLineCall()) lineCalls.push_back(e.name + " " + e.Field("dtr") + e.Field("rts"));
    }
    ASSERT_GE(lineCalls.size(), 4u);
    EXPECT_EQ(lineCalls[lineCalls.size() - 3], "FT_SetRts 11");
    EXPECT_EQ(lineCalls[lineCalls.size() - 1], "FT_ClrRts 00");
}

}  // namespace
}  // namespace quorvel::test
