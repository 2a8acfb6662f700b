/*
 * Models the adapter's chip as a state machine driven by Receive, Expire and the power and reset
 * calls. Handle passes each byte to the application's restore-boot matcher or to the bootloader's
 * probe and packet handling, and replies collect in output_ until TakeOutput. deadline_ holds the
 * probe window or the pause between packets, and busyUntil_ holds the end of row programming;
 * NextDeadline combines them. With the overrun model, bytes that arrive during programming wait in
 * held_ for ReturnToReading.
 */
#include "sim_mcu.h"

#include <algorithm>
#include <numeric>

namespace quorvel::sim {

PacketFault CheckPacket(const std::vector<std::uint8_t>& packet) {
    // The address is big-endian in bytes 1 and 2, so 0x12, 0x40 gives 0x1240, a row start since it
    // is 73 × 64. OnPacket only passes packets of PacketHeader + packet[3] + 1 bytes, so these
    // indexes exist.
    const std::size_t address = (std::size_t{packet[1]} << 8) | packet[2];
    if (packet[0] != PacketLead) return PacketFault::Lead;
    if (packet[3] != PacketDataLength) return PacketFault::Length;
    if (address % RowSize != 0 || address >= BootloaderAddress) return PacketFault::Address;
    const auto sum = std::accumulate(packet.begin(), packet.end(), 0u);
    // The byte sum over the whole packet, checksum included, must be a multiple of 256.
    if ((sum & 0xFF) != 0) return PacketFault::Checksum;
    return PacketFault::None;
}

const char* PacketFaultName(PacketFault fault) {
    switch (fault) {
        case PacketFault::None:
            return "none";
        case PacketFault::Lead:
            return "lead";
        case PacketFault::Address:
            return "address";
        case PacketFault::Length:
            return "length";
        case PacketFault::Checksum:
            return "checksum";
    }
    return "?";
}

Mcu::Mcu(int index, const AdapterConfig& config, const ChipFlash& flash, Micros programmingTime,
         std::function<void(const LogLine&)> log, bool receiveOverrun)
    : index_(index),
      config_(config),
      flash_(flash),
      programming_(programmingTime),
      log_(std::move(log)),
      receiveOverrun_(receiveOverrun) {}

void Mcu::Event(Micros at, const char* name, std::function<void(LogLine&)> fields) {
    LogLine line(at, name);
    line.Add("adapter", index_);
    if (fields) fields(line);
    log_(line);
}

void Mcu::PowerOn(Micros now) {
    if (StartFrom(flash_, 0) == StartTarget::Bootloader) {
        // Long ago the bootloader waited in vain and went on to the application slot.
        Start(ApplicationSlot, now);
    } else {
        Start(0, now);
    }
}

void Mcu::Reset(Micros at) {
    Event(at, "reset");
    SaveFlashDump();
    packet_.clear();
    recent_.clear();
    ClearReceiver();
    busyUntil_ = at;
    Start(0, at);
}

void Mcu::PowerOff() {
    SaveFlashDump();
    packet_.clear();
    recent_.clear();
    ClearReceiver();
    output_.clear();
    state_ = State::Application;
    deadline_ = Never;
}

void Mcu::PowerUp(Micros at) {
    busyUntil_ = at;
    Start(0, at);
}

void Mcu::ClearReceiver() {
    held_.clear();
    overrun_ = false;
    dropped_ = 0;
}

void Mcu::Start(std::size_t address, Micros at) {
    if (StartFrom(flash_, address) == StartTarget::Bootloader) {
        StartBootloader(at);
    } else {
        state_ = State::Application;
        deadline_ = Never;
        recent_.clear();
        Event(at, "application");
    }
}

void Mcu::StartBootloader(Micros at) {
    state_ = State::WaitingForProbe;
    packet_.clear();
    // A probeWindowMs of 250 at 1000 µs gives a deadline of 251000 µs, after which Expire starts
    // from ApplicationSlot.
    deadline_ = at + static_cast<Micros>(config_.probeWindowMs) * 1000;
    Event(at, "bootloader");
}

Micros Mcu::NextDeadline() const {
    // busyUntil_ counts only while the receiver holds bytes or has overrun; otherwise the end of
    // programming needs no call.
    return ReceiverPending() ? std::min(deadline_, busyUntil_) : deadline_;
}

void Mcu::Expire(Micros at) {
    // Held bytes are replayed as of busyUntil_, not the later `at`, so packets they complete are
    // timed from the end of programming.
    if (ReceiverPending() && at >= busyUntil_) ReturnToReading(busyUntil_);
    if (at < deadline_) return;
    // No probe in time, or a pause between packets: the bootloader hands over to the application.
    Start(ApplicationSlot, at);
}

Micros Mcu::ReceiveTime(Micros arrival) const {
    return receiveOverrun_ ? arrival : std::max(arrival, busyUntil_);
}

void Mcu::Receive(std::uint8_t byte, Micros at) {
    if (unplugged_) return;
    if (receiveOverrun_ && at < busyUntil_) {
        // The processor is stopped: only the receiver's two-byte store takes the byte.
        if (!overrun_ && held_.size() < ReceiveFifoSize) {
            held_.push_back(byte);
        } else {
            overrun_ = true;
            ++dropped_;
        }
        return;
    }
    Handle(byte, at);
}

void Mcu::ReturnToReading(Micros at) {
    if (overrun_) {
        Event(at, "overrun", [&](LogLine& line) {
            line.Add("kept", static_cast<std::int64_t>(held_.size())).Add("dropped", dropped_);
        });
    }
    overrun_ = false;
    dropped_ = 0;
    // The held bytes are read in order; one that completes a packet starts programming again,
    // and what is left stays held.
    while (!held_.empty() && at >= busyUntil_) {
        const std::uint8_t byte = held_.front();
        held_.erase(held_.begin());
        Handle(byte, at);
    }
}

void Mcu::Handle(std::uint8_t byte, Micros at) {
    switch (state_) {
        case State::Application:
            OnApplicationByte(byte, at);
            break;
        case State::WaitingForProbe:
            if (byte == ProbeByte) OnProbe(at);  // anything else is line noise to the bootloader
            break;
        case State::ReceivingBlocks:
            // A probe byte restarts the handshake only at a packet boundary; inside a packet the
            // probe value is ordinary data.
            if (packet_.empty() && byte == ProbeByte) {
                OnProbe(at);
                break;
            }
            packet_.push_back(byte);
            if (config_.blockPauseMs > 0)
                deadline_ = at + static_cast<Micros>(config_.blockPauseMs) * 1000;
            // The length byte at index 3 fixes the total: 4 header bytes, that many data bytes and
            // a checksum byte, so 64 gives 69. Any length completes a packet, and CheckPacket then
            // refuses one that is not 64.
            if (packet_.size() >= PacketHeader && packet_.size() == PacketHeader + packet_[3] + 1)
                OnPacket(at);
            break;
    }
}

void Mcu::OnProbe(Micros at) {
    ++probesSeen_;
    // With ignoreProbes at 2, the first two probes go unanswered and the third is answered.
    // Neither Reset nor PowerOff resets probesSeen_.
    const bool answered = probesSeen_ > config_.ignoreProbes;
    Event(at, "probe", [&](LogLine& line) { line.Add("answered", answered ? 1 : 0); });
    if (!answered) return;
    Send(ReplyC, at);
    Send(ReplyK, at, config_.splitProbeReply);
    state_ = State::ReceivingBlocks;
    packet_.clear();
    deadline_ =
        config_.blockPauseMs > 0 ? at + static_cast<Micros>(config_.blockPauseMs) * 1000 : Never;
}

void Mcu::OnPacket(Micros at) {
    std::vector<std::uint8_t> packet;
    packet.swap(packet_);
    const std::size_t address = (std::size_t{packet[1]} << 8) | packet[2];
    const auto refuse = [&](const char* reason) {
        Event(at, "block", [&](LogLine& line) {
            line.Add("address", HexAddress(address)).Add("result", "refused").Add("reason", reason);
        });
        Send(ReplyRefused, at);
    };
    const PacketFault fault = CheckPacket(packet);
    // A refused packet changes no flash and leaves the bootloader in ReceivingBlocks, ready for a
    // resend.
    if (fault != PacketFault::None) return refuse(PacketFaultName(fault));

    // Blocks are numbered by row, so address 0x1240 is block 73. wrongAcksGiven_ is not cleared by
    // Reset or PowerOff.
    const auto block = static_cast<std::uint32_t>(address / RowSize);
    for (const WrongAck& wrong : config_.wrongAcks) {
        if (wrong.block == block && wrongAcksGiven_[block] < wrong.times) {
            ++wrongAcksGiven_[block];
            return refuse("fault");
        }
    }
    if (config_.lateProbeReply && block == 0 && !lateReplyGiven_) {
        lateReplyGiven_ = true;
        Send(ReplyC, at);
        Send(ReplyK, at);
    }
    // The return value is not needed, because CheckPacket already required a row-aligned address
    // below the bootloader.
    ProgramRow(flash_, address, packet.data() + PacketHeader);
    Event(at, "block", [&](LogLine& line) {
        line.Add("address", HexAddress(address)).Add("result", "programmed");
    });
    SaveFlashDump();
    if (config_.unplugAfterBlock && *config_.unplugAfterBlock == block) {
        unplugged_ = true;
        deadline_ = Never;
        Event(at, "unplugged");
        // After unplugging no K is sent, and Receive ignores every later byte.
        return;
    }
    busyUntil_ = at + programming_;
    // The K is stamped at the end of programming, so the host sees it only after the row is
    // written.
    Send(ReplyK, busyUntil_);
}

void Mcu::OnApplicationByte(std::uint8_t byte, Micros at) {
    recent_.push_back(byte);
    // recent_ keeps at most the last 12 bytes. std::equal with four iterators also requires equal
    // lengths, so nothing matches before 12 bytes have arrived.
    if (recent_.size() > RestoreBootBytes.size()) recent_.erase(recent_.begin());
    if (!std::equal(recent_.begin(), recent_.end(), RestoreBootBytes.begin(),
                    RestoreBootBytes.end()))
        return;
    recent_.clear();
    if (!config_.restoreBoot) {
        Event(at, "restore-boot", [](LogLine& line) { line.Add("result", "unsupported"); });
        return;
    }
    // Read-modify-write of the first row: only the first instruction changes.
    std::array<std::uint8_t, RowSize> row;
    std::copy_n(flash_.begin(), RowSize, row.begin());
    // Only the first four bytes change; the other 60 bytes of row 0 are written back as they were.
    std::copy(JumpToBootloader.begin(), JumpToBootloader.end(), row.begin());
    ProgramRow(flash_, 0, row.data());
    Event(at, "restore-boot", [](LogLine& line) { line.Add("result", "written"); });
    SaveFlashDump();
    for (std::uint8_t value : config_.restoreBootReply) Send(value, at);
}

void Mcu::Send(std::uint8_t value, Micros at, bool hold) {
    if (config_.silent) return;
    output_.push_back({value, at, hold});
}

std::vector<ChipByte> Mcu::TakeOutput() {
    std::vector<ChipByte> out;
    out.swap(output_);
    return out;
}

void Mcu::SaveFlashDump() const {
    if (!dumpsAllowed_) return;
    if (!config_.flashOut.empty()) SaveFlash(flash_, config_.flashOut);
    if (saved_) saved_(flash_);
}

}  // namespace quorvel::sim
