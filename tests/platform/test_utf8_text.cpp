// UTF-8 text and paths through the platform shim's conversions, and a file read and written
// under a folder whose name is outside every single-byte code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_access.h"
#include "platform/utf8_text.h"

namespace quorvel::platform {
namespace {

struct TextCase {
    const char* name;
    std::string utf8;
    std::wstring wide;  // the same text as Windows' wide strings hold it (UTF-16)
    friend void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }
};

class Utf8Text : public testing::TestWithParam<TextCase> {};

TEST_P(Utf8Text, PathsKeepEveryCharacter) {
    const TextCase& c = GetParam();
    const std::filesystem::path path = PathFromUtf8(c.utf8);
    EXPECT_EQ(Utf8FromPath(path), c.utf8);
#if defined(_WIN32)
    EXPECT_EQ(path.wstring(), c.wide);
    EXPECT_EQ(WideFromUtf8(c.utf8), c.wide);
    EXPECT_EQ(Utf8FromWide(c.wide), c.utf8);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    testing::Values(TextCase{"Empty", "", L""}, TextCase{"Ascii", "fw/blink.hex", L"fw/blink.hex"},
                    TextCase{"Latin", "w\xC3\xBC/a.hex", L"w\u00FC/a.hex"},
                    TextCase{"Cyrillic", "\xD0\x96\xD1\x83\xD0\xBA", L"\u0416\u0443\u043A"},
                    // Outside the Basic Multilingual Plane: a surrogate pair in UTF-16.
                    TextCase{"Astral", "\xF0\x9F\x94\xA7.hex", L"\U0001F527.hex"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(Utf8Files, WriteAndReadUnderANonAsciiFolder) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         PathFromUtf8("quorvel_\xD0\x96\xD1\x83\xD0\xBA_w\xC3\xBC");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string file = Utf8FromPath(folder / PathFromUtf8("\xD0\xB1\xD0\xBB.bin"));
    const std::vector<std::uint8_t> written = {0x00, 0xFF, 0x0A, 0x0D, 0x1A};
    std::string error;
    ASSERT_TRUE(WriteWholeFile(file, written.data(), written.size(), error)) << error;
    std::vector<std::uint8_t> read;
    ASSERT_EQ(ReadWholeFile(file, read, error), ReadFileResult::Read) << error;
    EXPECT_EQ(read, written);
    // The file has the name it was given, as the file system lists it.
    EXPECT_TRUE(std::filesystem::exists(folder / PathFromUtf8("\xD0\xB1\xD0\xBB.bin")));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel::platform
