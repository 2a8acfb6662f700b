/*
 * Starts a child with three pipes as its standard input, output and error, and keeps the parent's
 * ends for ReadAvailable. On Windows a thread of its own writes the whole input in blocking
 * chunks; elsewhere FeedInput writes what the non-blocking pipe takes, first in Start and then at
 * each ReadAvailable. Finished polls without waiting, caches the exit code and clears the process
 * handle or id, after which Interrupt and Kill do nothing. The destructor kills and reaps a child
 * not yet seen to end, then closes the pipes.
 */
#include "platform/child_process.h"

#include "platform/command_line.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <filesystem>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;
#endif

namespace quorvel::platform {

#if defined(_WIN32)

namespace {

// Goes through std::u8string so that filesystem::path reads the bytes as UTF-8, not in the ANSI
// code page.
std::wstring Wide(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

// Peeks before each read so ReadFile never blocks, and reads up to 4096 bytes a round until the
// pipe is empty. A failed peek, as when every write end has closed, closes the handle and nulls
// it, so later calls return at once.
void ReadPipe(void*& pipe, std::string& text) {
    if (pipe == nullptr) return;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            CloseHandle(pipe);
            pipe = nullptr;
            return;
        }
        if (available == 0) return;
        char buffer[4096];
        DWORD read = 0;
        const DWORD want = available < sizeof buffer ? available : sizeof buffer;
        // A failed or empty read keeps the handle; the next call peeks again.
        if (!ReadFile(pipe, buffer, want, &read, nullptr) || read == 0) return;
        text.append(buffer, read);
    }
}

// What the input thread writes into the child's standard input before closing it.
struct InputFeed {
    HANDLE pipe;
    std::string bytes;
};

// Owns the feed and frees it. Writes at most 64 KiB per call so the count fits a DWORD, and stops
// at the first failed write. Closing the pipe gives the child end of file; with empty input that
// happens at once.
DWORD WINAPI WriteInput(void* argument) {
    auto* feed = static_cast<InputFeed*>(argument);
    std::size_t sent = 0;
    while (sent < feed->bytes.size()) {
        DWORD wrote = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(feed->bytes.size() - sent, 65536));
        if (!WriteFile(feed->pipe, feed->bytes.data() + sent, want, &wrote, nullptr)) break;
        sent += wrote;
    }
    CloseHandle(feed->pipe);
    delete feed;
    return 0;
}

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& error, const std::string& input) {
    // Inheritable, so the child receives the ends named in STARTUPINFO.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    HANDLE inRead = nullptr, inWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0) ||
        !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        error = "cannot create a pipe (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // The parent's ends stay out of every child.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

    // The program name goes first, as the child's argv[0].
    std::wstring commandLine = QuoteWindowsArgument(Wide(program));
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteWindowsArgument(Wide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    const std::wstring application = Wide(program);
    // A child learns of this process's end by itself (StopWithParent) and stops its upload in
    // order; a job that killed it with this process would leave its adapter's lines set.
    const BOOL started =
        CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
    // Taken at once, before the CloseHandle calls below can replace the last error.
    const DWORD startError = GetLastError();
    // The child's ends close here; otherwise the parent's own write ends would keep the output
    // pipes from ever reporting their end.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(inRead);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        CloseHandle(inWrite);
        error = program + ": cannot start (error " + std::to_string(startError) + ")";
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    processId_ = info.dwProcessId;
    outPipe_ = outRead;
    errPipe_ = errRead;
    // The thread takes over inWrite and the feed; its handle is kept so the destructor can wait
    // for it.
    inThread_ = CreateThread(nullptr, 0, WriteInput, new InputFeed{inWrite, input}, 0, nullptr);
    running_ = true;
    return true;
}

long ChildProcess::Id() const {
    return static_cast<long>(processId_);
}

void ChildProcess::ReadAvailable(std::string& out, std::string& err) {
    ReadPipe(outPipe_, out);
    ReadPipe(errPipe_, err);
}

bool ChildProcess::Finished(int& exitCode) {
    if (process_ == nullptr) {
        exitCode = exitCode_;
        return true;
    }
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    running_ = false;
    // Kept for later calls, which find process_ null and return it.
    exitCode_ = static_cast<int>(code);
    exitCode = exitCode_;
    return true;
}

void ChildProcess::Interrupt() {
    // A process group of its own: the break event reaches that group only.
    if (running_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, processId_);
}

void ChildProcess::Kill() {
    // The exit code 1 given here is what Finished then reports.
    if (running_ && process_ != nullptr) TerminateProcess(process_, 1);
}

// Kills a child Finished has not reported and waits for its end. It then closes the read ends
// before waiting for the input thread.
ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
    if (outPipe_ != nullptr) CloseHandle(outPipe_);
    if (errPipe_ != nullptr) CloseHandle(errPipe_);
    if (inThread_ != nullptr) {
        // The child is gone: the thread's write fails, if it still writes, and it ends.
        WaitForSingleObject(inThread_, INFINITE);
        CloseHandle(inThread_);
    }
}

