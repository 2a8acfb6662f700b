/*
 * Builds event-log lines as text and appends them to the log file. Each Add appends a space and
 * key=value without quoting, so values must hold no spaces; EventLog writes a line with a newline,
 * then flushes.
 */
#include "sim_event_log.h"

namespace quorvel::sim {

LogLine::LogLine(Micros time, std::string_view name) : text_(std::to_string(time)) {
    text_ += ' ';
    text_ += name;
}

LogLine& LogLine::Add(std::string_view key, std::string_view value) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += value;
    return *this;
}

LogLine& LogLine::Add(std::string_view key, std::int64_t value) {
    return Add(key, std::string_view(std::to_string(value)));
}

LogLine& LogLine::AddHex(std::string_view key, const std::uint8_t* bytes, std::size_t size) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // Two digits per byte, high nibble first: 0x0A becomes 0A.
        hex += Digits[bytes[i] >> 4];
        hex += Digits[bytes[i] & 0x0F];
    }
    return Add(key, std::string_view(hex));
}

std::string HexAddress(std::size_t address) {
    char text[16];
    // At least four digits, zero-padded: 64 becomes 0x0040.
    std::snprintf(text, sizeof text, "0x%04zX", address);
    return text;
}

EventLog::~EventLog() {
    if (file_ != nullptr) std::fclose(file_);
}

bool EventLog::Open(const std::string& path) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void EventLog::Write(const LogLine& line) {
    // Lines are dropped silently while no log is open.
    if (file_ == nullptr) return;
    std::fputs(line.Text().c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace quorvel::sim
