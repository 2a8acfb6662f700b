// The adapter list's rules when adapters come and go, shared by both windows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "adapter/device_list.h"
#include "support/fake_driver.h"
#include "ui/adapter_list.h"

namespace quorvel {
namespace {

const ListedAdapter A{"QV000001", "Quorvel USB adapter", ""};
const ListedAdapter B{"QV000002", "Quorvel USB adapter", ""};
const ListedAdapter C{"QV000003", "Other adapter", ""};
// Without serial numbers, told apart by their ports.
const ListedAdapter PortX{"", "FT232R USB UART", "/dev/ttyUSB0"};
const ListedAdapter PortY{"", "FT232R USB UART", "/dev/ttyUSB1"};
// Neither serial number nor port: cannot be told apart from another.
const ListedAdapter Nameless{"", "Quorvel USB adapter", ""};
const ListedAdapter Renamed{"QV000001", "Renamed", ""};

struct FollowCase {
    const char* name;
    AdapterListView shown;
    std::vector<ListedAdapter> listed;
    AdapterListView expected;
};

void PrintTo(const FollowCase& c, std::ostream* os) {
    *os << c.name;
}

class FollowAdaptersTest : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowAdaptersTest, KeepsTheSelectionBySerialNumber) {
    const FollowCase& c = GetParam();
    const AdapterListView next = FollowAdapters(c.shown, c.listed);
    EXPECT_EQ(next.entries, c.expected.entries);
    EXPECT_EQ(next.selected, c.expected.selected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowAdaptersTest,
    ::testing::Values(
        FollowCase{"NothingChanged", {{A, B}, 1}, {A, B}, {{A, B}, 1}},
        FollowCase{"NothingChangedNoneSelected", {{A, B}, -1}, {A, B}, {{A, B}, -1}},
        FollowCase{"NothingBeforeNothingNow", {{}, -1}, {}, {{}, -1}},
        FollowCase{"FirstArrivesAndIsSelected", {{}, -1}, {A}, {{A}, 0}},
        FollowCase{"SeveralArriveTheFirstIsSelected", {{}, -1}, {B, A}, {{B, A}, 0}},
        FollowCase{"LastLeaves", {{A}, 0}, {}, {{}, -1}},
        FollowCase{"OneArrivesBeforeTheSelected", {{A, B}, 1}, {C, A, B}, {{C, A, B}, 2}},
        FollowCase{"OneArrivesAfterTheSelected", {{A}, 0}, {A, C}, {{A, C}, 0}},
        FollowCase{"OneBeforeTheSelectedLeaves", {{A, B, C}, 2}, {A, C}, {{A, C}, 1}},
        FollowCase{"TheSelectedLeaves", {{A, B}, 1}, {A}, {{A}, -1}},
        FollowCase{"TheSelectedMoves", {{A, B}, 0}, {B, A}, {{B, A}, 1}},
        FollowCase{"SameDescriptionTheSerialDecides", {{A, B}, 1}, {B}, {{B}, 0}},
        FollowCase{"NoneSelectedStaysSo", {{A}, -1}, {A, B}, {{A, B}, -1}},
        FollowCase{"SelectionOutsideTheList", {{A}, 3}, {A, B}, {{A, B}, -1}},
        FollowCase{"DescriptionChangedSameSerial", {{A}, 0}, {Renamed}, {{Renamed}, 0}},
        FollowCase{"WithoutSerialThePortDecides", {{PortX, PortY}, 1}, {PortY}, {{PortY}, 0}},
        FollowCase{
            "WithoutSerialOrPortNotKept", {{Nameless, A}, 0}, {A, Nameless}, {{A, Nameless}, -1}},
        FollowCase{
            "WithoutSerialOrPortUnchangedListKept", {{Nameless}, 0}, {Nameless}, {{Nameless}, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstAdapterList, FirstSelectedOrNone) {
    const AdapterListView two = FirstAdapterList({A, B});
    EXPECT_EQ(two.entries, (std::vector<ListedAdapter>{A, B}));
    EXPECT_EQ(two.selected, 0);
    const AdapterListView none = FirstAdapterList({});
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.selected, -1);
}

TEST(AdapterListFollower, ListsAtEveryNoticeWhileIdle) {
    AdapterListFollower follower;
    EXPECT_TRUE(follower.Notice(false));
    EXPECT_TRUE(follower.Notice(false));
    // No notice came during an upload: nothing to list at its end.
    EXPECT_FALSE(follower.UploadEnded());
}

TEST(AdapterListFollower, NoticeDuringAnUploadWaitsForItsEnd) {
    AdapterListFollower follower;
    EXPECT_FALSE(follower.Notice(true));
    EXPECT_FALSE(follower.Notice(true));
    EXPECT_TRUE(follower.UploadEnded());
    // Listed once at the end; the next upload starts without a pending notice.
    EXPECT_FALSE(follower.UploadEnded());
}

TEST(AdapterListFollower, IdleListingTakesThePendingNotice) {
    AdapterListFollower follower;
    EXPECT_FALSE(follower.Notice(true));
    EXPECT_TRUE(follower.Notice(false));
    EXPECT_FALSE(follower.UploadEnded());
}

// Just before an Upload opens: the adapters as the driver lists them now decide, not the list
// shown (a re-listing tick old). Through the scripted driver, whose opens go by index.
struct OpenCase {
    const char* name;
    std::vector<fake::AdapterEntry> shown;  // listed when the list was last shown
    int selected;
    std::vector<fake::AdapterEntry> now;  // listed at the Upload
    std::int32_t opened;                  // the index opened, -1 none
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseAdapterToOpenTest : public ::testing::TestWithParam<OpenCase> {};

const fake::AdapterEntry FakeA{"QV000001", "Quorvel adapter"};
const fake::AdapterEntry FakeB{"QV000002", "Quorvel adapter"};
const fake::AdapterEntry FakeC{"QV000003", "Quorvel adapter"};
const fake::AdapterEntry FakeB2{"QV000002", "Quorvel adapter (second)"};

TEST_P(ChooseAdapterToOpenTest, ListsAgainAndOpensTheSelectedAdapterWhereItIsNow) {
    const OpenCase& c = GetParam();
    fake::Install(c.shown);
    AdapterListView shown = FirstAdapterList(ListAdapters());
    shown.selected = c.selected;
    fake::ChangeAdapters(c.now);

    const AdapterToOpen chosen = ChooseAdapterToOpen(shown);
    EXPECT_EQ(chosen.index, c.opened);
    EXPECT_EQ(chosen.view.selected, c.opened);
    ASSERT_EQ(chosen.view.entries.size(), c.now.size());
    for (std::size_t i = 0; i < c.now.size(); ++i)
        EXPECT_EQ(chosen.view.entries[i].serial, c.now[i].serial) << i;
    if (c.opened < 0) return;
    ASSERT_TRUE(OpenAdapter(chosen.index));
    for (std::size_t i = 0; i < c.now.size(); ++i)
        EXPECT_EQ(fake::IsOpen(static_cast<std::int32_t>(i)),
                  static_cast<std::int32_t>(i) == c.opened)
            << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseAdapterToOpenTest,
    ::testing::Values(
        OpenCase{"NothingChanged", {FakeA, FakeB}, 1, {FakeA, FakeB}, 1},
        OpenCase{"OnePluggedInFrontShiftsTheIndex", {FakeA, FakeB}, 1, {FakeC, FakeA, FakeB}, 2},
        OpenCase{"OneBeforeItLeft", {FakeA, FakeB}, 1, {FakeB}, 0},
        OpenCase{"TheSelectedLeft", {FakeA, FakeB}, 1, {FakeA, FakeC}, -1},
        OpenCase{"NoneSelected", {FakeA, FakeB}, -1, {FakeA, FakeB}, -1},
        // Two adapters with one serial number: the first listed under it is followed.
        OpenCase{"SharedSerialNumber", {FakeB, FakeB2}, 1, {FakeB, FakeB2}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
