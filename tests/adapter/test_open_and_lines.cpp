// Opening an adapter and driving its lines: the exact driver calls, read from the simulated
// adapter's event log, with and without failing entry points. The driver here lacks the optional
// latency timer, so these are the link's calls as such (test_latency_timer.cpp adds the timer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "adapter_test_support.h"

namespace quorvel {
namespace {

using simtest::LogRecord;
using simtest::SimSession;
using Names = std::vector<std::string>;

const std::string ThreeAdapters =
    "adapter = QVA | Quorvel USB adapter\nadapter = QVB | Quorvel USB adapter\nadapter = QVC | "
    "Other\n";

// The calls of a healthy OpenAdapter after the first FT_Open.
const Names OpenTail = {"FT_SetBaudRate", "FT_SetDataCharacteristics",
                        "FT_SetTimeouts", "FT_SetFlowControl",
                        "FT_ClrDtr",      "FT_ClrRts",
                        "FT_Close",       "FT_Open"};

std::uint32_t LoadWithoutLatencyTimer() {
    return adaptertest::LoadAndEnumerate(QUORVEL_SIM_NO_LATENCY_TIMER_LIBRARY);
}

Names Concat(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(OpenAdapter, MakesExactlyTheSetUpCallsThenReopens) {
    SimSession session(ThreeAdapters);
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(1));
    EXPECT_EQ(SelectedDevice, 1);

    const auto calls = session.Calls(2);
    ASSERT_EQ(session.CallNames(2), Concat({"FT_Open"}, OpenTail));
    for (const LogRecord& call : calls) {
        EXPECT_EQ(call.Field("status"), "0") << call.name;
        EXPECT_EQ(call.Field("adapter"), "1") << call.name;
    }
    EXPECT_EQ(calls[0].Field("device"), "1");
    EXPECT_EQ(calls[1].Field("baud"), "500000");
    EXPECT_EQ(calls[2].Field("bits"), "8");
    EXPECT_EQ(calls[2].Field("stop"), "0");
    EXPECT_EQ(calls[2].Field("parity"), "0");
    EXPECT_EQ(calls[3].Field("read"), "5000");
    EXPECT_EQ(calls[3].Field("write"), "5000");
    EXPECT_EQ(calls[4].Field("flow"), "0");
    EXPECT_EQ(calls[4].Field("xon"), "0");
    EXPECT_EQ(calls[4].Field("xoff"), "0");
    EXPECT_EQ(calls[8].Field("device"), "1");
    // Settings go to the first handle; the lines are cleared and that handle closed.
    const std::string first = calls[0].Field("handle");
    for (std::size_t i = 1; i <= 7; ++i)
        EXPECT_EQ(calls[i].Field("handle"), first) << calls[i].name;
    EXPECT_EQ(calls[6].Field("dtr"), "0");
    EXPECT_EQ(calls[6].Field("rts"), "0");
    // The entry holds the second handle.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(DeviceList.DeviceHandles[1]),
              std::stoull(calls[8].Field("handle")));
}

struct LineCase {
    const char* name;
    bool rtsOnly;
    bool level;
    Names calls;
    const char* dtr;  // levels after the line calls
    const char* rts;
    friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class LineChanges : public testing::TestWithParam<LineCase> {};

TEST_P(LineChanges, DriveTheLinesThenCloseAndReopen) {
    const LineCase& c = GetParam();
    SimSession session(ThreeAdapters);
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(2));
    // Start from DTR set, RTS clear, so that each call's effect shows.
    ASSERT_TRUE(CallOnAdapter(2, [](FtHandle h) { return D2xxApi.SetDtr(h); }) == FtOk);
    const std::size_t before = session.Calls().size();

