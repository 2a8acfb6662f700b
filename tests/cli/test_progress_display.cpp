// The texts of quorvel-loader upload's progress display: the terminal bar, the plain line and the
// resend line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/progress_display.h"

namespace quorvel::cli {
namespace {

using std::chrono::milliseconds;

struct BarCase {
    std::int32_t bytes;
    milliseconds elapsed;
    const char* text;
};

// Each case is drawn against a total of 32576 bytes, and the bar is 30 cells wide: 16288 bytes
// fill 15 cells at 50%, while 32575 fill only 29 cells and show 99%, so the fill and the percent
// round down. Elapsed time also rounds down: 75999 ms shows 1:15.
TEST(ProgressDisplayTest, BarTextFillsInProportionToTheBytesSent) {
    const BarCase cases[] = {
        {0, milliseconds(0), "[------------------------------]      0/32576 bytes    0%  0:00"},
        {16288, milliseconds(12'400),
         "[###############---------------]  16288/32576 bytes   50%  0:12"},
        {32575, milliseconds(61'000),
         "[#############################-]  32575/32576 bytes   99%  1:01"},
        {32576, milliseconds(75'999),
         "[##############################]  32576/32576 bytes  100%  1:15"},
        // Out-of-range counts never draw outside the brackets.
        {40000, milliseconds(0), "[##############################]  40000/32576 bytes  100%  0:00"},
        {-64, milliseconds(0), "[------------------------------]    -64/32576 bytes    0%  0:00"},
    };
    for (const BarCase& c : cases) {
        // The byte count is streamed into the failure message so a failing row names its case.
        EXPECT_EQ(ProgressDisplay::BarText(c.bytes, 32576, c.elapsed), c.text) << c.bytes;
    }
}

TEST(ProgressDisplayTest, PlainAndResendLines) {
    // 5248 of 32576 is about 16.1% and shows as 16%, and 2130 ms shows as 2.1 s.
    EXPECT_EQ(ProgressDisplay::PlainText(5248, 32576, milliseconds(2'130)),
              "16% (5248 of 32576 bytes, 2.1 s)");
    // The block is printed in four uppercase hex digits, and the last flag picks "wrong reply"
    // (true) over "no answer" (false).
    EXPECT_EQ(ProgressDisplay::ResendText(0x1F40, 2, 11, false),
              "block 0x1F40: no answer, resending (attempt 2 of 11)");
    EXPECT_EQ(ProgressDisplay::ResendText(0x0040, 11, 11, true),
              "block 0x0040: wrong reply, resending (attempt 11 of 11)");
}

}  // namespace
}  // namespace quorvel::cli
