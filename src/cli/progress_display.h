// The upload's progress for quorvel-loader upload: a redrawn line on a terminal, a plain line
// at every 10 % otherwise, and a line for each block resend.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quorvel::cli {

class ProgressDisplay {
  public:
    // `showProgress` false (--quiet) drops the bar and the 10 % lines; resends are still shown.
    // `terminal`: whether `out` is an interactive terminal (the bar is then redrawn in place).
    ProgressDisplay(std::FILE* out, bool terminal, bool showProgress);

    // The transfer started now.
    void Start();
    // `bytes` of `total` image bytes have been sent.
    void Update(std::int32_t bytes);
    // The block at `offset` is sent again, as transmission `attempt` of `attempts`.
    void Resend(std::int32_t offset, std::int32_t attempt, std::int32_t attempts, bool wrongReply);
    // The transfer ended: leaves the bar's line (when one is drawn) so that text can follow.
    void Finish();

    // The bar's text: "[#####-----]  16384/32576 bytes  50%  0:12".
    static std::string BarText(std::int32_t bytes, std::int32_t total,
                               std::chrono::steady_clock::duration elapsed);
    // The plain line: "16% (5248 of 32576 bytes, 2.1 s)".
    static std::string PlainText(std::int32_t bytes, std::int32_t total,
                                 std::chrono::steady_clock::duration elapsed);
    // The resend line: "block 0x1F40: no answer, resending (attempt 2 of 11)".
    static std::string ResendText(std::int32_t offset, std::int32_t attempt, std::int32_t attempts,
                                  bool wrongReply);

  private:
    void Draw();
    void ClearLine();

    std::FILE* out_;
    bool terminal_;
    bool showProgress_;
    std::int32_t bytes_ = 0;
    int lastTenth_ = 0;           // plain output: the last 10 % step printed
    std::size_t drawnWidth_ = 0;  // terminal: characters of the bar now on screen
    std::string drawn_;           // terminal: the bar's text now on screen
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace quorvel::cli
