/*
 * Builds the file-open dialog the window uses to ask for the HEX file, and shows it. MakeDialog
 * sets open mode, the translated filters and the remembered folder; AskFileName runs it modally
 * and returns the first chosen file, or nothing on cancel.
 */
#include "ui/window/open_dialog.h"

#include <QFileDialog>

#include "ui/window/last_folder.h"
#include "ui/window_facts.h"

namespace quorvel {

std::unique_ptr<QFileDialog> HexFileDialog::MakeDialog() const {
    auto dialog = std::make_unique<QFileDialog>(parent_);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile accepts a name that does not exist, so a missing file's path can come back.
    dialog->setFileMode(QFileDialog::AnyFile);
    QStringList filters;
    for (const FileFilter& filter : HexFileFilters) {
        filters.append(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(Tr(filter.name)),
                                                     QString::fromUtf8(filter.pattern)));
    }
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters.front());
    dialog->setSizeGripEnabled(true);
    const QString folder = RememberedFolder();
    // With no remembered folder, the dialog keeps its own starting directory.
    if (!folder.isEmpty()) dialog->setDirectory(folder);
    return dialog;
}

std::optional<QString> HexFileDialog::AskFileName() {
    const std::unique_ptr<QFileDialog> dialog = MakeDialog();
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    // An accepted dialog with nothing selected counts as a cancel.
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front();
}

}  // namespace quorvel
