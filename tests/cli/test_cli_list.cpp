// quorvel-loader list: the adapters of the simulated adapter or of a named driver library.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_test_support.h"

namespace quorvel::test {
namespace {

// Writes the settings to sim.conf in the folder and returns the environment assignment RunLoader
// takes to use them.
std::string Simulating(const ScratchFolder& folder, const std::string& settings) {
    return "QUORVEL_SIM_CONFIG=" + folder.Write("sim.conf", settings);
}

// Each adapter is one line of index, serial and description, tab-separated, in the config's order,
// with nothing on stderr.
TEST(CliList, OneLinePerAdapterInDriverOrder) {
    ScratchFolder folder;
    const auto result =
        RunLoader({"list", "--simulate"},
                  Simulating(folder,
                             "adapter = QVA | Quorvel USB adapter\nadapter = QVB | Bench supply\n"
                             "adapter = QVC | Quorvel USB adapter\n"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "0\tQVA\tQuorvel USB adapter\n1\tQVB\tBench supply\n2\tQVC\tQuorvel USB adapter\n");
    EXPECT_EQ(result.err, "");
}

// Without a config the simulator lists one default adapter. Naming the simulator's library with
// --driver must list the same.
TEST(CliList, DefaultSimulatedAdapterAndExplicitDriverPath) {
    const auto simulated = RunLoader({"list", "--simulate"});
    EXPECT_EQ(simulated.exitCode, 0) << simulated.err;
    EXPECT_EQ(simulated.out, "0\tQV000001\tQuorvel USB adapter\n");
    const auto byPath = RunLoader({"list", "--driver", QUORVEL_SIM_LIBRARY});
    EXPECT_EQ(byPath.exitCode, 0) << byPath.err;
    EXPECT_EQ(byPath.out, simulated.out);
}

// No adapter is not an error: exit 0, empty stdout and a single note on stderr.
TEST(CliList, NoAdapterIsAnEmptyListWithANote) {
    ScratchFolder folder;
    const auto result =
        RunLoader({"list", "--simulate"}, Simulating(folder, "# nothing attached\n"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quorvel-loader: no adapter attached\n");
}

// A missing file and an incomplete library fail alike: status 3, no output, and one stderr line
// starting with the load error.
TEST(CliList, DriverThatCannotBeLoaded) {
    for (const char* path : {"/nonexistent/libftd2xx.so", QUORVEL_SIM_INCOMPLETE_LIBRARY}) {
        const auto result = RunLoader({"list", "--driver", path});
        EXPECT_EQ(result.exitCode, 3) << path;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("quorvel-loader: Can't load FTDI driver.", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

// Giving both flags is a usage error: status 2 and nothing on stdout.
TEST(CliList, DriverAndSimulateExcludeEachOther) {
    const auto result = RunLoader({"list", "--simulate", "--driver", QUORVEL_SIM_LIBRARY});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace quorvel::test
