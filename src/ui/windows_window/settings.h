// What the Windows window keeps between runs, in the per-user registry
// (HKEY_CURRENT_USER\Software\Quorvel\QuorvelLoader).
#pragma once

#include <string>

namespace quorvel::win {

// The folder of the file chosen last (UTF-8), or "" when none was kept.
std::string LoadLastFolder();

// Keeps `folder` (UTF-8) for the next run; a failure to write is ignored (nothing depends on it).
void SaveLastFolder(const std::string& folder);

}  // namespace quorvel::win
