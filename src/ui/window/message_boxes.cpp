#include "ui/window/message_boxes.h"

#include <QMessageBox>

#include "ui/window_facts.h"

namespace quorvel {

void ModalMessageBox::Show(const QString& text) {
    // The texts end their lines with CR LF; the box's label breaks lines at LF alone.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(Tr(ProgramTitle)), shown,
                    QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace quorvel
