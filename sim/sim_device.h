// One attached adapter as the driver sees it: the USB-serial chip's port settings, modem lines
// and byte queues in both directions, in front of the microcontroller. Time advances lazily: each
// driver call first brings the device up to the present.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim_config.h"
#include "sim_event_log.h"
#include "sim_mcu.h"
#include "sim_share.h"
#include "sim_timing.h"

namespace quorvel::sim {

// Settings of a device that has not been configured: 9600 baud 8N1, no flow control.
inline constexpr std::uint32_t FreshBaudRate = 9600;
// The only port settings at which the chip understands the host: 500000 baud 8N1.
inline constexpr std::uint32_t LinkBaud = 500000;
inline constexpr std::uint8_t LinkBits = 8;
inline constexpr std::uint8_t LinkStopBitsCode = 0;  // one stop bit
inline constexpr std::uint8_t LinkParityCode = 0;    // no parity

struct PortSettings {
    std::uint32_t baud = FreshBaudRate;
    std::uint8_t wordLength = 8;
    std::uint8_t stopBits = 0;
    std::uint8_t parity = 0;
    std::uint16_t flow = 0;
    std::uint8_t xon = 0;
    std::uint8_t xoff = 0;
    std::uint32_t readTimeoutMs = 0;
    std::uint32_t writeTimeoutMs = 0;
    bool dtr = false;
    bool rts = false;
};

// What a byte looks like to the other side when the port is mis-set: every bit inverted.
std::uint8_t Garble(std::uint8_t byte);

class Device {
  public:
    // `shareFolder` non-empty: the adapter is shared with other processes through files there.
    Device(int index, const AdapterConfig& config, const ChipFlash& flash,
           const TimingModel& timing, std::function<void(const LogLine&)> log, Micros now,
           const std::string& shareFolder = {});

    // Processes everything that happened on the wire and in the chip up to `now`.
    void Advance(Micros now);
    // When Advance next has something to do (a byte reaching the chip, a bootloader time-out, a
    // reply handed to the host), or Never: a caller without a driver's polls waits until then.
    Micros NextEvent() const;

    // True when the port is at 500000 baud 8N1, where the chip understands the bytes.
    bool LinkMatches() const;

    // Sends bytes towards the chip; returns how many the driver took (0 when flow control holds
    // them back).
    std::size_t Write(const std::uint8_t* bytes, std::size_t size, Micros now);
    // Bytes waiting for the host.
    std::size_t Queued() const { return hostQueue_.size(); }
    // Takes up to `size` waiting bytes.
    std::size_t Read(std::uint8_t* bytes, std::size_t size);
    // A queue poll reported what is waiting: a held second half of a split reply may follow now.
    void PollSeen(Micros now);
    // Purge mask bit 0: received bytes; bit 1: bytes not yet at the chip.
    void Purge(std::uint32_t mask);
    // Changes DTR and/or RTS; the chip resets when both reach the reset level.
    void SetLines(bool dtr, bool rts, Micros now);
    // Takes the adapter for this process (false: another process has it open), then catches up
    // with what other processes wrote into its flash.
    bool Acquire(Micros now);
    // An open: the latency timer is back at the configured value.
    void Opened(std::uintptr_t handle, Micros now);
    // The host set the latency timer to `ms` (realistic timing honours it; instant ignores it).
    void SetLatencyTimer(std::uint8_t ms);
    void Closed();
    // Counts an FT_Open of this adapter at `now` and applies unplug_at_open: false while the
    // adapter is pulled out (its handle is then dead). The open that finds it back plugged in
    // finds a fresh USB chip (9600 baud, both lines clear) and a freshly powered microcontroller.
    bool OpenAttempt(Micros now);
    // Another process has the adapter open: the driver lists it as open, without serial number
    // and description.
    bool OpenElsewhere() const { return share_.HeldElsewhere(); }
    // Attached (its presence file exists, or it has none). Checks the file and, on a change,
    // detaches (the handle dies) or attaches (a fresh chip start, port settings as new). Returns
    // the change: -1 detached, +1 attached, 0 none.
    int CheckPresence(Micros now);
    bool Attached() const { return attached_; }

    int Index() const { return index_; }
    const AdapterConfig& Config() const { return config_; }
    PortSettings& Settings() { return settings_; }
    bool IsOpen() const { return handle_ != 0; }
    std::uintptr_t Handle() const { return handle_; }
    bool Unplugged() const { return mcu_.Unplugged(); }
    std::uint32_t CountPoll() { return ++polls_; }
    Mcu& Chip() { return mcu_; }

  private:
    struct InFlight {
        std::uint8_t value;
        Micros arrival;  // end of the byte on the wire
        bool hold;
    };
    bool AtResetLevel() const;
    void PullOut(Micros now);
    void PlugIn(Micros now);
    void DropBytes();
    Micros NextChipByte() const;
    Micros NextDelivery() const;
    void Deliver(Micros at);
    void CollectChipOutput();

    int index_;
    AdapterConfig config_;
    TimingModel timing_;
    Micros latency_;  // the receive latency timer in force
    Mcu mcu_;
    PortSettings settings_;
    std::uintptr_t handle_ = 0;
    SharedAdapter share_;
    bool attached_ = true;
    std::uint32_t polls_ = 0;
    std::uint32_t opens_ = 0;
    bool away_ = false;  // pulled out by unplug_at_open
    std::function<void(const LogLine&)> log_;

    std::deque<InFlight> toChip_;
    Micros toChipFree_ = 0;
    std::deque<InFlight> toHost_;
    Micros toHostFree_ = 0;
    std::deque<std::uint8_t> hostQueue_;
    Micros lastTransfer_ = 0;
};

}  // namespace quorvel::sim
