#include "ui/window/open_dialog.h"

#include <QFileDialog>

namespace quorvel {

std::unique_ptr<QFileDialog> HexFileDialog::MakeDialog() const {
    auto dialog = std::make_unique<QFileDialog>(parent_);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QStringList filters = QString::fromUtf8(HexFileFilters).split(QStringLiteral(";;"));
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters.front());
    dialog->setSizeGripEnabled(true);
    return dialog;
}

std::optional<QString> HexFileDialog::AskFileName() {
    const std::unique_ptr<QFileDialog> dialog = MakeDialog();
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front();
}

}  // namespace quorvel
