// The reset sequence's line levels as the chip must see them, for each combination of Invert and
// Restore boot: shared by the serial-port tests on Linux and under Wine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pty_chip.h"

namespace quorvel::test {

// The line levels after each modem-control request, and where the restore-boot command came.
struct LineStep {
    int dtr;
    int rts;
    bool restore = false;
};

struct SequenceCase {
    bool invert;
    bool restoreBoot;
    std::vector<LineStep> steps;  // after OpenAdapter's clearing, before the transfer's end
};

// Invert × Restore boot.
inline const std::vector<SequenceCase> SequenceCases = {
    {false, false, {{0, 0}, {0, 0}, {1, 0}, {1, 1}}},
    {true, false, {{1, 0}, {1, 1}, {0, 1}, {0, 0}}},
    {false, true, {{0, 0}, {0, 0}, {0, 1}, {0, 1, true}, {0, 1}, {0, 0}, {1, 0}, {1, 1}}},
    {true, true, {{1, 0}, {1, 1}, {1, 0}, {1, 0, true}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}},
};

// The steps from the sequence's first to the transfer's end: the case's steps, then the end
// clears DTR, then RTS.
inline std::vector<LineStep> StepsToTheEnd(const SequenceCase& c) {
    std::vector<LineStep> steps = c.steps;
    steps.push_back({0, steps.back().rts});
    steps.push_back({0, 0});
    return steps;
}

// The line levels after each modem-control request in the chip's log, with a step of its own
// (at the levels then) where the restore-boot command was written.
inline std::vector<LineStep> RequestedSteps(const std::vector<ChipEvent>& events) {
    std::vector<LineStep> steps;
    for (const auto& e : events) {
        if (e.name == "lines" && e.Field("cause") == "request")
            steps.push_back({std::stoi(e.Field("dtr")), std::stoi(e.Field("rts"))});
        if (e.name == "restore-boot" && e.Field("result") == "written")
            steps.push_back(
                {steps.empty() ? 0 : steps.back().dtr, steps.empty() ? 0 : steps.back().rts, true});
    }
    return steps;
}

// The case's name in test names: Plain, Invert, PlainRestoreBoot, InvertRestoreBoot.
inline std::string SequenceName(const SequenceCase& c) {
    return std::string(c.invert ? "Invert" : "Plain") + (c.restoreBoot ? "RestoreBoot" : "");
}

}  // namespace quorvel::test

namespace quorvel::test {

// Test names and messages show the case's name.
inline void PrintTo(const SequenceCase& c, std::ostream* out) {
    *out << SequenceName(c);
}

}  // namespace quorvel::test
