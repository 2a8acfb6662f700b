// The Intel HEX reader: what it stores, what it ignores, what it refuses and how it says so.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "hex_test_support.h"
#include "image/hex_reader.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::Content;
using test::Data;
using test::EndOfFile;
using test::Linear;
using test::Record;
using test::Segment;
using test::Sequence;

// Every test starts from an image full of canary bytes and ends by checking that the bootloader
// region (UploadSize and above) still holds them: the reader must never write there.
class HexReaderTest : public ::testing::Test {
  protected:
    // Filling the whole image with per-offset canary values before each test lets TearDown tell
    // any byte the reader wrote at UploadSize or above from one it left alone.
    void SetUp() override { test::FillCanary(image); }
    // TearDown runs after every test of this fixture and of each fixture derived from it, even
    // after failed expectations. ASSERT_EQ stops at the first changed offset, so one stray write
    // reports one line rather than thousands.
    void TearDown() override {
        for (std::size_t i = UploadSize; i < FlashSize; ++i) {
            ASSERT_EQ(image[i], test::Canary(i)) << "bootloader region written at offset " << i;
        }
    }

    // The text's characters are passed as raw bytes. The fixed name "fw.hex" is what result.file
    // holds and what every Message begins with in these tests.
    HexLoadResult Load(std::string_view text) {
        return LoadHexBytes(image, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                            "fw.hex");
    }

    // FirstDifference yields an empty string when the image matches, so a mismatch prints its own
    // description as the failure.
    void ExpectImage(const Content& content) {
        EXPECT_EQ(test::FirstDifference(image, test::ExpectedImage(content)), "");
    }

    FlashImageBytes image{};
};

// The seven-line example file, line by line (CR LF line ends). Line 4 covers 0x7F32..0x7F41.
// clang-format off
const std::string ExampleLines[] = {
    ":020000040000FA",
    ":0400000080EF00F09D",
    ":040100001122334451",
    ":107F3200000102030405060708090A0B0C0D0E0FC7",
    ":020000040030CA",
    ":0100010022DC",
    ":00000001FF",
};
// clang-format on

std::string ExampleFile(bool withLine4) {
    // Index 3 is the fourth line, the 0x7F32 record. With it left out, every later line moves up
    // one line number.
    std::string text;
    for (int i = 0; i < 7; ++i) {
        if (i != 3 || withLine4) text += ExampleLines[i] + "\r\n";
    }
    return text;
}

TEST_F(HexReaderTest, WorkedExampleStopsAtTheRecordThatRunsIntoTheBootloader) {
    const HexLoadResult result = Load(ExampleFile(true));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.line, 4u);
    EXPECT_EQ(result.Message(),
              "fw.hex:4: the data for 0x7F32..0x7F41 runs into the bootloader at 0x7F40; the "
              "firmware must end below 0x7F40, rebuild it for this bootloader");
    // What lines 2 and 3 stored is erased again: nothing of a refused file stays in the image.
    ExpectImage({});
}

TEST_F(HexReaderTest, WorkedExampleWithoutItsFourthLineGivesTheDocumentedImage) {
    const HexLoadResult result = Load(ExampleFile(false));
    ASSERT_TRUE(result.ok) << result.Message();
    EXPECT_EQ(result.recordsUsed, 4u);  // two address records, two data records
    EXPECT_EQ(result.bytesStored, 8u);
    EXPECT_EQ(result.bytesIgnored, 1u);  // the byte for 0x300001
    EXPECT_EQ(result.bytesConfiguration, 1u);
    // The summary writes "1 byte" in the singular when a count is one.
    EXPECT_EQ(result.Summary(),
              "4 records used, 8 bytes stored below 0x7F40, 1 byte of configuration or ID words "
              "(0x200000 and up) not uploaded");
    ExpectImage({{0x0000, {0x80, 0xEF, 0x00, 0xF0}}, {0x0100, {0x11, 0x22, 0x33, 0x44}}});

    // After patching, the first four bytes change and the firmware's original four bytes appear
    // again at 0x7F38. The record at 0x0100 is untouched.
    PatchResetVector(image);
    ExpectImage({{0x0000, {0xA0, 0xEF, 0x3F, 0xF0}},
                 {0x0100, {0x11, 0x22, 0x33, 0x44}},
                 {0x7F38, {0x80, 0xEF, 0x00, 0xF0}}});
}

