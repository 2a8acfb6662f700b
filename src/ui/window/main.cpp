// Entry point of QuorvelLoader, the desktop window.
#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include "i18n/translate.h"
#include "ui/window/program_start.h"

int main(int argc, char** argv) {
    // The language first: every text the window makes comes after it.
    quorvel::ChooseLanguageFromSystem();
    QApplication application(argc, argv);
    // Qt's own texts (the file dialog's buttons, the box's OK) in the same language, where the
    // system has Qt's catalog for it.
    QTranslator qtTexts;
    const QString language = QString::fromUtf8(
        quorvel::ChosenLanguage().data(), static_cast<qsizetype>(quorvel::ChosenLanguage().size()));
    if (language != QStringLiteral("en") &&
        qtTexts.load(QStringLiteral("qtbase_") + language,
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qtTexts);
    }
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvel/quorvel.png")));
    QApplication::setDesktopFileName(QStringLiteral(QUORVEL_APP_ID));
    return quorvel::RunProgram(QApplication::arguments(), nullptr,
                               [] { return QApplication::exec(); });
}
