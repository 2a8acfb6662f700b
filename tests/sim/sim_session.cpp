/*
 * Gives each test a temporary folder, named from the process id and a per-process counter, holding
 * a sim.conf that points the log at events.log and carries the caller's settings. The environment
 * variable names that file for the simulated library. Log() parses events.log line by line into
 * LogRecords, and Calls, CallNames and ChipEvents filter that list by IsCall. The destructor
 * deletes the folder.
 */
#include "sim_session.h"

#include <stdlib.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quorvel::simtest {

namespace fs = std::filesystem;

namespace {

// The process id keeps folders of test processes that run at the same time apart.
int ProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return getpid();
#endif
}

// Sets the variable for this process and the libraries it loads.
void SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

std::string LogRecord::Field(const std::string& key) const {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// Splits on whitespace, so "120 FT_Write length=69" gives time 120, name FT_Write and fields
// {length: 69}. A word is split at its first '=', so a value may be empty. A time that is not a
// number or a word without '=' returns false.
bool ParseLogLine(const std::string& line, LogRecord& record) {
    std::istringstream in(line);
    std::string time;
    if (!(in >> time >> record.name)) return false;
    try {
        record.time = std::stoll(time);
    } catch (const std::exception&) {
        return false;
    }
    record.fields.clear();
    for (std::string word; in >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) return false;
        record.fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return true;
}

SimSession::SimSession(const std::string& settings) {
    // The counter separates sessions within one process, and remove_all clears a folder left
    // behind by an earlier process that had the same id.
    static std::atomic<int> counter{0};
    folder_ = (fs::temp_directory_path() /
               ("quorvel_sim_" + std::to_string(ProcessId()) + "_" + std::to_string(counter++)))
                  .string();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::string text = settings;
    // Each "{dir}" is replaced, so "flash_out = {dir}/flash.bin" names flash.bin inside the
    // session folder.
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
        text.replace(at, 5, folder_);
    const std::string config = PathOf("sim.conf");
    std::ofstream(config) << "log = " << PathOf("events.log") << "\n" << text << "\n";
    SetEnvironment("QUORVEL_SIM_CONFIG", config);
}

SimSession::~SimSession() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(folder_, error);
}

std::string SimSession::PathOf(const std::string& file) const {
    return (fs::path(folder_) / file).string();
}

std::vector<LogRecord> SimSession::Log() const {
    // With no log file yet, getline reads nothing and the result is empty.
    std::ifstream in(PathOf("events.log"));
    std::vector<LogRecord> records;
    for (std::string line; std::getline(in, line);) {
        LogRecord record;
        if (!ParseLogLine(line, record)) throw std::runtime_error("bad log line: " + line);
        records.push_back(record);
    }
    return records;
}

std::vector<LogRecord> SimSession::Calls(std::size_t skip) const {
    std::vector<LogRecord> calls;
    for (const LogRecord& record : Log())
        if (record.IsCall()) calls.push_back(record);
    // The skip is clamped to the number of calls, so a skip larger than that count leaves the
    // result empty.
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls.size())));
    return calls;
}

std::vector<std::string> SimSession::CallNames(std::size_t skip) const {
    std::vector<std::string> names;
    for (const LogRecord& record : Calls(skip)) names.push_back(record.name);
    return names;
}

std::vector<std::string> SimSession::ChipEvents() const {
    std::vector<std::string> names;
    for (const LogRecord& record : Log())
        if (!record.IsCall()) names.push_back(record.name);
    return names;
}

std::vector<std::uint8_t> SimSession::ReadBytes(const std::string& file) const {
    std::ifstream in(PathOf(file), std::ios::binary);
    // A missing file reads as no bytes.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quorvel::simtest
