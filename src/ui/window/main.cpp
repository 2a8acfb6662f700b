// Entry point of QuorvelLoader, the desktop window.
#include <QApplication>
#include <QIcon>

#include "ui/window/program_start.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvel/quorvel.png")));
    QApplication::setDesktopFileName(QStringLiteral(QUORVEL_APP_ID));
    return quorvel::RunProgram(QApplication::arguments(), nullptr,
                               [] { return QApplication::exec(); });
}
