// A pseudo-terminal for the serial tests: the test holds the master end, and the code under test
// opens the slave end by its path, as it would a serial port's device.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace quorvel::test {

struct PseudoTerminal {
    PseudoTerminal() {
        // Close-on-exec: a program the test starts must not hold the master end.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        path = ptsname(master);
    }
    ~PseudoTerminal() {
        if (master >= 0) close(master);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master = -1;  // -1 once the test closed it
    std::string path;
};

}  // namespace quorvel::test
