// Entry point of QuorvelLoader, the desktop window.
#include <QApplication>
#include <QIcon>

#include "ui/window/program_start.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvel/quorvel.png")));
    return quorvel::RunProgram(QApplication::arguments(), nullptr,
                               [] { return QApplication::exec(); });
}
