#include "platform/child_process.h"

#if defined(_WIN32)
#include <windows.h>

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

// One argument quoted the way the C runtime splits a command line back into argv.
std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring Wide(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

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
        if (!ReadFile(pipe, buffer, want, &read, nullptr) || read == 0) return;
        text.append(buffer, read);
    }
}

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        error = "cannot create a pipe (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // The parent's ends stay out of every child.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = QuoteArgument(Wide(program));
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteArgument(Wide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    const std::wstring application = Wide(program);
    const BOOL started =
        CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
    const DWORD startError = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        error = program + ": cannot start (error " + std::to_string(startError) + ")";
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    processId_ = info.dwProcessId;
    outPipe_ = outRead;
    errPipe_ = errRead;
    running_ = true;
    return true;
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
    exitCode_ = static_cast<int>(code);
    exitCode = exitCode_;
    return true;
}

void ChildProcess::Interrupt() {
    // A process group of its own: the break event reaches that group only.
    if (running_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, processId_);
}

void ChildProcess::Kill() {
    if (running_ && process_ != nullptr) TerminateProcess(process_, 1);
}

ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
    if (outPipe_ != nullptr) CloseHandle(outPipe_);
    if (errPipe_ != nullptr) CloseHandle(errPipe_);
}

#else

namespace {

// Reads what waits in the non-blocking pipe; closes it at its end.
void ReadPipe(int& fd, std::string& text) {
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(fd);
        fd = -1;
        return;
    }
}

// A pipe whose ends are closed in every program started later; the read end does not block.
bool MakePipe(int ends[2], std::string& error) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe (") + std::strerror(errno) + ")";
        return false;
    }
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& error) {
    int out[2];
    int err[2];
    if (!MakePipe(out, error)) return false;
    if (!MakePipe(err, error)) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own (0: the child's id), so Ctrl-C at the terminal reaches the parent only;
    // Ctrl-C and termination act as by default even when the parent ignores them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(
        &attributes,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    pid_t pid = -1;
    const int status =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    close(err[1]);
    if (status != 0) {
        close(out[0]);
        close(err[0]);
        error = program + ": cannot start (" + std::strerror(status) + ")";
        return false;
    }
    pid_ = pid;
    outPipe_ = out[0];
    errPipe_ = err[0];
    running_ = true;
    return true;
}

void ChildProcess::ReadAvailable(std::string& out, std::string& err) {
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
        ended = waitpid(pid_, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0) return false;
    if (ended < 0) {
        exitCode_ = -1;
    } else if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitCode_ = 128 + WTERMSIG(status);
    }
    pid_ = -1;
    running_ = false;
    exitCode = exitCode_;
    return true;
}

void ChildProcess::Interrupt() {
    if (pid_ > 0) kill(-pid_, SIGINT);
}

void ChildProcess::Kill() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (outPipe_ >= 0) close(outPipe_);
    if (errPipe_ >= 0) close(errPipe_);
}

#endif

}  // namespace quorvel::platform
