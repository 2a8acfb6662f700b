// Runs the quorvel-loader executable as a process and collects what it printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

struct ProcessResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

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

std::vector<std::uint8_t> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace quorvel::test
