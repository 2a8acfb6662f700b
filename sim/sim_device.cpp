/*
 * Implements the simulated adapter's byte pipeline and lifecycle. Host writes become timed
 * InFlight bytes in toChip_. Advance feeds them to the Mcu in time order, interleaved with the
 * chip's deadlines. Chip output is laid onto toHost_ back to back and moved into hostQueue_ for
 * Read once its latency-based delivery time passes. When a share folder is set, share_ keeps flash
 * contents and ownership in step with other processes, so Acquire must precede use and Closed
 * releases it.
 */
#include "sim_device.h"

#include <algorithm>
#include <filesystem>

namespace quorvel::sim {

// Bitwise inversion, for example 0x55 becomes 0xAA.
std::uint8_t Garble(std::uint8_t byte) {
    return static_cast<std::uint8_t>(~byte);
}

Device::Device(int index, const AdapterConfig& config, const ChipFlash& flash,
               const TimingModel& timing, std::function<void(const LogLine&)> log, Micros now,
               const std::string& shareFolder)
    : index_(index),
      config_(config),
      timing_(timing),
      latency_(timing.latency),
      mcu_(index, config, flash, timing.programming, log, timing.overrun),
      share_(shareFolder, index),
      log_(std::move(log)),
      lastTransfer_(now) {
    if (share_.Shared()) {
        // Only the process that has the adapter open writes; the first to come sets the start.
        mcu_.AllowDumps(false);
        mcu_.OnSave([this](const ChipFlash& saved) { share_.SaveFlash(saved); });
        // Offers this chip's starting flash to the share, then adopts whatever the share holds, so
        // a later process starts from the flash an earlier one set.
        share_.CreateFlash(mcu_.Flash());
        ChipFlash current;
        if (share_.LoadFlash(current)) mcu_.ReplaceFlash(current);
    }
    attached_ = config_.presentFile.empty() || std::filesystem::exists(config_.presentFile);
    mcu_.SaveFlashDump();
    mcu_.PowerOn(now);
}

bool Device::Acquire(Micros now) {
    if (!share_.Shared()) return true;
    if (share_.Held()) return true;
    if (!share_.Acquire()) return false;
    mcu_.AllowDumps(true);
    ChipFlash current;
    // The chip is restarted only when the shared flash differs from the local copy; an unchanged
    // flash keeps the running chip state.
    if (share_.LoadFlash(current) && current != mcu_.Flash()) {
        // Written by another process since this one last had it: the chip starts afresh.
        mcu_.ReplaceFlash(current);
        mcu_.PowerOn(now);
    }
    return true;
}

int Device::CheckPresence(Micros now) {
    if (config_.presentFile.empty()) return 0;
    std::error_code ignored;
    // The error_code overload keeps a failing filesystem query from throwing; it is then taken as
    // absent.
    const bool present = std::filesystem::exists(config_.presentFile, ignored);
    if (present == attached_) return 0;
    attached_ = present;
    if (!present) {
        // Pulled out: whatever this process had open of it is gone.
        if (IsOpen()) Closed();
        return -1;
    }
    // Plugged in: a fresh USB chip in front of a chip that starts from its flash.
    settings_ = PortSettings{};
    toChip_.clear();
    toHost_.clear();
    hostQueue_.clear();
    ChipFlash current;
    // The share's flash is adopted only if LoadFlash succeeds; otherwise the chip keeps its
    // current flash and is powered on afresh.
    if (share_.LoadFlash(current)) mcu_.ReplaceFlash(current);
    mcu_.PowerOn(now);
    return 1;
}

bool Device::LinkMatches() const {
    return settings_.baud == LinkBaud && settings_.wordLength == LinkBits &&
           settings_.stopBits == LinkStopBitsCode && settings_.parity == LinkParityCode;
}

bool Device::AtResetLevel() const {
    const bool level = !config_.inverted;
    return settings_.dtr == level && settings_.rts == level;
}

Micros Device::NextDelivery() const {
    // Only the front byte is examined, so a held byte also holds back every byte queued behind it.
    if (toHost_.empty() || toHost_.front().hold) return Never;
    return LatencyDelivery(toHost_.front().arrival, lastTransfer_, latency_);
}

void Device::Deliver(Micros at) {
    const bool garble = !LinkMatches();
    while (!toHost_.empty() && !toHost_.front().hold && toHost_.front().arrival <= at) {
        const std::uint8_t value = toHost_.front().value;
        // The garbling is decided by the port settings at delivery time, not when the chip sent
        // the byte.
        hostQueue_.push_back(garble ? Garble(value) : value);
        toHost_.pop_front();
    }
    lastTransfer_ = at;
}

void Device::CollectChipOutput() {
    for (const ChipByte& out : mcu_.TakeOutput()) {
        // Output bytes are serialised: each starts when the wire is free or when the chip emits
        // it, whichever is later. With byte time T, two bytes emitted together arrive at T and 2T.
        const Micros start = std::max(out.at, toHostFree_);
        const Micros end = start + timing_.ByteTime(ChipBaudRate);
        toHostFree_ = end;
        toHost_.push_back({out.value, end, out.holdUntilSeen});
    }
}

Micros Device::NextChipByte() const {
    return toChip_.empty() ? Never : mcu_.ReceiveTime(toChip_.front().arrival);
}

Micros Device::NextEvent() const {
    return std::min({NextChipByte(), mcu_.NextDeadline(), NextDelivery()});
}

void Device::Advance(Micros now) {
    for (;;) {
        const Micros chipByte = NextChipByte();
        const Micros deadline = mcu_.NextDeadline();
        const Micros delivery = NextDelivery();
        const Micros next = std::min({chipByte, deadline, delivery});
        // Events are recomputed on every pass, because delivering a byte to the chip or expiring a
        // deadline can produce new output with an earlier time. On a tie, the chip byte is handled
        // before the deadline, and both before delivery.
        if (next == Never || next > now) break;
        if (next == chipByte) {
            const std::uint8_t value = toChip_.front().value;
            toChip_.pop_front();
            mcu_.Receive(value, next);
        } else if (next == deadline) {
            mcu_.Expire(next);
        } else {
            Deliver(next);
        }
        CollectChipOutput();
    }
}

std::size_t Device::Write(const std::uint8_t* bytes, std::size_t size, Micros now) {
    // With flow control set, nothing is queued and 0 is returned; otherwise the whole buffer is
    // always taken.
    if (settings_.flow != 0) return 0;  // the adapter never drives CTS: nothing goes out
    const bool garble = !LinkMatches();
    const Micros byteTime = timing_.ByteTime(settings_.baud);
    // Bytes queue back to back behind earlier writes. For example, now 100, wire free at 0, byte
    // time 20 and three bytes give arrivals 120, 140 and 160, and the wire is next free at 160.
    Micros start = std::max(now, toChipFree_);
    for (std::size_t i = 0; i < size; ++i) {
        start += byteTime;
        toChip_.push_back({garble ? Garble(bytes[i]) : bytes[i], start, false});
    }
    toChipFree_ = start;
    Advance(now);
    return size;
}

std::size_t Device::Read(std::uint8_t* bytes, std::size_t size) {
    const std::size_t count = std::min(size, hostQueue_.size());
    std::copy_n(hostQueue_.begin(), count, bytes);
    hostQueue_.erase(hostQueue_.begin(), hostQueue_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

void Device::PollSeen(Micros now) {
    // A release happens only once the host already has bytes queued and the front of toHost_ is
    // held. The arrival is not moved earlier than the poll.
    if (hostQueue_.empty() || toHost_.empty() || !toHost_.front().hold) return;
    toHost_.front().hold = false;
    toHost_.front().arrival = std::max(toHost_.front().arrival, now);
}

void Device::Purge(std::uint32_t mask) {
    // Bit 0 drops both received bytes and bytes still on their way to the host; a mask of 3 clears
    // all three queues.
    if (mask & 1) {
        hostQueue_.clear();
        toHost_.clear();
    }
    if (mask & 2) toChip_.clear();
}

void Device::SetLines(bool dtr, bool rts, Micros now) {
    const bool wasAtReset = AtResetLevel();
    settings_.dtr = dtr;
    settings_.rts = rts;
    // The chip resets only on entering the reset level. For example, without inversion, going from
    // (DTR set, RTS clear) to both set resets it, but setting both again does not.
    if (!wasAtReset && AtResetLevel()) {
        mcu_.Reset(now);
        CollectChipOutput();
    }
}

void Device::Opened(std::uintptr_t handle, Micros now) {
    handle_ = handle;
    latency_ = timing_.latency;
    // lastTransfer_ never moves backwards, so bytes already in flight keep their delivery timing.
    lastTransfer_ = std::max(lastTransfer_, now);
}

void Device::SetLatencyTimer(std::uint8_t ms) {
    // For example, 2 ms becomes 2000 µs.
    if (timing_.realistic) latency_ = static_cast<Micros>(ms) * 1000;
}

void Device::Closed() {
    handle_ = 0;
    // Only the host queue is emptied; bytes still in flight in toHost_ remain and can be delivered
    // after a later open.
    hostQueue_.clear();
    mcu_.SaveFlashDump();
    if (share_.Shared()) {
        mcu_.AllowDumps(false);
        share_.Release();
    }
}

bool Device::OpenAttempt(Micros now) {
    ++opens_;
    if (!config_.unplugAtOpen) return true;
    const UnplugAtOpen& unplug = *config_.unplugAtOpen;
    // For example, open 3 with times 2: opens 3 and 4 fail, and open 5 plugs it back in. With
    // times 0, every open from the third fails.
    const bool gone =
        opens_ >= unplug.open && (unplug.times == 0 || opens_ - unplug.open < unplug.times);
    // away_ makes each transition happen once, so repeated failing opens do not log or power off
    // again.
    if (gone && !away_) PullOut(now);
    if (!gone && away_) PlugIn(now);
    return !gone;
}

void Device::DropBytes() {
    toChip_.clear();
    toHost_.clear();
    hostQueue_.clear();
}

void Device::PullOut(Micros now) {
    LogLine line(now, "unplugged");
    line.Add("adapter", index_);
    log_(line);
    handle_ = 0;  // a handle still open is dead from now on
    DropBytes();
    mcu_.PowerOff();
    away_ = true;
}

void Device::PlugIn(Micros now) {
    LogLine line(now, "replugged");
    line.Add("adapter", index_);
    log_(line);
    away_ = false;
    settings_ = PortSettings{};
    DropBytes();
    // Both wire clocks restart at now, so the first bytes after replugging are timed from this
    // moment, not from old traffic.
    toChipFree_ = now;
    toHostFree_ = now;
    lastTransfer_ = now;
    mcu_.PowerUp(now);
    CollectChipOutput();
}

}  // namespace quorvel::sim
