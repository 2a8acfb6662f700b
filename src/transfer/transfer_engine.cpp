// The transfer engine: the probe, the block packets, resends and the receive thread.
#include "transfer/transfer_engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "image/flash_image.h"
#include "platform/short_pause.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel {

TransferStateRecord TransferState;

namespace {

// The receive thread of the running (or last, not yet joined) transfer.
std::thread ReceiveThread;

// Poll pause: well inside a block's 0.6 ms slack to the next 2 ms latency-timer turn (measured).
constexpr std::chrono::microseconds ReplyPollInterval{250};

// True while the receive thread may not look at the receive queue (see TransferStart::Held).
// Changed under HoldMutex only, so that the thread's look at it and its sleep are one step.
// (std::atomic's own wait is not used: MinGW's libstdc++ 12 loses a notify that comes between
// that wait's look at the value and its sleep, which left the thread held for good.)
std::atomic<bool> Held{false};
std::mutex HoldMutex;
std::condition_variable HoldEnded;

void SetHold(bool held) {
    const std::lock_guard<std::mutex> lock(HoldMutex);
    Held.store(held);
}

// Ends the hold, if any, and wakes the receive thread waiting on it.
void EndHold() {
    SetHold(false);
    HoldEnded.notify_all();
}

// The receive thread's wait for the end of the hold (a release or a stop).
void WaitWhileHeld() {
    std::unique_lock<std::mutex> lock(HoldMutex);
    HoldEnded.wait(lock, [] { return !Held.load(); });
}

// Set by the test seam: the next StartTransfer acts as if no thread could be created.
std::atomic<bool> FailNextThreadStartFlag{false};

// Test seam: run inside TickReplyCountdown between reading the countdown and writing it back.
std::atomic<void (*)()> TickSeam{nullptr};

// Status ticks so far: TickReplyCountdown counts every call. Paces the invalid-handle recovery.
std::atomic<std::uint32_t> StatusTicks{0};

// The invalid-handle recovery of the running transfer; used by the receive thread alone (set up
// by StartTransfer before the thread starts).
struct HandleRecovery {
    bool tried = false;         // a reopen was attempted in this transfer
    std::uint32_t triedAt = 0;  // StatusTicks at that attempt
};
HandleRecovery Recovery;

// The running transfer's run of failed queue polls; used by the receive thread alone (reset by
// StartTransfer before the thread starts).
struct LinkWatch {
    bool failing = false;     // the last poll failed (and no reopen produced a fresh handle)
    std::uint32_t since = 0;  // StatusTicks at the first failed poll of the run
};
LinkWatch Link;

// Writes `length` bytes of `buffer` to the selected adapter; the outcome is not looked at: a
// lost write looks like a missing reply and is covered by the wait.
void WriteToAdapter(const std::uint8_t* buffer, std::uint32_t length) {
    CallOnAdapter(SelectedDevice, [&](FtHandle handle) {
        std::uint32_t written = 0;
        return D2xxApi.Write(handle, const_cast<std::uint8_t*>(buffer), length, &written);
    });
}

void PurgeAdapter() {
    CallOnAdapter(SelectedDevice,
                  [](FtHandle handle) { return D2xxApi.Purge(handle, FtPurgeRxTx); });
}

// Drops the bytes waiting in the receive queue; the outcome is not looked at, as for a write.
void DropReceived() {
    CallOnAdapter(SelectedDevice, [](FtHandle handle) { return D2xxApi.Purge(handle, FtPurgeRx); });
}

// Sends the packet now in TxBuffer and arms its reply wait and resend allowance.
void SendPacket(std::uint32_t length) {
    WriteToAdapter(TransferState.TxBuffer, length);
    TransferState.RetriesLeft = TransferState.RetryBudget;
    TransferState.LastPacketLength = length;
    TransferState.ReplyCountdown.store(TransferState.CountdownReload);
}

// A resend packed into one log entry: offset in bits 0..15, attempt in 16..23, cause in bit 24.
std::uint64_t PackResend(std::int32_t offset, std::int32_t attempt, bool wrongReply) {
    return (static_cast<std::uint64_t>(offset) & 0xFFFF) |
           ((static_cast<std::uint64_t>(attempt) & 0xFF) << 16) |
           (static_cast<std::uint64_t>(wrongReply ? 1 : 0) << 24);
}

// Image offset of the block packet now in TxBuffer (its address bytes).
std::int32_t OffsetOfPacketInFlight() {
    return (TransferState.TxBuffer[1] << 8) | TransferState.TxBuffer[2];
}

// Sends the packet in TxBuffer once more, or gives up when its allowance is used up.
// `wrongReply` tells why (a wrong reply, or the wait ran out); it only feeds the resend report.
void ResendPacket(bool wrongReply) {
    if (TransferState.RetriesLeft <= 0) {
        TransferState.NoAnswer.store(true);
        TransferState.TransferActive.store(false);
        return;
    }
    --TransferState.RetriesLeft;
    if (TransferState.Phase == BlockPhase) {
        // Attempt 1 is the first transmission, so the first resend is attempt 2.
        const std::int32_t offset = OffsetOfPacketInFlight();
        const std::int32_t attempt = TransferState.RetryBudget - TransferState.RetriesLeft + 1;
        const std::uint32_t number = TransferState.BlockResends.load();
        TransferState.ResendLog[number % TransferStateRecord::ResendLogSize].store(
            PackResend(offset, attempt, wrongReply));
        TransferState.BlockResends.store(number + 1);
    }
    // Bytes still waiting belong to an earlier transmission: a reply that came late, a second
    // reply, what a failed read left behind. Read as the answer to this resend, one of them
    // would send the next block while the bootloader still programs this one, and a chip that
    // is programming loses all but two bytes of what it receives: that block would be skipped.
    DropReceived();
    WriteToAdapter(TransferState.TxBuffer, TransferState.LastPacketLength);
    TransferState.ReplyCountdown.store(TransferState.CountdownReload);
}

// Builds the block at NextOffset in TxBuffer, sends it, then advances NextOffset past it.
void SendNextBlock() {
    const auto offset = static_cast<std::size_t>(TransferState.NextOffset.load());
    const std::size_t length = BuildBlockPacket(FlashImage, offset, TransferState.TxBuffer);
    TransferState.ExpectedReplyLength = 1;
    TransferState.CountdownReload = BlockReplyTicks;
    TransferState.RetryBudget = BlockRetries;
    SendPacket(static_cast<std::uint32_t>(length));
    TransferState.NextOffset.store(static_cast<std::int32_t>(offset + length - BlockOverhead));
}

// Answers a queue poll that reported an invalid handle: puts a fresh handle in the adapter's
// entry, at most once per status tick (the first time at once), so that an adapter that stays
// unreachable is not reopened without pause. An adapter whose last open had failed and that
// opens again was pulled out and plugged back in: its USB chip is at its power-up settings and
// its microcontroller has restarted. In the probe phase that costs nothing: the link settings
// are made again, and the restarted bootloader answers a repeated probe. Its lines are left as
// they came up, both clear, which is how OpenAdapter leaves them: moving them would only reset
// the microcontroller, which has just started anyway. In the block phase the restarted
// bootloader waits for a probe and would leave every further block unanswered, so the transfer
// ends at once (AdapterRestarted). True when this poll produced a handle that is ready for use.
bool RecoverHandle() {
    const std::uint32_t tick = StatusTicks.load();
    if (Recovery.tried && Recovery.triedAt == tick) return false;
    Recovery.tried = true;
    Recovery.triedAt = tick;
    switch (ReopenAdapter(SelectedDevice)) {
        case ReopenOutcome::Failed:
            return false;
        case ReopenOutcome::Reopened:
            return true;
        case ReopenOutcome::Returned:
            if (TransferState.Phase == BlockPhase) {
                TransferState.AdapterRestarted.store(true);
                TransferState.TransferActive.store(false);
                return false;
            }
            return ConfigureLink(SelectedDevice);
    }
    return false;
}

// Notes the outcome of one queue poll: `answered` when it succeeded or a reopen produced a fresh
// handle. A failed one ends the transfer (LinkLost) when the driver says the device is not there,
// or when every poll has failed for LinkLossTicks status ticks: then no resend can reach the chip.
// A single failure, or a run cut short by one good poll, changes nothing. True when the link is
// gone.
bool LinkGone(bool answered, FtStatus status) {
    if (answered) {
        Link.failing = false;
        return false;
    }
    const std::uint32_t tick = StatusTicks.load();
    if (!Link.failing) {
        Link.failing = true;
        Link.since = tick;
    }
    if (status != FtDeviceNotFound && tick - Link.since < LinkLossTicks) return false;
    TransferState.LinkLostStatus.store(status);
    TransferState.LinkLost.store(true);
    TransferState.TransferActive.store(false);
    return true;
}

// Polls the receive queue, pausing ReplyPollInterval between polls, until the awaited reply
// length is waiting, resending whenever the wait runs out. Returns the number of bytes waiting, or
// 0 when the transfer ended (given up or stopped) meanwhile.
std::uint32_t WaitForReply() {
    for (;;) {
        std::uint32_t queued = 0;
        const FtStatus status = CallOnAdapter(SelectedDevice, [&](FtHandle handle) {
            return D2xxApi.GetQueueStatus(handle, &queued);
        });
        // A failed poll says nothing about the queue: count nothing waiting.
        if (status != FtOk) queued = 0;
        // The handle went bad: put a fresh one in its entry. A fresh handle's queue is looked at
        // once before anything is resent; without one the wait keeps running as for any poll,
        // until the failed polls add up to a link that is gone.
        const bool freshHandle = status == FtInvalidHandle && RecoverHandle();
        if (!TransferState.TransferActive.load()) return 0;
        if (LinkGone(status == FtOk || freshHandle, status)) return 0;
        if (!freshHandle && TransferState.ReplyCountdown.load() == 0) ResendPacket(false);
        if (!TransferState.TransferActive.load()) return 0;
        if (queued >= TransferState.ExpectedReplyLength) return queued;
        platform::PauseBriefly(ReplyPollInterval);
    }
}

// Reads up to `queued` bytes (at most 256) into RxBuffer; returns how many a successful read
// delivered, 0 for a failed read.
std::uint32_t ReadReply(std::uint32_t queued) {
    const std::uint32_t length = std::min(queued, MaxReadLength);
    std::uint32_t received = 0;
    const FtStatus status = CallOnAdapter(SelectedDevice, [&](FtHandle handle) {
        return D2xxApi.Read(handle, TransferState.RxBuffer, length, &received);
    });
    if (status != FtOk) return 0;
    return std::min(received, length);
}

bool IsProbeReply(std::uint32_t received) {
    return received >= ProbeReply.size() && TransferState.RxBuffer[0] == ProbeReply[0] &&
           TransferState.RxBuffer[1] == ProbeReply[1];
}

bool IsAck(std::uint32_t received) {
    return received >= 1 && TransferState.RxBuffer[0] == AckByte;
}

// The receive thread: waits for each reply, judges it, sends the next block or resends.
void ReceiveLoop() {
    WaitWhileHeld();
    while (TransferState.TransferActive.load()) {
        const std::uint32_t queued = WaitForReply();
        if (queued == 0) return;
        const std::uint32_t received = ReadReply(queued);

        if (TransferState.Phase == ProbePhase) {
            if (!IsProbeReply(received)) {
                ResendPacket(true);
                continue;
            }
            TransferState.Phase = BlockPhase;
        } else if (!IsAck(received)) {
            ResendPacket(true);
            continue;
        }

        if (TransferState.NextOffset.load() < static_cast<std::int32_t>(UploadSize)) {
            SendNextBlock();
            continue;
        }
        TransferState.TransferActive.store(false);
        TransferState.UploadFinished.store(true);
        SetLines(SelectedDevice, false);
    }
}

}  // namespace

