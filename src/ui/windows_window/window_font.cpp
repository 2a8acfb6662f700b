#include "ui/windows_window/window_font.h"

#include <string>

#include "platform/utf8_text.h"
#include "ui/window_facts.h"

namespace quorvel::win {

namespace {

// Typographic points per inch.
constexpr int PointsPerInch = 72;
// Layout pixels between a check box's box and its caption, after that caption, and around a
// button's caption.
constexpr int CaptionGap = 4;

HFONT MakeFont(int pixelHeight) {
    return CreateFontW(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, platform::WideFromUtf8(LayoutFontFamily).c_str());
}

int PixelsFromPoints(double points, UINT dpi) {
    return static_cast<int>(points * dpi / PointsPerInch + 0.5);
}

// The width the control leaves for its caption.
int CaptionRoom(const CaptionedControl& c, UINT dpi) {
    RECT rect{};
    GetClientRect(c.control, &rect);
    const int width = rect.right - rect.left;
    const int gap = MulDiv(CaptionGap, static_cast<int>(dpi), LayoutDotsPerInch);
    switch (c.kind) {
        case CaptionedControl::Kind::CheckBox:
            // A gap after the caption as well: the next check box sits right beside this one.
            return width - GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi) - 2 * gap;
        case CaptionedControl::Kind::ComboBox:
            return width - GetSystemMetricsForDpi(SM_CXVSCROLL, dpi) -
                   2 * GetSystemMetricsForDpi(SM_CXEDGE, dpi) - gap;
        case CaptionedControl::Kind::Label:
            return width;
        case CaptionedControl::Kind::Button:
            break;
    }
    return width - 2 * GetSystemMetricsForDpi(SM_CXEDGE, dpi) - 2 * gap;
}

bool CaptionsFit(HFONT font, UINT dpi, std::initializer_list<CaptionedControl> controls) {
    HDC dc = GetDC(nullptr);
    const HGDIOBJ before = SelectObject(dc, font);
    bool fit = true;
    for (const CaptionedControl& c : controls) {
        const std::wstring text = platform::WideFromUtf8(c.caption);
        SIZE size{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        fit = fit && size.cx <= CaptionRoom(c, dpi);
    }
    SelectObject(dc, before);
    ReleaseDC(nullptr, dc);
    return fit;
}

}  // namespace

HFONT MakeWindowFont(UINT dpi, std::initializer_list<CaptionedControl> controls) {
    const int smallest = PixelsFromPoints(SmallestFontPoints, dpi);
    for (int height = PixelsFromPoints(LayoutFontPoints, dpi); height > smallest; --height) {
        HFONT font = MakeFont(height);
        if (CaptionsFit(font, dpi, controls)) return font;
        DeleteObject(font);
    }
    return MakeFont(smallest);
}

}  // namespace quorvel::win
