/*
 * Keeps the folder of the last file used in per-user native settings under the program's
 * organization and name, and offers it back only while it still exists.
 */
#include "ui/window/last_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "ui/desk_facts.h"

namespace quorvel {

namespace {

QSettings UserSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromUtf8(SettingsOrganization), QString::fromUtf8(SettingsProgram));
}

}  // namespace

QString RememberedFolder() {
    const QString folder = UserSettings().value(QString::fromUtf8(LastFolderSetting)).toString();
    // A folder that was deleted is not offered.
    if (folder.isEmpty() || !QDir(folder).exists()) return {};
    return folder;
}

void RememberFolderOf(const QString& file) {
    const QString folder = QFileInfo(file).absolutePath();
    UserSettings().setValue(QString::fromUtf8(LastFolderSetting), folder);
}

}  // namespace quorvel
