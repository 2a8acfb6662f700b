#include "platform/short_pause.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <thread>
#endif

namespace quorvel::platform {

#if defined(_WIN32)

namespace {

#if !defined(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// One waitable timer per thread, closed when the thread ends. A high-resolution timer (Windows
// 10 1803 and later) wakes within about half a millisecond; older systems get an ordinary one.
class ThreadTimer {
  public:
    ThreadTimer() {
        handle_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
        if (handle_ == nullptr)
            handle_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~ThreadTimer() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;
    HANDLE Handle() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace

void PauseBriefly(std::chrono::microseconds interval) {
    thread_local ThreadTimer timer;
    // A negative due time is relative, in 100 ns units.
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(interval.count()) * 10;
    if (timer.Handle() != nullptr &&
        SetWaitableTimer(timer.Handle(), &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer.Handle(), INFINITE);
        return;
    }
    // No timer at all: a whole millisecond at least, as Sleep counts.
    Sleep(static_cast<DWORD>((interval.count() + 999) / 1000));
}

#else

void PauseBriefly(std::chrono::microseconds interval) {
    std::this_thread::sleep_for(interval);
}

#endif

}  // namespace quorvel::platform
