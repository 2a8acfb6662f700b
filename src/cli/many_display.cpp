/*
 * Shows the progress of several adapters' uploads on one stream. On a terminal, Redraw rewrites a
 * block of status lines in place, and Erase removes that block with cursor moves before Note or
 * Table print their own text. Otherwise Changed prints one plain line per event and keeps each
 * serial's last printed 10 % step in the parallel vectors seen_ and tenths_. drawn_ and lastDraw_
 * are the state that Redraw and Erase share.
 */
#include "cli/many_display.h"

#include <algorithm>
#include <chrono>

namespace quorvel::cli {

namespace {

// Shortest time between two redraws of the status lines, in milliseconds.
constexpr long long RedrawIntervalMs = 100;

// The steady clock is used so that a change of the wall clock cannot hold back or hurry the redraw
// interval.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Percent(const AdapterUpload& upload) {
    // A total of zero or less gives 0 instead of a division by zero, and the product is taken in
    // 64 bits so that bytes * 100 cannot overflow an int.
    return upload.total <= 0
               ? 0
               : static_cast<int>(static_cast<std::int64_t>(upload.bytes) * 100 / upload.total);
}

}  // namespace

ManyDisplay::ManyDisplay(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void ManyDisplay::Erase() {
    if (!terminal_ || drawn_ == 0) return;
    // Up to the first status line, then clear to the end of the screen.
    std::fprintf(out_, "\x1b[%zuA\r\x1b[J", drawn_);
    drawn_ = 0;
}

void ManyDisplay::Note(const std::string& text) {
    Erase();
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void ManyDisplay::Changed(const AdapterUpload& upload) {
    if (terminal_) return;
    auto found = std::find(seen_.begin(), seen_.end(), upload.serial);
    // For a new serial, found is end(), so slot is the old size, which is exactly the index the
    // push_back below gives it.
    const auto slot = static_cast<std::size_t>(found - seen_.begin());
    const bool first = found == seen_.end();
    if (first) {
        seen_.push_back(upload.serial);
        tenths_.push_back(0);
    }
    int& tenth = tenths_[slot];
    if (upload.Done()) {
        // Skips the "<serial>  " that StatusText puts first, so the serial is printed only once,
        // followed by a colon.
        std::fprintf(out_, "%s: %s\n", upload.serial.c_str(),
                     StatusText(upload).c_str() + upload.serial.size() + 2);
    } else if (upload.state == "uploading" && first) {
        std::fprintf(out_, "%s: started\n", upload.serial.c_str());
    } else if (upload.state == "uploading" && Percent(upload) / 10 > tenth) {
        tenth = Percent(upload) / 10;
        std::fprintf(out_, "%s: %d%% (%d of %d bytes)\n", upload.serial.c_str(), Percent(upload),
                     static_cast<int>(upload.bytes), static_cast<int>(upload.total));
    } else {
        return;
    }
    std::fflush(out_);
}

void ManyDisplay::Redraw(const std::vector<AdapterUpload>& uploads, bool force) {
    if (!terminal_) return;
    const long long now = NowMs();
    // force lets a caller draw at once, even inside the interval.
    if (!force && now - lastDraw_ < RedrawIntervalMs) return;
    lastDraw_ = now;
    Erase();
    for (const AdapterUpload& upload : uploads)
        std::fprintf(out_, "%s\n", StatusText(upload).c_str());
    drawn_ = uploads.size();
    std::fflush(out_);
}

void ManyDisplay::Table(const std::vector<AdapterUpload>& uploads) {
    Erase();
    // At least as wide as the "serial" heading.
    std::size_t width = 6;
    for (const AdapterUpload& upload : uploads) width = std::max(width, upload.serial.size());
    std::fprintf(out_, "%-*s  %-9s  %7s\n", static_cast<int>(width), "serial", "result", "seconds");
    for (const AdapterUpload& upload : uploads) {
        std::fprintf(out_, "%-*s  %-9s  %7.1f\n", static_cast<int>(width), upload.serial.c_str(),
                     upload.state.c_str(), upload.seconds);
    }
    std::fflush(out_);
}

std::string ManyDisplay::StatusText(const AdapterUpload& upload) {
    char text[64];
    std::string line = upload.serial + "  ";
    if (upload.state == "uploading") {
        std::snprintf(text, sizeof text, "uploading  %3d%%  %d/%d bytes", Percent(upload),
                      static_cast<int>(upload.bytes), static_cast<int>(upload.total));
        return line + text;
    }
    if (upload.state == "waiting") return line + "waiting";
    if (upload.state == "skipped") return line + "skipped: " + upload.message;
    std::snprintf(text, sizeof text, " (%.1f s)", upload.seconds);
    if (upload.Succeeded()) return line + "finished" + text;
    return line + upload.state + ": " + upload.message + text;
}

}  // namespace quorvel::cli
