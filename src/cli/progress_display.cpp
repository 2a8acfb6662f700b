/*
 * Shows one upload's progress. Start stamps the start time and resets the counters, and it comes
 * before Update. On a terminal, Update redraws the bar in place through Draw at most every 100 ms;
 * otherwise it prints a plain line at each new 10 % step. Resend prints a line above the bar, and
 * Finish ends the bar's line. drawn_ and drawnWidth_ remember what is on screen, so Draw can skip
 * unchanged text and blank out the tail of a longer earlier line.
 */
#include "cli/progress_display.h"

#include <algorithm>

#include "i18n/translate.h"
#include "image/flash_image.h"

namespace quorvel::cli {

namespace {

// Characters of the bar between its brackets.
constexpr int BarWidth = 30;
// A full bar of each mark; the bar prints the leading part of each.
constexpr char FilledRow[] = "##############################";
constexpr char EmptyRow[] = "------------------------------";
static_assert(sizeof FilledRow == BarWidth + 1 && sizeof EmptyRow == BarWidth + 1);
// Shortest time between two redraws of the bar (the elapsed time shows whole seconds).
constexpr auto RedrawInterval = std::chrono::milliseconds(100);

// Update measures every percentage against this whole upload size, not against a total passed in.
constexpr auto Total = static_cast<std::int32_t>(UploadSize);

int Percent(std::int32_t bytes, std::int32_t total) {
    // The product is taken in 64 bits so that bytes * 100 cannot overflow, and a total of zero or
    // less gives 0.
    return total <= 0 ? 0 : static_cast<int>(static_cast<std::int64_t>(bytes) * 100 / total);
}

std::string Format(const char* format, auto... values) {
    char text[160];
    // snprintf cuts off text longer than the buffer instead of writing past it.
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, bool showProgress)
    : out_(out), terminal_(terminal), showProgress_(showProgress) {}

void ProgressDisplay::Start() {
    start_ = std::chrono::steady_clock::now();
    bytes_ = 0;
    lastTenth_ = 0;
    if (showProgress_ && terminal_) Draw();
}

void ProgressDisplay::Update(std::int32_t bytes) {
    bytes_ = bytes;
    if (!showProgress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (terminal_) {
        // Reaching Total draws even inside the interval, so the bar is never left short of its
        // end.
        if (now - lastDraw_ >= RedrawInterval || bytes == Total) Draw();
        return;
    }
    // 5248 of 32576 bytes is 16 %, which is step 1; because lastTenth_ starts at 0, no line is
    // printed for 0 %.
    const int tenth = Percent(bytes, Total) / 10;
    if (tenth > lastTenth_) {
        lastTenth_ = tenth;
        std::fprintf(out_, "%s\n", PlainText(bytes, Total, now - start_).c_str());
        std::fflush(out_);
    }
}

void ProgressDisplay::Resend(std::int32_t offset, std::int32_t attempt, std::int32_t attempts,
                             bool wrongReply) {
    // The bar is wiped, the resend line is printed where it was, and the bar is drawn again below
    // it, so the bar stays the last line.
    const bool redraw = showProgress_ && terminal_ && drawnWidth_ > 0;
    if (redraw) ClearLine();
    std::fprintf(out_, "%s\n", ResendText(offset, attempt, attempts, wrongReply).c_str());
    if (redraw) Draw();
    std::fflush(out_);
}

void ProgressDisplay::Finish() {
    // Nothing to end when no bar has been drawn.
    if (!(showProgress_ && terminal_) || drawnWidth_ == 0) return;
    Draw();
    std::fputc('\n', out_);
    std::fflush(out_);
    // Zero marks the line as left behind, so a later Resend does not wipe the text that follows
    // it.
    drawnWidth_ = 0;
}

void ProgressDisplay::Draw() {
    lastDraw_ = std::chrono::steady_clock::now();
    const std::string text = BarText(bytes_, Total, lastDraw_ - start_);
    // Unchanged text is not rewritten; the drawnWidth_ > 0 test makes sure a bar wiped by
    // ClearLine is drawn again.
    if (text == drawn_ && drawnWidth_ > 0) return;
    // Blanks cover the rest of a longer line drawn before.
    const std::size_t pad = drawnWidth_ > text.size() ? drawnWidth_ - text.size() : 0;
    std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    std::fflush(out_);
    drawn_ = text;
    drawnWidth_ = text.size();
}

void ProgressDisplay::ClearLine() {
    std::fprintf(out_, "\r%*s\r", static_cast<int>(drawnWidth_), "");
    drawn_.clear();
    drawnWidth_ = 0;
}

std::string ProgressDisplay::BarText(std::int32_t bytes, std::int32_t total,
                                     std::chrono::steady_clock::duration elapsed) {
    const int percent = std::clamp(Percent(bytes, total), 0, 100);
    // At 50 % this fills 15 of the 30 characters, and the %.*s precision prints that many
    // characters from each row.
    const int filled = percent * BarWidth / 100;
    // Elapsed time is shown as minutes and seconds, so 72 s shows as 1:12.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return Format("[%.*s%.*s]  ", filled, FilledRow, BarWidth - filled, EmptyRow) +
           TrArgs("%1/%2 bytes", {Format("%5d", static_cast<int>(bytes)), std::to_string(total)}) +
           Format("  %3d%%  %lld:%02lld", percent, static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
}

std::string ProgressDisplay::PlainText(std::int32_t bytes, std::int32_t total,
                                       std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return TrArgs("%1% (%2 of %3 bytes, %4 s)",
                  {std::to_string(Percent(bytes, total)), std::to_string(bytes),
                   std::to_string(total), Format("%.1f", seconds)});
}

std::string ProgressDisplay::ResendText(std::int32_t offset, std::int32_t attempt,
                                        std::int32_t attempts, bool wrongReply) {
    return TrArgs("block %1: %2, resending (attempt %3 of %4)",
                  {Format("0x%04X", static_cast<unsigned>(offset)),
                   wrongReply ? Tr("wrong reply") : Tr("no answer"), std::to_string(attempt),
                   std::to_string(attempts)});
}

}  // namespace quorvel::cli
