// For the tests of upload --all / --each-new: simulated adapters shared by the parent and its
// children (share_dir), the program run in the background with its JSON lines collected as they
// come, and the lines picked apart.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "platform/child_process.h"

namespace quorvel::test {

using Json = nlohmann::json;

// Bound for a background run's event to come: far above a simulated upload, far below a hang.
inline constexpr auto EventBound = std::chrono::seconds(90);

// Realistic timing with a slow chip: an upload takes about 25 s, so that a test's Ctrl-C, signal
// or whole list run lands while it runs on any machine, however loaded. The tests end such an
// upload early; none waits for it to finish.
inline const std::string SlowTiming = "timing = realistic\nprogramming_ms = 50\n";

// Every line of `out` parsed as JSON; a line that does not parse fails the test.
std::vector<Json> JsonLines(const std::string& out);

// The lines of event `name` (and of `serial`, unless empty).
std::vector<Json> Events(const std::vector<Json>& lines, const std::string& name,
                         const std::string& serial = "");

// A simulator configuration shared by the parent and its children, in a scratch folder.
struct Line {
    ScratchFolder folder;
    std::string config;

    // `adapters`: the adapter lines; "@/" stands for the folder.
    explicit Line(std::string adapters);
    std::string Environment() const { return "QUORVEL_SIM_CONFIG=" + config; }
    std::vector<std::uint8_t> Flash(const std::string& name) const;
    void Plug(const std::string& name) const;
    void Unplug(const std::string& name) const;
};

// The process ids of `parent`'s children (Linux: /proc).
std::vector<long> ChildProcesses(long parent);
// True once process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ProcessEnded(long pid);

// The bootloader's wait for the probe in these tests' adapters. The chip's own 2 s counts on the
// steady clock while the host may not run: a loaded test machine can stall a whole upload process
// for longer than that between the reset and its next probe, and the chip then starts its
// firmware and never answers. A production host does not stall for seconds; the 2 s itself and
// what follows it are tested with the simulated adapter's own tests and the single uploads.
inline const std::string PatientBootloader = "probe_window_ms = 600000\n";

// An adapter's configuration lines: its serial number, its flash dump in the folder, the
// patient bootloader, `extra` (which may set its own probe window).
std::string Adapter(const std::string& serial, const std::string& extra = "");

// quorvel-loader started in the background, its JSON lines collected as they come.
class Background {
  public:
    Background(const Line& line, const std::vector<std::string>& arguments);

    // Waits until `done` holds for the lines so far; false when the bound passed first.
    bool WaitFor(const std::function<bool(const std::vector<Json>&)>& done);

    std::size_t Count(const std::string& event, const std::string& serial);

    // Ctrl-C to the program's process group.
    void Interrupt() { process_.Interrupt(); }
    // `signal` to the program alone (not its children).
    void Signal(int signal);

    // Ctrl-C to the program's process group, then its exit status.
    int InterruptAndWait();
    // Waits for the program to end; its exit status.
    int Wait();

    long Id() const { return process_.Id(); }
    const std::vector<Json>& Lines() const { return lines_; }
    const std::string& Err() const { return err_; }

  private:
    void Collect();

    platform::ChildProcess process_;
    std::string out_;
    std::string err_;
    std::vector<Json> lines_;
};

// A condition for Background::WaitFor: at least `count` events `event` of `serial`.
std::function<bool(const std::vector<Json>&)> Has(const std::string& event,
                                                  const std::string& serial, std::size_t count = 1);

}  // namespace quorvel::test
