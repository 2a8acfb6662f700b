// The window's font and the room its controls leave for their captions.
#pragma once

#include <QFont>
#include <QList>
#include <QRect>

#include "ui/window_facts.h"

class QWidget;

namespace quorvel {

// Where the layout's font is missing, the sans-serif stand-in shrinks in these steps down to
// SmallestFontPoints until every caption fits.
inline constexpr double FontPointStep = 0.5;

// The rectangle, in the control's own coordinates, in which a push button, check box or combo
// box draws its caption or field text with its current font and style.
QRect CaptionRoom(const QWidget& control);

// The text the control shows: a button's or check box's caption, a combo box's field text.
QString CaptionText(const QWidget& control);

// True when the control's text, in the control's font, fits whole inside CaptionRoom.
bool CaptionFits(const QWidget& control);

// Picks the window's font and sets it on `window` (its controls inherit it): the layout's font
// when installed, otherwise the largest sans-serif size up to 8 points that keeps the caption
// of every control in `controls` whole.
void ApplyWindowFont(QWidget& window, const QList<QWidget*>& controls);

}  // namespace quorvel
