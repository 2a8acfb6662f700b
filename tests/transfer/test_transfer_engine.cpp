// The transfer engine against the scripted fake driver. The test thread plays the status tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/device_list.h"
#include "image/flash_image.h"
#include "support/fake_driver.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"

namespace quorvel {
namespace {

using std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto Patience = std::chrono::seconds(60);  // generous: the machine is shared
constexpr std::uint32_t Forever = std::numeric_limits<std::uint32_t>::max();
// The bootloader's answer to a packet it did not program.
constexpr std::uint8_t Refused = 0x4E;

// Ticks counted by TickUntil: only ticks that found the countdown above 0, so the count between
// two transmissions is exactly the wait that ran out.
std::atomic<int> EffectiveTicks{0};

// Plays the status tick until `done` holds: one tick whenever a wait is armed.
template <class Done>
bool TickUntil(Done done) {
    const auto deadline = steady_clock::now() + Patience;
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        if (TransferState.ReplyCountdown.load() > 0) {
            EffectiveTicks.fetch_add(1);
            TickReplyCountdown();
        }
        std::this_thread::yield();
    }
    return true;
}

// Queue polls of the receive thread per status tick in PacedTickUntil. The real tick (10 ms)
// spans about 40 polls (0.25 ms apart); 10 keeps the tests short, and anything the receive
// thread does once per poll instead of once per tick still shows up ten times over.
constexpr std::uint32_t PollsPerTick = 10;

// Plays the status tick as the real clock paces it against the polls: one tick (when a wait is
// armed) after every PollsPerTick polls, until `done` holds.
template <class Done>
bool PacedTickUntil(Done done) {
    const auto deadline = steady_clock::now() + Patience;
    std::uint32_t tickedAt = fake::PollCount();
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        const std::uint32_t polls = fake::PollCount();
        if (polls - tickedAt < PollsPerTick) {
            std::this_thread::yield();
            continue;
        }
        tickedAt = polls;
        if (TransferState.ReplyCountdown.load() > 0) {
            EffectiveTicks.fetch_add(1);
            TickReplyCountdown();
        }
    }
    return true;
}

// Waits (without ticking) until `done` holds.
template <class Done>
bool WaitFor(Done done) {
    const auto deadline = steady_clock::now() + Patience;
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

bool Finished() {
    return TransferState.UploadFinished.load();
}
bool GaveUp() {
    return TransferState.NoAnswer.load();
}
bool Restarted() {
    return TransferState.AdapterRestarted.load();
}
bool LinkLost() {
    return TransferState.LinkLost.load();
}
bool Ended() {
    return Finished() || GaveUp() || Restarted() || LinkLost();
}

std::size_t ProbesWritten() {
    return fake::CountFrames([](const fake::Frame& f) { return fake::IsProbe(f.bytes); });
}

std::size_t BlocksWritten(std::int32_t offset) {
    return fake::CountFrames([offset](const fake::Frame& f) {
        return fake::IsBlock(f.bytes) && fake::BlockOffset(f.bytes) == offset;
    });
}

std::size_t AllBlocksWritten() {
    return fake::CountFrames([](const fake::Frame& f) { return fake::IsBlock(f.bytes); });
}

// Waits without ticking until the block at `offset` has been written and its reply wait armed:
// the receive thread polls only after it has armed the wait.
bool WaitUntilArmed(std::int32_t offset) {
    if (!WaitFor([offset] { return BlocksWritten(offset) > 0; })) return false;
    const std::uint32_t polls = fake::PollCount();
    return WaitFor([polls] { return fake::PollCount() > polls; });
}

// Events from the first "Purge 3" (the start of the transfer) on.
std::vector<std::string> EventsSinceStart() {
    const auto events = fake::Events();
    const auto start = std::find(events.begin(), events.end(), "Purge 3");
    return {start, events.end()};
}

bool TouchesLinesOrHandle(const std::vector<std::string>& events) {
    return std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e == "SetDtr" || e == "ClrDtr" || e == "SetRts" || e == "ClrRts" || e == "Close" ||
               e.rfind("Open", 0) == 0;
    });
}

// The newest block resend of the transfer, as a front end reads it from the resend log.
BlockResend LatestResend() {
    const std::uint32_t count = TransferState.BlockResends.load();
    EXPECT_GT(count, 0u);
    std::uint32_t seen = count == 0 ? 0 : count - 1;
    BlockResend resend;
    EXPECT_TRUE(NextBlockResend(seen, resend));
    return resend;
}

// Index of the first event equal to `name` at or after `from`, or events.size().
std::size_t FindEvent(const std::vector<std::string>& events, const std::string& name,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i] == name) return i;
    }
    return events.size();
}

class TransferEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EffectiveTicks = 0;
        // The status tick clears each flag once it reported it.
        TransferState.UploadFinished = false;
        TransferState.NoAnswer = false;
        TransferState.AdapterRestarted = false;
        TransferState.LinkLost = false;
        ASSERT_TRUE(fake::InstallAndOpen());
        // A recognisable image: every block differs from its neighbours.
        for (std::size_t i = 0; i < FlashSize; ++i) {
            FlashImage[i] = static_cast<std::uint8_t>((i * 7 + i / 64) & 0xFF);
        }
    }
    void TearDown() override {
        if (TransferThreadRunning()) {
            TransferState.TransferActive.store(false);
            ReleaseTransfer();  // a thread still held would not see the stop
            JoinTransfer();
        }
    }
};

