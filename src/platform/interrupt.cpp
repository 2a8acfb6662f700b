#include "platform/interrupt.h"

#include <atomic>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace quorvel::platform {

namespace {

// Set by the handler, which may run on another thread (Windows) or in a signal context.
std::atomic<int> Pressed{0};
static_assert(std::atomic<int>::is_always_lock_free, "the Ctrl-C handler needs a lock-free count");
// True while a watch exists.
std::atomic<bool> Watching{false};

// What a hang-up or termination counts: as two Ctrl-Cs, everything stops at once.
constexpr int StopAll = 2;

#if defined(_WIN32)

// How long a console close, logoff or shutdown waits for the stop to run: Windows ends the
// process about 5 s after a close event whatever its handler does.
constexpr DWORD EndingStopWaitMs = 5000;

// Set when the watch ends, that is when the operation it watched has stopped and released its
// adapter; manual-reset, made once and cleared by each new watch.
HANDLE Stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns: the operation gets its stop (lines
        // cleared, adapter closed) first, within the time the system allows.
        Pressed.fetch_add(StopAll);
        if (Stopped != nullptr) WaitForSingleObject(Stopped, EndingStopWaitMs);
        return TRUE;
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    Pressed.fetch_add(1);
    return TRUE;  // handled: the process goes on and stops the operation itself
}

#else

using SignalHandler = void (*)(int);
// The signals the watch takes, and what they did before.
constexpr int Watched[] = {SIGINT, SIGHUP, SIGTERM};
SignalHandler Previous[std::size(Watched)] = {SIG_DFL, SIG_DFL, SIG_DFL};

extern "C" void OnInterruptSignal(int signal) {
    Pressed.fetch_add(signal == SIGINT ? 1 : StopAll);
}

#endif

}  // namespace

InterruptWatch::InterruptWatch() {
    Pressed.store(0);
    Watching.store(true);
#if defined(_WIN32)
    if (Stopped != nullptr) ResetEvent(Stopped);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    for (std::size_t i = 0; i < std::size(Watched); ++i)
        Previous[i] = std::signal(Watched[i], OnInterruptSignal);
#endif
}

InterruptWatch::~InterruptWatch() {
    Watching.store(false);
#if defined(_WIN32)
    // First lets a waiting close handler return: the system may run the handlers under the lock
    // that removing one takes.
    if (Stopped != nullptr) SetEvent(Stopped);
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
    for (std::size_t i = 0; i < std::size(Watched); ++i)
        std::signal(Watched[i], Previous[i] == SIG_ERR ? SIG_DFL : Previous[i]);
#endif
}

void ReportHangUp() {
    Pressed.fetch_add(StopAll);
}

bool InterruptPending() {
    return Watching.load() && Pressed.load() > 0;
}

bool InterruptWatch::Requested() const {
    return Pressed.load() > 0;
}

int InterruptWatch::Presses() const {
    return Pressed.load();
}

}  // namespace quorvel::platform
