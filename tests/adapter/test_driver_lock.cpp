// The one driver lock: a thread that polls the queue without pause must not starve a line change
// asked for on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "adapter_test_support.h"

namespace quorvel {
namespace {

// Far above the few milliseconds a fair hand-over needs, far below starvation.
constexpr auto HandOverBound = std::chrono::milliseconds(500);
// Line changes made while the poller runs.
constexpr int LineChanges = 20;

TEST(DriverLock, LineChangesGetTheLockWhileAnotherThreadPollsWithoutPause) {
    simtest::SimSession session("adapter = QVA | Quorvel USB adapter");
    ASSERT_EQ(adaptertest::LoadAndEnumerate(), 1u);
    ASSERT_TRUE(OpenAdapter(0));

    std::atomic<bool> stop{false};
    std::atomic<long> polls{0};
    std::atomic<long> failedPolls{0};
    std::thread poller([&] {
        while (!stop.load()) {
            std::uint32_t queued = 0;
            const FtStatus status =
                CallOnAdapter(0, [&](FtHandle h) { return D2xxApi.GetQueueStatus(h, &queued); });
            if (status != FtOk) ++failedPolls;
            ++polls;
        }
    });
    while (polls.load() < 100) std::this_thread::yield();

    auto slowest = std::chrono::steady_clock::duration::zero();
    const long pollsBefore = polls.load();
    for (int i = 0; i < LineChanges; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(SetLines(0, i % 2 == 0));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    const long pollsDuring = polls.load() - pollsBefore;
    stop = true;
    poller.join();

    EXPECT_LT(slowest, HandOverBound);
    // The poller contended for the lock all along and was served between the line changes (a
    // stalled or starved poller would make the hand-over bound above prove nothing), and never
    // saw a handle that was being closed and replaced.
    EXPECT_GT(pollsDuring, 0);
    EXPECT_EQ(failedPolls.load(), 0);
    const auto names = session.CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "FT_Close"), LineChanges + 1);
}

}  // namespace
}  // namespace quorvel
