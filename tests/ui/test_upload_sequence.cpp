// The window-free upload sequence against the scripted fake driver. The test is the clock: it
// runs each step at once and checks the interval the step asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapter/device_list.h"
#include "image/flash_image.h"
#include "support/fake_driver.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto Patience = std::chrono::seconds(60);  // generous: the machine is shared
// Queue polls of the receive thread per status tick: the real tick spans about 40.
constexpr std::uint32_t PollsPerTick = 10;

// One Intel HEX record with its checksum.
std::string HexRecord(std::uint16_t address, std::uint8_t type,
                      const std::vector<std::uint8_t>& data) {
    static const char* digits = "0123456789ABCDEF";
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                       static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (const auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    for (const auto b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 0xF];
    }
    return line + "\n";
}

// A file name of this test's own: tests run in parallel processes that share the temp folder.
std::string TestFilePath(const std::string& name) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test) {
        if (c == '/') c = '_';
    }
    return ::testing::TempDir() + "quorvel_" + test + "_" + name;
}

// A small firmware: its own first instruction at 0x0000 and a little code after it.
std::string WriteFirmwareFile(const std::string& name) {
    const std::string path = TestFilePath(name);
    std::ofstream file(path);
    file << HexRecord(0x0000, 0, {0x12, 0xEF, 0x00, 0xF0})
         << HexRecord(0x0100, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08})
         << HexRecord(0x0000, 1, {});
    return path;
}

// The driver calls that move a line or send something, in order.
std::vector<std::string> LineAndSendEvents() {
    std::vector<std::string> out;
    for (const auto& e : fake::Events()) {
        if (e == "SetDtr" || e == "ClrDtr" || e == "SetRts" || e == "ClrRts" || e == "Write 1" ||
            e == "Write 12") {
            out.push_back(e);
        }
    }
    return out;
}

class UploadSequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::Install();
        ASSERT_EQ(EnumerateAdapters(), 1u);
        firmware_ = WriteFirmwareFile("sequence_firmware.hex");
    }
    void TearDown() override {
        detail::SetBeforeResetSeam(nullptr);
        AbortUpload();
        std::remove(firmware_.c_str());
    }

    // Runs the waiting stage to its end; returns the intervals the steps asked for.
    std::vector<milliseconds> RunSteps(SequenceStepResult* last = nullptr) {
        std::vector<milliseconds> intervals;
        for (int i = 0; i < 10; ++i) {
            const SequenceStepResult step = SequencerStep();
            if (!step.again) {
                if (last != nullptr) *last = step;
                break;
            }
            intervals.push_back(step.next);
        }
        return intervals;
    }

    // Runs status ticks until a result comes; returns it (Running on time-out) and counts ticks.
    // Paced against the receive thread's polls as the real clock is (a tick spans many polls), so
    // that a reply to a resend is read before the next wait runs out.
    StatusTickResult TickUntilResult(int* ticks = nullptr) {
        const auto deadline = steady_clock::now() + Patience;
        std::uint32_t tickedAt = fake::PollCount();
        while (steady_clock::now() < deadline) {
            const std::uint32_t polls = fake::PollCount();
            if (polls - tickedAt < PollsPerTick && TransferState.TransferActive.load()) {
                std::this_thread::yield();
                continue;
            }
            tickedAt = polls;
            const StatusTickResult tick = StatusTick();
            if (ticks != nullptr) ++*ticks;
            if (tick.status != UploadStatus::Running) return tick;
            std::this_thread::yield();
        }
        return {};
    }

    std::string firmware_;
};

TEST_F(UploadSequenceTest, HexErrorEndsTheCommandBeforeTheAdapterIsTouched) {
    const std::size_t eventsBefore = fake::Events().size();
    const auto result =
        BeginUpload(::testing::TempDir() + "no_such_file.hex", 0, false, [] { return false; });
    EXPECT_EQ(result.outcome, UploadOutcome::HexError);
    EXPECT_FALSE(result.hex.ok);
    EXPECT_NE(result.message.find("no_such_file.hex"), std::string::npos) << result.message;
    EXPECT_EQ(fake::Events().size(), eventsBefore);
    EXPECT_FALSE(UploadBusy());
}

