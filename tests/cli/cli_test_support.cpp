/*
 * Runs the loader as a shell command, with its standard output and error sent to files "out" and
 * "err" in a scratch folder, and gathers exit code, signal and both streams into a ProcessResult.
 * RunLoader waits for the run through std::system. RunningLoader forks a shell that execs the
 * loader, so a test can signal it and then Finish; its destructor kills and reaps any child Finish
 * did not reap. ExpectedImage builds the reference image once from the blink example, and
 * FlashHoldsImage compares a flash buffer with it.
 */
#include "cli_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quorvel::test {
namespace {

// The command line speaks English in these tests, whatever language the machine running them
// uses: every program they start inherits this; a test that wants another language names it.
const bool EnglishEnvironment = [] {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    return true;
}();

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    // Wraps the text in single quotes for sh; each single quote inside becomes '\'' (close,
    // escaped quote, reopen), so "it's" becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

namespace {

// The shell command that runs the loader with its output in `streams`' files "out" and "err".
std::string LoaderCommand(const std::vector<std::string>& arguments, const std::string& environment,
                          const ScratchFolder& streams) {
    // Appended piece by piece: GCC 12 at -O3 warns (falsely) about chained string sums here.
    std::string command = environment;
    if (!command.empty()) command += ' ';
    command += Quote(QUORVEL_LOADER_PATH);
    for (const auto& argument : arguments) {
        command += ' ';
        command += Quote(argument);
    }
    command += " >";
    command += Quote(streams.Path("out"));
    command += " 2>";
    command += Quote(streams.Path("err"));
    // Standard input from /dev/null, so the loader never waits on the terminal's input.
    command += " </dev/null";
    return command;
}

// The result of a run that ended with wait status `status`.
ProcessResult Collected(int status, const ScratchFolder& streams) {
    ProcessResult result;
    // An exit code of -1 marks a run a signal ended; signal stays 0 for a normal exit.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = ReadText(streams.Path("out"));
    result.err = ReadText(streams.Path("err"));
    return result;
}

}  // namespace

ScratchFolder::ScratchFolder() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? info->name() : "test";
    for (char& c : name) {
        // A '/' in the test's name would otherwise make a nested folder.
        if (c == '/') c = '_';
    }
    // The process id and the counter keep folders apart across test processes and within one.
    folder_ = ::testing::TempDir() + "quorvel_cli_" + std::to_string(getpid()) + "_" +
              std::to_string(counter++) + "_" + name;
    std::filesystem::create_directories(folder_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing in a destructor.
    std::filesystem::remove_all(folder_, ignored);
}

std::string ScratchFolder::Write(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::ostream& operator<<(std::ostream& out, const ProcessResult& result) {
    if (result.signal != 0)
        out << "ended by signal " << result.signal;
    else
        out << "exit status " << result.exitCode;
    return out << "\n--- standard output ---\n"
               << result.out << "\n--- standard error ---\n"
               << result.err << "\n---";
}

ProcessResult RunLoader(const std::vector<std::string>& arguments, const std::string& environment) {
    const ScratchFolder streams;
    const int status = std::system(LoaderCommand(arguments, environment, streams).c_str());
    return Collected(status, streams);
}

RunningLoader::RunningLoader(const std::vector<std::string>& arguments,
                             const std::string& environment) {
    // `exec env` leaves one process, the loader itself, under the child's process id.
    const std::string command = "exec env " + LoaderCommand(arguments, environment, streams_);
    pid_ = fork();
    if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed; _exit leaves the parent's copied state and exit handlers
        // alone, and 127 matches the shell's status for a command it could not run.
        _exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork failed";
}

RunningLoader::~RunningLoader() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void RunningLoader::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

ProcessResult RunningLoader::Finish() {
    int status = -1;
    // pid_ is cleared only once the child is reaped, so the destructor then neither kills nor
    // waits on it.
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return Collected(status, streams_);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        // The condition is checked before the deadline, so it runs at least once even with zero
        // patience.
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

const std::string Blink = std::string(QUORVEL_SOURCE_DIR) + "/examples/blink.hex";

std::string Sha256Sum(const std::string& path) {
    std::FILE* pipe = popen(("sha256sum " + Quote(path)).c_str(), "r");
    if (pipe == nullptr) return {};
    char digest[65] = {};
    // Reads just the 64 hex digits that lead sha256sum's line; a failed run yields a shorter or
    // empty string.
    const std::size_t got = std::fread(digest, 1, 64, pipe);
    pclose(pipe);
    return std::string(digest, got);
}

const std::string& BlinkSha256() {
    // Computed on the first call only; later calls return the same string.
    static const std::string digest = Sha256Sum(Blink);
    return digest;
}

const std::vector<std::uint8_t>& ExpectedImage() {
    static const std::vector<std::uint8_t> image = [] {
        ScratchFolder folder;
        const auto made = RunLoader({"image", Blink, "--output", folder.Path("image.bin")});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return ReadBytes(folder.Path("image.bin"));
    }();
    return image;
}

bool FlashHoldsImage(const std::uint8_t* flash, std::size_t size) {
    const auto& image = ExpectedImage();
    // The size checks come first, so std::equal never reads past the end of flash, and only an
    // image exactly UploadBytes long can match.
    return image.size() == UploadBytes && size >= UploadBytes &&
           std::equal(image.begin(), image.end(), flash);
}

}  // namespace quorvel::test
