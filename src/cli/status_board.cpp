/*
 * Shows the uploads of many adapters at once. On a terminal with progress on, Redraw lays out a
 * block of status lines plus a totals line sized to the terminal. Before Note, Table or the next
 * redraw print, Erase moves the cursor back over that block, counting wrapped rows. Otherwise
 * Changed prints one line per event, keyed by each adapter's Name in seen_, with its last 10 %
 * step in tenths_. drawn_ holds the column width of each line on screen, and rows_ and columns_
 * are read again when the terminal reports a resize.
 */
#include "cli/status_board.h"

#include <algorithm>
#include <chrono>

#include "cli/printable_text.h"
#include "i18n/translate.h"
#include "platform/process_info.h"

namespace quorvel::cli {

namespace {

// Shortest time between two redraws of the status lines, in milliseconds.
constexpr long long RedrawIntervalMs = 100;
// Rows assumed when the terminal does not say how many it has.
constexpr int DefaultRows = 24;
// Fewest lines of the block: one adapter line (or the count of those hidden) and the totals.
constexpr int FewestLines = 2;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Percent(const AdapterUpload& upload) {
    return upload.total <= 0
               ? 0
               : static_cast<int>(static_cast<std::int64_t>(upload.bytes) * 100 / upload.total);
}

}  // namespace

std::string AdapterUpload::Name() const {
    if (!serial.empty()) return serial;
    // An adapter with neither a serial nor a port is named by its index.
    return port.empty() ? Compose("adapter %1", {std::to_string(index)}) : port;
}

StatusBoard::StatusBoard(std::FILE* out, bool terminal, bool progress)
    : out_(out), terminal_(terminal && progress), progress_(progress) {
    if (!terminal_) return;
    platform::WatchTerminalSize();
    ReadSize();
}

void StatusBoard::ReadSize() {
    rows_ = platform::TerminalRows(out_);
    columns_ = platform::TerminalColumns(out_);
}

std::size_t StatusBoard::DrawnRows() const {
    std::size_t rows = 0;
    const auto columns = static_cast<std::size_t>(columns_);
    for (const std::size_t width : drawn_)
        rows += columns == 0 || width <= columns ? 1 : (width + columns - 1) / columns;
    return rows;
}

void StatusBoard::Erase() {
    if (!terminal_ || drawn_.empty()) return;
    // Up to the first status line, then clear to the end of the screen.
    std::fprintf(out_, "\x1b[%zuA\r\x1b[J", DrawnRows());
    drawn_.clear();
}

void StatusBoard::Note(const std::string& text) {
    Erase();
    std::fprintf(out_, "%s\n", Printable(TrText(text)).c_str());
    std::fflush(out_);
}

void StatusBoard::Changed(const AdapterUpload& upload) {
    if (terminal_) return;
    const std::string name = Printable(TrText(upload.Name()));
    auto found = std::find(seen_.begin(), seen_.end(), upload.Name());
    const bool first = found == seen_.end();
    if (first) {
        seen_.push_back(upload.Name());
        tenths_.push_back(0);
        // Points found at the new entry, since push_back may have moved the vector's storage.
        found = seen_.end() - 1;
    }
    const auto slot = static_cast<std::size_t>(found - seen_.begin());
    int& tenth = tenths_[slot];
    if (Ended(upload.outcome)) {
        std::fprintf(out_, "%s: %s\n", name.c_str(),
                     StatusText(upload).substr(name.size() + 2).c_str());
        // Forgotten once ended: the next attachment of this adapter starts afresh.
        seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(slot));
        tenths_.erase(tenths_.begin() + static_cast<std::ptrdiff_t>(slot));
    } else if (!progress_) {
        return;
    } else if (upload.outcome == Outcome::Uploading && first) {
        const std::string started = upload.number ? TrArgs("%1: started, unit number %2",
                                                           {name, std::to_string(*upload.number)})
                                                  : TrArgs("%1: started", {name});
        std::fprintf(out_, "%s\n", started.c_str());
    } else if (upload.outcome == Outcome::Uploading && Percent(upload) / 10 > tenth) {
        tenth = Percent(upload) / 10;
        std::fprintf(out_, "%s\n",
                     TrArgs("%1: %2% (%3 of %4 bytes)",
                            {name, std::to_string(Percent(upload)), std::to_string(upload.bytes),
                             std::to_string(upload.total)})
                         .c_str());
    } else {
        return;
    }
    std::fflush(out_);
}

std::vector<std::string> StatusBoard::BlockLines(const std::vector<const AdapterUpload*>& shown,
                                                 const RunTotals& totals, int rows, int columns) {
    // One row stays free for the cursor below the block, so the block never scrolls itself.
    const int usable = std::max((rows > 0 ? rows : DefaultRows) - 1, FewestLines);
    const auto adapterLines = static_cast<std::size_t>(usable - 1);
    std::vector<std::string> lines;
    if (shown.size() <= adapterLines) {
        for (const AdapterUpload* upload : shown) lines.push_back(StatusText(*upload));
    } else {
        for (std::size_t i = 0; i + 1 < adapterLines; ++i) lines.push_back(StatusText(*shown[i]));
        lines.push_back(TrArgs("... and %1 more adapters",
                               {std::to_string(shown.size() - (adapterLines - 1))}));
    }
    lines.push_back(TotalsText(totals));
    if (columns > 0) {
        // Lines are cut by columns rather than bytes, so the block wraps only when the column
        // count is unknown.
        for (std::string& line : lines) line = CutToWidth(line, static_cast<std::size_t>(columns));
    }
    return lines;
}

