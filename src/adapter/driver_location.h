// Where the simulated adapter built with the project lives.
#pragma once

#include <string>

namespace quorvel {

// The simulated driver library built beside this executable: <exe folder>/../sim/<driver file>
// (the build tree: <build>/bin and <build>/sim), then <exe folder>/sim/<driver file>; empty when
// neither exists.
std::string SimulatedDriverPath();

}  // namespace quorvel