bool StartTransfer(TransferStart start) {
    // An earlier thread has ended by now (the caller waits for its result); collect it.
    JoinTransfer();
    SetHold(start == TransferStart::Held);

    TransferState.ExpectedReplyLength = ProbeReply.size();
    TransferState.Phase = ProbePhase;
    TransferState.NextOffset.store(0);
    TransferState.BlockResends.store(0);
    for (auto& entry : TransferState.ResendLog) entry.store(0);
    TransferState.TransferActive.store(true);
    Recovery = HandleRecovery{};
    Link = LinkWatch{};

    PurgeAdapter();

    TransferState.TxBuffer[0] = ProbeByte;
    TransferState.RetryBudget = ProbeRetries;
    TransferState.CountdownReload = ProbeReplyTicks;
    SendPacket(1);

    try {
        if (FailNextThreadStartFlag.exchange(false)) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ReceiveThread = std::thread(ReceiveLoop);
    } catch (const std::system_error&) {
        TransferState.TransferActive.store(false);
        SetHold(false);
        return false;
    }
    return true;
}

void ReleaseTransfer() {
    if (!Held.load()) return;
    // The held thread reads nothing, so this cannot race with a read. Serial ports keep their
    // queue across line steps: a reply of the chip before its reset may still wait there.
    DropReceived();
    EndHold();
}

