/*
 * Helpers for the background-run tests. Line builds a simulator config whose "@/" placeholders
 * point into its scratch folder. Background starts the loader with that config path in the
 * environment, and its Collect drains output on each query, parsing only complete lines into JSON.
 * WaitFor, Count and Wait check those lines against conditions built with Has and Events.
 * ChildProcesses and ProcessEnded read /proc, so they work only on Linux.
 */
#include "line_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process_info.h"

namespace quorvel::test {

std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a bad line becomes a discarded value instead of throwing, so the
        // failure is reported and collection goes on.
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(parsed.contains("event")) << line;
        lines.push_back(parsed);
    }
    return lines;
}

std::vector<Json> Events(const std::vector<Json>& lines, const std::string& name,
                         const std::string& serial) {
    std::vector<Json> found;
    for (const Json& line : lines) {
        if (line.value("event", "") == name &&
            (serial.empty() || line.value("serial", "") == serial))
            found.push_back(line);
    }
    return found;
}

Line::Line(std::string adapters) {
    // Each pass searches from the start again; for example "flash_out = @/QV1.bin" becomes the
    // folder path plus "QV1.bin", since Path("") ends in "/".
    for (auto at = adapters.find("@/"); at != std::string::npos; at = adapters.find("@/"))
        adapters.replace(at, 2, folder.Path(""));
    config = folder.Write("sim.conf", "share_dir = " + folder.Path("") + "\n" + adapters);
}

std::vector<std::uint8_t> Line::Flash(const std::string& name) const {
    return ReadBytes(folder.Path(name));
}

void Line::Plug(const std::string& name) const {
    folder.Write(name, "attached");
}

void Line::Unplug(const std::string& name) const {
    std::filesystem::remove(folder.Path(name));
}

std::vector<long> ChildProcesses(long parent) {
    std::vector<long> children;
    const std::string id = std::to_string(parent);
    // The first thread's children file lists the process's children as whitespace-separated ids;
    // an unreadable file gives an empty list.
    std::ifstream in("/proc/" + id + "/task/" + id + "/children");
    for (long pid; in >> pid;) children.push_back(pid);
    return children;
}

bool ProcessEnded(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "PID (NAME) STATE ...": Z is a zombie.
    const auto close = stat.rfind(')');
    // A missing or empty stat has no ')' and counts as ended; rfind skips any ')' inside the name,
    // and the state letter sits two bytes after the last one.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

std::string Adapter(const std::string& serial, const std::string& extra) {
    return "adapter = " + serial + " | Quorvel USB adapter\nflash_out = @/" + serial + ".bin\n" +
           PatientBootloader + extra;
}

Background::Background(const Line& line, const std::vector<std::string>& arguments) {
    // The variable is set in the test process itself, before Start.
    platform::SetEnvironment("QUORVEL_SIM_CONFIG", line.config);
    std::string error;
    EXPECT_TRUE(process_.Start(QUORVEL_LOADER_PATH, arguments, error)) << error;
}

bool Background::WaitFor(const std::function<bool(const std::vector<Json>&)>& done) {
    // Polls every 20 ms for at most EventBound (90 s).
    const auto end = std::chrono::steady_clock::now() + EventBound;
    while (std::chrono::steady_clock::now() < end) {
        Collect();
        if (done(lines_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::size_t Background::Count(const std::string& event, const std::string& serial) {
    Collect();
    return Events(lines_, event, serial).size();
}

void Background::Signal(int signal) {
    if (process_.Id() > 0) kill(static_cast<pid_t>(process_.Id()), signal);
}

int Background::Wait() {
    int exitCode = -1;
    // The predicate ignores the lines and asks only whether the process finished; if the bound
    // passes first, -1 is returned.
    WaitFor([&](const std::vector<Json>&) { return process_.Finished(exitCode); });
    // Picks up anything printed between the last poll and the exit.
    Collect();
    return exitCode;
}

int Background::InterruptAndWait() {
    process_.Interrupt();
    return Wait();
}

void Background::Collect() {
    process_.ReadAvailable(out_, err_);
    // Only text up to a newline is parsed: with out_ "a\nb", "a\n" is parsed and "b" waits for its
    // newline on a later call.
    for (auto end = out_.find('\n'); end != std::string::npos; end = out_.find('\n')) {
        const auto parsed = JsonLines(out_.substr(0, end + 1));
        lines_.insert(lines_.end(), parsed.begin(), parsed.end());
        out_.erase(0, end + 1);
    }
}

std::function<bool(const std::vector<Json>&)> Has(const std::string& event,
                                                  const std::string& serial, std::size_t count) {
    // Captures by value, so the condition outlives the caller's strings.
    return [=](const std::vector<Json>& lines) {
        return Events(lines, event, serial).size() >= count;
    };
}

}  // namespace quorvel::test
