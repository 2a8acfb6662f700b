/*
 * Judges whether each control's caption fits the room its style gives it, and uses that to choose
 * the window's font. ApplyWindowFont sets the layout family at its own size when the font database
 * has it. Otherwise it steps a sans-serif font down from LayoutFontPoints, setting it on the
 * window each time and asking CaptionFits of every listed control. CaptionFits compares the width
 * and line height of CaptionText against CaptionRoom. The loop relies on the controls inheriting
 * the window's font, since CaptionFits measures with each control's own font.
 */
#include "ui/window/window_font.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

namespace quorvel {

namespace {

// Blank pixels a line edit keeps on each side of its text inside its frame.
constexpr int LineEditTextMargin = 2;

// initFrom copies the widget's rectangle, state and font metrics; the caption is added by hand,
// since initFrom leaves it out.
QStyleOptionButton ButtonOption(const QAbstractButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    return option;
}

}  // namespace

QRect CaptionRoom(const QWidget& control) {
    const QStyle* style = control.style();
    if (const auto* check = qobject_cast<const QCheckBox*>(&control)) {
        const QStyleOptionButton option = ButtonOption(*check);
        return style->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
    }
    if (const auto* button = qobject_cast<const QPushButton*>(&control)) {
        const QStyleOptionButton option = ButtonOption(*button);
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(&control)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        option.frame = combo->hasFrame();
        const QRect field = style->subControlRect(QStyle::CC_ComboBox, &option,
                                                  QStyle::SC_ComboBoxEditField, combo);
        // The field is narrowed by LineEditTextMargin on each side, so a field 100 pixels wide
        // leaves 96 for text.
        return field.adjusted(LineEditTextMargin, 0, -LineEditTextMargin, 0);
    }
    // Labels and any other widget get their contents rectangle, the area inside their frame and
    // margins.
    return control.contentsRect();
}

QString VisibleCaption(const QString& caption) {
    QString shown;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        // '&' marks the mnemonic's letter; "&&" is a '&' shown.
        if (caption[i] == QLatin1Char('&') && ++i >= caption.size()) break;
        shown.append(caption[i]);
    }
    return shown;
}

QString CaptionText(const QWidget& control) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(&control))
        return VisibleCaption(button->text());
    if (const auto* combo = qobject_cast<const QComboBox*>(&control)) return combo->currentText();
    if (const auto* label = qobject_cast<const QLabel*>(&control)) {
        // Only a label with a buddy has its '&' marks stripped; without one the text is measured
        // as stored.
        return label->buddy() != nullptr ? VisibleCaption(label->text()) : label->text();
    }
    // Other widgets measure as an empty string, so only their line height is checked.
    return {};
}

bool CaptionFits(const QWidget& control) {
    const QFontMetrics metrics(control.font());
    const QRect room = CaptionRoom(control);
    return metrics.horizontalAdvance(CaptionText(control)) <= room.width() &&
           metrics.height() <= room.height();
}

void ApplyWindowFont(QWidget& window, const QList<QWidget*>& controls) {
    const QString layoutFamily = QString::fromUtf8(LayoutFontFamily);
    if (QFontDatabase::hasFamily(layoutFamily)) {
        window.setFont(QFont(layoutFamily, static_cast<int>(LayoutFontPoints)));
        return;
    }
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // With the header's values this tries 8, 7.5, 7, 6.5, 6, 5.5 and 5 points; if none fits, the
    // window keeps the last size set.
    for (double points = LayoutFontPoints; points >= SmallestFontPoints; points -= FontPointStep) {
        font.setPointSizeF(points);
        window.setFont(font);
        bool allFit = true;
        // Once one control fails, && skips measuring the rest for this size.
        for (const QWidget* control : controls) allFit = allFit && CaptionFits(*control);
        if (allFit) return;
    }
}

}  // namespace quorvel