    ASSERT_TRUE(c.rtsOnly ? SetRtsLine(2, c.level) : SetLines(2, c.level));
    const auto calls = session.Calls(before);
    EXPECT_EQ(session.CallNames(before), c.calls);
    const LogRecord& lastLine = calls[c.calls.size() - 3];
    EXPECT_EQ(lastLine.Field("dtr"), c.dtr);
    EXPECT_EQ(lastLine.Field("rts"), c.rts);
    EXPECT_EQ(calls.back().Field("device"), "2");
    EXPECT_EQ(calls.back().Field("status"), "0");
    // The next call on the entry uses the new handle.
    EXPECT_EQ(CallOnAdapter(2, [](FtHandle h) { return D2xxApi.Purge(h, FtPurgeRxTx); }), FtOk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineChanges,
    testing::Values(
        LineCase{"SetLinesTrue",
                 false,
                 true,
                 {"FT_SetDtr", "FT_SetRts", "FT_Close", "FT_Open"},
                 "1",
                 "1"},
        LineCase{"SetLinesFalse",
                 false,
                 false,
                 {"FT_ClrDtr", "FT_ClrRts", "FT_Close", "FT_Open"},
                 "0",
                 "0"},
        LineCase{"SetRtsTrue", true, true, {"FT_SetRts", "FT_Close", "FT_Open"}, "1", "1"},
        LineCase{"SetRtsFalse", true, false, {"FT_ClrRts", "FT_Close", "FT_Open"}, "1", "0"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(OpenAdapterFaults, FailingBaudRateStopsAtOnceAndLeavesTheHandleOpen) {
    SimSession session(ThreeAdapters + "fail = FT_SetBaudRate");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    EXPECT_FALSE(OpenAdapter(1));
    EXPECT_EQ(SelectedDevice, 0);
    const auto calls = session.Calls(2);
    ASSERT_EQ(session.CallNames(2), (Names{"FT_Open", "FT_SetBaudRate"}));
    EXPECT_EQ(calls[1].Field("status"), std::to_string(FtIoError));
    // The handle of that open stays in the entry, still open in the driver.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(DeviceList.DeviceHandles[1]),
              std::stoull(calls[0].Field("handle")));
    EXPECT_EQ(CallOnAdapter(1, [](FtHandle h) { return D2xxApi.Purge(h, FtPurgeRxTx); }), FtOk);
}

TEST(OpenAdapterFaults, SelectedDeviceChangesOnlyOnSuccess) {
    SimSession session(ThreeAdapters + "fail = FT_SetFlowControl on call 2");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(2));
    EXPECT_EQ(SelectedDevice, 2);
    EXPECT_FALSE(OpenAdapter(1));
    EXPECT_EQ(SelectedDevice, 2);
}

TEST(SetLinesFaults, FailingClrDtrTouchesNeitherRtsNorTheHandle) {
    SimSession session(ThreeAdapters + "fail = FT_ClrDtr on call 2");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(0));
    const FtHandle handle = DeviceList.DeviceHandles[0];
    const std::size_t before = session.Calls().size();
    EXPECT_FALSE(SetLines(0, false));
    EXPECT_EQ(session.CallNames(before), Names{"FT_ClrDtr"});
    EXPECT_EQ(DeviceList.DeviceHandles[0], handle);
}

TEST(SetLinesFaults, FailingOpenInsideOpenAdapterFailsIt) {
    SimSession session(ThreeAdapters + "fail = FT_Open on call 1 status 3");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    EXPECT_FALSE(OpenAdapter(0));
    EXPECT_EQ(session.CallNames(2), Names{"FT_Open"});
}

TEST(SetLinesFaults, OnlyTheReopenFailingStillCountsAsDone) {
    // Call 1 and 2 are OpenAdapter's opens; call 3 is the reopen of the SetLines below.
    SimSession session(ThreeAdapters + "fail = FT_Open on call 3");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(0));
    const std::size_t before = session.Calls().size();
    EXPECT_TRUE(SetLines(0, true));
    const auto calls = session.Calls(before);
    ASSERT_EQ(session.CallNames(before), (Names{"FT_SetDtr", "FT_SetRts", "FT_Close", "FT_Open"}));
    EXPECT_EQ(calls[3].Field("status"), std::to_string(FtIoError));
    // Nothing is open now: a driver call on the entry reports the invalid handle.
    EXPECT_EQ(CallOnAdapter(0, [](FtHandle h) { return D2xxApi.Purge(h, FtPurgeRxTx); }),
              FtInvalidHandle);
}

TEST(SecondOpen, OpeningAgainClosesTheEarlierHandleFirst) {
    SimSession session(ThreeAdapters);
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(0));
    const std::string held = session.Calls().back().Field("handle");
    const std::size_t before = session.Calls().size();
    ASSERT_TRUE(OpenAdapter(0));
    const auto calls = session.Calls(before);
    ASSERT_EQ(session.CallNames(before), Concat({"FT_Close", "FT_Open"}, OpenTail));
    EXPECT_EQ(calls[0].Field("handle"), held);
    EXPECT_EQ(calls[0].Field("status"), "0");
    EXPECT_EQ(calls[1].Field("status"), "0");
    EXPECT_EQ(SelectedDevice, 0);
}

