// The one driver lock: a thread that polls the queue without pause must not starve a line change
// asked for on another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "adapter_test_support.h"

namespace quorvel {
namespace {

// Line changes made while the poller runs, at least; more until the poller was seen contending
// for the lock (a descheduled poller proves nothing), but never more than the second count.
constexpr int LineChanges = 20;
constexpr int MostLineChanges = 20000;
// Lock hand-overs in one line change: the DTR call, the RTS call, the close and reopen.
constexpr long LockHandOvers = 3;
// Most polls that may end while one line change runs. A thread that asks for the lock is served
// before every thread that asks later, and the poller asks anew only after each poll: at each
// hand-over one poll whose turn came first, and the poller's next one when the line change asked
// just as that poll ended; one more was under way when the line change began. A lock the poller
// could take again and again would let any number of polls in, however fast or slow the machine.
constexpr long MostPollsPerLineChange = 2 * LockHandOvers + 1;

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

    long most = 0;
    long pollsDuring = 0;
    int changes = 0;
    while (changes < MostLineChanges && (changes < LineChanges || pollsDuring < LineChanges)) {
        const long start = polls.load();
        EXPECT_TRUE(SetLines(0, changes % 2 == 0));
        const long during = polls.load() - start;
        most = std::max(most, during);
        pollsDuring += during;
        ++changes;
    }
    stop = true;
    poller.join();

    EXPECT_LE(most, MostPollsPerLineChange);
    // The poller contended for the lock and was served between the line changes, and never saw
    // a handle that was being closed and replaced.
    EXPECT_GE(pollsDuring, LineChanges);
    EXPECT_EQ(failedPolls.load(), 0);
    const auto names = session.CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "FT_Close"), changes + 1);
}

}  // namespace
}  // namespace quorvel
