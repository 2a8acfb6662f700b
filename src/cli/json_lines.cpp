/*
 * Formats and writes the --json events: each object is dumped compactly as one line, written and
 * flushed on standard output, while JsonProgress throttles the progress events.
 */
#include "cli/json_lines.h"

#include <cstdio>

namespace quorvel::cli {

std::string JsonLineText(const nlohmann::ordered_json& object) {
    // Indent -1 keeps the object on one line; non-ASCII is written as UTF-8, and invalid UTF-8 is
    // replaced instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void WriteJsonLine(const nlohmann::ordered_json& object) {
    const std::string line = JsonLineText(object) + "\n";
    // One write of the whole line: a reader never sees half an object.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

nlohmann::ordered_json AdapterEvent(std::int32_t index, const std::string& serial,
                                    const std::string& description) {
    return {
        {"event", "adapter"}, {"index", index}, {"serial", serial}, {"description", description}};
}

nlohmann::ordered_json ResultEvent(Outcome outcome, const std::string& message, int exitCode,
                                   double seconds, const std::string& sha256) {
    nlohmann::ordered_json event = {{"event", "result"},
                                    {"status", OutcomeName(outcome)},
                                    {"message", message},
                                    {"exit", exitCode},
                                    {"seconds", seconds}};
    // An empty digest leaves the key out altogether.
    if (!sha256.empty()) event["sha256"] = sha256;
    return event;
}

nlohmann::ordered_json NoteEvent(const std::string& message) {
    return {{"event", "note"}, {"message", message}};
}

void JsonProgress::Start() {
    start_ = std::chrono::steady_clock::now();
    last_ = start_;
    // -1 marks that no progress event has been written yet.
    lastBytes_ = -1;
}

void JsonProgress::Update(std::int32_t bytes, std::int32_t total) {
    // A repeated byte count is always skipped, even when the interval has passed.
    if (bytes == lastBytes_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first event waits for a tenth of the total; later ones for a tenth more. With total
    // 1000, events come at 100 bytes, then at 200 or more, unless 500 ms pass first. int64 keeps
    // bytes*10 from overflowing.
    const bool tenth = lastBytes_ < 0 ? bytes > 0 && static_cast<std::int64_t>(bytes) * 10 >= total
                                      : static_cast<std::int64_t>(bytes - lastBytes_) * 10 >= total;
    // bytes >= total forces the final event however little was added.
    if (!(tenth || now - last_ >= Interval || bytes >= total)) return;
    last_ = now;
    lastBytes_ = bytes;
    WriteJsonLine({{"event", "progress"},
                   {"bytes", bytes},
                   {"total", total},
                   {"elapsed", std::chrono::duration<double>(now - start_).count()}});
}

}  // namespace quorvel::cli
