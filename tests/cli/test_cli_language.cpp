// The command line in the language of the environment: a German upload says the German texts of
// po/de.po, with the locale generated as on a desktop and without it, and what scripts read
// (--json, --log, exit statuses) is the same byte for byte in every language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace quorvel::test {
namespace {

// The text of a quoted PO string, unescaped.
std::string Unquote(const std::string& line) {
    const std::size_t first = line.find('"');
    const std::size_t last = line.rfind('"');
    std::string text;
    for (std::size_t i = first + 1; i < last; ++i) {
        if (line[i] == '\\' && i + 1 < last) {
            const char next = line[++i];
            text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            continue;
        }
        text += line[i];
    }
    return text;
}

// The translation of `english` in po/LANG.po, read from the file itself ("" when it has none).
std::string PoTranslation(const std::string& language, const std::string& english) {
    std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/po/" + language + ".po");
    std::string line;
    std::string msgid;
    std::string msgstr;
    std::string* field = nullptr;
    bool fuzzy = false;
    const auto done = [&] { return field == &msgstr && msgid == english && !fuzzy; };
    while (std::getline(file, line)) {
        if (line.rfind("msgid ", 0) == 0) {
            if (done()) return msgstr;
            msgid = Unquote(line);
            msgstr.clear();
            field = &msgid;
        } else if (line.rfind("msgstr ", 0) == 0) {
            msgstr = Unquote(line);
            field = &msgstr;
        } else if (line.rfind('"', 0) == 0 && field != nullptr) {
            *field += Unquote(line);
        } else if (line.rfind("#,", 0) == 0) {
            fuzzy = line.find("fuzzy") != std::string::npos;
        } else if (line.empty()) {
            if (done()) return msgstr;
            field = nullptr;
            fuzzy = false;
        }
    }
    return done() ? msgstr : std::string();
}

constexpr const char* FinishedText = "Upload finished successful.";

// A simulated adapter for one run, its log in `folder`.
std::string SimulatedAdapter(const ScratchFolder& folder, const std::string& adapters) {
    return "QUORVEL_SIM_CONFIG=" +
           folder.Write("sim.conf", "log = " + folder.Path("events.log") + "\n" + adapters);
}

const std::string OneAdapter = "adapter = QV000001 | Quorvel USB adapter\n";

TEST(CliLanguage, GermanUploadWithTheLocaleNotGenerated) {
    const std::string german = PoTranslation("de", FinishedText);
    ASSERT_FALSE(german.empty()) << "po/de.po has no translation of \"" << FinishedText << "\"";
    ASSERT_NE(german, FinishedText);
    ScratchFolder folder;
    // de_DE.UTF-8 is not generated here (no LOCPATH, the system's own locales only): the catalog
    // comes from the variable's name alone.
    const ProcessResult run = RunLoader({"upload", Blink, "--simulate", "--quiet"},
                                        "LANG=de_DE.UTF-8 " + SimulatedAdapter(folder, OneAdapter));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(german + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(FinishedText), std::string::npos) << run.out;
    // The file's summary too ("3 records used, ..." in German).
    const std::string records = PoTranslation("de", "%1 used, %2 stored below 0x7F40");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(run.out.find(" used, "), std::string::npos) << run.out;
}

TEST(CliLanguage, GermanUploadWithTheLocaleGenerated) {
    const std::string german = PoTranslation("de", FinishedText);
    ASSERT_FALSE(german.empty());
    ScratchFolder folder;
    // The locale as a desktop has it, generated with the locales package's localedef.
    const std::string locales = folder.Path("locales");
    const std::string make = "mkdir -p '" + locales + "' && localedef -i de_DE -f UTF-8 '" +
                             locales + "/de_DE.UTF-8' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "localedef could not generate de_DE.UTF-8";
    const std::string check =
        "LOCPATH='" + locales + "' LC_ALL=de_DE.UTF-8 locale charmap 2>&1 | grep -qx UTF-8";
    ASSERT_EQ(std::system(check.c_str()), 0) << "the generated locale is not usable";
    const ProcessResult run =
        RunLoader({"upload", Blink, "--simulate", "--quiet"},
                  "LOCPATH='" + locales + "' LANG=de_DE.UTF-8 LC_MESSAGES=de_DE.UTF-8 " +
                      SimulatedAdapter(folder, OneAdapter));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(german + "\n"), std::string::npos) << run.out;
}

// Times differ between two runs, and so do the byte counts at which progress is reported (it
// follows the clock); everything else must not.
std::string WithoutTimes(const std::string& text) {
    static const std::regex times(R"re("(seconds|elapsed)":[-+.0-9eE]+|"time":"[^"]*")re");
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(R"("event":"progress")") != std::string::npos) continue;
        kept += std::regex_replace(line, times, "\"$1\":TIME") + "\n";
    }
    return kept;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct ScriptCase {
    const char* what;
    std::vector<std::string> arguments;  // LOG: the --log file's place
    std::string adapters;
    bool humanDiffers;  // the text for a person (standard error) must differ by language
};

TEST(CliLanguage, WhatScriptsReadIsTheSameInEveryLanguage) {
    ScratchFolder files;
    const std::string damaged = files.Write("damaged.hex", ":10000000FFFF\n");
    const ScriptCase cases[] = {
        {"list", {"list", "--simulate", "--json"}, OneAdapter, false},
        {"a finished upload",
         {"upload", Blink, "--simulate", "--json", "--log", "LOG"},
         OneAdapter,
         true},
        {"a damaged file", {"upload", damaged, "--simulate", "--json"}, OneAdapter, false},
        {"no adapter", {"upload", Blink, "--simulate", "--json", "--log", "LOG"}, "", true},
        {"two adapters, none chosen",
         {"upload", Blink, "--simulate", "--json"},
         OneAdapter + "adapter = QV000002 | Quorvel USB adapter\n",
         false},
    };
    for (const ScriptCase& c : cases) {
        std::vector<ProcessResult> runs;
        std::vector<std::string> logs;
        for (const char* language : {"LANG=C", "LANG=de_DE.UTF-8 LANGUAGE=de"}) {
            ScratchFolder folder;
            std::vector<std::string> arguments = c.arguments;
            for (std::string& argument : arguments) {
                if (argument == "LOG") argument = folder.Path("log.jsonl");
            }
            runs.push_back(RunLoader(
                arguments, std::string(language) + " " + SimulatedAdapter(folder, c.adapters)));
            logs.push_back(ReadText(folder.Path("log.jsonl")));
        }
        EXPECT_EQ(runs[0].exitCode, runs[1].exitCode) << c.what;
        EXPECT_FALSE(runs[0].out.empty()) << c.what;
        EXPECT_EQ(WithoutTimes(runs[0].out), WithoutTimes(runs[1].out)) << c.what;
        EXPECT_EQ(WithoutTimes(logs[0]), WithoutTimes(logs[1])) << c.what;
        if (c.humanDiffers) {
            EXPECT_NE(runs[0].err, runs[1].err) << c.what;
        }
    }
}

}  // namespace
}  // namespace quorvel::test
