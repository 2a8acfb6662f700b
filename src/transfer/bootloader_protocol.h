// Every byte that crosses the serial link during an upload, and the protocol's time-outs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "image/flash_image.h"

namespace quorvel {

// Data bytes carried by one block packet.
inline constexpr std::size_t BlockSize = 64;
// Block packets in one upload: UploadSize is exactly this many whole blocks.
inline constexpr std::size_t BlockCount = UploadSize / BlockSize;
static_assert(UploadSize % BlockSize == 0, "the last block of an upload must be full");
// Bytes around the data of a block packet: lead byte, address high and low, length, checksum.
inline constexpr std::size_t BlockOverhead = 5;
// Length of a full block packet on the wire.
inline constexpr std::size_t BlockPacketSize = BlockSize + BlockOverhead;

// Host to bootloader: "are you there?".
inline constexpr std::uint8_t ProbeByte = 0xC1;
// Bootloader to host: the answer to the probe, 'C' 'K'.
inline constexpr std::array<std::uint8_t, 2> ProbeReply = {0x43, 0x4B};
// Bootloader to host: a block packet was programmed, 'K'.
inline constexpr std::uint8_t AckByte = 0x4B;
// First byte of every block packet.
inline constexpr std::uint8_t BlockLeadByte = 0x00;
// Sent to the adapter's running firmware to put the bootloader jump back at 0x0000. The four
// bytes at 3..6 are the jump itself; the last byte is the 8-bit sum of the eleven before it.
inline constexpr std::array<std::uint8_t, 12> RestoreBootCommand = {
    0x09, 0x00, 0x2C, 0xA0, 0xEF, 0x3F, 0xF0, 0x12, 0x00, 0xFF, 0xFF, 0x03};

// Status ticks to wait for the probe reply after each probe.
inline constexpr int ProbeReplyTicks = 5;
// Probe resends before the adapter counts as not answering (101 probes in all).
inline constexpr int ProbeRetries = 100;
// Status ticks to wait for a block's acknowledgement after each transmission.
inline constexpr int BlockReplyTicks = 1000;
// Resends of one block before the upload gives up (11 transmissions in all).
inline constexpr int BlockRetries = 10;
// Length of one status tick: the probe repeats every 50 ms for about 5 s, a block waits 10 s.
inline constexpr std::chrono::milliseconds ReplyTick{10};
// The bootloader's time to program one block before it acknowledges it (one flash row write of
// the adapter's microcontroller). With the wire time it is the least time a block can take.
inline constexpr std::chrono::milliseconds BlockProgrammingTime{4};

// Builds the block packet for image offset `offset` (data length n = min(BlockSize, bytes left
// below UploadSize)) into `packet`; returns the packet length n + 5.
std::size_t BuildBlockPacket(const FlashImageBytes& image, std::size_t offset,
                             std::uint8_t* packet);

// Two's complement of the 8-bit sum of `size` bytes: appended, it makes the packet sum to 0.
std::uint8_t BlockChecksum(const std::uint8_t* bytes, std::size_t size);

}  // namespace quorvel
