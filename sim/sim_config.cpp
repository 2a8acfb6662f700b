/*
 * Parses the simulator's line-based configuration text into a SimConfig. ParseConfig strips '#'
 * comments and surrounding blanks and splits each line at its first '='. An `adapter` line starts
 * a new AdapterConfig. Global keys go to ParseGlobal. Any other key goes to ParseAdapterKey and
 * applies to the most recently started adapter, so adapter keys must follow an adapter line. The
 * small parsers for numbers, booleans, hex bytes and the fail, wrong_ack and unplug_at_open forms
 * report failure through a bool and, where given, a reason that ParseConfig prefixes with the line
 * number.
 */
#include "sim_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

namespace quorvel::sim {

namespace {

// The entry points a `fail` line may name: all that the library exports.
constexpr std::array<const char*, 18> EntryNames = {"FT_OpenEx",
                                                    "FT_CreateDeviceInfoList",
                                                    "FT_GetDeviceInfoList",
                                                    "FT_Open",
                                                    "FT_Close",
                                                    "FT_Read",
                                                    "FT_Write",
                                                    "FT_SetBaudRate",
                                                    "FT_SetDataCharacteristics",
                                                    "FT_SetTimeouts",
                                                    "FT_SetFlowControl",
                                                    "FT_GetQueueStatus",
                                                    "FT_Purge",
                                                    "FT_SetDtr",
                                                    "FT_ClrDtr",
                                                    "FT_SetRts",
                                                    "FT_ClrRts",
                                                    "FT_SetLatencyTimer"};

// Strips spaces, tabs and carriage returns from both ends; the carriage return covers files with
// CRLF line endings read through getline. An all-blank string yields an empty one.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Splits on any whitespace run, so "on  call\t3" gives the three words "on", "call" and "3".
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Accepts only plain decimal digits that fill the whole text and fit 32 bits. For example, "12x"
// fails because ptr stops short of end, "+5" fails, and "4294967296" fails as out of range.
// `value` is meant to be used only when the result is true.
bool ParseNumber(const std::string& text, std::uint32_t& value) {
    if (text.empty()) return false;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Only the six exact lower-case spellings are accepted; anything else leaves `value` untouched and
// returns false.
bool ParseBool(const std::string& text, bool& value) {
    if (text == "true" || text == "yes" || text == "1") {
        value = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        value = false;
        return true;
    }
    return false;
}

// Spaces are removed first, so "0a 1B" and "0a1B" both give {0x0a, 0x1b}. An odd digit count is
// rejected before `bytes` is cleared, and an empty text gives an empty byte list.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    if (digits.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t byte = 0;
        // Each pair of characters is parsed separately as base 16. Because ptr must land exactly
        // two characters on, a pair such as "g0" is rejected.
        const auto [ptr, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        if (ec != std::errc() || ptr != digits.data() + i + 2) return false;
        bytes.push_back(byte);
    }
    return true;
}

// "ENTRY [on call N] [status S]"
bool ParseFault(const std::string& value, EntryFault& fault, std::string& why) {
    // The first word must be an exact entry-point name. The optional clauses that follow may
    // appear in either order, for example "FT_Write status 4 on call 2".
    const auto words = Words(value);
    if (words.empty() || !IsEntryName(words[0])) {
        why = "unknown entry point in fail: " + value;
        return false;
    }
    fault.entry = words[0];
    for (std::size_t i = 1; i < words.size();) {
        // The call number must be at least 1, since 0 in EntryFault means every call. The status
        // must be nonzero, so an injected fault can never report success.
        if (words[i] == "on" && i + 2 < words.size() && words[i + 1] == "call" &&
            ParseNumber(words[i + 2], fault.onCall) && fault.onCall > 0) {
            i += 3;
        } else if (words[i] == "status" && i + 1 < words.size() &&
                   ParseNumber(words[i + 1], fault.status) && fault.status != 0) {
            i += 2;
        } else {
            why = "expected 'on call N' or 'status S' in fail: " + value;
            return false;
        }
    }
    return true;
}

// "BLOCK [times M]"
bool ParseWrongAck(const std::string& value, WrongAck& wrong) {
    const auto words = Words(value);
    // A bare number gives the default of one wrong answer; otherwise exactly three words "N times
    // M" are accepted, for example "5 times 2".
    if (words.empty() || !ParseNumber(words[0], wrong.block)) return false;
    if (words.size() == 1) return true;
    return words.size() == 3 && words[1] == "times" && ParseNumber(words[2], wrong.times);
}

bool ParseAdapter(const std::string& value, AdapterConfig& adapter, std::string& why) {
    // The split is at the first '|', so a description may itself contain '|'.
    const auto bar = value.find('|');
    if (bar == std::string::npos) {
        why = "adapter needs 'SERIAL | DESCRIPTION'";
        return false;
    }
    adapter.serial = Trim(value.substr(0, bar));
    adapter.description = Trim(value.substr(bar + 1));
    // The limits are applied after trimming, so surrounding blanks do not count against them.
    if (adapter.serial.size() > MaxSerialLength ||
        adapter.description.size() > MaxDescriptionLength) {
        why = "serial number longer than 16 or description longer than 64 characters";
        return false;
    }
    return true;
}

bool ParseFlash(const std::string& value, AdapterConfig& adapter) {
    if (value == "old-firmware") {
        adapter.flash = FlashStart::OldFirmware;
    } else if (value == "blank") {
        adapter.flash = FlashStart::Blank;
    } else if (value == "application") {
        adapter.flash = FlashStart::Application;
    } else if (value.rfind("file:", 0) == 0 && value.size() > 5) {
        adapter.flash = FlashStart::File;
        adapter.flashIn = value.substr(5);
    } else {
        return false;
    }
    return true;
}

// "N [times M]"
bool ParseUnplugAtOpen(const std::string& value, UnplugAtOpen& unplug) {
    const auto words = Words(value);
    // The open number must be at least 1. When "times M" is left out, `times` stays 0, which per
    // UnplugAtOpen means the adapter never comes back; an explicit M must be at least 1.
    if (words.empty() || !ParseNumber(words[0], unplug.open) || unplug.open == 0) return false;
    if (words.size() == 1) return true;
    return words.size() == 3 && words[1] == "times" && ParseNumber(words[2], unplug.times) &&
           unplug.times > 0;
}

// A global key; returns false with `why` on a bad value, and sets `known` when the key is global.
bool ParseGlobal(const std::string& key, const std::string& value, SimConfig& config, bool& known,
                 std::string& why) {
    // `known` is cleared again only at the end, when no global key matched. That lets the caller
    // tell a bad global value (known, with `why`) from a key it should try as an adapter key.
    known = true;
    if (key == "log") {
        config.logPath = value;
        // The comma expression sets `why` and yields false, so an empty path fails while logPath
        // is still overwritten with the empty value.
        return !value.empty() || (why = "log needs a path", false);
    }
    if (key == "log_polls") {
        if (value == "all" || value == "changes") {
            // Any value other than "all" or "changes" is rejected, and "changes" stores false.
            config.logAllPolls = value == "all";
            return true;
        }
        why = "log_polls is 'all' or 'changes'";
        return false;
    }
    if (key == "timing") {
        if (value == "instant" || value == "realistic") {
            config.timing = value == "instant" ? TimingMode::Instant : TimingMode::Realistic;
            return true;
        }
        why = "timing is 'instant' or 'realistic'";
        return false;
    }
    if (key == "share_dir") {
        config.shareFolder = value;
        return !value.empty() || (why = "share_dir needs a folder", false);
    }
    if (key == "latency_ms")
        return ParseNumber(value, config.latencyMs) || (why = "bad number", false);
    if (key == "programming_ms")
        return ParseNumber(value, config.programmingMs) || (why = "bad number", false);
    if (key == "overrun") {
        if (ParseBool(value, config.overrun)) return true;
        why = "overrun is 'true' or 'false'";
        return false;
    }
    // Every fail line appends another fault, so several faults, even on the same entry, can be
    // configured.
    if (key == "fail") {
        EntryFault fault;
        if (!ParseFault(value, fault, why)) return false;
        config.faults.push_back(fault);
        return true;
    }
    known = false;
    return false;
}

bool ParseAdapterKey(const std::string& key, const std::string& value, AdapterConfig& adapter,
                     std::string& why) {
    std::uint32_t number = 0;
    // `boolKey` and `numberKey` share the reason text built from the key name; on failure the
    // target keeps whatever the parser left in it.
    const auto boolKey = [&](bool& target) {
        if (ParseBool(value, target)) return true;
        why = key + " is 'true' or 'false'";
        return false;
    };
    const auto numberKey = [&](std::uint32_t& target) {
        if (ParseNumber(value, target)) return true;
        why = key + " needs a number";
        return false;
    };
    if (key == "inverted") return boolKey(adapter.inverted);
    if (key == "flash") {
        if (ParseFlash(value, adapter)) return true;
        why = "flash is old-firmware, blank, application or file:PATH";
        return false;
    }
    if (key == "flash_out") {
        adapter.flashOut = value;
        return !value.empty() || (why = "flash_out needs a path", false);
    }
    if (key == "restore_boot") return boolKey(adapter.restoreBoot);
    if (key == "restore_boot_reply") {
        if (ParseHex(value, adapter.restoreBootReply)) return true;
        why = "restore_boot_reply needs hex bytes";
        return false;
    }
    if (key == "probe_window_ms") {
        if (!numberKey(adapter.probeWindowMs)) return false;
        // A probe window of 0 is rejected, while block_pause_ms accepts 0, which the header
        // describes as an unbounded wait.
        return adapter.probeWindowMs > 0 || (why = "probe_window_ms must be at least 1", false);
    }
    if (key == "block_pause_ms") return numberKey(adapter.blockPauseMs);
    if (key == "silent") return boolKey(adapter.silent);
    if (key == "ignore_probes") return numberKey(adapter.ignoreProbes);
    if (key == "wrong_ack") {
        WrongAck wrong;
        if (ParseWrongAck(value, wrong)) {
            // wrong_ack lines accumulate, one WrongAck per line. A later unplug_at_open or
            // unplug_after_block line replaces the earlier one instead.
            adapter.wrongAcks.push_back(wrong);
            return true;
        }
        why = "wrong_ack needs 'BLOCK [times M]'";
        return false;
    }
    if (key == "split_probe_reply") return boolKey(adapter.splitProbeReply);
    if (key == "late_probe_reply") return boolKey(adapter.lateProbeReply);
    if (key == "invalid_handle_at_poll") {
        if (!numberKey(number)) return false;
        // Poll numbers count from 1, so a 0 could never match and is rejected; repeated lines add
        // more poll numbers.
        if (number == 0) return (why = "polls are numbered from 1", false);
        adapter.invalidHandleAtPoll.push_back(number);
        return true;
    }
    if (key == "present") {
        adapter.presentFile = value;
        return !value.empty() || (why = "present needs a path", false);
    }
    if (key == "unplug_after_block") {
        if (!numberKey(number)) return false;
        adapter.unplugAfterBlock = number;
        return true;
    }
    if (key == "unplug_at_open") {
        UnplugAtOpen unplug;
        if (ParseUnplugAtOpen(value, unplug)) {
            adapter.unplugAtOpen = unplug;
            return true;
        }
        why = "unplug_at_open needs 'N [times M]', both from 1";
        return false;
    }
    why = "unknown key '" + key + "'";
    return false;
}

}  // namespace

bool IsEntryName(const std::string& name) {
    return std::find_if(EntryNames.begin(), EntryNames.end(),
                        [&](const char* entry) { return name == entry; }) != EntryNames.end();
}

SimConfig DefaultConfig() {
    SimConfig config;
    AdapterConfig adapter;
    adapter.serial = DefaultSerial;
    adapter.description = DefaultDescription;
    config.adapters.push_back(adapter);
    return config;
}

bool ParseConfig(const std::string& text, SimConfig& config, std::string& error) {
    // The output starts from an empty SimConfig, not DefaultConfig, so a text without any adapter
    // line yields no adapters.
    config = SimConfig{};
    std::istringstream in(text);
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        const auto hash = line.find('#');
        // A '#' anywhere starts a comment, so no key or value can contain one.
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const auto fail = [&](const std::string& why) {
            // The line number counts every line from 1, blank and comment lines included, so "7:
            // bad number" points at the seventh line of the file.
            error = std::to_string(lineNumber) + ": " + why;
            return false;
        };
        const auto equals = line.find('=');
        // Only the first '=' splits, so a value may contain further '=' characters.
        if (equals == std::string::npos) return fail("expected 'key = value'");
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));

        std::string why;
        if (key == "adapter") {
            AdapterConfig adapter;
            if (!ParseAdapter(value, adapter, why)) return fail(why);
            config.adapters.push_back(adapter);
            continue;
        }
        bool known = false;
        if (ParseGlobal(key, value, config, known, why)) continue;
        if (known) return fail(why);
        // With no adapter yet, an unknown global key reaches here with `why` empty and gets the
        // combined message.
        if (config.adapters.empty()) {
            return fail(why.empty() ? "'" + key + "' before the first adapter line, or unknown key"
                                    : why);
        }
        // Keys are applied to the last adapter line seen; a repeated key simply overwrites, except
        // for the list-valued keys.
        if (!ParseAdapterKey(key, value, config.adapters.back(), why)) return fail(why);
    }
    return true;
}

}  // namespace quorvel::sim