// Files the reader accepts, and exactly what each leaves in the image.
struct AcceptedCase {
    const char* name;
    std::string text;
    Content content;
    // Defaults to 0, so only the cases that drop data need to give a count.
    std::size_t bytesIgnored = 0;
    // Listed by name (the default would dump the case's bytes).
    friend void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }
};

class AcceptedFileTest : public HexReaderTest,
                         public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedFileTest, StoresExactlyTheExpectedBytes) {
    const AcceptedCase& c = GetParam();
    const HexLoadResult result = Load(c.text);
    ASSERT_TRUE(result.ok) << result.Message();
    ExpectImage(c.content);
    EXPECT_EQ(result.bytesIgnored, c.bytesIgnored);
    // Overwritten addresses are stored and counted again. In LaterRecordForTheSameAddressWins, 4 +
    // 3 = 7 bytes are stored, but the image holds a run of 5, hence the >= check.
    std::size_t stored = 0;
    for (const auto& run : c.content) stored += run.second.size();
    EXPECT_GE(result.bytesStored, stored);  // later records may overwrite earlier ones
}

// These are the example file's second and third lines, built by Data with their checksums. They go
// to different addresses, so their order never matters.
const std::string R1 = Data(0x0000, {0x80, 0xEF, 0x00, 0xF0});
const std::string R2 = Data(0x0100, {0x11, 0x22, 0x33, 0x44});
const Content R1R2 = {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}, {0x0100, {0x11, 0x22, 0x33, 0x44}}};

// Each char is cast to unsigned char before std::tolower, because a negative char value is outside
// what tolower accepts.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Several cases end without an end-of-file record, such as ByteOrderMark and
// LastDataRecordWithoutLineEnd, so that record is not required. Tab, other control characters and
// a byte of 0xA0 act like line ends. Blanks may follow a record.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, AcceptedFileTest,
    ::testing::Values(
        AcceptedCase{"CrLf", R1 + "\r\n" + R2 + "\r\n" + EndOfFile + "\r\n", R1R2},
        AcceptedCase{"LfAlone", R1 + "\n" + R2 + "\n" + EndOfFile + "\n", R1R2},
        AcceptedCase{"CrAlone", R1 + "\r" + R2 + "\r" + EndOfFile + "\r", R1R2},
        AcceptedCase{"ByteOrderMark", "\xEF\xBB\xBF" + R1 + "\r\n" + R2 + "\r\n", R1R2},
        AcceptedCase{"BlankLinesBetween", "\n\r\n" + R1 + "\n\n\n" + R2 + "\n", R1R2},
        AcceptedCase{"TabSplitsALine", R1 + "\t" + R2 + "\n", R1R2},
        AcceptedCase{"OtherControlCharacterSplitsALine", R1 + "\x01" + R2 + "\x1F\n", R1R2},
        AcceptedCase{"HighByteSplitsALine", R1 + "\xA0" + R2 + "\n", R1R2},
        AcceptedCase{"TrailingBlanks", R1 + "   \r\n" + R2 + " \r\n", R1R2},
        // The last line counts without a line end after it.
        AcceptedCase{"LastDataRecordWithoutLineEnd", R1 + "\r\n" + R2, R1R2},
        AcceptedCase{"ShortLinesWithoutColonAreSkipped",
                     "hello\r\n" + R1 + "\r\n   \r\n#123456\r\n" + R2 + "\r\n", R1R2}),
    [](const auto& info) { return std::string(info.param.name); });

