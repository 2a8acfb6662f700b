// The unit number in the image: each format's bytes, the fields that do not fit, the check that
// the firmware left the field erased, and reading a number back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/unit_number.h"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These bytes are expected from the field's address onward, in the order the image holds them.
struct FormatCase {
    std::string format;
    std::uint64_t number;
    Bytes bytes;
};

// retlw-le32 pairs each little-endian byte with 0x0C, so 0x0A0B0C0D gives 0D 0C 0C 0C 0B 0C 0A 0C.
// ascii:N pads with leading zeros to N digits, so 42 in 6 digits gives "000042".
const FormatCase FormatCases[] = {
    {"le32", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    {"le32", 0xFFFFFFFE, {0xFE, 0xFF, 0xFF, 0xFF}},
    {"retlw-le32", 0xFFFFFFFF, {0xFF, 0x0C, 0xFF, 0x0C, 0xFF, 0x0C, 0xFF, 0x0C}},
    {"be32", 0x12345678, {0x12, 0x34, 0x56, 0x78}},
    {"be32", 1, {0x00, 0x00, 0x00, 0x01}},
    {"ascii:6", 42, {'0', '0', '0', '0', '4', '2'}},
    {"ascii:1", 7, {'7'}},
    {"ascii:3", 999, {'9', '9', '9'}},
    {"retlw-le32", 0x0A0B0C0D, {0x0D, 0x0C, 0x0C, 0x0C, 0x0B, 0x0C, 0x0A, 0x0C}},
    {"retlw-le32", 0, {0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C}},
};

// Each case writes at 0x1000 into an erased image. It then checks the byte before and after the
// field, reads the number back, and checks that FormatText returns the format string as given.
TEST(UnitNumber, EachFormatWritesItsBytesAtTheAddressAndNothingElse) {
    for (const FormatCase& c : FormatCases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.number));
        std::string error;
        const auto field = MakeNumberField(0x1000, c.format, error);
        ASSERT_TRUE(field) << error;
        EXPECT_EQ(FormatText(*field), c.format);
        EXPECT_EQ(FieldSize(*field), c.bytes.size());
        FlashImageBytes image;
        image.fill(ErasedByte);
        WriteNumber(image, *field, c.number);
        EXPECT_EQ(Bytes(image.begin() + 0x1000, image.begin() + 0x1000 + c.bytes.size()), c.bytes);
        EXPECT_EQ(image[0x0FFF], ErasedByte);
        EXPECT_EQ(image[0x1000 + c.bytes.size()], ErasedByte);
        EXPECT_EQ(ReadNumber(image, *field), c.number);
    }
}

// le32 and be32 stop one short of all ones, because those bytes would read as an erased field.
// retlw-le32 reaches 0xFFFFFFFF because its 0x0C bytes keep the field from looking erased. ascii:N
// allows N nines.
TEST(UnitNumber, LargestNumberFollowsTheFormat) {
    std::string error;
    // All ones in plain bytes is the erased field, never a number.
    EXPECT_EQ(LargestNumber(*MakeNumberField(8, "le32", error)), 0xFFFFFFFEu);
    EXPECT_EQ(LargestNumber(*MakeNumberField(8, "be32", error)), 0xFFFFFFFEu);
    EXPECT_EQ(LargestNumber(*MakeNumberField(8, "retlw-le32", error)), 0xFFFFFFFFu);
    EXPECT_EQ(LargestNumber(*MakeNumberField(8, "ascii:4", error)), 9999u);
    EXPECT_EQ(LargestNumber(*MakeNumberField(8, "ascii:18", error)), 999999999999999999u);
}

struct RefusalCase {
    std::uint32_t address;
    std::string format;
    std::string reason;  // a piece of the message
};

// The refusals by range: be32 at 0x0003 covers 0x0003..0x0006 and meets the jump at 0x0003. le32
// at 0x7F35 reaches 0x7F38. The 8-byte retlw-le32 field at 0x7F32 reaches 0x7F39. ascii:3 at
// 0x7F36 ends on 0x7F38.
const RefusalCase Refusals[] = {
    {0x0000, "le32", "0x0000..0x0003 hold the bootloader jump"},
    {0x0003, "be32", "does not fit"},
    {0x7F35, "le32", "does not fit"},
    {0x7F32, "retlw-le32", "does not fit"},
    {0x7F36, "ascii:3", "0x7F38..0x7F3F the firmware's first instruction"},
    {0x8000, "le32", "does not fit"},
    {0x0101, "retlw-le32", "must be even"},
    {0x0100, "le16", "unknown format"},
    {0x0100, "ascii:0", "1 to 18 digits"},
    {0x0100, "ascii:19", "1 to 18 digits"},
    {0x0100, "ascii:", "unknown format"},
    {0x0100, "ascii:x", "unknown format"},
};

TEST(UnitNumber, FieldsThatDoNotFitAreRefusedWithTheReason) {
    for (const RefusalCase& c : Refusals) {
        SCOPED_TRACE(c.format + " at " + std::to_string(c.address));
        std::string error;
        EXPECT_FALSE(MakeNumberField(c.address, c.format, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // The first and last places each fits: right after the jump, right below the slot.
    std::string error;
    // The last three fields each end on 0x7F37, one byte below 0x7F38: 0x7F34 + 4, 0x7F30 + 8 and
    // 0x7F32 + 6.
    EXPECT_TRUE(MakeNumberField(FirstFieldAddress, "le32", error)) << error;
    EXPECT_TRUE(MakeNumberField(0x7F34, "le32", error)) << error;
    EXPECT_TRUE(MakeNumberField(0x7F30, "retlw-le32", error)) << error;
    EXPECT_TRUE(MakeNumberField(0x7F32, "ascii:6", error)) << error;
}

TEST(UnitNumber, TheFieldMustBeErasedInTheFirmwaresImage) {
    std::string error;
    // The field covers 0x2000..0x2005, so 0x1FFF and 0x2006 lie outside it.
    const auto field = MakeNumberField(0x2000, "ascii:6", error);
    ASSERT_TRUE(field);
    FlashImageBytes image;
    image.fill(ErasedByte);
    image[0x1FFF] = 0x00;  // right before and after the field: not its business
    image[0x2006] = 0x00;
    // An erased field reports no stored byte, and ReadNumber finds no number in it.
    EXPECT_FALSE(FirstStoredInField(image, *field));
    EXPECT_FALSE(ReadNumber(image, *field));
    image[0x2003] = 0x12;
    image[0x2005] = 0x00;
    // With bytes stored at 0x2003 and 0x2005, the lowest address, 0x2003, is the one reported.
    EXPECT_EQ(FirstStoredInField(image, *field), 0x2003u);
}

TEST(UnitNumber, BytesThatAreNoNumberOfTheFormatReadAsNone) {
    std::string error;
    const auto retlw = MakeNumberField(0x100, "retlw-le32", error);
    const auto ascii = MakeNumberField(0x200, "ascii:2", error);
    FlashImageBytes image;
    image.fill(ErasedByte);
    // The number 5 becomes 05 0C 00 0C ... at 0x100 and "05" at 0x200. Then 0x103 loses its 0x0C,
    // and the second digit becomes 'x'.
    WriteNumber(image, *retlw, 5);
    WriteNumber(image, *ascii, 5);
    image[0x103] = 0xEF;  // a GOTO's high byte, no RETLW
    image[0x201] = 'x';
    EXPECT_FALSE(ReadNumber(image, *retlw));
    EXPECT_FALSE(ReadNumber(image, *ascii));
}

}  // namespace
}  // namespace quorvel
