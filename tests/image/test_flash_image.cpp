// The reset-vector patch.
#include <gtest/gtest.h>

#include <array>

#include "hex_test_support.h"
#include "image/flash_image.h"

namespace quorvel {
namespace {

using Four = std::array<std::uint8_t, 4>;

// offset + 3 must lie inside the image.
Four At(const FlashImageBytes& image, std::size_t offset) {
    return {image[offset], image[offset + 1], image[offset + 2], image[offset + 3]};
}

// 80 EF 00 F0 is a GOTO to byte 0x100: its words 0xEF80 and 0xF000 give word address 0x80. After
// the patch, offset 0 holds A0 EF 3F F0 (the jump to 0x7F40), the slot at 0x7F38 holds the file's
// original four bytes, and 0x100 is untouched.
TEST(PatchResetVectorTest, WorkedExample) {
    FlashImageBytes image = test::ExpectedImage(
        {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}, {0x0100, {0x11, 0x22, 0x33, 0x44}}});
    PatchResetVector(image);
    EXPECT_EQ(
        test::FirstDifference(image, test::ExpectedImage({{0x0000, {0xA0, 0xEF, 0x3F, 0xF0}},
                                                          {0x0100, {0x11, 0x22, 0x33, 0x44}},
                                                          {0x7F38, {0x80, 0xEF, 0x00, 0xF0}}})),
        "");
}

// What the slot at 0x7F38 holds after the patch, given the file's first four bytes and its slot.
struct SlotCase {
    // Printed for the case and used as the instance's test name suffix.
    const char* name;
    // The file's bytes at 0x0000 to 0x0003.
    Four first;
    // The file's bytes at 0x7F38 to 0x7F3B before the patch.
    Four slot;
    Four slotAfter;
    // Listed by name (the default would dump the case's bytes).
    friend void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }
};

class ResetVectorSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ResetVectorSlotTest, KeepsTheFirstInstructionOnlyWhenTheSlotIsBlank) {
    const SlotCase& c = GetParam();
    // Marker bytes at 0x0004 and 0x7F3C sit just past the vector and just past the slot, so a
    // write of more than four bytes shows.
    FlashImageBytes image = test::ExpectedImage({{0x0000, {c.first.begin(), c.first.end()}},
                                                 {0x7F38, {c.slot.begin(), c.slot.end()}},
                                                 {0x0004, {0x5A}},
                                                 {0x7F3C, {0x01, 0x02, 0x03, 0x04}}});
    PatchResetVector(image);
    // In every case, even an all-0xFF file, offset 0 ends up holding the bootloader jump.
    EXPECT_EQ(At(image, 0x0000), BootloaderJump);
    EXPECT_EQ(At(image, 0x7F38), c.slotAfter);
    // Nothing else moves: the byte after the vector, the last four bytes sent, the bootloader.
    EXPECT_EQ(image[0x0004], 0x5A);
    EXPECT_EQ(At(image, 0x7F3C), (Four{0x01, 0x02, 0x03, 0x04}));
    // ASSERT stops at the first canary mismatch rather than reporting each byte above UploadSize.
    for (std::size_t i = UploadSize; i < FlashSize; ++i) ASSERT_EQ(image[i], test::Canary(i));
}

// Per these cases, the slot keeps its bytes when its first byte is not 0xFF (0x11 and 0x00 both
// count). When it is 0xFF, the file's first four bytes are copied there, even if they already are
// the bootloader jump.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetVectorSlotTest,
    ::testing::Values(SlotCase{"NothingAtEither",
                               {0xFF, 0xFF, 0xFF, 0xFF},
                               {0xFF, 0xFF, 0xFF, 0xFF},
                               {0xFF, 0xFF, 0xFF, 0xFF}},
                      SlotCase{"BlankSlotTakesTheGoto",
                               {0x80, 0xEF, 0x00, 0xF0},
                               {0xFF, 0xFF, 0xFF, 0xFF},
                               {0x80, 0xEF, 0x00, 0xF0}},
                      // Only the first slot byte is tested; the other three are overwritten.
                      SlotCase{"OnlyTheFirstSlotByteIsTested",
                               {0x80, 0xEF, 0x00, 0xF0},
                               {0xFF, 0x22, 0x33, 0x44},
                               {0x80, 0xEF, 0x00, 0xF0}},
                      SlotCase{"FilledSlotIsKept",
                               {0x80, 0xEF, 0x00, 0xF0},
                               {0x11, 0x22, 0x33, 0x44},
                               {0x11, 0x22, 0x33, 0x44}},
                      SlotCase{"SlotWithFirstByteZeroIsKept",
                               {0x80, 0xEF, 0x00, 0xF0},
                               {0x00, 0xFF, 0xFF, 0xFF},
                               {0x00, 0xFF, 0xFF, 0xFF}},
                      SlotCase{"FirmwareAlreadyJumpingToTheBootloader",
                               {0xA0, 0xEF, 0x3F, 0xF0},
                               {0xFF, 0xFF, 0xFF, 0xFF},
                               {0xA0, 0xEF, 0x3F, 0xF0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PatchResetVectorTest, BootloaderJumpIsAGotoTo7F40) {
    // PIC18 GOTO: first word 0xEF00 | k<7:0>, second word 0xF000 | k<19:8>, k the word address.
    const unsigned first = BootloaderJump[0] | (BootloaderJump[1] << 8);
    const unsigned second = BootloaderJump[2] | (BootloaderJump[3] << 8);
    EXPECT_EQ(first & 0xFF00u, 0xEF00u);
    EXPECT_EQ(second & 0xF000u, 0xF000u);
    // For A0 EF 3F F0: first is 0xEFA0 and second is 0xF03F. The word address is 0xA0 | (0x03F <<
    // 8) = 0x3FA0.
    const unsigned wordAddress = (first & 0xFFu) | ((second & 0x0FFFu) << 8);
    // The GOTO operand counts words, so doubling gives the byte address: 0x3FA0 * 2 = 0x7F40,
    // which must equal UploadSize.
    EXPECT_EQ(wordAddress * 2, UploadSize);
}

}  // namespace
}  // namespace quorvel