TEST_F(UploadSequenceTest, WithoutAdapterTheImageIsReadAndPatchedThenSelectDevice) {
    FlashImage.fill(0);
    const auto result = BeginUpload(firmware_, -1, false, [] { return false; });
    EXPECT_EQ(result.outcome, UploadOutcome::SelectDevice);
    EXPECT_EQ(result.message, SelectDeviceText);
    EXPECT_TRUE(std::equal(BootloaderJump.begin(), BootloaderJump.end(), FlashImage.begin()));
    EXPECT_EQ(FlashImage[ResetVectorSlot], 0x12);
    EXPECT_EQ(LineAndSendEvents(), std::vector<std::string>{});
    EXPECT_FALSE(UploadBusy());
}

TEST_F(UploadSequenceTest, FailingOpenEndsWithItsMessageAndNoLineStep) {
    fake::FailOpens(1);
    const auto result = BeginUpload(firmware_, 0, false, [] { return false; });
    EXPECT_EQ(result.outcome, UploadOutcome::OpenFailed);
    EXPECT_EQ(result.message, CantOpenAdapterText);
    EXPECT_EQ(LineAndSendEvents(), std::vector<std::string>{});
    EXPECT_FALSE(UploadBusy());
    EXPECT_FALSE(SequencerStep().again);
}

// One Invert x Restore boot case of line_sequences.json, which the web page's tests read too.
struct LineCase {
    std::string name;
    bool invert = false;
    bool restoreBoot = false;
    milliseconds firstStep{0};            // from the press to the first step
    std::vector<milliseconds> intervals;  // asked for by the steps after it
    std::vector<std::string> events;      // line changes and sends up to the transfer's start
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

// The driver calls a step of the table makes.
std::vector<std::string> StepEvents(const nlohmann::json& step) {
    const std::string kind = step.at("step");
    const auto level = [&](const char* line, const char* set, const char* clear) {
        return step.at(line).get<bool>() ? std::string(set) : std::string(clear);
    };
    if (kind == "open" || kind == "lines")
        return {level("dtr", "SetDtr", "ClrDtr"), level("rts", "SetRts", "ClrRts")};
    if (kind == "rts") return {level("rts", "SetRts", "ClrRts")};
    if (kind == "restore-boot") return {"Write " + std::to_string(RestoreBootCommand.size())};
    if (kind == "probe") return {"Write 1"};
    throw std::runtime_error("line_sequences.json: unknown step " + kind);
}

std::vector<LineCase> LoadLineCases() {
    std::ifstream file(QUORVEL_LINE_SEQUENCES);
    if (!file) throw std::runtime_error("cannot open " + std::string(QUORVEL_LINE_SEQUENCES));
    const nlohmann::json table = nlohmann::json::parse(file);
    std::vector<LineCase> cases;
    for (const auto& entry : table.at("cases")) {
        LineCase c;
        c.name = entry.at("name");
        c.invert = entry.at("invert");
        c.restoreBoot = entry.at("restoreBoot");
        std::vector<std::int64_t> times;  // the distinct step times, in order
        for (const auto& step : entry.at("steps")) {
            const auto events = StepEvents(step);
            c.events.insert(c.events.end(), events.begin(), events.end());
            const std::int64_t at = step.at("atMs");
            if (times.empty() || times.back() != at) times.push_back(at);
        }
        c.firstStep = milliseconds(times.at(1) - times.at(0));
        for (std::size_t i = 2; i < times.size(); ++i)
            c.intervals.push_back(milliseconds(times[i] - times[i - 1]));
        cases.push_back(c);
    }
    return cases;
}

class LineSequenceTest : public UploadSequenceTest,
                         public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSequenceTest, LinesMoveInTheTablesOrderWithTheTablesIntervals) {
    const LineCase& c = GetParam();
    const bool invert = c.invert;
    const auto result = BeginUpload(firmware_, 0, c.restoreBoot, [invert] { return invert; });
    ASSERT_EQ(result.outcome, UploadOutcome::Started);
    EXPECT_EQ(result.firstStep, c.firstStep);
    EXPECT_TRUE(UploadBusy());

    SequenceStepResult last;
    EXPECT_EQ(RunSteps(&last), c.intervals);
    EXPECT_TRUE(last.transferStarted);
    EXPECT_FALSE(last.startFailed);
    // Nobody answers the probe: no tick runs, so the probe is written once.
    EXPECT_EQ(LineAndSendEvents(), c.events);
}

INSTANTIATE_TEST_SUITE_P(InvertAndRestoreBoot, LineSequenceTest,
                         ::testing::ValuesIn(LoadLineCases()),
                         [](const auto& info) { return info.param.name; });

