// The adapter's microcontroller: reset and start-up rules, the resident bootloader (probe, block
// packets, programming) and the running application (restore-boot command).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim_config.h"
#include "sim_event_log.h"
#include "sim_flash.h"
#include "sim_timing.h"

namespace quorvel::sim {

// The bootloader's probe byte and its answers.
inline constexpr std::uint8_t ProbeByte = 0xC1;
inline constexpr std::uint8_t ReplyC = 0x43;
inline constexpr std::uint8_t ReplyK = 0x4B;
// Answer to a packet that was not programmed.
inline constexpr std::uint8_t ReplyRefused = 0x4E;
// First byte of a block packet, bytes around its data, and the only data length accepted.
inline constexpr std::uint8_t PacketLead = 0x00;
inline constexpr std::size_t PacketHeader = 4;
inline constexpr std::size_t PacketDataLength = 64;
// Bytes the chip's serial receiver holds while the processor is stopped (programming a row).
inline constexpr std::size_t ReceiveFifoSize = 2;
// The application's command that puts the bootloader jump back at 0x0000.
inline constexpr std::array<std::uint8_t, 12> RestoreBootBytes = {
    0x09, 0x00, 0x2C, 0xA0, 0xEF, 0x3F, 0xF0, 0x12, 0x00, 0xFF, 0xFF, 0x03};

// A byte the chip sends, and when it starts to send it.
struct ChipByte {
    std::uint8_t value = 0;
    Micros at = 0;
    bool holdUntilSeen = false;  // the second half of a split reply
};

// Why a block packet was not programmed; None when it was.
enum class PacketFault { None, Lead, Address, Length, Checksum };

// Judges a complete packet (header, data, checksum) as the bootloader does.
PacketFault CheckPacket(const std::vector<std::uint8_t>& packet);
const char* PacketFaultName(PacketFault fault);

class Mcu {
  public:
    enum class State { Application, WaitingForProbe, ReceivingBlocks };

    // `log` receives the chip's events as lines; `index` is the adapter's position.
    // `receiveOverrun`: bytes that arrive while a row is programmed overrun the receiver (see
    // Receive); otherwise they wait, unlimited, until programming is over.
    Mcu(int index, const AdapterConfig& config, const ChipFlash& flash, Micros programmingTime,
        std::function<void(const LogLine&)> log, bool receiveOverrun = false);

    // The chip has been powered for long at `now`: it runs what start-up reaches once the
    // bootloader's probe window is over.
    void PowerOn(Micros now);
    // The reset line pulse: start from 0x0000 at `at`.
    void Reset(Micros at);
    // The adapter was pulled out: the chip loses power and forgets what it was doing.
    void PowerOff();
    // The adapter was plugged in again at `at`: the chip powers up and starts from 0x0000.
    void PowerUp(Micros at);
    // One byte from the host has arrived at `at` (not before ReceiveTime of its arrival). While
    // a row is programmed, with the overrun model on, the receiver holds the first two bytes and
    // loses every later one; the bootloader takes the held bytes and clears the overrun when it
    // returns to reading after programming.
    void Receive(std::uint8_t byte, Micros at);
    // When a byte that reaches the receiver at `arrival` is received: at once with the overrun
    // model, otherwise not before programming is over.
    Micros ReceiveTime(Micros arrival) const;
    // The next time-out of the bootloader (probe window, pause between packets) or the end of a
    // programming that left bytes in the receiver, or Never.
    Micros NextDeadline() const;
    // Handles what is due at `at`.
    void Expire(Micros at);
    // The end of the programming in progress (or of the last one).
    Micros BusyUntil() const { return busyUntil_; }
    // Bytes sent since the last call, in order.
    std::vector<ChipByte> TakeOutput();

    State CurrentState() const { return state_; }
    bool Unplugged() const { return unplugged_; }
    const ChipFlash& Flash() const { return flash_; }
    // Writes the flash dump file, when one is configured, and the flash shared with other
    // processes (through `saved`), unless dumps are held back.
    void SaveFlashDump() const;
    // Whether SaveFlashDump writes: with adapters shared by several processes only the process
    // that has the adapter open writes.
    void AllowDumps(bool allow) { dumpsAllowed_ = allow; }
    // Called with the flash at each SaveFlashDump that writes.
    void OnSave(std::function<void(const ChipFlash&)> saved) { saved_ = std::move(saved); }
    // Another process changed the flash: takes its contents (the chip restarts at PowerOn).
    void ReplaceFlash(const ChipFlash& flash) { flash_ = flash; }

  private:
    void Start(std::size_t address, Micros at);
    void StartBootloader(Micros at);
    // The bootloader or application handles one received byte.
    void Handle(std::uint8_t byte, Micros at);
    // Programming is over: the bootloader reads what the receiver held and clears an overrun.
    void ReturnToReading(Micros at);
    bool ReceiverPending() const { return !held_.empty() || overrun_; }
    void ClearReceiver();
    void OnProbe(Micros at);
    void OnPacket(Micros at);
    void OnApplicationByte(std::uint8_t byte, Micros at);
    void Send(std::uint8_t value, Micros at, bool hold = false);
    void Event(Micros at, const char* name, std::function<void(LogLine&)> fields = {});

    int index_;
    AdapterConfig config_;
    ChipFlash flash_;
    Micros programming_;
    std::function<void(const LogLine&)> log_;
    bool receiveOverrun_;

    State state_ = State::Application;
    Micros deadline_ = Never;
    Micros busyUntil_ = 0;
    std::vector<std::uint8_t> packet_;
    std::vector<std::uint8_t> held_;  // the receiver's bytes while programming
    bool overrun_ = false;            // the receiver lost a byte and receives nothing more
    std::uint32_t dropped_ = 0;       // bytes lost since the overrun
    std::uint32_t probesSeen_ = 0;
    std::map<std::uint32_t, std::uint32_t> wrongAcksGiven_;
    bool lateReplyGiven_ = false;
    bool unplugged_ = false;
    std::vector<std::uint8_t>
        recent_;  // the application's last bytes, for the restore-boot command
    std::vector<ChipByte> output_;
    bool dumpsAllowed_ = true;
    std::function<void(const ChipFlash&)> saved_;
};

}  // namespace quorvel::sim