void StatusBoard::Redraw(const std::vector<const AdapterUpload*>& shown, const RunTotals& totals,
                         bool force) {
    if (!terminal_) return;
    const long long now = NowMs();
    // A resized terminal gets the block at its new size at once.
    const bool resized = platform::TerminalResized();
    if (resized) ReadSize();
    // A resize draws at once, even inside the interval.
    if (!force && !resized && now - lastDraw_ < RedrawIntervalMs) return;
    lastDraw_ = now;
    Erase();
    const auto lines = BlockLines(shown, totals, rows_, columns_);
    for (const std::string& line : lines) {
        std::fprintf(out_, "%s\n", line.c_str());
        // The width of each line is kept so that DrawnRows can count the rows it takes.
        drawn_.push_back(DisplayWidth(line));
    }
    std::fflush(out_);
}

void StatusBoard::Table(const std::vector<const AdapterUpload*>& uploads) {
    Erase();
    std::size_t width = 6;
    for (const AdapterUpload* upload : uploads)
        width = std::max(width, Printable(TrText(upload->Name())).size());
    // --all --port names ports, not serial numbers.
    const bool ports = !uploads.empty() && std::all_of(uploads.begin(), uploads.end(), [](auto* u) {
        return u->serial.empty() && !u->port.empty();
    });
    // A numbered run: each row's unit number ("-" for one that got none).
    std::size_t unitWidth = 0;
    for (const AdapterUpload* upload : uploads) {
        if (upload->number)
            unitWidth =
                std::max({unitWidth, std::size_t{4}, std::to_string(*upload->number).size()});
    }
    const auto unitCell = [&](const AdapterUpload* upload) {
        // When no upload in the run has a number, the unit column is left out entirely.
        if (unitWidth == 0) return std::string();
        // A null pointer stands for the header row, and a row without a number gets "-".
        std::string cell = upload && upload->number ? std::to_string(*upload->number)
                           : upload                 ? std::string("-")
                                                    : std::string(Tr("unit"));
        // Pads the cell with blanks to the column's width.
        cell.resize(unitWidth, ' ');
        return cell + "  ";
    };
    std::fprintf(out_, "%-*s  %s%-11s  %7s\n", static_cast<int>(width),
                 ports ? Tr("port") : Tr("serial"), unitCell(nullptr).c_str(), Tr("result"),
                 Tr("seconds"));
    for (const AdapterUpload* upload : uploads) {
        std::fprintf(out_, "%-*s  %s%-11s  %7.1f\n", static_cast<int>(width),
                     Printable(TrText(upload->Name())).c_str(), unitCell(upload).c_str(),
                     OutcomeName(upload->outcome), upload->seconds);
    }
    std::fflush(out_);
}

std::string StatusBoard::StatusText(const AdapterUpload& upload) {
    char text[64];
    std::string line = Printable(TrText(upload.Name())) + "  ";
    if (upload.number) line += TrArgs("unit %1", {std::to_string(*upload.number)}) + "  ";
    switch (upload.outcome) {
        case Outcome::Uploading:
            // The percentage is padded to three columns so the text after it keeps its place.
            std::snprintf(text, sizeof text, "%3d", Percent(upload));
            return line + TrArgs("uploading  %1%  %2/%3 bytes", {text, std::to_string(upload.bytes),
                                                                 std::to_string(upload.total)});
        case Outcome::Waiting:
            return line + Tr("waiting");
        case Outcome::Skipped:
            return line + TrArgs("skipped: %1", {Printable(TrText(upload.message))});
        default:
            break;
    }
    std::snprintf(text, sizeof text, "%.1f", upload.seconds);
    if (upload.outcome == Outcome::Finished) return line + TrArgs("finished (%1 s)", {text});
    const std::string message = Printable(TrText(upload.message));
    // Any other ended outcome is reported as failed.
    switch (upload.outcome) {
        case Outcome::NoAnswer:
            return line + TrArgs("no-answer: %1 (%2 s)", {message, text});
        case Outcome::Interrupted:
            return line + TrArgs("interrupted: %1 (%2 s)", {message, text});
        default:
            return line + TrArgs("failed: %1 (%2 s)", {message, text});
    }
}

std::string StatusBoard::TotalsText(const RunTotals& totals) {
    char rate[32];
    // 30 finished in 0.5 hours shows 60 per hour; zero elapsed hours shows 0 instead of dividing
    // by zero.
    const double perHour =
        totals.hours > 0 ? static_cast<double>(totals.finished) / totals.hours : 0;
    std::snprintf(rate, sizeof rate, "%.0f", perHour);
    return TrArgs("finished %1, failed %2, %3 per hour",
                  {std::to_string(totals.finished), std::to_string(totals.failed), rate});
}

}  // namespace quorvel::cli
