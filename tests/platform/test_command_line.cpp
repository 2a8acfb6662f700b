// Arguments written for a Windows command line: the exact text (on every platform), and on
// Windows the system's own parser reading each one back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "platform/command_line.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace quorvel::platform {
namespace {

struct QuoteCase {
    const char* name;
    std::wstring argument;
    std::wstring written;
    friend void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }
};

class QuoteWindows : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteWindows, WritesTheArgumentSoThatItReadsBackUnchanged) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(QuoteWindowsArgument(c.argument), c.written);
#if defined(_WIN32)
    // The program name first: its own rules differ, and this checks the argument's.
    const std::wstring line = L"program.exe " + c.written + L" next";
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::wstring(parsed[1]), c.argument);
    EXPECT_EQ(std::wstring(parsed[2]), L"next");
    LocalFree(parsed);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QuoteWindows,
    testing::Values(QuoteCase{"Plain", L"upload", L"upload"}, QuoteCase{"Empty", L"", L"\"\""},
                    QuoteCase{"Space", L"C:\\My Files\\fw.hex", L"\"C:\\My Files\\fw.hex\""},
                    QuoteCase{"PathWithoutSpace", L"C:\\fw\\x.hex", L"C:\\fw\\x.hex"},
                    QuoteCase{"Quote", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
                    QuoteCase{"BackslashesBeforeAQuote", L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
                    QuoteCase{"TrailingBackslash", L"C:\\My Files\\", L"\"C:\\My Files\\\\\""},
                    QuoteCase{"Tab", L"a\tb", L"\"a\tb\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::platform
