/*
 * Builds the wire form of one upload block: a lead byte, the image offset high byte first, the
 * data length, the data, and a checksum that makes the packet's bytes sum to zero modulo 256.
 */
#include "transfer/bootloader_protocol.h"

#include <algorithm>

namespace quorvel {

std::uint8_t BlockChecksum(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t sum = 0;
    // Bytes 00 01 40 40 sum to 0x81, so the checksum is 0x7F.
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum - bytes[i]);
    return sum;
}

std::size_t BuildBlockPacket(const FlashImageBytes& image, std::size_t offset,
                             std::uint8_t* packet) {
    // An offset at or past UploadSize gives n = 0, and the packet holds no data.
    const std::size_t n = std::min(BlockSize, UploadSize - std::min(offset, UploadSize));
    packet[0] = BlockLeadByte;
    packet[1] = static_cast<std::uint8_t>(offset >> 8);
    packet[2] = static_cast<std::uint8_t>(offset);
    packet[3] = static_cast<std::uint8_t>(n);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), n, packet + 4);
    packet[4 + n] = BlockChecksum(packet, n + 4);
    return n + BlockOverhead;
}

}  // namespace quorvel
