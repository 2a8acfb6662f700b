// What upload --all / --each-new shows while children run: a status line per adapter redrawn in
// place on a terminal, plain lines otherwise, and the closing table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::cli {

// One adapter's upload as the parent sees it.
struct AdapterUpload {
    std::string serial;
    std::string state = "waiting";  // waiting, uploading, finished, no-answer, error, skipped
    std::int32_t bytes = 0;
    std::int32_t total = 0;
    std::string message;  // the result's message (or why it was skipped)
    double seconds = 0;
    int exitCode = -1;
    bool Done() const { return state != "waiting" && state != "uploading"; }
    bool Succeeded() const { return state == "finished"; }
};

class ManyDisplay {
  public:
    // `terminal`: `out` is an interactive terminal, so the status lines are redrawn in place.
    ManyDisplay(std::FILE* out, bool terminal);

    // A line of its own (a skipped adapter, a note), above the status lines.
    void Note(const std::string& text);
    // The adapter's state changed (plain output: a line at start, at each 10 % and at the end).
    void Changed(const AdapterUpload& upload);
    // Redraws the status lines of `uploads` on a terminal (at most every RedrawInterval).
    void Redraw(const std::vector<AdapterUpload>& uploads, bool force = false);
    // Leaves the status lines and prints the table: serial, result, seconds.
    void Table(const std::vector<AdapterUpload>& uploads);

    // The status line of one adapter, e.g. "QV000001  uploading   50%  16384/32576 bytes".
    static std::string StatusText(const AdapterUpload& upload);

  private:
    void Erase();

    std::FILE* out_;
    bool terminal_;
    std::size_t drawn_ = 0;          // status lines now on screen
    std::vector<int> tenths_;        // plain output: per adapter the last 10 % step printed
    std::vector<std::string> seen_;  // plain output: serials in the order first shown
    long long lastDraw_ = 0;
};

}  // namespace quorvel::cli
