// A blocking system call that knows no time-out of its own (a name lookup): run on a thread of
// its own, so that its caller waits at most until a deadline and stops at Ctrl-C.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel::platform {

enum class BoundedCallEnd { Done, TimedOut, Interrupted };

// Runs `call` on a thread of its own and waits until it has returned, `deadline` has passed or
// Ctrl-C was pressed while an InterruptWatch exists. A call given up on runs to its end on its
// thread, unwaited: `call` must own everything it touches (its results behind a shared_ptr it
// holds), and the caller reads them only after Done.
BoundedCallEnd RunBounded(std::function<void()> call,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::platform
