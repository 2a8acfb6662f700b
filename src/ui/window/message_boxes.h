// How the window shows a message: a modal box with the program's title, one OK button and no
// icon. Tests put a recorder in its place.
#pragma once

#include <QString>

class QWidget;

namespace quorvel {

// Shows one message to the operator and returns once it was dismissed.
class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    // Shows `text` with ProgramTitle as caption.
    virtual void Show(const QString& text) = 0;
};

// The real box: modal, ProgramTitle caption, one OK button, no icon. The window's timers keep
// ticking while it is open, since its modal loop runs the event loop.
class ModalMessageBox : public MessageBoxes {
  public:
    // `parent` is the window the box belongs to; may be null.
    explicit ModalMessageBox(QWidget* parent = nullptr) : parent_(parent) {}
    void Show(const QString& text) override;

  private:
    QWidget* parent_;
};

}  // namespace quorvel
