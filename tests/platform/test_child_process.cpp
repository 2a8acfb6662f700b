// ChildProcess: arguments reach the child as they are (no shell), its output and exit status come
// back, and signals reach its process group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace quorvel::platform {
namespace {

// Bound for a child to end: far above what it needs, far below a hang.
constexpr auto EndBound = std::chrono::seconds(60);

struct Ended {
    int exitCode = -1;
    std::string out;
    std::string err;
};

Ended WaitForEnd(ChildProcess& child) {
    Ended ended;
    const auto end = std::chrono::steady_clock::now() + EndBound;
    while (!child.Finished(ended.exitCode) && std::chrono::steady_clock::now() < end) {
        child.ReadAvailable(ended.out, ended.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.ReadAvailable(ended.out, ended.err);
    return ended;
}

TEST(ChildProcess, ArgumentsArriveUntouchedAndOutputAndExitStatusComeBack) {
    // Characters a shell would act on: a child that got them through one would not see this name.
    const std::string name = "/nonexistent/it's a \"file\"; $HOME *.hex";
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(
        child.Start(QUORVEL_LOADER_PATH, {"image", name, "--output", "/nonexistent/x"}, error))
        << error;
    EXPECT_TRUE(child.Running());
    const Ended ended = WaitForEnd(child);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(ended.exitCode, 2);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err.rfind("quorvel-loader: " + name + ":", 0), 0u) << ended.err;

    ChildProcess version;
    ASSERT_TRUE(version.Start(QUORVEL_LOADER_PATH, {"--version"}, error)) << error;
    const Ended shown = WaitForEnd(version);
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out.rfind("quorvel-loader ", 0), 0u) << shown.out;
}

struct SignalCase {
    const char* name;
    bool kill;     // Kill() instead of Interrupt()
    int exitCode;  // 128 + the signal
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class ChildProcessSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ChildProcessSignal, EndsTheChildsGroup) {
    const SignalCase& c = GetParam();
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start("/bin/sleep", {"60"}, error)) << error;
    int exitCode = -1;
    EXPECT_FALSE(child.Finished(exitCode));
    if (c.kill)
        child.Kill();
    else
        child.Interrupt();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForEnd(child).exitCode, c.exitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, EndBound);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildProcessSignal,
                         ::testing::Values(SignalCase{"Interrupt", false, 128 + SIGINT},
                                           SignalCase{"Kill", true, 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, AProgramThatCannotStartIsReported) {
    ChildProcess child;
    std::string error;
    EXPECT_FALSE(child.Start("/nonexistent/program", {}, error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
    EXPECT_FALSE(child.Running());
}

// A descriptor of the parent that is not close-on-exec (such as an open log) stays out of the
// child: only its standard input, output and error come through.
TEST(ChildProcess, InheritsNoDescriptorButItsOwnThree) {
    const int inherited = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(inherited, 3);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(
        child.Start("/bin/sh", {"-c", "ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo"}, error))
        << error;
    const Ended ended = WaitForEnd(child);
    close(inherited);
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    // The shell's own descriptors: 0, 1, 2 and whatever ls's pipe gave it (above those).
    EXPECT_EQ(ended.out.find(" " + std::to_string(inherited) + " "), std::string::npos)
        << ended.out;
    EXPECT_EQ(ended.out.rfind("0 1 2 ", 0), 0u) << ended.out;
}

TEST(ChildProcess, StandardInputIsTheInputGivenThenItsEnd) {
    // More than a pipe holds at once: the input goes out as the child takes it.
    std::string input;
    for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + i % 26);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "wc -c"}, error, input)) << error;
    const Ended ended = WaitForEnd(child);
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_EQ(std::stol(ended.out), 200000L) << ended.out;

    ChildProcess none;
    ASSERT_TRUE(none.Start("/bin/sh", {"-c", "wc -c"}, error)) << error;
    EXPECT_EQ(std::stol(WaitForEnd(none).out), 0L);
}

}  // namespace
}  // namespace quorvel::platform