TEST(SecondOpen, NeverClosesAHandleThatNoSuccessfulOpenProduced) {
    // The reopen at the end of the first OpenAdapter fails: the entry holds no open handle.
    SimSession session(ThreeAdapters + "fail = FT_Open on call 2");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(0));
    const std::size_t before = session.Calls().size();
    ASSERT_TRUE(OpenAdapter(0));
    EXPECT_EQ(session.CallNames(before), Concat({"FT_Open"}, OpenTail));
    for (const LogRecord& call : session.Calls(before))
        EXPECT_EQ(call.Field("status"), "0") << call.name;
}

// Adapters A and B come and go with their presence files; C stays.
const std::string ComingAndGoing =
    "adapter = QVA | Quorvel USB adapter\npresent = {dir}/a\nadapter = QVB | Quorvel USB "
    "adapter\npresent = {dir}/b\nadapter = QVC | Other\n";

// Makes or removes a presence file of the session.
void SetPresent(const SimSession& session, const std::string& file, bool present) {
    if (present) {
        std::ofstream(session.PathOf(file)) << "";
    } else {
        std::remove(session.PathOf(file).c_str());
    }
}

TEST(ListingAgain, AnOpenAdapterKeepsItsHandleAtItsNewPlace) {
    SimSession session(ComingAndGoing);
    SetPresent(session, "a", true);
    SetPresent(session, "b", true);
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(2));
    const std::string held = session.Calls().back().Field("handle");

    SetPresent(session, "a", false);
    ASSERT_EQ(EnumerateAdapters(), 2u);
    ASSERT_EQ(AdapterSerialNumber(1), "QVC");
    // The next upload's open closes the handle the earlier one left, at the adapter's new place.
    const std::size_t before = session.Calls().size();
    ASSERT_TRUE(OpenAdapter(1));
    const auto calls = session.Calls(before);
    ASSERT_EQ(session.CallNames(before), Concat({"FT_Close", "FT_Open"}, OpenTail));
    EXPECT_EQ(calls[0].Field("handle"), held);
    EXPECT_EQ(calls[0].Field("status"), "0");
    EXPECT_EQ(calls[1].Field("status"), "0");
}

TEST(ListingAgain, TheHandleOfAnAdapterThatLeftIsClosed) {
    SimSession session(ComingAndGoing);
    SetPresent(session, "a", true);
    SetPresent(session, "b", true);
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(1));
    const std::string held = session.Calls().back().Field("handle");

    SetPresent(session, "b", false);
    const std::size_t before = session.Calls().size();
    ASSERT_EQ(EnumerateAdapters(), 2u);
    const Names names = session.CallNames(before);
    EXPECT_EQ(std::count(names.begin(), names.end(), "FT_Close"), 1);
    for (const LogRecord& call : session.Calls(before)) {
        if (call.name == "FT_Close") {
            EXPECT_EQ(call.Field("handle"), held);
        }
    }
    // Back again, it opens as a fresh adapter: no handle of it is left to close.
    SetPresent(session, "b", true);
    ASSERT_EQ(EnumerateAdapters(), 3u);
    const std::size_t reopened = session.Calls().size();
    ASSERT_TRUE(OpenAdapter(1));
    EXPECT_EQ(session.CallNames(reopened), Concat({"FT_Open"}, OpenTail));
}

