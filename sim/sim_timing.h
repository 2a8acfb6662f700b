// The timing model: wire time of bytes at a baud rate, block programming time and the USB chip's
// receive latency timer. Times are microseconds on the library's steady clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "sim_config.h"

namespace quorvel::sim {

using Micros = std::int64_t;

// A time later than every event ("never").
inline constexpr Micros Never = std::numeric_limits<Micros>::max();
// Bits on the wire per byte: start bit, 8 data bits, stop bit.
inline constexpr std::int64_t BitsPerByte = 10;
// The chip's own UART speed: its replies leave at this rate whatever the port is set to.
inline constexpr std::uint32_t ChipBaudRate = 500000;

// Time `bytes` bytes take on the wire at `baud`, rounded up to whole microseconds (0 at baud 0).
Micros WireTime(std::size_t bytes, std::uint32_t baud);

// When a byte that reached the USB chip at `arrival` is handed to the host: at the first expiry of
// the latency timer (every `latency` after `lastTransfer`, the last hand-over) that is not before
// `arrival`. A latency of 0 hands it over at once.
Micros LatencyDelivery(Micros arrival, Micros lastTransfer, Micros latency);

// The timing in force: instant (every delay 0) or realistic.
struct TimingModel {
    bool realistic = false;
    Micros latency = 0;      // receive latency timer
    Micros programming = 0;  // programming one block
    bool overrun = false;    // the chip's receiver overruns while it programs (see Mcu::Receive)

    static TimingModel From(const SimConfig& config);
    // Wire time of one byte at `baud`, 0 in instant mode.
    Micros ByteTime(std::uint32_t baud) const { return realistic ? WireTime(1, baud) : 0; }
};

}  // namespace quorvel::sim