void SendRestoreBoot() {
    PurgeAdapter();
    WriteToAdapter(RestoreBootCommand.data(), RestoreBootCommand.size());
}

void TickReplyCountdown() {
    StatusTicks.fetch_add(1);
    std::int32_t value = TransferState.ReplyCountdown.load();
    // A failed exchange reloads `value`: a reload stored meanwhile is then counted down instead.
    while (value > 0) {
        if (auto* seam = TickSeam.load()) seam();
        if (TransferState.ReplyCountdown.compare_exchange_weak(value, value - 1)) return;
    }
}

bool NextBlockResend(std::uint32_t& seen, BlockResend& resend) {
    const std::uint32_t count = TransferState.BlockResends.load();
    if (seen >= count) return false;
    if (count - seen > TransferStateRecord::ResendLogSize) {
        seen = count - TransferStateRecord::ResendLogSize;
    }
    const std::uint64_t entry =
        TransferState.ResendLog[seen % TransferStateRecord::ResendLogSize].load();
    ++seen;
    resend.offset = static_cast<std::int32_t>(entry & 0xFFFF);
    resend.attempt = static_cast<std::int32_t>((entry >> 16) & 0xFF);
    resend.wrongReply = ((entry >> 24) & 1) != 0;
    return true;
}

bool TransferThreadRunning() {
    return ReceiveThread.joinable();
}

void JoinTransfer() {
    if (ReceiveThread.joinable()) ReceiveThread.join();
}

void StopTransfer() {
    if (ReceiveThread.joinable()) {
        TransferState.TransferActive.store(false);
        EndHold();
        ReceiveThread.join();
    }
    SetLines(SelectedDevice, false);
}

namespace detail {
void FailNextThreadStart() {
    FailNextThreadStartFlag.store(true);
}

void SetTickSeam(void (*seam)()) {
    TickSeam.store(seam);
}
}  // namespace detail

}  // namespace quorvel