TEST(IndexRefusal, IndexesOutsideTheListNeverReachTheDriver) {
    SimSession session(ThreeAdapters);
    ASSERT_EQ(LoadWithoutLatencyTimer(), 3u);
    ASSERT_TRUE(OpenAdapter(0));
    const std::size_t before = session.Calls().size();
    for (const std::int32_t index : {-1, 3, 1000, INT32_MIN}) {
        EXPECT_FALSE(OpenAdapter(index)) << index;
        EXPECT_FALSE(SetLines(index, true)) << index;
        EXPECT_FALSE(SetRtsLine(index, false)) << index;
        EXPECT_EQ(CallOnAdapter(index, [](FtHandle h) { return D2xxApi.Purge(h, FtPurgeRxTx); }),
                  FtInvalidHandle);
        ReopenAdapter(index);
    }
    EXPECT_EQ(session.Calls().size(), before);
    EXPECT_EQ(SelectedDevice, 0);
}

TEST(Reopen, LostHandleIsReplacedInTheSameEntry) {
    SimSession session("adapter = QVA | Quorvel USB adapter\ninvalid_handle_at_poll = 2");
    ASSERT_EQ(LoadWithoutLatencyTimer(), 1u);
    ASSERT_TRUE(OpenAdapter(0));
    std::uint32_t queued = 0;
    const auto poll = [&] {
        return CallOnAdapter(0, [&](FtHandle h) { return D2xxApi.GetQueueStatus(h, &queued); });
    };
    EXPECT_EQ(poll(), FtOk);
    EXPECT_EQ(poll(), FtInvalidHandle);
    const std::size_t before = session.Calls().size();
    ReopenAdapter(0);
    EXPECT_EQ(poll(), FtOk);
    const auto calls = session.Calls(before);
    ASSERT_EQ(session.CallNames(before), (Names{"FT_Close", "FT_Open", "FT_GetQueueStatus"}));
    EXPECT_EQ(calls[0].Field("status"), "1");
    EXPECT_EQ(calls[1].Field("status"), "0");
}

TEST(Reopen, SaysWhetherTheAdapterCameBack) {
    // OpenAdapter opens twice; the adapter is pulled out at the third open and stays away for
    // two opens.
    SimSession session("adapter = QVA | Quorvel USB adapter\nunplug_at_open = 3 times 2");
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), 1u);
    ASSERT_TRUE(OpenAdapter(0));
    std::uint32_t queued = 0;
    const auto poll = [&] {
        return CallOnAdapter(0, [&](FtHandle h) { return D2xxApi.GetQueueStatus(h, &queued); });
    };
    EXPECT_EQ(ReopenAdapter(0), ReopenOutcome::Failed);
    EXPECT_EQ(poll(), FtInvalidHandle);  // the entry keeps the dead handle
    EXPECT_EQ(ReopenAdapter(0), ReopenOutcome::Failed);
    EXPECT_EQ(ReopenAdapter(0), ReopenOutcome::Returned);
    EXPECT_EQ(poll(), FtOk);
    EXPECT_EQ(ReopenAdapter(0), ReopenOutcome::Reopened);

    // The adapter that came back is at 9600 baud until the link settings are made again.
    const std::size_t before = session.Calls().size();
    ASSERT_TRUE(ConfigureLink(0));
    EXPECT_EQ(session.CallNames(before), (Names{"FT_SetBaudRate", "FT_SetDataCharacteristics",
                                                "FT_SetTimeouts", "FT_SetFlowControl"}));
    EXPECT_EQ(session.Calls(before)[0].Field("baud"), "500000");
    EXPECT_EQ(ReopenAdapter(5), ReopenOutcome::Failed);  // outside the list
}

}  // namespace
}  // namespace quorvel
