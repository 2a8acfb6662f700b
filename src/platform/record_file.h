// A record that several programs, on several machines, append to: each line whole or not at all.
#pragma once

#include <string>

namespace quorvel::platform {

// Appends `line` (its line end included) to the file at `path`, creating it when missing: one
// write in append mode, so that lines from several writers never interleave, then flushed to
// the disk before it returns. False with a reason when any of it failed.
bool AppendRecordLine(const std::string& path, const std::string& line, std::string& error);

}  // namespace quorvel::platform