const std::vector<std::string> OpenClears = {"ClrDtr", "ClrRts"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(UploadSequenceTest, InvertIsReadAfreshAtEveryLineStep) {
    bool invert = false;
    ASSERT_EQ(BeginUpload(firmware_, 0, true, [&invert] { return invert; }).outcome,
              UploadOutcome::Started);
    invert = true;  // ticked after the press: the remaining steps follow it
    RunSteps();
    EXPECT_EQ(LineAndSendEvents(), Join({OpenClears,
                                         {"ClrDtr", "ClrRts"},
                                         {"ClrRts"},
                                         {"Write 12"},
                                         {"SetDtr", "SetRts"},
                                         {"Write 1"},
                                         {"ClrDtr", "ClrRts"}}));
}

TEST_F(UploadSequenceTest, SuccessfulRunReportsFinishedOnceWithFullProgress) {
    fake::AnswerAsBootloader();
    ASSERT_EQ(BeginUpload(firmware_, 0, false, [] { return false; }).outcome,
              UploadOutcome::Started);
    RunSteps();

    const StatusTickResult result = TickUntilResult();
    ASSERT_EQ(result.status, UploadStatus::Finished);
    EXPECT_EQ(result.message, UploadFinishedText);
    EXPECT_EQ(result.progress, static_cast<std::int32_t>(UploadSize));
    // Reported once; the receive thread has ended and the lines are clear.
    EXPECT_FALSE(UploadBusy());
    EXPECT_FALSE(TransferThreadRunning());
    EXPECT_EQ(StatusTick().status, UploadStatus::Running);
    EXPECT_FALSE(fake::Dtr());
    EXPECT_FALSE(fake::Rts());
    const auto flash = fake::FakeFlash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + UploadSize, FlashImage.begin()));
}

// How long the seam before the reset line step gives a receive thread that would act on the
// chip's answer before its reset: a thread that polls at once sends block 0 within milliseconds.
constexpr auto PreResetWindow = std::chrono::seconds(1);

// The seam before the reset: the chip (its bootloader already running) answered the probe at
// once; waits until a block goes out or the window has passed, so that a thread that reads that
// answer sends block 0 before the reset every time.
void WaitForBlockBeforeReset() {
    const auto deadline = steady_clock::now() + PreResetWindow;
    while (steady_clock::now() < deadline &&
           fake::CountFrames([](const fake::Frame& f) { return fake::IsBlock(f.bytes); }) == 0) {
        std::this_thread::sleep_for(milliseconds(1));
    }
}

TEST_F(UploadSequenceTest, ChipAnsweringBeforeItsResetIsNotTakenForTheBootloader) {
    fake::AnswerAsBootloader();  // answers at once, as a chip whose bootloader already runs
    detail::SetBeforeResetSeam(&WaitForBlockBeforeReset);
    ASSERT_EQ(BeginUpload(firmware_, 0, false, [] { return false; }).outcome,
              UploadOutcome::Started);
    RunSteps();

    const StatusTickResult result = TickUntilResult();
    ASSERT_EQ(result.status, UploadStatus::Finished);
    // Every block went out after the reset (both lines set), and the first one answers a probe
    // sent after the reset: the reply of the chip before its reset was dropped, not read.
    const auto frames = fake::Frames();
    const auto firstBlock = std::find_if(
        frames.begin(), frames.end(), [](const fake::Frame& f) { return fake::IsBlock(f.bytes); });
    ASSERT_NE(firstBlock, frames.end());
    ASSERT_NE(firstBlock, frames.begin());
    const fake::Frame& probe = *(firstBlock - 1);
    EXPECT_TRUE(fake::IsProbe(probe.bytes));
    EXPECT_TRUE(probe.dtr && probe.rts) << "block 0 answers the probe sent before the reset";
    for (auto f = firstBlock; f != frames.end(); ++f) {
        if (fake::IsBlock(f->bytes)) {
            EXPECT_TRUE(f->dtr && f->rts)
                << "block at 0x" << std::hex << fake::BlockOffset(f->bytes)
                << " sent before the reset";
        }
    }
    const auto flash = fake::FakeFlash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + UploadSize, FlashImage.begin()));
}