TEST_F(TransferEngineTest, FullUploadSendsEveryBlockInOrderAndClearsTheLines) {
    for (const bool linesHighBefore : {false, true}) {
        SCOPED_TRACE(linesHighBefore ? "lines set before (Invert)" : "lines clear before");
        ASSERT_TRUE(fake::InstallAndOpen());
        ASSERT_TRUE(SetLines(SelectedDevice, linesHighBefore));
        fake::AnswerAsBootloader();

        ASSERT_TRUE(StartTransfer());
        // Every reply is there at once: the whole upload needs no tick at all.
        ASSERT_TRUE(WaitFor(Finished));
        JoinTransfer();

        EXPECT_FALSE(TransferState.TransferActive.load());
        EXPECT_FALSE(TransferState.NoAnswer.load());
        EXPECT_EQ(TransferState.NextOffset.load(), static_cast<std::int32_t>(UploadSize));
        EXPECT_EQ(TransferState.BlockResends.load(), 0u);

        const auto frames = fake::Frames();
        ASSERT_EQ(frames.size(), 1 + BlockCount);
        EXPECT_TRUE(fake::IsProbe(frames[0].bytes));
        for (std::size_t b = 0; b < BlockCount; ++b) {
            ASSERT_TRUE(fake::IsBlock(frames[1 + b].bytes)) << "frame " << 1 + b;
            ASSERT_EQ(frames[1 + b].bytes.size(), BlockPacketSize);
            ASSERT_EQ(fake::BlockOffset(frames[1 + b].bytes), static_cast<std::int32_t>(b * 64));
        }
        const auto flash = fake::FakeFlash();
        EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + UploadSize, FlashImage.begin()));
        EXPECT_EQ(fake::ProgrammedBlocks(), BlockCount);

        // The transfer starts with the purge, then the probe; it ends by clearing both lines
        // whatever they were, then closing and reopening the adapter.
        const auto events = EventsSinceStart();
        ASSERT_GE(events.size(), 6u);
        EXPECT_EQ(events[1], "Write 1");
        const std::vector<std::string> tail(events.end() - 4, events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"ClrDtr", "ClrRts", "Close", "Open 0"}));
        EXPECT_FALSE(fake::Dtr());
        EXPECT_FALSE(fake::Rts());
        EXPECT_TRUE(fake::IsOpen());
        TransferState.UploadFinished.store(false);
    }
}

TEST_F(TransferEngineTest, NeverAnsweringAdapterGetsExactly101ProbesFiveTicksApart) {
    std::vector<int> ticksAtProbe;
    fake::SetOnWrite([&](const Bytes&) { ticksAtProbe.push_back(EffectiveTicks.load()); });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(TickUntil(GaveUp));
    JoinTransfer();

    ASSERT_EQ(ProbesWritten(), 101u);
    for (std::size_t i = 1; i < ticksAtProbe.size(); ++i) {
        ASSERT_EQ(ticksAtProbe[i] - ticksAtProbe[i - 1], ProbeReplyTicks) << "probe " << i;
    }
    EXPECT_EQ(EffectiveTicks.load(), (1 + ProbeRetries) * ProbeReplyTicks);
    EXPECT_FALSE(TransferState.TransferActive.load());
    EXPECT_FALSE(TransferState.UploadFinished.load());
    EXPECT_EQ(TransferState.ReplyCountdown.load(), 0);
    EXPECT_EQ(TransferState.NextOffset.load(), 0);
    // The probe's repeats are normal while the bootloader starts: not reported as resends.
    EXPECT_EQ(TransferState.BlockResends.load(), 0u);
    // After the give-up nothing more is written, and lines and handle stay as they were.
    const std::size_t writes = fake::WriteCount();
    for (int i = 0; i < 50; ++i) TickReplyCountdown();
    EXPECT_EQ(fake::WriteCount(), writes);
    EXPECT_FALSE(TouchesLinesOrHandle(EventsSinceStart()));
}

struct BadBlockCase {
    const char* name;
    bool silent;  // true: the block is never answered; false: always answered with a wrong byte
};

void PrintTo(const BadBlockCase& c, std::ostream* os) {
    *os << c.name;
}

