// Where the simulated adapter built with the project lives.
#pragma once

#include <string>

namespace quorvel {

// The simulated driver library built or installed with this executable: <exe folder>/../sim/
// <driver file> (the build tree: <build>/bin and <build>/sim), then <exe folder>/sim/<driver
// file>, then the package's private folder (e.g. /usr/bin/../lib/<arch>/quorvel-loader/sim);
// empty when none exists.
std::string SimulatedDriverPath();

}  // namespace quorvel
