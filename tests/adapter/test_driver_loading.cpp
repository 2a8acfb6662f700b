// Loading the driver library through LoadD2xx and listing the adapters, against the simulated
// adapter.
#include <gtest/gtest.h>

#include "adapter_test_support.h"

namespace quorvel {
namespace {

using simtest::SimSession;

// True when each of the 16 required entry points is null; SetLatencyTimer is left out because the
// later tests treat it as optional.
bool TableEmpty() {
    return D2xxApi.CreateDeviceInfoList == nullptr && D2xxApi.GetDeviceInfoList == nullptr &&
           D2xxApi.Open == nullptr && D2xxApi.Close == nullptr && D2xxApi.Read == nullptr &&
           D2xxApi.Write == nullptr && D2xxApi.SetBaudRate == nullptr &&
           D2xxApi.SetDataCharacteristics == nullptr && D2xxApi.SetTimeouts == nullptr &&
           D2xxApi.SetFlowControl == nullptr && D2xxApi.GetQueueStatus == nullptr &&
           D2xxApi.Purge == nullptr && D2xxApi.SetDtr == nullptr && D2xxApi.ClrDtr == nullptr &&
           D2xxApi.SetRts == nullptr && D2xxApi.ClrRts == nullptr;
}

TEST(DriverLoading, MissingLibraryLeavesEveryEntryEmpty) {
    std::string error;
    // There is no SimSession here: the path does not exist, so loading fails before any simulated
    // library is involved, and error must give a reason.
    EXPECT_FALSE(LoadD2xx("/nonexistent/folder/libftd2xx.so", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(TableEmpty());
    // With an empty table, listing gives 0 and opening index 0 fails.
    EXPECT_EQ(EnumerateAdapters(), 0u);
    EXPECT_FALSE(OpenAdapter(0));
}

TEST(DriverLoading, LibraryWithoutOneEntryPointCountsAsNotLoadable) {
    // The incomplete library lacks FT_ClrRts. Loading must name that entry in the error and leave
    // the whole table empty rather than partly filled.
    SimSession session("adapter = QV1 | Quorvel USB adapter");
    std::string error;
    EXPECT_FALSE(LoadD2xx(QUORVEL_SIM_INCOMPLETE_LIBRARY, &error));
    EXPECT_NE(error.find("FT_ClrRts"), std::string::npos) << error;
    EXPECT_TRUE(TableEmpty());
    EXPECT_EQ(EnumerateAdapters(), 0u);
    // Nothing was called through the library.
    EXPECT_TRUE(session.Calls().empty());
}

TEST(DriverLoading, CompleteLibraryFillsEveryEntry) {
    SimSession session("");
    // Empty settings mean no adapters, which this test does not need; only the filled entries are
    // checked.
    ASSERT_TRUE(LoadD2xx(QUORVEL_SIM_LIBRARY));
    EXPECT_NE(D2xxApi.ClrRts, nullptr);
    EXPECT_NE(D2xxApi.CreateDeviceInfoList, nullptr);
    EXPECT_NE(D2xxApi.SetLatencyTimer, nullptr);
    // A second load keeps the table.
    EXPECT_TRUE(LoadD2xx(QUORVEL_SIM_LIBRARY));
}

TEST(DriverLoading, LibraryWithoutTheOptionalLatencyTimerLoads) {
    SimSession session("adapter = QV1 | Quorvel USB adapter");
    std::string error;
    // SetLatencyTimer missing leaves that entry null, yet loading succeeds and listing still
    // works.
    ASSERT_TRUE(LoadD2xx(QUORVEL_SIM_NO_LATENCY_TIMER_LIBRARY, &error)) << error;
    EXPECT_NE(D2xxApi.ClrRts, nullptr);
    EXPECT_EQ(D2xxApi.SetLatencyTimer, nullptr);
    EXPECT_EQ(EnumerateAdapters(), 1u);
}

TEST(DriverLoading, InstallTakesATableWithoutOptionalEntries) {
    SimSession session("");
    ASSERT_TRUE(LoadD2xx(QUORVEL_SIM_LIBRARY));
    // Copies the loaded table so InstallD2xx can be given a version with chosen entries cleared.
    D2xxApiTable without = D2xxApi;
    without.SetLatencyTimer = nullptr;
    ASSERT_TRUE(InstallD2xx(without));
    EXPECT_EQ(D2xxApi.SetLatencyTimer, nullptr);
    // One of the 16 missing still refuses the table.
    without.Purge = nullptr;
    EXPECT_FALSE(InstallD2xx(without));
}

// name labels the case in test output and in the generated test names; settings is the simulated
// adapter's configuration, one "adapter = serial | description" line per adapter.
struct ListCase {
    const char* name;
    std::string settings;
    std::vector<std::pair<std::string, std::string>> expected;  // serial, description
    friend void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }
};

class AdapterListing : public testing::TestWithParam<ListCase> {};

TEST_P(AdapterListing, ListsEveryAdapterInDriverOrder) {
    const ListCase& c = GetParam();
    SimSession session(c.settings);
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        EXPECT_EQ(AdapterSerialNumber(index), c.expected[i].first) << i;
        EXPECT_EQ(AdapterDescription(index), c.expected[i].second) << i;
    }
    // An index one past the end, and a negative index, both give an empty description.
    EXPECT_EQ(AdapterDescription(static_cast<std::int32_t>(c.expected.size())), "");
    EXPECT_EQ(AdapterDescription(-1), "");
    // Both driver calls are made, even with nothing attached; nothing is opened.
    const auto calls = session.Calls();
    ASSERT_EQ(session.CallNames(),
              (std::vector<std::string>{"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}));
    // calls[1] is FT_GetDeviceInfoList; its count_in must equal the listed count, for example "3"
    // for ThreeTwoAlike.
    EXPECT_EQ(calls[1].Field("count_in"), std::to_string(c.expected.size()));
}

// 16 and 64 characters fill the serial and description fields exactly, leaving no room for a NUL;
// FullLengthFields checks that such texts are still read whole.
const std::string Serial16 = "QV00000000000016";
const std::string Description64(64, 'D');

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterListing,
    testing::Values(ListCase{"None", "", {}},
                    ListCase{"One",
                             "adapter = QV000001 | Quorvel USB adapter",
                             {{"QV000001", "Quorvel USB adapter"}}},
                    ListCase{"ThreeTwoAlike",
                             "adapter = QVA | Quorvel USB adapter\nadapter = QVB | Bench supply\n"
                             "adapter = QVC | Quorvel USB adapter",
                             {{"QVA", "Quorvel USB adapter"},
                              {"QVB", "Bench supply"},
                              {"QVC", "Quorvel USB adapter"}}},
                    // Texts that fill their fields carry no NUL: they are cut at the field's end.
                    ListCase{"FullLengthFields",
                             "adapter = " + Serial16 + " | " + Description64 + "\nadapter = X | Y",
                             {{Serial16, Description64}, {"X", "Y"}}}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(AdapterListingFaults, CreateDeviceInfoListFailingMakesNoArrays) {
    // A "fail =" line makes the named driver call fail in the simulation.
    SimSession session("fail = FT_CreateDeviceInfoList\nadapter = QV1 | Quorvel USB adapter");
    EXPECT_EQ(adaptertest::LoadAndEnumerate(), 0u);
    // The failure comes before the arrays are made, so both stay null.
    EXPECT_EQ(DeviceList.DeviceRecords, nullptr);
    EXPECT_EQ(DeviceList.DeviceHandles, nullptr);
    EXPECT_EQ(session.CallNames(), std::vector<std::string>{"FT_CreateDeviceInfoList"});
    EXPECT_FALSE(OpenAdapter(0));
    // OpenAdapter reached no driver call, so the log still holds only FT_CreateDeviceInfoList.
    EXPECT_EQ(session.Calls().size(), 1u);
}

TEST(AdapterListingFaults, GetDeviceInfoListFailingKeepsTheArrays) {
    SimSession session("fail = FT_GetDeviceInfoList\nadapter = QV1 | A\nadapter = QV2 | B");
    EXPECT_EQ(adaptertest::LoadAndEnumerate(), 0u);
    // The arrays made after the first call survive the second call's failure, even though the
    // count returned is 0.
    EXPECT_NE(DeviceList.DeviceRecords, nullptr);
    EXPECT_NE(DeviceList.DeviceHandles, nullptr);
    EXPECT_EQ(session.CallNames(),
              (std::vector<std::string>{"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}));
    // The count given to the caller is 0, so no index is valid: nothing reaches the driver.
    EXPECT_FALSE(OpenAdapter(0));
    // SetLines on index 1 is refused as well, so the log stays at the two listing calls.
    EXPECT_FALSE(SetLines(1, true));
    EXPECT_EQ(session.Calls().size(), 2u);
}

}  // namespace
}  // namespace quorvel