// In LineOf768Characters a 255-byte record is 1 colon + 8 header digits + 510 data digits + 2
// checksum digits = 521 characters, and 247 blanks bring the line to exactly 768. The end-of-file
// record does not stop reading, and record types 03 and 05 store nothing.
INSTANTIATE_TEST_SUITE_P(
    Records, AcceptedFileTest,
    ::testing::Values(AcceptedCase{"LowerCaseDigits",
                                   Lower(R1 + "\n" + Data(0x0ABC, {0xAB, 0xCD, 0xEF}) + "\n"),
                                   {{0x0000, {0x80, 0xEF, 0x00, 0xF0}},
                                    {0x0ABC, {0xAB, 0xCD, 0xEF}}}},
                      AcceptedCase{"LaterRecordForTheSameAddressWins",
                                   R1 + "\n" + Data(0x0002, {0x12, 0x34, 0x56}) + "\n",
                                   {{0x0000, {0x80, 0xEF, 0x12, 0x34, 0x56}}}},
                      AcceptedCase{"RecordsAfterEndOfFileAreRead",
                                   R1 + "\n" + EndOfFile + "\n" + R2 + "\n", R1R2},
                      AcceptedCase{"StartAddressRecordsAreIgnored",
                                   R1 + "\n" + Record(0x03, 0, {0x00, 0x00, 0x01, 0x00}) + "\n" +
                                       Record(0x05, 0, {0x00, 0x00, 0x01, 0x00}) + "\n" + R2 + "\n",
                                   R1R2},
                      AcceptedCase{"EmptyDataRecordStoresNothing",
                                   Data(0x0200, {}) + "\n" + R1 + "\n",
                                   {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}}},
                      AcceptedCase{"LineOf768Characters",
                                   Data(0x0000, Sequence(255)) + std::string(768 - 521, ' ') + "\n",
                                   {{0x0000, Sequence(255)}}},
                      AcceptedCase{"LastStorableRecordEndsAt7F3F",
                                   Data(0x7F30, Sequence(16)) + "\n",
                                   {{0x7F30, Sequence(16)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// In NonZeroLinearBaseDropsDataUntilZero, the base 0x10000 puts the bytes at 0x10000, 0x10001 and
// 0x10100, beyond the flash, so 2 + 1 = 3 bytes are counted. In SegmentAboveTheImageIsIgnored,
// segment 0xF000 gives base 0xF0000. In both cases the dropped bytes are counted, not refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AcceptedFileTest,
    ::testing::Values(
        // Data wholly at 0x7F40 or above is ignored and counted.
        AcceptedCase{"RecordAt7F40IsIgnored",
                     R1 + "\n" + Data(0x7F40, Sequence(16)) + "\n",
                     {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}},
                     16},
        AcceptedCase{"ConfigurationBytesAreIgnored",
                     R1 + "\n" + Linear(0x0030) + "\n" + Data(0x0000, Sequence(14)) + "\n" +
                         Linear(0x0000) + "\n" + R2 + "\n",
                     R1R2, 14},
        // After a non-zero upper address, data is dropped until the base returns to 0.
        AcceptedCase{"NonZeroLinearBaseDropsDataUntilZero",
                     Linear(0x0001) + "\n" + Data(0x0000, {1, 2}) + "\n" + Data(0x0100, {3}) +
                         "\n" + Linear(0x0000) + "\n" + R1 + "\n",
                     {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}},
                     3},
        // 0xFFFF0000 + 0xFFFF + 15 passes 0xFFFFFFFF: the bytes stay far above the image rather
        // than wrapping onto 0x0000.
        AcceptedCase{"LinearBaseDoesNotWrapOntoLowAddresses",
                     Linear(0xFFFF) + "\n" + Data(0xFFFF, Sequence(16, 0x40)) + "\n" +
                         Linear(0x0000) + "\n" + R2 + "\n",
                     {{0x0100, {0x11, 0x22, 0x33, 0x44}}},
                     16},
        // Type 02 sets base = segment * 16.
        AcceptedCase{"SegmentAddressShiftsByFour",
                     Segment(0x0100) + "\n" + Data(0x0010, {0xAA, 0xBB}) + "\n",
                     {{0x1010, {0xAA, 0xBB}}}},
        AcceptedCase{"SegmentAfterLinearWins",
                     Linear(0x0001) + "\n" + Segment(0x0000) + "\n" + R1 + "\n",
                     {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}}},
        AcceptedCase{"LinearAfterSegmentWins",
                     Segment(0x0100) + "\n" + Linear(0x0000) + "\n" + R1 + "\n",
                     {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}}},
        AcceptedCase{"SegmentAboveTheImageIsIgnored",
                     R1 + "\n" + Segment(0xF000) + "\n" + Data(0x0000, {1, 2, 3}) + "\n",
                     {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}},
                     3},
        AcceptedCase{"UnknownRecordTypeIsIgnored",
                     Record(0x07, 0x0000, {1, 2, 3}) + "\n" + R1 + "\n",
                     {{0x0000, {0x80, 0xEF, 0x00, 0xF0}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Data at 0x7F40 and above is never uploaded; the summary names where it lay, so that the
// configuration words every firmware carries read apart from a real overlap with the bootloader.
struct IgnoredCase {
    const char* name;
    std::string records;  // after R1, which is stored
    // These three counts are checked to add up to bytesIgnored.
    std::size_t inBootloader, beyondFlash, configuration;
    std::string summaryEnd;  // the summary after "N records used, 4 bytes stored below 0x7F40"
    // Listed by name (the default would dump the case's bytes).
    friend void PrintTo(const IgnoredCase& c, std::ostream* out) { *out << c.name; }
};

class IgnoredDataTest : public HexReaderTest, public ::testing::WithParamInterface<IgnoredCase> {};

// The record count before "4 bytes stored below 0x7F40" varies from case to case, so only the text
// after it is compared.
TEST_P(IgnoredDataTest, CountsAndNamesEachAreaApartAndStoresNothingOfIt) {
    const IgnoredCase& c = GetParam();
    const HexLoadResult result = Load(R1 + "\n" + c.records);
    ASSERT_TRUE(result.ok) << result.Message();
    ExpectImage({{0x0000, {0x80, 0xEF, 0x00, 0xF0}}});
    EXPECT_EQ(result.bytesInBootloader, c.inBootloader);
    EXPECT_EQ(result.bytesBeyondFlash, c.beyondFlash);
    EXPECT_EQ(result.bytesConfiguration, c.configuration);
    EXPECT_EQ(result.bytesIgnored, c.inBootloader + c.beyondFlash + c.configuration);
    const std::string summary = result.Summary();
    const std::string stored = "4 bytes stored below 0x7F40";
    const std::size_t at = summary.find(stored);
    ASSERT_NE(at, std::string::npos) << summary;
    EXPECT_EQ(summary.substr(at + stored.size()), c.summaryEnd);
}

// These pieces are joined behind ", N bytes" or ", 1 byte" to build each case's expected summary
// ending.
const std::string Configuration = " of configuration or ID words (0x200000 and up) not uploaded";
const std::string Bootloader =
    " in the bootloader's area 0x7F40..0x7FFF ignored, that area is never written";
const std::string Beyond = " beyond the 32 KiB flash (0x8000..0x1FFFFF) ignored";

// The summary always lists configuration, then bootloader, then beyond the flash, whatever order
// the file had. AllThree puts bootloader data first and still expects configuration first. In
// RecordAcrossTheIdLocationsStart, five bytes from 0x1FFFFD land at 0x1FFFFD..0x1FFFFF (3 beyond)
// and 0x200000..0x200001 (2 configuration).
INSTANTIATE_TEST_SUITE_P(
    Areas, IgnoredDataTest,
    ::testing::Values(
        IgnoredCase{"Nothing", "", 0, 0, 0, ""},
        IgnoredCase{"IdLocations", Linear(0x0020) + "\n" + Data(0x0000, Sequence(8)) + "\n", 0, 0,
                    8, ", 8 bytes" + Configuration},
        IgnoredCase{"ConfigurationWords", Linear(0x0030) + "\n" + Data(0x0000, Sequence(14)) + "\n",
                    0, 0, 14, ", 14 bytes" + Configuration},
        IgnoredCase{"BootloaderAreaFirstAndLastByte",
                    Data(0x7F40, {1}) + "\n" + Data(0x7FFF, {2}) + "\n", 2, 0, 0,
                    ", 2 bytes" + Bootloader},
        IgnoredCase{"JustBeyondTheFlash", Data(0x8000, {1}) + "\n", 0, 1, 0, ", 1 byte" + Beyond},
        IgnoredCase{"LastByteBelowTheIdLocations", Linear(0x001F) + "\n" + Data(0xFFFF, {1}) + "\n",
                    0, 1, 0, ", 1 byte" + Beyond},
        // One record across two areas counts each byte where it lies.
        IgnoredCase{"RecordFromTheBootloaderAreaBeyondTheFlash", Data(0x7FFC, Sequence(8)) + "\n",
                    4, 4, 0, ", 4 bytes" + Bootloader + ", 4 bytes" + Beyond},
        IgnoredCase{"RecordAcrossTheIdLocationsStart",
                    Linear(0x001F) + "\n" + Data(0xFFFD, Sequence(5)) + "\n", 0, 3, 2,
                    ", 2 bytes" + Configuration + ", 3 bytes" + Beyond},
        IgnoredCase{"AllThree",
                    Data(0x7F80, {1, 2}) + "\n" + Data(0x9000, {3}) + "\n" + Linear(0x0030) + "\n" +
                        Data(0x0000, Sequence(14)) + "\n",
                    2, 1, 14,
                    ", 14 bytes" + Configuration + ", 2 bytes" + Bootloader + ", 1 byte" + Beyond}),
    [](const auto& info) { return std::string(info.param.name); });

// Files the reader refuses: the line it names and the reason it gives.
struct RefusedCase {
    const char* name;
    std::string text;
    // 0 means the refusal belongs to the file as a whole and names no line.
    std::size_t line;
    std::string reason;  // text the reason must contain
    // Listed by name (the default would dump the case's bytes).
    friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedFileTest : public HexReaderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, NamesTheLineAndTheReasonAndLeavesTheImageErased) {
    const RefusedCase& c = GetParam();
    const HexLoadResult result = Load(c.text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.file, "fw.hex");
    EXPECT_EQ(result.line, c.line);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    // With a line the message reads "fw.hex:N: reason", and without one it reads "fw.hex: reason".
    // In both forms the reason follows unchanged.
    const std::string where = c.line == 0 ? "fw.hex: " : "fw.hex:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(result.Message(), where + result.reason);
    ExpectImage({});
}

// A file whose only data lies out of the image is still refused. The reason then carries the
// ignored counts in parentheses, phrased as in the summary.
INSTANTIATE_TEST_SUITE_P(
    NothingToUpload, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"EmptyFile", "", 0, "the file is empty"},
        RefusedCase{"OnlyLineEnds", "\r\n\r\n\n", 0, "no data below 0x7F40, nothing to upload;"},
        RefusedCase{"OnlyEndOfFile", EndOfFile + "\r\n", 0, "no data below 0x7F40"},
        RefusedCase{"OnlyDataAboveTheImage",
                    Linear(0x0030) + "\n" + Data(0x0000, Sequence(14)) + "\n" + EndOfFile + "\n", 0,
                    "no data below 0x7F40, nothing to upload (14 bytes of configuration or ID "
                    "words (0x200000 and up) not uploaded)"},
        RefusedCase{"OnlyAnEmptyDataRecord", Data(0x0000, {}) + "\n", 0, "no data below 0x7F40"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected checksum is the two's complement of the byte sum. For the second record,
// 04+01+00+00+11+22+33+44 = 0xAF, and 0x100 - 0xAF = 0x51. Columns count from 1 at the colon, so
// in ":04000000G0..." the G is column 10. Digit counts exclude the colon.
INSTANTIATE_TEST_SUITE_P(
    BrokenRecords, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"WrongChecksum", R1 + "\r\n:040100001122334450\r\n", 2,
                    "checksum 0x50 found, 0x51 expected; the file is damaged"},
        RefusedCase{"WrongChecksumOnAnAddressRecord", ":020000040000FB\n" + R1 + "\n", 1,
                    "checksum 0xFB found, 0xFA expected"},
        RefusedCase{"NotAHexDigit", ":04000000G0EF00F09D\n", 1,
                    "'G' at column 10 is not a hexadecimal digit"},
        RefusedCase{"BlankInsideTheRecord", ":0400 00080EF00F09D\n", 1,
                    "a space at column 6 is not a hexadecimal digit"},
        RefusedCase{"DeleteCharacter",
                    ":04000000\x7F"
                    "0EF00F09D\n",
                    1, "the character 0x7F at column 10"},
        RefusedCase{"ColonAlone", R1 + "\n:\n", 2, "cut short or damaged: it has 0 hex digits"},
        RefusedCase{"ShortColonLine", ":00000001\n", 1, "it has 8 hex digits"},
        RefusedCase{"OddNumberOfDigits", ":0400000080EF00F09D0\n", 1, "it has 19 hex digits"},
        RefusedCase{"FewerBytesThanItsCount", ":0400000080EF009D\n", 1,
                    "the record has 4 data bytes by its count but 3 on the line"},
        RefusedCase{"MoreBytesThanItsCount", ":0300000080EF00F09D\n", 1,
                    "the record has 3 data bytes by its count but 4 on the line"},
        RefusedCase{"TruncatedLastLine", R1 + "\n:0401000011", 2, "cut short"},
        RefusedCase{"AddressRecordWithOneByte", Record(0x04, 0, {0x00}) + "\n" + R1 + "\n", 1,
                    "an extended address record must hold 2 data bytes, this one holds 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Short lines without a colon, such as "hello" and "#123456", are skipped, but the longer sentence
// here is refused. A record with leading blanks is refused, while trailing blanks are accepted.
// The binary inputs are built with an explicit length so the string keeps the 0x00 byte a literal
// would end at. 521 + 248 = 769 characters is one past the limit.
INSTANTIATE_TEST_SUITE_P(
    NotHexText, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"LongLineWithoutColon", R1 + "\nThis is not a HEX file\n" + R2 + "\n", 2,
                    "the line does not start with ':'"},
        RefusedCase{"LeadingBlanksBeforeTheColon", "  " + R1 + "\n", 1,
                    "the line does not start with ':'"},
        RefusedCase{"MotorolaSRecord", "S00F000068656C6C6F202020202000003C\n", 1,
                    "does not start with ':'"},
        RefusedCase{"LineOf769Characters",
                    R1 + "\n" + Data(0x0000, Sequence(255)) + std::string(769 - 521, ' ') + "\n", 2,
                    "the line is longer than 768 characters"},
        // A binary file is named for what it is, whatever line the reading stopped at.
        RefusedCase{"BinaryFile", std::string("\x80\xEF\x00\xF0:\x1F\x02", 7), 0,
                    "this is not an Intel HEX file, it holds binary data (the byte 0x00 at offset "
                    "0x0002)"},
        RefusedCase{"BinaryAfterGoodRecords",
                    R1 + "\n" + R2 + "\n" + std::string("binary data\0\x01", 13), 0,
                    "this is not an Intel HEX file, it holds binary data (the byte 0x00"},
        RefusedCase{"TextWithAStrayControlCharacterIsNotBinary", R1 + "\n\tthis is a note\n", 2,
                    "the line does not start with ':'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record may not reach 0x7F40 from below: its bytes below 0x7F40 would be uploaded without
// the rest of it.
INSTANTIATE_TEST_SUITE_P(
    IntoTheBootloader, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"LastByteOn7F40", R1 + "\n" + Data(0x7F31, Sequence(16)) + "\n", 2,
                    "the data for 0x7F31..0x7F40 runs into the bootloader at 0x7F40"},
        RefusedCase{"From7F32", Data(0x7F32, Sequence(16)) + "\n", 1, "0x7F32..0x7F41"},
        RefusedCase{"TwoBytesAt7F3F", R1 + "\n" + Data(0x7F3F, {1, 2}) + "\n", 2, "0x7F3F..0x7F40"},
        RefusedCase{"ThroughASegmentBase",
                    R1 + "\n" + Segment(0x07F0) + "\n" + Data(0x003C, Sequence(8)) + "\n", 3,
                    "0x7F3C..0x7F43"}),
    [](const auto& info) { return std::string(info.param.name); });

// Line numbers count lines as an editor does, whatever ends them.
class LineNumberTest : public HexReaderTest,
                       public ::testing::WithParamInterface<std::pair<const char*, std::string>> {};

TEST_P(LineNumberTest, CountsEditorLines) {
    const std::string& end = GetParam().second;
    const std::string text = R1 + end + R2 + end + end + ":0400000080EF00F000" + end;
    const HexLoadResult result = Load(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.line, 4u);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, LineNumberTest,
                         ::testing::Values(std::make_pair("CrLf", std::string("\r\n")),
                                           std::make_pair("Lf", std::string("\n")),
                                           std::make_pair("Cr", std::string("\r")),
                                           std::make_pair("TabThenLf", std::string("\t\n"))),
                         [](const auto& info) { return std::string(info.param.first); });

// The second load holds only R2, yet the first load's bytes at 0x0000 and 0x7F30 must be gone.
TEST_F(HexReaderTest, EveryReadStartsFromAnErasedImage) {
    ASSERT_TRUE(Load(R1 + "\n" + Data(0x7F30, Sequence(16)) + "\n").ok);
    ASSERT_TRUE(Load(R2 + "\n").ok);
    ExpectImage({{0x0100, {0x11, 0x22, 0x33, 0x44}}});
}

// The refused load erases the image, including the R1 and R2 bytes from the earlier successful
// load, not just its own data.
TEST_F(HexReaderTest, ARefusedReadErasesWhatAnEarlierReadStored) {
    ASSERT_TRUE(Load(R1 + "\n" + R2 + "\n").ok);
    EXPECT_FALSE(Load(R1 + "\n:040100001122334400\n").ok);
    ExpectImage({});
}

TEST(HexDigitValueTest, AcceptsBothCasesAndNothingElse) {
    // The characters next to each accepted range ('/', ':', '@', 'G', '`', 'g') are checked, along
    // with NUL, DEL and a byte above 0x7F that is negative as a signed char.
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},   {'a', 10},    {'f', 15},
        {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
        {'@', -1}, {'G', -1},  {'`', -1},    {'g', -1},
        {' ', -1}, {'\0', -1}, {'\x7F', -1}, {static_cast<char>(0xB0), -1}};
    // Unary + prints the character as a number, so unprintable cases still read clearly in a
    // failure.
    for (const auto& [c, value] : cases) EXPECT_EQ(HexDigitValue(c), value) << "character " << +c;
}

// Reading from a file: the same reader, plus the failures of the file system.
class HexFileTest : public HexReaderTest {
  protected:
    // The test's own name keeps each test's file apart. Binary mode writes the line ends exactly
    // as given, so "\r\n" is not translated.
    std::string WriteFile(const std::string& content) {
        const std::string path = ::testing::TempDir() + "quorvel_hex_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".hex";
        std::ofstream(path, std::ios::binary) << content;
        written.push_back(path);
        return path;
    }
    // The files are removed before the base TearDown runs, because that TearDown's ASSERT_EQ
    // returns early on a canary failure.
    void TearDown() override {
        for (const auto& path : written) std::filesystem::remove(path);
        HexReaderTest::TearDown();
    }
    std::vector<std::string> written;
};

TEST_F(HexFileTest, ReadsAFileLikeTheSameBytesInMemory) {
    const std::string path = WriteFile(R1 + "\r\n" + R2 + "\r\n" + EndOfFile + "\r\n");
    // The result names the file by the path exactly as passed. The counts match what the same
    // bytes give when read from memory.
    const HexLoadResult result = LoadHexFile(image, path);
    ASSERT_TRUE(result.ok) << result.Message();
    EXPECT_EQ(result.file, path);
    EXPECT_EQ(result.bytesStored, 8u);
    ExpectImage(R1R2);
}

TEST_F(HexFileTest, ErrorsNameTheFileAsGiven) {
    const std::string path = WriteFile(R1 + "\n" + ":040100001122334400\n");
    const HexLoadResult result = LoadHexFile(image, path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.Message(),
              path + ":2: checksum 0x00 found, 0x51 expected; the file is damaged");
}

TEST_F(HexFileTest, AFileThatCannotBeReadIsRefusedAndTheImageErased) {
    const std::string missing = ::testing::TempDir() + "quorvel_no_such_file.hex";
    HexLoadResult result = LoadHexFile(image, missing);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.line, 0u);
    EXPECT_EQ(result.Message(), missing +
                                    ": cannot read the file (no such file); check the name "
                                    "and the permissions");
    ExpectImage({});

    // An empty name gets its own message, with no file prefix in front of it.
    result = LoadHexFile(image, "");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.Message(), "no file name given; name the firmware's Intel HEX file");

    // Passing a directory must fail as unreadable. Only the reason is checked, because the
    // system's wording inside the parentheses may differ.
    result = LoadHexFile(image, ::testing::TempDir());
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.reason.find("cannot read the file"), std::string::npos) << result.reason;
    ExpectImage({});
}

TEST_F(HexFileTest, AnEmptyFileIsRefused) {
    // An empty file on disk gives the same reason as empty bytes in memory.
    const HexLoadResult result = LoadHexFile(image, WriteFile(""));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.reason.find("the file is empty"), std::string::npos);
    ExpectImage({});
}

}  // namespace
}  // namespace quorvel
