// Child processes of the program: started from an argument vector (never through a shell) in a
// process group of their own, their output read through pipes, waited for and signalled.
#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

class ChildProcess {
  public:
    ChildProcess() = default;
    // A child still running is killed (its whole group) and waited for: none outlives its owner.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `arguments` (without the program name) in a new process group, its
    // standard output and standard error each into a pipe; standard input is inherited. False
    // with `error` when it cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               std::string& error);

    // Appends what the child wrote to standard output (`out`) and standard error (`err`) since
    // the last call, without waiting.
    void ReadAvailable(std::string& out, std::string& err);

    // True once the child has ended (without waiting); `exitCode` is then its exit status, or
    // 128 + the signal number when a signal ended it. A ReadAvailable after that returns the rest
    // of its output.
    bool Finished(int& exitCode);

    // Asks the child's group to stop as Ctrl-C at a terminal would (SIGINT; a Ctrl-Break event
    // on Windows).
    void Interrupt();

    // Ends the child's whole group at once.
    void Kill();

    // True between a successful Start and the moment Finished reported the end.
    bool Running() const { return running_; }

  private:
#if defined(_WIN32)
    void* process_ = nullptr;
    unsigned long processId_ = 0;
    void* outPipe_ = nullptr;
    void* errPipe_ = nullptr;
#else
    int pid_ = -1;
    int outPipe_ = -1;
    int errPipe_ = -1;
#endif
    bool running_ = false;
    int exitCode_ = -1;
};

}  // namespace quorvel::platform
