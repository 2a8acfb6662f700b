// Test helpers around the simulated adapter: a configuration file in a fresh folder, named in
// QUORVEL_SIM_CONFIG, and the event log read back as records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvel::simtest {

// One line of the event log: "TIME NAME key=value ...".
struct LogRecord {
    std::int64_t time = 0;
    std::string name;
    std::map<std::string, std::string> fields;

    // The field's value, or "" when the line has none.
    std::string Field(const std::string& key) const;
    bool IsCall() const { return name.rfind("FT_", 0) == 0; }
};

// A configuration for the simulated adapter in a folder of its own. Construct it before the
// library's first call (each test runs in a fresh process).
class SimSession {
  public:
    // Writes `settings` ("{dir}" standing for the session's folder) plus
    // "log = <folder>/events.log", and names the file in QUORVEL_SIM_CONFIG.
    explicit SimSession(const std::string& settings);
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    // A path inside the session's folder (for flash_out and similar keys).
    std::string PathOf(const std::string& file) const;

    // Every line of the event log so far.
    std::vector<LogRecord> Log() const;
    // The driver calls of the log, optionally only those after the first `skip` calls.
    std::vector<LogRecord> Calls(std::size_t skip = 0) const;
    // The names of Calls(skip).
    std::vector<std::string> CallNames(std::size_t skip = 0) const;
    // The names of the chip events (lines that are not calls), e.g. "reset", "bootloader".
    std::vector<std::string> ChipEvents() const;
    // The bytes of a file in the folder (a flash dump).
    std::vector<std::uint8_t> ReadBytes(const std::string& file) const;

  private:
    std::string folder_;
};

// Parses one log line; false when it does not have the log's form.
bool ParseLogLine(const std::string& line, LogRecord& record);

}  // namespace quorvel::simtest
