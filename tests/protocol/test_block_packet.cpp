// Block packets and the bytes of the bootloader protocol.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "image/flash_image.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel {
namespace {

using Packet = std::vector<std::uint8_t>;

Packet Build(const FlashImageBytes& image, std::size_t offset) {
    std::array<std::uint8_t, BlockPacketSize> buffer{};
    const std::size_t length = BuildBlockPacket(image, offset, buffer.data());
    return Packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

std::uint8_t Sum(const Packet& bytes) {
    return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

FlashImageBytes ErasedImage() {
    FlashImageBytes image;
    image.fill(ErasedByte);
    return image;
}

TEST(BlockPacketTest, CountingBlockAt0040) {
    FlashImageBytes image = ErasedImage();
    for (std::size_t i = 0; i < BlockSize; ++i) image[0x0040 + i] = static_cast<std::uint8_t>(i);
    const Packet packet = Build(image, 0x0040);

    Packet expected = {0x00, 0x00, 0x40, 0x40};
    for (std::uint8_t i = 0; i < 0x40; ++i) expected.push_back(i);
    expected.push_back(0xA0);
    EXPECT_EQ(packet, expected);
    EXPECT_EQ(Sum(packet), 0);
}

TEST(BlockPacketTest, ErasedBlockAt7F00CarriesChecksum81) {
    const Packet packet = Build(ErasedImage(), 0x7F00);
    ASSERT_EQ(packet.size(), BlockPacketSize);
    EXPECT_EQ((Packet{packet[0], packet[1], packet[2], packet[3]}),
              (Packet{0x00, 0x7F, 0x00, 0x40}));
    EXPECT_EQ(packet.back(), 0x81);
}

TEST(BlockPacketTest, ChecksumIsZeroWhenTheOtherBytesAlreadySumToZero) {
    // Header 00 00 40 40 sums to 0x80; two data bytes of 0x40 and 0x40 bring it to 0x100.
    FlashImageBytes image{};
    image[0x0040] = 0x40;
    image[0x0041] = 0x40;
    EXPECT_EQ(Build(image, 0x0040).back(), 0x00);
    const std::uint8_t bytes[] = {0x80, 0x80};
    EXPECT_EQ(BlockChecksum(bytes, 2), 0x00);
    const std::uint8_t one[] = {0x01};
    EXPECT_EQ(BlockChecksum(one, 1), 0xFF);
}

// An upload of an image with nothing in it still sends every block, and never the bootloader.
TEST(BlockPacketTest, AnErasedImageGives509FullPacketsBelow7F40) {
    FlashImageBytes image = ErasedImage();
    for (std::size_t i = UploadSize; i < FlashSize; ++i) image[i] = 0x5A;  // the bootloader
    EXPECT_EQ(BlockCount, 509u);
    std::size_t offset = 0;
    std::size_t packets = 0;
    while (offset < UploadSize) {
        const Packet packet = Build(image, offset);
        ASSERT_EQ(packet.size(), 69u) << "at " << offset;
        const std::size_t address = (std::size_t{packet[1]} << 8) | packet[2];
        EXPECT_EQ(packet[0], 0x00);
        EXPECT_EQ(address, offset);
        EXPECT_LT(address, UploadSize);
        EXPECT_EQ(packet[3], BlockSize);
        for (std::size_t k = 4; k < 4 + BlockSize; ++k)
            ASSERT_EQ(packet[k], 0xFF) << "at " << offset;
        EXPECT_EQ(Sum(packet), 0);
        offset += packet[3];
        ++packets;
    }
    EXPECT_EQ(packets, 509u);
    EXPECT_EQ(offset, UploadSize);
}

TEST(BlockPacketTest, AddressIsBigEndianAndDataComesFromTheImage) {
    FlashImageBytes image{};
    for (std::size_t i = 0; i < FlashSize; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    const Packet packet = Build(image, 0x1280);
    EXPECT_EQ(packet[1], 0x12);
    EXPECT_EQ(packet[2], 0x80);
    for (std::size_t k = 0; k < BlockSize; ++k) EXPECT_EQ(packet[4 + k], image[0x1280 + k]);
    EXPECT_EQ(Sum(packet), 0);
}

TEST(RestoreBootCommandTest, EndsWithTheSumOfItsBytesAndCarriesTheBootloaderJump) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < RestoreBootCommand.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + RestoreBootCommand[i]);
    }
    EXPECT_EQ(RestoreBootCommand.back(), sum);
    EXPECT_TRUE(
        std::equal(BootloaderJump.begin(), BootloaderJump.end(), RestoreBootCommand.begin() + 3));
}

}  // namespace
}  // namespace quorvel
