// The options both windows take, read by the one window-free parser.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ui/window_facts.h"

namespace quorvel {
namespace {

// One row of the table: the words after the program name, the backend choice and render path the
// parser should read from them, and a name that also labels the instantiated test.
struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program name
    Backend backend;
    std::string driverPath;
    bool simulate;
    std::string port;
    std::string renderPath;
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(WindowArguments, ReadIntoTheBackendChoice) {
    const ArgumentsCase& c = GetParam();
    // The parser is handed a whole command line, so a program name goes first and each case lists
    // only what follows it.
    std::vector<std::string> arguments{"QuorvelLoader"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const WindowOptions options = ParseWindowArguments(arguments);
    EXPECT_EQ(options.backend.backend, c.backend);
    EXPECT_EQ(options.backend.driverPath, c.driverPath);
    EXPECT_EQ(options.backend.simulate, c.simulate);
    EXPECT_EQ(options.backend.port, c.port);
    EXPECT_EQ(options.renderPath, c.renderPath);
}

// Some cases pin edge rules: "usb" is not a known backend and leaves Auto; a trailing "--port"
// with no value leaves the port empty while the earlier "--simulate" still counts; "-x file.hex"
// is skipped and the later flags are still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowArguments,
    testing::Values(
        ArgumentsCase{"none", {}, Backend::Auto, "", false, "", ""},
        ArgumentsCase{"simulate", {"--simulate"}, Backend::Auto, "", true, "", ""},
        ArgumentsCase{"driver",
                      {"--driver", "C:\\drv\\ftd2xx.dll"},
                      Backend::Auto,
                      "C:\\drv\\ftd2xx.dll",
                      false,
                      "",
                      ""},
        ArgumentsCase{"port", {"--port", "COM5"}, Backend::Auto, "", false, "COM5", ""},
        ArgumentsCase{"backend", {"--backend", "serial"}, Backend::Serial, "", false, "", ""},
        ArgumentsCase{
            "unknownBackendIgnored", {"--backend", "usb"}, Backend::Auto, "", false, "", ""},
        ArgumentsCase{"render", {"--render", "w.png"}, Backend::Auto, "", false, "", "w.png"},
        ArgumentsCase{"utf8PathKept",
                      {"--driver", "\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/ftd2xx.dll"},
                      Backend::Auto,
                      "\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/ftd2xx.dll",
                      false,
                      "",
                      ""},
        ArgumentsCase{
            "valueMissingAtEnd", {"--simulate", "--port"}, Backend::Auto, "", true, "", ""},
        ArgumentsCase{"strangersIgnored",
                      {"-x", "file.hex", "--backend", "d2xx", "--simulate"},
                      Backend::D2xx,
                      "",
                      true,
                      "",
                      ""}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

TEST(WindowFacts, AboutTextHasTwelveLinesWithoutATrailingLineEnd) {
    // Starts at one because n CR LF separators split the text into n+1 lines, so eleven separators
    // give twelve.
    std::size_t lines = 1;
    // Each search resumes two characters past the last hit, just beyond its CR LF.
    for (std::size_t at = AboutText.find("\r\n"); at != std::string::npos;
         at = AboutText.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 12u);
    // Checked on its own because a trailing CR LF would count as a separator, letting twelve hold
    // only eleven lines of text.
    EXPECT_NE(AboutText.substr(AboutText.size() - 2), "\r\n");
    // The first LF must follow the first CR directly, so the text does not open with a bare LF
    // line end.
    EXPECT_EQ(AboutText.find("\n"), AboutText.find("\r\n") + 1);
}

}  // namespace
}  // namespace quorvel
