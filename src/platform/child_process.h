// Child processes of the program: started from an argument vector (never through a shell) in a
// process group of their own, fed their standard input, their output read through pipes, waited
// for and signalled. On Windows every child belongs to a job that ends with this process.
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
    // standard output and standard error each into a pipe, no descriptor of this process but
    // those. Standard input is `input`, then its end (nothing at all when empty). False with
    // `error` when it cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               std::string& error, const std::string& input = "");

    // Appends what the child wrote to standard output (`out`) and standard error (`err`) since
    // the last call, and passes on more of its input, without waiting.
    void ReadAvailable(std::string& out, std::string& err);

    // The child's process id (0 before Start).
    long Id() const;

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
    void* inThread_ = nullptr;  // the thread that writes the input, then closes it
#else
    void FeedInput();

    int pid_ = -1;
    int outPipe_ = -1;
    int errPipe_ = -1;
    int inPipe_ = -1;    // the input's write end until all of it is written
    std::string input_;  // the input
    std::size_t inputSent_ = 0;
#endif
    bool running_ = false;
    int exitCode_ = -1;
};

}  // namespace quorvel::platform
