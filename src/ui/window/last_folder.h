// The folder of the last HEX file used, kept between runs in the user's settings (QSettings).
#pragma once

#include <QString>

namespace quorvel {

// The folder remembered last, or "" when none was or it no longer exists.
QString RememberedFolder();

// Remembers the folder that holds `file`.
void RememberFolderOf(const QString& file);

}  // namespace quorvel
