// JSON lines on standard output for --json: one object a line, each written whole and flushed.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::cli {

// Writes `object` as one line on standard output and flushes it. Text that is not UTF-8 is
// replaced, never thrown over.
void WriteJsonLine(const nlohmann::ordered_json& object);

// The same object as the line WriteJsonLine writes, without the line break.
std::string JsonLineText(const nlohmann::ordered_json& object);

// Result statuses of the "result" event.
inline constexpr const char* StatusFinished = "finished";
inline constexpr const char* StatusNoAnswer = "no-answer";
inline constexpr const char* StatusError = "error";

// {"event":"adapter","index":..,"serial":..,"description":..}
nlohmann::ordered_json AdapterEvent(std::int32_t index, const std::string& serial,
                                    const std::string& description);

// {"event":"result","status":..,"message":..,"exit":..,"seconds":..}
nlohmann::ordered_json ResultEvent(const std::string& status, const std::string& message,
                                   int exitCode, double seconds);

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
