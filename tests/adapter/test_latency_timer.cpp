// The optional latency timer: set to 2 ms right after every successful open of the adapter link
// (OpenAdapter, the reopens of SetLines and SetRtsLine, ReopenAdapter), never after a failed
// one, and a failing call changes nothing else. Read from the simulated adapter's event log.
#include <gtest/gtest.h>

#include <functional>

#include "adapter_test_support.h"

namespace quorvel {
namespace {

using simtest::LogRecord;
using simtest::SimSession;
using Names = std::vector<std::string>;

const std::string OneAdapter = "adapter = QVA | Quorvel USB adapter\n";

// Every successful FT_Open in `calls` is followed at once by FT_SetLatencyTimer on its new handle
// with 2 ms; there is no other FT_SetLatencyTimer. `status` is what those calls answered.
void ExpectLatencyAfterEveryOpen(const std::vector<LogRecord>& calls, const std::string& status) {
    std::size_t opens = 0;
    std::size_t timers = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "FT_SetLatencyTimer") ++timers;
        if (calls[i].name != "FT_Open" || calls[i].Field("status") != "0") continue;
        ++opens;
        ASSERT_LT(i + 1, calls.size());
        const LogRecord& next = calls[i + 1];
        EXPECT_EQ(next.name, "FT_SetLatencyTimer") << "after open " << opens;
        EXPECT_EQ(next.Field("handle"), calls[i].Field("handle"));
        EXPECT_EQ(next.Field("latency"), "2");
        EXPECT_EQ(next.Field("status"), status);
    }
    EXPECT_GT(opens, 0u);
    EXPECT_EQ(timers, opens);
}

Names WithoutLatencyTimer(const std::vector<LogRecord>& calls) {
    Names names;
    for (const LogRecord& call : calls)
        if (call.name != "FT_SetLatencyTimer") names.push_back(call.name);
    return names;
}

struct OpenPathCase {
    const char* name;
    std::function<bool()> action;
    Names calls;  // what the action calls, the latency timer left out
    friend void PrintTo(const OpenPathCase& c, std::ostream* out) { *out << c.name; }
};

class LatencyTimerAfterOpen : public testing::TestWithParam<OpenPathCase> {};

TEST_P(LatencyTimerAfterOpen, FollowsEverySuccessfulOpen) {
    const OpenPathCase& c = GetParam();
    SimSession session(OneAdapter);
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), 1u);
    ASSERT_TRUE(OpenAdapter(0));
    const std::size_t before = session.Calls().size();
    ASSERT_TRUE(c.action());
    const auto calls = session.Calls(before);
    EXPECT_EQ(WithoutLatencyTimer(calls), c.calls);
    ExpectLatencyAfterEveryOpen(calls, "0");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LatencyTimerAfterOpen,
    testing::Values(
        OpenPathCase{
            "OpenAdapter",
            [] { return OpenAdapter(0); },
            {"FT_Close", "FT_Open", "FT_SetBaudRate", "FT_SetDataCharacteristics", "FT_SetTimeouts",
             "FT_SetFlowControl", "FT_ClrDtr", "FT_ClrRts", "FT_Close", "FT_Open"}},
        OpenPathCase{"SetLines",
                     [] { return SetLines(0, true); },
                     {"FT_SetDtr", "FT_SetRts", "FT_Close", "FT_Open"}},
        OpenPathCase{
            "SetRtsLine", [] { return SetRtsLine(0, true); }, {"FT_SetRts", "FT_Close", "FT_Open"}},
        OpenPathCase{"ReopenAdapter",
                     [] {
                         ReopenAdapter(0);
                         return true;
                     },
                     {"FT_Close", "FT_Open"}}),
    [](const testing::TestParamInfo<OpenPathCase>& info) { return std::string(info.param.name); });

TEST(LatencyTimer, NeverAfterAFailedOpen) {
    // Opens 1 and 2 are OpenAdapter's; open 3, the reopen of SetLines, fails.
    SimSession session(OneAdapter + "fail = FT_Open on call 3");
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), 1u);
    ASSERT_TRUE(OpenAdapter(0));
    const std::size_t before = session.Calls().size();
    EXPECT_TRUE(SetLines(0, true));
    EXPECT_EQ(session.CallNames(before), (Names{"FT_SetDtr", "FT_SetRts", "FT_Close", "FT_Open"}));
    ExpectLatencyAfterEveryOpen(session.Calls(), "0");
}

TEST(LatencyTimer, FailingCallChangesNothingElse) {
    SimSession session(OneAdapter + "fail = FT_SetLatencyTimer");
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), 1u);
    ASSERT_TRUE(OpenAdapter(0));
    EXPECT_EQ(SelectedDevice, 0);
    ASSERT_TRUE(SetLines(0, true));
    ASSERT_TRUE(SetRtsLine(0, false));
    ReopenAdapter(0);
    const auto calls = session.Calls(2);
    ExpectLatencyAfterEveryOpen(calls, "4");
    EXPECT_EQ(WithoutLatencyTimer(calls),
              (Names{"FT_Open", "FT_SetBaudRate", "FT_SetDataCharacteristics", "FT_SetTimeouts",
                     "FT_SetFlowControl", "FT_ClrDtr", "FT_ClrRts", "FT_Close", "FT_Open",
                     "FT_SetDtr", "FT_SetRts", "FT_Close", "FT_Open", "FT_ClrRts", "FT_Close",
                     "FT_Open", "FT_Close", "FT_Open"}));
    // The handle of the last open works.
    EXPECT_EQ(CallOnAdapter(0, [](FtHandle h) { return D2xxApi.Purge(h, FtPurgeRxTx); }), FtOk);
}

}  // namespace
}  // namespace quorvel
