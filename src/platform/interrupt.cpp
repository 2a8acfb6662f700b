#include "platform/interrupt.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace quorvel::platform {

namespace {

// Set by the handler, which may run on another thread (Windows) or in a signal context.
std::atomic<bool> Pressed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the Ctrl-C handler needs a lock-free flag");

#if defined(_WIN32)

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    Pressed.store(true);
    return TRUE;  // handled: the process goes on and stops the operation itself
}

#else

using SignalHandler = void (*)(int);
SignalHandler Previous = SIG_DFL;

extern "C" void OnInterruptSignal(int) {
    Pressed.store(true);
}

#endif

}  // namespace

InterruptWatch::InterruptWatch() {
    Pressed.store(false);
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    Previous = std::signal(SIGINT, OnInterruptSignal);
#endif
}

InterruptWatch::~InterruptWatch() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
    std::signal(SIGINT, Previous == SIG_ERR ? SIG_DFL : Previous);
#endif
}

bool InterruptWatch::Requested() const {
    return Pressed.load();
}

}  // namespace quorvel::platform
