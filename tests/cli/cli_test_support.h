// Runs the quorvel-loader executable as a process and collects what it printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::test {

struct ProcessResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    int signal = 0;   // the signal that ended it; 0 when it exited
};

// For a failure message: the exit status (or signal), then both streams in full.
std::ostream& operator<<(std::ostream& out, const ProcessResult& result);

// Runs quorvel-loader with `arguments` (each quoted for the shell) and waits for it.
ProcessResult RunLoader(const std::vector<std::string>& arguments,
                        const std::string& environment = "");

// A fresh folder for one test's files, removed with the object.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const;

  private:
    std::string folder_;
};

// quorvel-loader started with `arguments` and left running, so that a test can act on it (send
// it a signal) once it reached a point the test waits for.
class RunningLoader {
  public:
    RunningLoader(const std::vector<std::string>& arguments, const std::string& environment = "");
    // Ends (SIGKILL) and reaps a process that Finish() did not wait for.
    ~RunningLoader();
    RunningLoader(const RunningLoader&) = delete;
    RunningLoader& operator=(const RunningLoader&) = delete;

    // Sends `signal` (SIGINT, ...) to the process.
    void Signal(int signal);
    // Waits for the process to end and collects what it printed.
    ProcessResult Finish();

  private:
    ScratchFolder streams_;
    int pid_ = -1;
};

// Polls `condition` until it holds or `patience` ran out; returns whether it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds patience = std::chrono::seconds(60));

std::vector<std::uint8_t> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);

// examples/blink.hex in the source tree: the firmware the end-to-end uploads write.
extern const std::string Blink;
// The digest `sha256sum` prints for the file at `path` (the system's own program, not ours).
std::string Sha256Sum(const std::string& path);
// Sha256Sum(Blink).
const std::string& BlinkSha256();
// Bytes an upload writes: flash 0x0000..0x7F3F.
inline constexpr std::size_t UploadBytes = 0x7F40;
// The bytes an upload of blink.hex must leave in flash, from the image command.
const std::vector<std::uint8_t>& ExpectedImage();
// True when the first UploadBytes of `flash` are ExpectedImage().
bool FlashHoldsImage(const std::uint8_t* flash, std::size_t size);
inline bool FlashHoldsImage(const std::vector<std::uint8_t>& flash) {
    return FlashHoldsImage(flash.data(), flash.size());
}

}  // namespace quorvel::test
