/*
 * Runs the call on a detached thread that sets a done flag under a mutex and signals a condition
 * variable. Meanwhile the caller waits on that flag in slices of at most 20 ms, checking for
 * Ctrl-C and the deadline between them.
 */
#include "platform/bounded_call.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupt.h"

namespace quorvel::platform {

namespace {

// How often the wait looks for Ctrl-C.
constexpr std::chrono::milliseconds InterruptCheck{20};

struct CallState {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

}  // namespace

BoundedCallEnd RunBounded(std::function<void()> call,
                          std::chrono::steady_clock::time_point deadline) {
    // Shared with the thread, which may outlive this function after a time-out or Ctrl-C.
    auto state = std::make_shared<CallState>();
    const auto run = [state, call = std::move(call)] {
        call();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the call runs here, unbounded, as it would without this.
        run();
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        if (state->done) return BoundedCallEnd::Done;
        if (InterruptPending()) return BoundedCallEnd::Interrupted;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return BoundedCallEnd::TimedOut;
        // With a deadline 5 s away each wait lasts 20 ms, so a pending interrupt is seen within
        // that time.
        state->ended.wait_until(lock, std::min(deadline, now + InterruptCheck));
    }
}

}  // namespace quorvel::platform
