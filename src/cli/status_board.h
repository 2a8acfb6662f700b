// What upload --all / --each-new shows while children run: on a terminal a block of status lines
// redrawn in place (one line per adapter attached now and a totals line, never taller than the
// terminal), plain lines otherwise, and the closing table. Text from the adapters and the children
// is shown with its control characters escaped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/upload_outcome.h"

namespace quorvel::cli {

// One adapter's upload as the parent sees it.
struct AdapterUpload {
    std::string serial;       // "" for an adapter without one (then skipped)
    std::int32_t index = -1;  // its place in the list it was found in
    std::string description;
    std::string port;  // the serial port, through the serial ports
    Outcome outcome = Outcome::Waiting;
    std::int32_t bytes = 0;
    std::int32_t total = 0;
    std::string message;  // the result's message (or why it was skipped)
    double seconds = 0;
    int exitCode = -1;
    int resends = 0;
    std::optional<std::int64_t> number;  // its unit number, reserved before its child started
    bool unresolved = false;  // its child ended without a result: how far it got is unknown

    // The serial number; without one, the port named by --port, or "adapter N" (its index).
    std::string Name() const;
};

// The totals line of the status block: uploads finished and failed so far, and the rate.
struct RunTotals {
    std::size_t finished = 0;
    std::size_t failed = 0;  // no answer, failed or interrupted
    double hours = 0;        // since the run started
};

class StatusBoard {
  public:
    // `terminal`: `out` is an interactive terminal, so the status lines are redrawn in place.
    // `progress` false (--quiet): no status lines and no progress lines, only each result.
    StatusBoard(std::FILE* out, bool terminal, bool progress = true);

    // A line of its own (a skipped adapter, a note), above the status lines.
    void Note(const std::string& text);
    // The adapter's state changed (plain output: a line at start, at each 10 % and at the end).
    void Changed(const AdapterUpload& upload);
    // Redraws the status block on a terminal (at most every RedrawInterval unless `force`).
    void Redraw(const std::vector<const AdapterUpload*>& shown, const RunTotals& totals,
                bool force = false);
    // Leaves the status block and prints the table: serial, unit number (when any has one),
    // result, seconds.
    void Table(const std::vector<const AdapterUpload*>& uploads);

    // The status line of one adapter, e.g. "QV000001  uploading   50%  16384/32576 bytes", or
    // with its unit number "QV000001  unit 42  uploading   50%  16384/32576 bytes".
    static std::string StatusText(const AdapterUpload& upload);
    // "finished 12, failed 1, 240 per hour".
    static std::string TotalsText(const RunTotals& totals);
    // The status block for a terminal of `rows` rows and `columns` columns (0: unknown): a line
    // per shown adapter and the totals line, at most rows - 1 lines in all (adapters beyond that
    // are counted in one line), each cut to the columns by its display width, so that every line
    // takes one row and the block never scrolls the screen.
    static std::vector<std::string> BlockLines(const std::vector<const AdapterUpload*>& shown,
                                               const RunTotals& totals, int rows, int columns = 0);

  private:
    void Erase();

    std::FILE* out_;
    bool terminal_;
    bool progress_;
    // The rows the status lines now on screen take at the terminal's width now (more than their
    // number when a narrower terminal wrapped them).
    std::size_t DrawnRows() const;
    // The terminal's size, read at the start and again after each change (0: unknown).
    void ReadSize();

    std::vector<std::size_t> drawn_;  // display widths of the status lines now on screen
    int rows_ = 0;
    int columns_ = 0;
    std::vector<int> tenths_;        // plain output: per adapter the last 10 % step printed
    std::vector<std::string> seen_;  // plain output: serials of the uploads running now
    long long lastDraw_ = 0;
};

}  // namespace quorvel::cli
