// The event log: one text line per driver call and per chip event, "TIME NAME key=value ...".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim_timing.h"

namespace quorvel::sim {

// One line under construction; written by EventLog::Write.
class LogLine {
  public:
    LogLine(Micros time, std::string_view name);
    LogLine& Add(std::string_view key, std::string_view value);
    LogLine& Add(std::string_view key, std::int64_t value);
    // Bytes as contiguous upper-case hex.
    LogLine& AddHex(std::string_view key, const std::uint8_t* bytes, std::size_t size);
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

// "0x0040"-style address text.
std::string HexAddress(std::size_t address);

// Appends lines to the log file, flushing each, so that another reader sees every line at once.
// Not thread-safe by itself: the driver's lock covers it.
class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Starts a new log at `path` (truncating it); false when it cannot be created.
    bool Open(const std::string& path);
    bool IsOpen() const { return file_ != nullptr; }
    void Write(const LogLine& line);

  private:
    std::FILE* file_ = nullptr;
};

}  // namespace quorvel::sim