class BadBlockTest : public TransferEngineTest,
                     public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(BadBlockTest, BlockIsSentElevenTimesThenTheTransferGivesUp) {
    constexpr std::int32_t badOffset = 0x1F40;
    const bool silent = GetParam().silent;
    fake::SetOnWrite([silent](const Bytes& frame) {
        if (fake::IsBlock(frame) && fake::BlockOffset(frame) == badOffset) {
            if (!silent) fake::QueueReply({0x00});
            return;
        }
        fake::QueueReply(fake::BootloaderAnswer(frame));
    });

    ASSERT_TRUE(StartTransfer());
    if (silent) {
        // The blocks before it are answered at once; tick only while the bad one waits.
        ASSERT_TRUE(WaitUntilArmed(badOffset));
        EffectiveTicks = 0;
        ASSERT_TRUE(TickUntil(GaveUp));
        EXPECT_EQ(EffectiveTicks.load(), (1 + BlockRetries) * BlockReplyTicks);
    } else {
        // A wrong reply is resent at once: no tick is needed.
        ASSERT_TRUE(WaitFor(GaveUp));
    }
    JoinTransfer();

    EXPECT_EQ(BlocksWritten(badOffset), 11u);
    EXPECT_EQ(BlocksWritten(badOffset + 64), 0u);
    EXPECT_EQ(AllBlocksWritten(), badOffset / 64 + 11u);
    EXPECT_FALSE(TransferState.UploadFinished.load());
    EXPECT_FALSE(TransferState.TransferActive.load());
    EXPECT_EQ(TransferState.NextOffset.load(), badOffset + 64);
    EXPECT_EQ(TransferState.BlockResends.load(), 10u);
    const BlockResend last = LatestResend();
    EXPECT_EQ(last.offset, badOffset);
    EXPECT_EQ(last.attempt, 11);
    EXPECT_EQ(last.wrongReply, !silent);
    // A front end that polls only now still gets every resend, in order.
    std::uint32_t seen = 0;
    BlockResend resend;
    std::vector<std::int32_t> attempts;
    while (NextBlockResend(seen, resend)) {
        EXPECT_EQ(resend.offset, badOffset);
        EXPECT_EQ(resend.wrongReply, !silent);
        attempts.push_back(resend.attempt);
    }
    EXPECT_EQ(attempts, (std::vector<std::int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_FALSE(TouchesLinesOrHandle(EventsSinceStart()));
}

INSTANTIATE_TEST_SUITE_P(Replies, BadBlockTest,
                         ::testing::Values(BadBlockCase{"WrongReply", false},
                                           BadBlockCase{"NoReply", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferEngineTest, ProbeReplyInTwoPiecesIsReadOnlyWhenBothBytesWait) {
    // 'C' comes with the probe, 'K' a few hundred polls later.
    fake::SetOnWrite([](const Bytes& frame) {
        if (fake::IsProbe(frame)) {
            fake::QueueReply({ProbeReply[0]});
        } else {
            fake::QueueReply(fake::BootloaderAnswer(frame));
        }
    });
    fake::SetOnPoll([](std::uint32_t poll) {
        if (poll == 300) fake::QueueReply({ProbeReply[1]});
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();

    const auto events = EventsSinceStart();
    const auto firstRead = std::find_if(
        events.begin(), events.end(), [](const std::string& e) { return e.rfind("Read", 0) == 0; });
    ASSERT_NE(firstRead, events.end());
    EXPECT_EQ(*firstRead, "Read 2 -> 2");
    EXPECT_GE(fake::PollCount(), 300u);
    EXPECT_EQ(ProbesWritten(), 1u);
    EXPECT_EQ(AllBlocksWritten(), BlockCount);
}

TEST_F(TransferEngineTest, TwoProbeRepliesInOneReadCountAsOne) {
    fake::SetOnWrite([](const Bytes& frame) {
        if (fake::IsProbe(frame)) {
            fake::QueueReply({0x43, 0x4B, 0x43, 0x4B});
        } else {
            fake::QueueReply(fake::BootloaderAnswer(frame));
        }
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();

    const auto events = EventsSinceStart();
    EXPECT_NE(FindEvent(events, "Read 4 -> 4"), events.size());
    EXPECT_EQ(ProbesWritten(), 1u);
    EXPECT_EQ(BlocksWritten(0), 1u);
    EXPECT_EQ(AllBlocksWritten(), BlockCount);
    EXPECT_EQ(TransferState.BlockResends.load(), 0u);
}

TEST_F(TransferEngineTest, LateSecondProbeReplyCostsBlockZeroOneResend) {
    // The first probe goes unanswered and is repeated; its answer comes after block 0 is out.
    std::atomic<int> probes{0};
    std::atomic<int> blockZeroWrites{0};
    fake::SetOnWrite([&](const Bytes& frame) {
        if (fake::IsProbe(frame)) {
            if (++probes == 2) fake::QueueReply({0x43, 0x4B});
        } else if (fake::IsBlock(frame) && fake::BlockOffset(frame) == 0 &&
                   ++blockZeroWrites == 1) {
            fake::QueueReply({0x43, 0x4B});  // the late answer to the first probe
        } else {
            fake::QueueReply(fake::BootloaderAnswer(frame));
        }
    });

    ASSERT_TRUE(StartTransfer());
    // Tick until the first probe's wait runs out; the blocks need no tick.
    ASSERT_TRUE(TickUntil([&] { return probes.load() == 2; }));
    ASSERT_TRUE(WaitFor(Ended));
    JoinTransfer();

    ASSERT_TRUE(TransferState.UploadFinished.load());
    EXPECT_EQ(ProbesWritten(), 2u);
    EXPECT_EQ(BlocksWritten(0), 2u);
    EXPECT_EQ(AllBlocksWritten(), BlockCount + 1);
    EXPECT_EQ(TransferState.BlockResends.load(), 1u);
    const BlockResend last = LatestResend();
    EXPECT_EQ(last.offset, 0);
    EXPECT_EQ(last.attempt, 2);
    EXPECT_TRUE(last.wrongReply);
}

TEST_F(TransferEngineTest, ThreeHundredWaitingBytesAreReadAs256ThenTheOther44) {
    // With the probe come 300 bytes: 'C' 'K', filler, and at position 256 the 'K' that block 0
    // will find first in the 44 bytes left queued.
    Bytes burst(300, 0x55);
    burst[0] = 0x43;
    burst[1] = 0x4B;
    burst[256] = AckByte;
    fake::SetOnWrite([&burst](const Bytes& frame) {
        if (fake::IsProbe(frame)) {
            fake::QueueReply(burst);
        } else if (fake::IsBlock(frame) && fake::BlockOffset(frame) == 0) {
            fake::BootloaderAnswer(frame);  // programmed, answered by the queued bytes
        } else {
            fake::QueueReply(fake::BootloaderAnswer(frame));
        }
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();

    const auto events = EventsSinceStart();
    const std::size_t first = FindEvent(events, "Read 256 -> 256");
    ASSERT_NE(first, events.size());
    EXPECT_NE(FindEvent(events, "Read 44 -> 44", first + 1), events.size());
    EXPECT_EQ(BlocksWritten(0), 1u);
    EXPECT_EQ(AllBlocksWritten(), BlockCount);
    EXPECT_EQ(fake::QueuedReplyBytes(), 0u);
}

TEST_F(TransferEngineTest, InvalidHandleFromThePollReopensWithoutResendingInThatPoll) {
    constexpr std::uint32_t badPoll = 5;
    std::atomic<std::uint32_t> pollAtResend{0};
    std::atomic<int> probes{0};
    fake::SetOnWrite([&](const Bytes& frame) {
        if (fake::IsProbe(frame) && ++probes == 2) {
            pollAtResend = fake::PollCount();
        }
        if (!fake::IsProbe(frame) || probes >= 2) fake::QueueReply(fake::BootloaderAnswer(frame));
    });
    fake::PollStatusAt(badPoll, FtInvalidHandle);
    fake::SetOnPoll([](std::uint32_t poll) {
        // The wait runs out in the very poll that reports the invalid handle.
        if (poll == badPoll) TransferState.ReplyCountdown.store(0);
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();

    const auto events = EventsSinceStart();
    const std::size_t bad = FindEvent(events, "Poll status 1");
    ASSERT_LT(bad + 4, events.size());
    EXPECT_EQ(events[bad + 1], "Close");
    EXPECT_EQ(events[bad + 2], "Open 0");
    // No link settings after a plain reopen: the resend follows (after the receive purge).
    EXPECT_EQ(events[bad + 3], "Purge 1");
    EXPECT_EQ(events[bad + 4], "Write 1");
    // The resend came from the next poll, not from the one that reopened.
    EXPECT_EQ(pollAtResend.load(), badPoll + 1);
    EXPECT_EQ(AllBlocksWritten(), BlockCount);
}

std::size_t CountEvents(const std::vector<std::string>& events, const std::string& name) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
}

bool IsLineCall(const std::string& event) {
    return event == "SetDtr" || event == "ClrDtr" || event == "SetRts" || event == "ClrRts";
}

TEST_F(TransferEngineTest, UnreachableAdapterEndsAsALostLinkReopeningOnceATick) {
    // Pulled out during the reset: the reopen of the line change fails and keeps failing, so
    // every poll on the entry's dead handle answers 1.
    fake::FailOpens(Forever, FtDeviceNotFound);
    ASSERT_TRUE(SetLines(SelectedDevice, true));
    ASSERT_FALSE(fake::IsOpen());

    ASSERT_TRUE(StartTransfer());
    // Paced: many polls a tick, so that reopening at every poll would break the bound below.
    ASSERT_TRUE(PacedTickUntil(Ended));
    JoinTransfer();

    EXPECT_TRUE(TransferState.LinkLost.load());
    EXPECT_EQ(TransferState.LinkLostStatus.load(), FtInvalidHandle);
    EXPECT_FALSE(TransferState.NoAnswer.load());
    EXPECT_FALSE(TransferState.UploadFinished.load());
    // It ended once the polls had failed for the whole window, long before the probe's resends
    // (505 ticks) ran out; the probes went out as their waits ran out meanwhile.
    EXPECT_GE(EffectiveTicks.load(), static_cast<int>(LinkLossTicks));
    EXPECT_LE(EffectiveTicks.load(), static_cast<int>(LinkLossTicks) + 1);
    EXPECT_GE(ProbesWritten(), LinkLossTicks / ProbeReplyTicks);
    EXPECT_LT(ProbesWritten(), 1u + ProbeRetries);
    // One reopen at the first bad poll, then at most one a tick.
    const auto events = EventsSinceStart();
    const std::size_t opens = CountEvents(events, "Open 0");
    EXPECT_GE(opens, 1u);
    EXPECT_LE(opens, 1u + static_cast<std::size_t>(EffectiveTicks.load()));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), IsLineCall), 0);
}

// At the first poll for which `when` holds (read on the polling thread), the handle goes bad and
// the adapter is away for two reopens; the third finds it plugged back in.
void PullOutForTwoReopensAtFirstPollWhere(bool (*when)()) {
    auto pulled = std::make_shared<std::atomic<bool>>(false);
    fake::SetOnPoll([pulled, when](std::uint32_t poll) {
        if (!when() || pulled->exchange(true)) return;
        fake::PollStatusAt(poll, FtInvalidHandle);
        fake::FailOpens(2, FtDeviceNotFound);
    });
}

// The events after the poll that reported the dead handle, without polls, purges and writes
// (on a slow machine a wait may run out meanwhile: its resends, to the dead handle, are left out).
std::vector<std::string> RecoveryEvents(std::size_t count) {
    const auto events = EventsSinceStart();
    const std::size_t bad = FindEvent(events, "Poll status 1");
    std::vector<std::string> recovery;
    for (std::size_t i = bad + 1; i < events.size() && recovery.size() < count; ++i) {
        const std::string& e = events[i];
        if (e.rfind("Poll", 0) != 0 && e.rfind("Purge", 0) != 0 && e.rfind("Write", 0) != 0)
            recovery.push_back(e);
    }
    return recovery;
}

TEST_F(TransferEngineTest, AdapterBackDuringTheProbesGetsTheLinkSettingsAgainAndFinishes) {
    fake::AnswerAsBootloader();
    PullOutForTwoReopensAtFirstPollWhere([] { return TransferState.Phase == ProbePhase; });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(TickUntil(Ended));
    JoinTransfer();
    ASSERT_TRUE(TransferState.UploadFinished.load());
    const auto flash = fake::FakeFlash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + UploadSize, FlashImage.begin()));
    // Close, then three opens (two failed), then the settings of OpenAdapter, without a line
    // change: the re-plugged adapter's lines are already clear.
    EXPECT_EQ(RecoveryEvents(8),
              (std::vector<std::string>{"Close", "Open 0", "Open 0", "Open 0", "SetBaudRate 500000",
                                        "SetDataCharacteristics 8 0 0", "SetTimeouts 5000 5000",
                                        "SetFlowControl 0 0 0"}));
}

TEST_F(TransferEngineTest, AdapterBackDuringTheBlocksEndsTheTransferAtOnce) {
    // Its chip restarted: the bootloader waits for a probe and would leave every block
    // unanswered, 11 waits of 10 s each. The transfer ends as soon as the adapter is back.
    fake::AnswerAsBootloader();
    PullOutForTwoReopensAtFirstPollWhere([] {
        return TransferState.Phase == BlockPhase && TransferState.NextOffset.load() >= 4 * 64;
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(PacedTickUntil(Ended));
    JoinTransfer();
    EXPECT_TRUE(TransferState.AdapterRestarted.load());
    EXPECT_FALSE(TransferState.NoAnswer.load());
    EXPECT_FALSE(TransferState.UploadFinished.load());
    EXPECT_FALSE(TransferState.TransferActive.load());
    // No wait ran out: the reopens (one a tick) were all it took.
    EXPECT_LT(EffectiveTicks.load(), BlockReplyTicks);
    EXPECT_LT(fake::ProgrammedBlocks(), BlockCount);
    // Nothing was sent to, or set on, the adapter that came back.
    EXPECT_EQ(RecoveryEvents(8), (std::vector<std::string>{"Close", "Open 0", "Open 0", "Open 0"}));
    const auto events = EventsSinceStart();
    const auto back = std::find(events.rbegin(), events.rend(), "Open 0");
    ASSERT_NE(back, events.rend());
    EXPECT_TRUE(std::none_of(events.rbegin(), back, [](const std::string& e) {
        return e.rfind("Write", 0) == 0 || e.rfind("Set", 0) == 0;
    }));
}

TEST_F(TransferEngineTest, EveryBlockHasItsOwnResendAllowance) {
    // Two blocks are each refused six times: twelve resends in all, more than one block's ten.
    constexpr std::int32_t first = 0x0400;
    constexpr std::int32_t second = 0x4000;
    constexpr int refusals = 6;
    std::atomic<int> firstSeen{0};
    std::atomic<int> secondSeen{0};
    fake::SetOnWrite([&](const Bytes& frame) {
        if (fake::IsBlock(frame)) {
            const std::int32_t offset = fake::BlockOffset(frame);
            if ((offset == first && ++firstSeen <= refusals) ||
                (offset == second && ++secondSeen <= refusals)) {
                fake::QueueReply({Refused});
                return;
            }
        }
        fake::QueueReply(fake::BootloaderAnswer(frame));
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Ended));
    JoinTransfer();

    ASSERT_TRUE(TransferState.UploadFinished.load());
    EXPECT_EQ(BlocksWritten(first), 1u + refusals);
    EXPECT_EQ(BlocksWritten(second), 1u + refusals);
    EXPECT_EQ(TransferState.BlockResends.load(), 2u * refusals);
    EXPECT_EQ(fake::ProgrammedBlocks(), BlockCount);
}

// Faults that, read the naive way, would turn a dead adapter into "finished": after block 3 was
// written, the adapter stops delivering replies in one of these ways.
struct DeadAdapterCase {
    const char* name;
    void (*fault)();
    bool needsTicks;  // the end comes from ticks passing (no read happens)
    // Every poll fails: the link counts as gone once they have failed for LinkLossTicks, and the
    // block is not resent. Otherwise the polls succeed, and the block ends in NoAnswer.
    bool linkLost;
};

void PrintTo(const DeadAdapterCase& c, std::ostream* os) {
    *os << c.name;
}

class DeadAdapterTest : public TransferEngineTest,
                        public ::testing::WithParamInterface<DeadAdapterCase> {};

TEST_P(DeadAdapterTest, NeverEndsInSuccess) {
    constexpr std::int32_t lastGoodOffset = 3 * 64;
    const auto fault = GetParam().fault;
    fake::SetOnWrite([fault](const Bytes& frame) {
        if (fake::IsBlock(frame) && fake::BlockOffset(frame) == lastGoodOffset) {
            fault();
            return;
        }
        fake::QueueReply(fake::BootloaderAnswer(frame));
    });

    ASSERT_TRUE(StartTransfer());
    if (GetParam().needsTicks) {
        ASSERT_TRUE(WaitUntilArmed(lastGoodOffset));
        // A lost link is judged by the receive thread's polls against the ticks: paced as the
        // real clock paces them, or a thread that is scheduled late (under Wine, on a loaded
        // machine) sees the whole block's wait pass between two of its polls.
        ASSERT_TRUE(GetParam().linkLost ? PacedTickUntil(Ended) : TickUntil(Ended));
    } else {
        ASSERT_TRUE(WaitFor(Ended));
    }
    JoinTransfer();

    EXPECT_EQ(TransferState.LinkLost.load(), GetParam().linkLost);
    EXPECT_EQ(TransferState.NoAnswer.load(), !GetParam().linkLost);
    EXPECT_FALSE(TransferState.UploadFinished.load());
    EXPECT_EQ(BlocksWritten(lastGoodOffset), GetParam().linkLost ? 1u : 11u);
    EXPECT_EQ(BlocksWritten(lastGoodOffset + 64), 0u);
    if (GetParam().linkLost) {
        EXPECT_EQ(TransferState.LinkLostStatus.load(), FtIoError);
        // Not at the first failed poll: only after the window, far inside the block's wait.
        EXPECT_GE(EffectiveTicks.load(), static_cast<int>(LinkLossTicks));
        EXPECT_LT(EffectiveTicks.load(), BlockReplyTicks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeadAdapterTest,
    ::testing::Values(
        // Every call fails with an I/O error; polls and reads leave their outputs alone.
        DeadAdapterCase{"Unplugged", [] { fake::Unplug(); }, true, true},
        // The 'K' waits, but the poll fails with a status other than 1.
        DeadAdapterCase{"PollFails",
                        [] {
                            fake::QueueReply({AckByte});
                            fake::FailPolls(Forever);
                        },
                        true, true},
        // The poll sees the 'K', but every read fails and leaves the buffer as it was.
        DeadAdapterCase{"ReadFails",
                        [] {
                            fake::QueueReply({AckByte});
                            fake::FailReads(Forever);
                        },
                        false, false},
        // The reads succeed but deliver nothing.
        DeadAdapterCase{"ReadDeliversNothing",
                        [] {
                            fake::QueueReply({AckByte});
                            fake::ShortReads(Forever);
                        },
                        false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferEngineTest, DeviceNotFoundFromThePollEndsTheTransferAtOnce) {
    // The driver's word for a device that is not there (a network port whose server went away):
    // no window to wait out, and no tick is needed.
    constexpr std::int32_t lastGoodOffset = 3 * 64;
    fake::SetOnWrite([](const Bytes& frame) {
        if (fake::IsBlock(frame) && fake::BlockOffset(frame) == lastGoodOffset) {
            fake::QueueReply({AckByte});
            fake::FailPolls(Forever, FtDeviceNotFound);
            return;
        }
        fake::QueueReply(fake::BootloaderAnswer(frame));
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Ended));
    JoinTransfer();

    EXPECT_TRUE(TransferState.LinkLost.load());
    EXPECT_EQ(TransferState.LinkLostStatus.load(), FtDeviceNotFound);
    EXPECT_FALSE(TransferState.NoAnswer.load());
    EXPECT_FALSE(TransferState.UploadFinished.load());
    EXPECT_EQ(BlocksWritten(lastGoodOffset), 1u);
    EXPECT_EQ(CountEvents(EventsSinceStart(), "Poll status 2"), 1u);
}

TEST_F(TransferEngineTest, FailedPollsCutShortByAGoodOneAreRiddenOut) {
    // Two runs of failed polls, each shorter than the window and together longer, with one good
    // poll between them: the link is not gone, and the upload finishes.
    constexpr std::uint32_t runPolls = (LinkLossTicks * 3 / 4) * PollsPerTick;
    constexpr std::uint32_t firstRun = 200;
    fake::AnswerAsBootloader();
    fake::SetOnPoll([](std::uint32_t poll) {
        if (poll == firstRun || poll == firstRun + runPolls + 1) fake::FailPolls(runPolls);
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(PacedTickUntil(Ended));
    JoinTransfer();

    EXPECT_TRUE(TransferState.UploadFinished.load());
    EXPECT_FALSE(TransferState.LinkLost.load());
    EXPECT_EQ(CountEvents(fake::Events(), "Poll status 4"), 2u * runPolls);
    // Both runs were waited out in ticks: longer than the window together.
    EXPECT_GT(EffectiveTicks.load(), static_cast<int>(LinkLossTicks));
    EXPECT_EQ(fake::ProgrammedBlocks(), BlockCount);
}

TEST_F(TransferEngineTest, ResendDropsWhatAnEarlierTransmissionLeftWaiting) {
    // The read of block 0x0400's 'K' fails and leaves it queued: that 'K' is dropped before the
    // resend, so only the resend's own answer can let the next block go.
    constexpr std::int32_t offset = 0x0400;
    std::atomic<int> seen{0};
    fake::SetOnWrite([&](const Bytes& frame) {
        if (fake::IsBlock(frame) && fake::BlockOffset(frame) == offset && ++seen == 1) {
            fake::FailReads(1);
        }
        fake::QueueReply(fake::BootloaderAnswer(frame));
    });

    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Ended));
    JoinTransfer();
    ASSERT_TRUE(TransferState.UploadFinished.load());
    EXPECT_EQ(BlocksWritten(offset), 2u);

    const auto events = EventsSinceStart();
    const std::size_t failed = FindEvent(events, "Read 1 failed");
    ASSERT_LT(failed + 3, events.size());
    EXPECT_EQ(events[failed + 1], "Purge 1");
    EXPECT_EQ(events[failed + 2], "Write 69");
    EXPECT_EQ(events[failed + 3], "Read 1 -> 1");
}

TEST_F(TransferEngineTest, ShortProbeReplyIsAWrongReply) {
    // One byte of the pair read alone (the driver delivered less than it reported) is resent.
    std::atomic<int> probes{0};
    fake::SetOnWrite([&](const Bytes& frame) {
        if (fake::IsProbe(frame) && ++probes == 1) {
            fake::QueueReply({0x43, 0x4B});
            fake::ShortReads(1);
            return;
        }
        fake::QueueReply(fake::BootloaderAnswer(frame));
    });
    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();
    EXPECT_EQ(ProbesWritten(), 2u);
}

TEST_F(TransferEngineTest, RestoreBootWritesTheCommandAndChangesNoField) {
    fake::AnswerAsBootloader();
    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();

    auto snapshot = [] {
        const auto& t = TransferState;
        return std::tuple(t.TransferActive.load(), t.UploadFinished.load(), t.NoAnswer.load(),
                          t.Phase, t.ExpectedReplyLength, t.NextOffset.load(), t.RetryBudget,
                          t.RetriesLeft, t.CountdownReload, t.ReplyCountdown.load(),
                          t.LastPacketLength, Bytes(t.TxBuffer, t.TxBuffer + 256),
                          Bytes(t.RxBuffer, t.RxBuffer + 256), t.BlockResends.load());
    };
    const auto before = snapshot();
    const std::size_t eventsBefore = fake::Events().size();
    SendRestoreBoot();
    EXPECT_EQ(snapshot(), before);

    const auto events = fake::Events();
    ASSERT_EQ(events.size(), eventsBefore + 2);
    EXPECT_EQ(events[eventsBefore], "Purge 3");
    EXPECT_EQ(events[eventsBefore + 1], "Write 12");
    EXPECT_EQ(fake::Frames().back().bytes,
              Bytes(RestoreBootCommand.begin(), RestoreBootCommand.end()));
}

TEST_F(TransferEngineTest, TransferAfterRestoreBootDropsTheFirmwaresAnswer) {
    SendRestoreBoot();
    fake::QueueReply({0x4B, 0x4B, 0x4B});  // whatever the running firmware said back
    fake::AnswerAsBootloader();
    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();

    const auto events = EventsSinceStart();
    EXPECT_EQ(events[FindEvent(events, "Read 2 -> 2") - 1].rfind("Read", 0), std::string::npos)
        << "a read came before the probe reply";
    EXPECT_EQ(ProbesWritten(), 1u);
    EXPECT_EQ(AllBlocksWritten(), BlockCount);
}

TEST_F(TransferEngineTest, ThreadThatCannotStartLeavesNoTransferRunning) {
    detail::FailNextThreadStart();
    EXPECT_FALSE(StartTransfer());
    EXPECT_FALSE(TransferThreadRunning());
    EXPECT_FALSE(TransferState.TransferActive.load());

    // The next start works again.
    fake::AnswerAsBootloader();
    ASSERT_TRUE(StartTransfer());
    ASSERT_TRUE(WaitFor(Finished));
    JoinTransfer();
    EXPECT_FALSE(TransferThreadRunning());
}

TEST_F(TransferEngineTest, StopEndsARunningTransferAndClearsTheLines) {
    ASSERT_TRUE(SetLines(SelectedDevice, true));
    ASSERT_TRUE(StartTransfer());  // nobody answers
    ASSERT_TRUE(WaitFor([] { return fake::PollCount() > 10; }));
    ASSERT_TRUE(TransferThreadRunning());

    StopTransfer();
    EXPECT_FALSE(TransferThreadRunning());
    EXPECT_FALSE(TransferState.TransferActive.load());
    EXPECT_FALSE(TransferState.UploadFinished.load());
    EXPECT_FALSE(TransferState.NoAnswer.load());
    EXPECT_FALSE(fake::Dtr());
    EXPECT_FALSE(fake::Rts());
    EXPECT_TRUE(fake::IsOpen());
    const auto events = fake::Events();
    const std::vector<std::string> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ClrDtr", "ClrRts", "Close", "Open 0"}));
}

// How long a held thread is watched for polls it must not make (it would poll within a
// millisecond).
constexpr auto HoldWatch = std::chrono::milliseconds(100);

TEST_F(TransferEngineTest, HeldThreadReadsNothingUntilReleasedThenDropsWhatCameBefore) {
    fake::AnswerAsBootloader();  // the probe is answered at once, before the chip's reset
    ASSERT_TRUE(StartTransfer(TransferStart::Held));
    ASSERT_EQ(fake::QueuedReplyBytes(), ProbeReply.size());
    std::this_thread::sleep_for(HoldWatch);
    EXPECT_EQ(fake::PollCount(), 0u);
    EXPECT_EQ(AllBlocksWritten(), 0u);
    EXPECT_TRUE(TransferState.TransferActive.load());

    ReleaseTransfer();
    EXPECT_EQ(fake::QueuedReplyBytes(), 0u);
    ASSERT_TRUE(PacedTickUntil(Finished));
    JoinTransfer();
    // The answer waiting at the release was not taken: the probe went out again after the probe
    // wait, before any block.
    const auto frames = fake::Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(fake::IsProbe(frames[0].bytes));
    EXPECT_TRUE(fake::IsProbe(frames[1].bytes));
    EXPECT_GE(EffectiveTicks.load(), ProbeReplyTicks);
    EXPECT_EQ(AllBlocksWritten(), BlockCount);
}

TEST_F(TransferEngineTest, StopEndsAHeldTransferWithoutAPoll) {
    ASSERT_TRUE(StartTransfer(TransferStart::Held));
    ASSERT_TRUE(TransferThreadRunning());
    StopTransfer();
    EXPECT_FALSE(TransferThreadRunning());
    EXPECT_FALSE(TransferState.TransferActive.load());
    EXPECT_FALSE(TransferState.NoAnswer.load());
    EXPECT_EQ(fake::PollCount(), 0u);
    EXPECT_FALSE(fake::Dtr());
    EXPECT_FALSE(fake::Rts());
}

// Releases that land while the receive thread is about to wait for them: each must be seen.
// A hold built on a wait that can miss a release that comes between its look at the flag and
// its sleep leaves the thread held for good, and the upload silent; the release comes after a
// varying spin so that some land in that gap.
constexpr int HoldRaceRounds = 2000;

TEST_F(TransferEngineTest, ReleaseComingAsTheHeldThreadStartsToWaitIsNeverLost) {
    for (int round = 0; round < HoldRaceRounds; ++round) {
        ASSERT_TRUE(StartTransfer(TransferStart::Held));
        std::atomic<int> spin{0};
        while (spin.fetch_add(1) < round % 64 * 16) {
        }
        const std::uint32_t polls = fake::PollCount();
        ReleaseTransfer();
        const bool polled = WaitFor([polls] { return fake::PollCount() > polls; });
        StopTransfer();  // its second wake-up frees a thread that missed the first
        ASSERT_TRUE(polled) << "round " << round << ": the released thread never polled";
    }
}

TEST(ReplyCountdownTest, TickCountsDownToZeroAndStaysThere) {
    TransferState.ReplyCountdown.store(2);
    TickReplyCountdown();
    EXPECT_EQ(TransferState.ReplyCountdown.load(), 1);
    TickReplyCountdown();
    TickReplyCountdown();
    TickReplyCountdown();
    EXPECT_EQ(TransferState.ReplyCountdown.load(), 0);
}

// What the receive thread stores while a tick is between its read of the countdown and its
// write: the seam of TickReplyCountdown puts the store exactly there.
struct TickRaceCase {
    const char* name;
    std::int32_t before;     // the countdown the tick reads
    std::int32_t meanwhile;  // stored after the read, before the write
    std::int32_t after;      // the countdown once the tick is done
};

void PrintTo(const TickRaceCase& c, std::ostream* os) {
    *os << c.name;
}

std::atomic<std::int32_t> StoreInSeam{0};
std::atomic<bool> SeamDone{false};

// Stores StoreInSeam into the countdown the first time it runs.
void StoreOnceInTheSeam() {
    if (!SeamDone.exchange(true)) TransferState.ReplyCountdown.store(StoreInSeam.load());
}

class TickRaceTest : public ::testing::TestWithParam<TickRaceCase> {
  protected:
    void TearDown() override { detail::SetTickSeam(nullptr); }
};

TEST_P(TickRaceTest, StoreBetweenReadAndWriteIsNeverLost) {
    const TickRaceCase& c = GetParam();
    TransferState.ReplyCountdown.store(c.before);
    StoreInSeam = c.meanwhile;
    SeamDone = false;
    detail::SetTickSeam(&StoreOnceInTheSeam);
    TickReplyCountdown();
    EXPECT_TRUE(SeamDone.load());
    EXPECT_EQ(TransferState.ReplyCountdown.load(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, TickRaceTest,
    ::testing::Values(
        // The classic lost update: the reload for a new packet lands on a wait about to end.
        TickRaceCase{"ReloadIsCountedDownNotUndone", 1, BlockReplyTicks, BlockReplyTicks - 1},
        TickRaceCase{"ShorterReloadIsCountedDown", 700, ProbeReplyTicks, ProbeReplyTicks - 1},
        // A wait that ended meanwhile is not brought back, nor taken below zero.
        TickRaceCase{"EndedWaitStaysEnded", 3, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
