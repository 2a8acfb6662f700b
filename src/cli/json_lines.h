// JSON lines on standard output for --json: one object a line, each written whole and flushed.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/upload_outcome.h"

namespace quorvel::cli {

// Writes `object` as one line on standard output and flushes it. Text that is not UTF-8 is
// replaced, never thrown over.
void WriteJsonLine(const nlohmann::ordered_json& object);

// The same object as the line WriteJsonLine writes, without the line break.
std::string JsonLineText(const nlohmann::ordered_json& object);

// {"event":"adapter","index":..,"serial":..,"description":..}
nlohmann::ordered_json AdapterEvent(std::int32_t index, const std::string& serial,
                                    const std::string& description);

// {"event":"result","status":..,"message":..,"exit":..,"seconds":..,"sha256":..}; the digest
// only when the file was read.
nlohmann::ordered_json ResultEvent(Outcome outcome, const std::string& message, int exitCode,
                                   double seconds, const std::string& sha256);

// {"event":"note","message":..}: something the operator should know that is no error.
nlohmann::ordered_json NoteEvent(const std::string& message);

// Decides when a "progress" event is due: when the bytes sent grew by at least a tenth of the
// total or half a second passed since the last one, and once at the end.
class JsonProgress {
  public:
    // The transfer started now: the elapsed seconds count from here.
    void Start();
    // Writes a "progress" event for `bytes` of `total` when one is due.
    void Update(std::int32_t bytes, std::int32_t total);

    // Shortest time between two progress events when less than a tenth was sent.
    static constexpr std::chrono::milliseconds Interval{500};

  private:
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_{};
    std::int32_t lastBytes_ = -1;
};

}  // namespace quorvel::cli
