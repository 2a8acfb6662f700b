// The pinned serial number: once an upload names its adapter, every open and every line change's
// reopen reaches that adapter, however the indexes shift when another adapter is plugged in. The
// listed "open" flag. Against the simulated adapter, with and without FT_OpenEx.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "adapter_test_support.h"

namespace quorvel {
namespace {

using simtest::LogRecord;
using simtest::SimSession;

// QVA is plugged in during the test and then lists first, ahead of QVB.
const std::string ShiftingAdapters =
    "adapter = QVA | Quorvel USB adapter\npresent = {dir}/plugA\n"
    "adapter = QVB | Quorvel USB adapter\n";

struct PinCase {
    const char* name;
    const char* library;
    std::string pinned;   // the serial number pinned ("" for none)
    std::string reached;  // the adapter (its place in the file: 0 QVA, 1 QVB) the reopen opened
    std::string error;    // PinnedAdapterError() after the reopen
};

void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.name;
}

class PinnedSerial : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinnedSerial, ReopenAfterAnIndexShift) {
    const PinCase& c = GetParam();
    SimSession session(ShiftingAdapters);
    ASSERT_EQ(adaptertest::LoadAndEnumerate(c.library), 1u);
    ASSERT_EQ(AdapterSerialNumber(0), "QVB");
    PinAdapterSerial(c.pinned);
    ASSERT_TRUE(OpenAdapter(0));
    EXPECT_EQ(PinnedAdapterError(), "");
    std::ofstream(session.PathOf("plugA")) << "attached";
    // The line change closes and reopens the adapter: index 0 is QVA's now.
    SetLines(0, true);
    EXPECT_EQ(PinnedAdapterError(), c.error);
    const auto calls = session.Calls();
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const LogRecord& call) {
        return call.name == "FT_OpenEx" || call.name == "FT_Open";
    });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(last->Field("adapter"), c.reached) << last->name;
    EXPECT_EQ(last->Field("status"), "0");
    // A refused open leaves nothing of the other adapter open.
    if (!c.error.empty()) {
        EXPECT_EQ(calls.back().name, "FT_Close");
        EXPECT_EQ(calls.back().Field("adapter"), "0");
    }
    PinAdapterSerial("");
    EXPECT_EQ(PinnedAdapterError(), "");  // pinning afresh forgets the refusal
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedSerial,
    ::testing::Values(
        PinCase{"OpenBySerial", QUORVEL_SIM_LIBRARY, "QVB", "1", ""},
        // The open by index reaches QVA, is checked on the list, refused and closed at once.
        PinCase{"CheckedOnTheList", QUORVEL_SIM_NO_OPENEX_LIBRARY, "QVB", "0",
                "adapter index 0 is serial number 'QVA' now, not serial number 'QVB'"},
        // Not pinned: the reopen goes by index and reaches whatever is there now.
        PinCase{"NotPinned", QUORVEL_SIM_NO_OPENEX_LIBRARY, "", "0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterListedOpen, IsTheDriversOpenFlagOfTheLastList) {
    SimSession session(
        "adapter = QVA | Quorvel USB adapter\nadapter = QVB | Quorvel USB adapter\n");
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), 2u);
    PinAdapterSerial("");
    EXPECT_FALSE(AdapterListedOpen(0));
    EXPECT_FALSE(AdapterListedOpen(1));
    ASSERT_TRUE(OpenAdapter(1));
    // The flags are those of the last list: unchanged until it is read again.
    EXPECT_FALSE(AdapterListedOpen(1));
    ASSERT_EQ(EnumerateAdapters(), 2u);
    EXPECT_FALSE(AdapterListedOpen(0));
    EXPECT_TRUE(AdapterListedOpen(1));
    EXPECT_FALSE(AdapterListedOpen(2));
    EXPECT_FALSE(AdapterListedOpen(-1));
}

}  // namespace
}  // namespace quorvel
