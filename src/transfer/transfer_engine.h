// Carries one upload of the flash image to the adapter's bootloader on a receive thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel {

inline constexpr std::int32_t ProbePhase = 1;  // waiting for the probe reply
inline constexpr std::int32_t BlockPhase = 2;  // waiting for a block's acknowledgement

// Status ticks (2 s) over which every queue poll must fail before the link counts as gone: a
// failure or a quick reopen on the way is ridden out; a pulled adapter ends the transfer long
// before the first block wait (1000 ticks) or the probe's resends (505 ticks) would run out.
inline constexpr std::uint32_t LinkLossTicks = 200;

// The upload in progress. Fields written by one thread and read by the other are atomics.
struct TransferStateRecord {
    std::atomic<bool> TransferActive{false};  // the receive thread is to keep running
    std::atomic<bool> UploadFinished{false};  // the last block was acknowledged
    std::atomic<bool> NoAnswer{false};        // a packet stayed unanswered after its last resend
    // The adapter was pulled out and came back during the block phase: its chip restarted, so
    // the transfer ended at once (the bootloader would leave every further block unanswered).
    std::atomic<bool> AdapterRestarted{false};
    // The link to the adapter is gone: every queue poll failed for LinkLossTicks, or the driver
    // said the device is not there (status 2). Resends could not reach the chip, so the transfer
    // ended at once; this is no "no answer" from a chip on a working link.
    std::atomic<bool> LinkLost{false};
    // With LinkLost: the driver status of the poll that decided it (1 when the handle had gone
    // bad and every reopen since failed).
    std::atomic<std::uint32_t> LinkLostStatus{0};
    std::int32_t Phase = 0;
    std::uint32_t ExpectedReplyLength = 0;    // bytes that must wait before a reply is read
    std::atomic<std::int32_t> NextOffset{0};  // image bytes sent, the block in flight included
    std::int32_t RetryBudget = 100;
    std::int32_t RetriesLeft = 0;
    std::int32_t CountdownReload = 0;
    // Ticks left for the reply to the packet in flight.
    std::atomic<std::int32_t> ReplyCountdown{0};
    std::uint32_t LastPacketLength = 0;
    std::uint8_t TxBuffer[256] = {};
    std::uint8_t RxBuffer[256] = {};

    // Block resends of this transfer so far, for the front end to show (details in ResendLog).
    std::atomic<std::uint32_t> BlockResends{0};
    // The newest block resends, one packed entry each (see NextBlockResend): resend number k
    // (0-based) sits at k % ResendLogSize. Written before BlockResends counts it.
    static constexpr std::uint32_t ResendLogSize = 32;
    std::atomic<std::uint64_t> ResendLog[ResendLogSize] = {};
};

extern TransferStateRecord TransferState;

// Largest read taken at once: the size of RxBuffer. Anything beyond stays queued for the next.
inline constexpr std::uint32_t MaxReadLength = sizeof(TransferStateRecord::RxBuffer);

// One resend of a block packet, as a front end shows it.
struct BlockResend {
    std::int32_t offset = 0;   // the block's image offset
    std::int32_t attempt = 0;  // transmission number: 2 for the first resend, up to 11
    bool wrongReply = false;   // true: a wrong reply came; false: the wait ran out
};

// The next block resend after the first `seen` ones of the current transfer, for a front end
// that polls: false when there is none yet. Advances `seen`; when the caller fell more than
// ResendLogSize resends behind, the oldest are skipped. Start with seen = 0 for each transfer.
bool NextBlockResend(std::uint32_t& seen, BlockResend& resend);

// How StartTransfer leaves the receive thread.
enum class TransferStart {
    Running,  // the thread waits for the probe's reply at once
    Held,     // the thread reads nothing until ReleaseTransfer (or StopTransfer)
};

// Purges the driver's queues, sends the first probe and starts the receive thread. False when
// the thread could not be started (the transfer is then not running). A caller that resets the
// adapter's chip after the probe starts it Held: a reply from the chip before that reset would
// be taken for the bootloader's and the first block sent to a chip about to restart.
bool StartTransfer(TransferStart start = TransferStart::Running);

// Lets a held receive thread go: drops whatever the adapter sent so far (the chip before its
// reset), then the thread waits for the probe's reply, resending it as the countdown runs out.
void ReleaseTransfer();

// Sends the restore-boot command to the adapter's running firmware (no answer is awaited).
void SendRestoreBoot();

// One status tick: decreases ReplyCountdown by 1 while it is above 0, in one atomic step that
// never undoes a reload made by the receive thread. Every call also counts as a tick for the
// pacing of the receive thread's reopen attempts.
void TickReplyCountdown();

// True while a receive thread exists that has not been joined.
bool TransferThreadRunning();

// Waits for the receive thread to end and joins it (it ends by itself at a result).
void JoinTransfer();

// Asks a running receive thread to stop and joins it (if there is one), then clears both lines
// of SelectedDevice as a finished transfer does. Used when the program is closed or interrupted
// during an upload.
void StopTransfer();

namespace detail {
// Test seam: the next StartTransfer behaves as though the receive thread could not be created.
void FailNextThreadStart();
// Test seam: `seam` (nullptr: none) runs inside every TickReplyCountdown after it read the
// countdown and before it writes the decreased value back, once per attempt.
void SetTickSeam(void (*seam)());
}  // namespace detail

}  // namespace quorvel
