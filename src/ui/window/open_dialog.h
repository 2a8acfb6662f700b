// How the window asks for the HEX file: a file-open dialog. Tests put a scripted answer in its
// place.
#pragma once

#include <QString>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

namespace quorvel {

// Asks the operator for a file name.
class FileNameSource {
  public:
    virtual ~FileNameSource() = default;
    // The chosen file name, or nothing when the operator cancelled.
    virtual std::optional<QString> AskFileName() = 0;
};

// The real dialog: "Hex files" and "All files" filters, resizable, the chosen file need not
// exist; no title, default suffix or start folder of its own.
class HexFileDialog : public FileNameSource {
  public:
    // `parent` is the window the dialog belongs to; may be null.
    explicit HexFileDialog(QWidget* parent = nullptr) : parent_(parent) {}
    std::optional<QString> AskFileName() override;

    // The dialog as AskFileName shows it, not yet shown.
    std::unique_ptr<QFileDialog> MakeDialog() const;

  private:
    QWidget* parent_;
};

}  // namespace quorvel
