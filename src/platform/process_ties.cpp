#include "platform/process_ties.h"

#include "platform/interrupt.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace quorvel::platform {

#if defined(_WIN32)
namespace {

// The watcher thread: waits for the parent process (its handle is the argument) to end.
DWORD WINAPI WatchParent(void* parent) {
    WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
    ReportHangUp();
    return 0;
}

}  // namespace
#endif

void IgnoreBrokenPipe() {
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool StopWithParent(long parentId) {
#if defined(__linux__)
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return true;
    // A parent that ended before the call above sends nothing: this process has been handed to
    // another one by then, so the parent's id tells.
    return static_cast<long>(getppid()) == parentId;
#elif defined(_WIN32)
    // The parent is normally still there: it started this process a moment ago and waits for
    // it. One that has ended already cannot be opened, or is signalled.
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parentId));
    if (parent == nullptr) return false;
    if (WaitForSingleObject(parent, 0) != WAIT_TIMEOUT) {
        CloseHandle(parent);
        return false;
    }
    // The handle stays open for the life of the process, held by the watcher.
    HANDLE watcher = CreateThread(nullptr, 0, WatchParent, parent, 0, nullptr);
    if (watcher == nullptr) {
        CloseHandle(parent);
        return true;  // only the output pipe will tell, as before
    }
    CloseHandle(watcher);
    return true;
#else
    (void)parentId;
    return true;
#endif
}

}  // namespace quorvel::platform