#else

namespace {

// Reads what waits in the non-blocking pipe; closes it at its end.
void ReadPipe(int& fd, std::string& text) {
    // -1 once the end was read or when the pipe was never opened.
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing waiting now, so the pipe stays open; a zero read (end of file) or any other
        // error closes it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(fd);
        fd = -1;
        return;
    }
}

// A pipe whose ends are closed in every program started later; the read end does not block.
bool MakePipe(int ends[2], std::string& error) {
    // O_CLOEXEC keeps these ends out of any program a later exec starts, and the non-blocking read
    // end lets ReadAvailable return at once.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe (") + std::strerror(errno) + ")";
        return false;
    }
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& error, const std::string& input) {
    int out[2];
    int err[2];
    int in[2];
    if (!MakePipe(out, error)) return false;
    if (!MakePipe(err, error)) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (!MakePipe(in, error)) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return false;
    }
    // The write end does not block: the input goes out as the child takes it.
    fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) & ~O_NONBLOCK);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    // Copies, since argv needs char* into strings that live until posix_spawn returns.
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child copies at 0, 1 and 2 without close-on-exec, while the originals close
    // at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // SETSIGDEF and SETSIGMASK make the signal sets below take effect.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Every other descriptor of this process (an open log, another child's pipe) stays out of it,
    // close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#elif defined(__APPLE__)
    // On macOS every descriptor the file actions do not name is closed at exec.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own (0: the child's id), so Ctrl-C at the terminal reaches the parent only;
    // Ctrl-C and termination act as by default even when the parent ignores them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    const int status =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends close in the parent, so the child's exit shows as end of file on the output
    // pipes.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (status != 0) {
        close(out[0]);
        close(err[0]);
        close(in[1]);
        error = program + ": cannot start (" + std::strerror(status) + ")";
        return false;
    }
    pid_ = pid;
    outPipe_ = out[0];
    errPipe_ = err[0];
    inPipe_ = in[1];
    input_ = input;
    inputSent_ = 0;
    running_ = true;
    // Sends the first part of the input at once; with empty input the pipe closes here and the
    // child reads end of file at once.
    FeedInput();
    return true;
}

// Writes as much as the non-blocking pipe takes. A full pipe returns with the pipe open for the
// next call. Once all input is written, or on any other failure, the pipe closes and the buffer is
// freed.
void ChildProcess::FeedInput() {
    while (inPipe_ >= 0 && inputSent_ < input_.size()) {
        const ssize_t n = write(inPipe_, input_.data() + inputSent_, input_.size() - inputSent_);
        if (n > 0) {
            inputSent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;  // the child no longer reads (EPIPE): it gets no more
    }
    if (inPipe_ >= 0) {
        // All written (or the child stopped reading): the end of the input.
        close(inPipe_);
        inPipe_ = -1;
        input_.clear();
        input_.shrink_to_fit();
    }
}

long ChildProcess::Id() const {
    // Returns 0 before Start and also after Finished has reported the end, when pid_ is -1 again.
    return pid_ > 0 ? pid_ : 0;
}

void ChildProcess::ReadAvailable(std::string& out, std::string& err) {
    // Input goes first, so a child waiting for more of it can go on writing output.
    FeedInput();
    ReadPipe(outPipe_, out);
    ReadPipe(errPipe_, err);
}

bool ChildProcess::Finished(int& exitCode) {
    if (pid_ < 0) {
        exitCode = exitCode_;
        return true;
    }
    int status = 0;
    pid_t ended = 0;
    do {
        // WNOHANG returns 0 while the child runs; only EINTR is retried.
        ended = waitpid(pid_, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0) return false;
    if (ended < 0) {
        // A failed waitpid reports -1.
        exitCode_ = -1;
    } else if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As a shell reports it: SIGKILL (9) gives 137.
        exitCode_ = 128 + WTERMSIG(status);
    }
    pid_ = -1;
    running_ = false;
    exitCode = exitCode_;
    return true;
}

void ChildProcess::Interrupt() {
    // A negative pid targets the group whose id is the child's, as posix_spawnattr_setpgroup(0)
    // set it up.
    if (pid_ > 0) kill(-pid_, SIGINT);
}

void ChildProcess::Kill() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
}

ChildProcess::~ChildProcess() {
    // Sends SIGKILL to the group, then a blocking waitpid reaps the child so no zombie is left.
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (outPipe_ >= 0) close(outPipe_);
    if (errPipe_ >= 0) close(errPipe_);
    if (inPipe_ >= 0) close(inPipe_);
}

#endif

}  // namespace quorvel::platform