TEST_F(UploadSequenceTest, UnansweredRunReportsNoAnswerOnceAndLeavesTheLines) {
    ASSERT_EQ(BeginUpload(firmware_, 0, false, [] { return false; }).outcome,
              UploadOutcome::Started);
    RunSteps();
    const auto linesAtStart = LineAndSendEvents();

    int ticks = 0;
    const StatusTickResult result = TickUntilResult(&ticks);
    ASSERT_EQ(result.status, UploadStatus::NoAnswer);
    EXPECT_EQ(result.message, NoAnswerText);
    EXPECT_EQ(result.progress, 0);
    EXPECT_GE(ticks, (1 + ProbeRetries) * ProbeReplyTicks);
    EXPECT_FALSE(UploadBusy());
    EXPECT_FALSE(TransferThreadRunning());
    EXPECT_EQ(StatusTick().status, UploadStatus::Running);
    // No line step follows a give-up: the lines stay as the transfer's start left them.
    auto lines = LineAndSendEvents();
    std::erase(lines, "Write 1");
    auto expected = linesAtStart;
    std::erase(expected, "Write 1");
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(fake::Dtr());
    EXPECT_TRUE(fake::Rts());
}

TEST_F(UploadSequenceTest, UploadIsRefusedWhileBusyAndAcceptedAfterTheResult) {
    const auto opens = [] {
        const auto events = fake::Events();
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.rfind("Open ", 0) == 0; });
    };
    ASSERT_EQ(BeginUpload(firmware_, 0, false, [] { return false; }).outcome,
              UploadOutcome::Started);
    const FlashImageBytes image = FlashImage;

    // A second Upload in the waiting stage and in the transfer stage: nothing read, nothing opened.
    // The adapter answers only after these, so that nothing but the refused Upload could open it
    // meanwhile (the steps' line changes reopen it, and so does the transfer at its end).
    const std::string other = TestFilePath("other_firmware.hex");
    std::ofstream(other) << HexRecord(0x0200, 0, {0xAA, 0xBB}) << HexRecord(0, 1, {});
    auto before = opens();
    EXPECT_EQ(BeginUpload(other, 0, false, [] { return false; }).outcome, UploadOutcome::Busy);
    EXPECT_EQ(opens(), before);
    RunSteps();
    before = opens();
    EXPECT_EQ(BeginUpload(other, 0, false, [] { return false; }).outcome, UploadOutcome::Busy);
    EXPECT_EQ(opens(), before);
    EXPECT_EQ(FlashImage, image);

    fake::AnswerAsBootloader();
    ASSERT_EQ(TickUntilResult().status, UploadStatus::Finished);
    // After the result the same adapter, still open from this run, is opened again.
    EXPECT_EQ(BeginUpload(other, 0, false, [] { return false; }).outcome, UploadOutcome::Started);
    EXPECT_EQ(FlashImage[0x200], 0xAA);
}

TEST_F(UploadSequenceTest, ThreadThatCannotStartEndsTheRunWithClearedLines) {
    ASSERT_EQ(BeginUpload(firmware_, 0, false, [] { return true; }).outcome,
              UploadOutcome::Started);
    detail::FailNextThreadStart();
    SequenceStepResult last;
    RunSteps(&last);
    EXPECT_TRUE(last.startFailed);
    EXPECT_EQ(last.message, CantStartTransferText);
    EXPECT_FALSE(last.transferStarted);
    EXPECT_FALSE(UploadBusy());
    EXPECT_FALSE(fake::Dtr());
    EXPECT_FALSE(fake::Rts());
    EXPECT_EQ(StatusTick().status, UploadStatus::Running);
}

TEST_F(UploadSequenceTest, AbortInEitherStageStopsAndClearsTheLines) {
    for (const bool duringTransfer : {false, true}) {
        SCOPED_TRACE(duringTransfer ? "transfer stage" : "waiting stage");
        // Both lines are high before the abort: set by the Upload command (Invert) in the
        // waiting stage, by the transfer's start (no Invert) in the transfer stage.
        const bool invert = !duringTransfer;
        ASSERT_EQ(BeginUpload(firmware_, 0, true, [invert] { return invert; }).outcome,
                  UploadOutcome::Started);
        if (duringTransfer) {
            RunSteps();
            ASSERT_TRUE(TransferThreadRunning());
        }
        ASSERT_TRUE(fake::Dtr());
        ASSERT_TRUE(fake::Rts());
        AbortUpload();
        EXPECT_FALSE(UploadBusy());
        EXPECT_FALSE(TransferThreadRunning());
        EXPECT_FALSE(fake::Dtr());
        EXPECT_FALSE(fake::Rts());
        EXPECT_TRUE(fake::IsOpen());
        // Nothing of the abandoned sequence runs any more.
        const std::size_t events = fake::Events().size();
        EXPECT_FALSE(SequencerStep().again);
        EXPECT_EQ(StatusTick().status, UploadStatus::Running);
        EXPECT_EQ(fake::Events().size(), events);
    }
}

}  // namespace
}  // namespace quorvel
