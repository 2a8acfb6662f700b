#include "platform/process_ties.h"

#if !defined(_WIN32)
#include <csignal>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace quorvel::platform {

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
#else
    (void)parentId;
    return true;
#endif
}

}  // namespace quorvel::platform
