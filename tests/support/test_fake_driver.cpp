// The scripted fake's bootloader answers as the simulated adapter's chip does: its answers come
// from that model, so a test on the fake and a test on the simulated adapter agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/fake_driver.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The simulated chip's answer to a packet it did not program.
constexpr std::uint8_t Refused = 'N';

Bytes Packet(const FlashImageBytes& image, std::size_t offset) {
    Bytes packet(BlockPacketSize);
    packet.resize(BuildBlockPacket(image, offset, packet.data()));
    return packet;
}

struct FrameCase {
    const char* name;
    Bytes frame;
    Bytes answer;
};

TEST(FakeBootloaderTest, AnswersEachFrameAsTheSimulatedChipDoes) {
    fake::Install();
    FlashImageBytes image{};
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3);

    Bytes badSum = Packet(image, 0x0040);
    badSum.back() ^= 0x01;
    Bytes badLead = Packet(image, 0x0080);
    badLead[0] = 0x01;
    Bytes misaligned = Packet(image, 0x0100);
    misaligned[2] = 0x08;
    misaligned.back() = static_cast<std::uint8_t>(misaligned.back() - 0x08);
    Bytes inBootloader = Packet(image, 0x0000);
    inBootloader[1] = 0x7F;
    inBootloader[2] = 0x40;
    inBootloader.back() = static_cast<std::uint8_t>(inBootloader.back() - 0x7F - 0x40);

    const FrameCase cases[] = {
        {"probe", {ProbeByte}, {ProbeReply[0], ProbeReply[1]}},
        {"good block", Packet(image, 0x0000), {AckByte}},
        {"wrong checksum", badSum, {Refused}},
        {"wrong lead byte", badLead, {Refused}},
        {"address off a row", misaligned, {Refused}},
        {"address in the bootloader", inBootloader, {Refused}},
        {"restore-boot command", Bytes(RestoreBootCommand.begin(), RestoreBootCommand.end()), {}},
        {"probe again", {ProbeByte}, {ProbeReply[0], ProbeReply[1]}},
        {"good block after a probe", Packet(image, 0x7F00), {AckByte}},
    };
    for (const FrameCase& c : cases) {
        EXPECT_EQ(fake::BootloaderAnswer(c.frame), c.answer) << c.name;
    }

    EXPECT_EQ(fake::ProgrammedBlocks(), 2u);
    const FlashImageBytes flash = fake::FakeFlash();
    for (std::size_t i = 0; i < UploadSize; ++i) {
        const bool programmed = i < BlockSize || (i >= 0x7F00 && i < 0x7F40);
        ASSERT_EQ(flash[i], programmed ? image[i] : ErasedByte) << "offset " << i;
    }
}

}  // namespace
}  // namespace quorvel
