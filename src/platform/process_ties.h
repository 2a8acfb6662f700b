// How a child process of ours learns that its parent or its output is gone, so that it can stop
// its upload in order (lines released) instead of being killed in the middle of it.
#pragma once

namespace quorvel::platform {

// Output to a closed pipe fails with an error instead of ending the process (SIGPIPE ignored on
// POSIX systems; Windows has no such signal).
void IgnoreBrokenPipe();

// From now on the end of the parent process `parentId` reaches this process as a hang-up, which
// an InterruptWatch takes: a signal on Linux, a thread waiting on the parent on Windows. False
// when that parent has already ended. Elsewhere it does nothing and returns true.
bool StopWithParent(long parentId);

}  // namespace quorvel::platform
