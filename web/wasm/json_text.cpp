/*
 * Builds one JSON object's text a member at a time: Key writes the separating comma and the quoted
 * key, each Add writes its value after it, and Text in the header adds the braces. Texts pass
 * through Quoted, which escapes them.
 */
#include "json_text.h"

#include <cstdio>

namespace quorvel::web {

namespace {

std::string Quoted(const char* text) {
    std::string quoted = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
            quoted += *c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += *c;
        }
    }
    return quoted + "\"";
}

}  // namespace

void JsonObject::Key(const char* key) {
    // text_ stays empty until the first key, so no comma comes before it.
    if (!text_.empty()) text_ += ',';
    text_ += Quoted(key);
    text_ += ':';
}

JsonObject& JsonObject::Add(const char* key, const char* value) {
    Key(key);
    text_ += Quoted(value);
    return *this;
}

JsonObject& JsonObject::AddBytes(const char* key, const std::uint8_t* bytes, std::size_t size) {
    Key(key);
    text_ += '[';
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) text_ += ',';
        // Each byte is written as a decimal number, so bytes 1 and 255 give [1,255].
        text_ += std::to_string(bytes[i]);
    }
    text_ += ']';
    return *this;
}

JsonObject& JsonObject::AddObject(const char* key, const JsonObject& value) {
    Key(key);
    text_ += value.Text();
    return *this;
}

}  // namespace quorvel::web
