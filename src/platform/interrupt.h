// Ctrl-C during a long operation: noted, so that the operation can stop in order, instead of
// ending the process on the spot.
#pragma once

namespace quorvel::platform {

// While one exists, Ctrl-C (on Windows also Ctrl-Break) sets a flag and nothing else: a signal
// handler on POSIX systems, a console control handler on Windows. On POSIX systems a hang-up (the
// terminal closed, the parent gone) and a request to terminate set it too. On Windows the
// console's close, a logoff and a shutdown set it too, and hold the process until the watch ends
// (for at most the few seconds Windows allows), so that whoever holds the watch keeps it until
// the operation has stopped and released what it holds. Only one at a time.
class InterruptWatch {
  public:
    InterruptWatch();
    // Puts the previous Ctrl-C handling back; on Windows lets a console close end the process.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // True once Ctrl-C was pressed (or a hang-up or termination came) since the watch began.
    bool Requested() const;

    // Ctrl-C presses since the watch began, a hang-up or termination counting as two (stop
    // everything at once).
    int Presses() const;
};

// True while a watch exists and Ctrl-C (or a hang-up or termination) came since it began: for
// waits deep inside an operation that cannot be handed the watch. Safe from any thread.
bool InterruptPending();

// Counts as a hang-up for the watch that exists now: everything stops at once. Safe from any
// thread.
void ReportHangUp();

}  // namespace quorvel::platform
