// The Windows window's font: the layout's own, shrunk where a stand-in font would cut a caption.
#pragma once

#include <windows.h>

#include <initializer_list>

namespace quorvel::win {

// A control, how it lays out its caption, and its widest caption (UTF-8).
struct CaptionedControl {
    HWND control;
    enum class Kind { Button, CheckBox, ComboBox, Label } kind;
    const char* caption;
};

// Creates the window's font for `dpi`: the layout's font at 8 points when every caption of
// `controls` fits whole in its control, otherwise the largest height down to SmallestFontPoints
// at which they do (the smallest when none fits). The caller owns the font.
HFONT MakeWindowFont(UINT dpi, std::initializer_list<CaptionedControl> controls);

}  // namespace quorvel::win
