// A small JSON object writer for the modules' constants: numbers, texts, byte lists and objects.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::web {

class JsonObject {
  public:
    template <std::integral Number>
    JsonObject& Add(const char* key, Number value) {
        Key(key);
        text_ += std::to_string(value);
        return *this;
    }
    JsonObject& Add(const char* key, const char* value);
    JsonObject& AddBytes(const char* key, const std::uint8_t* bytes, std::size_t size);
    JsonObject& AddObject(const char* key, const JsonObject& value);
    // The object, braces included.
    std::string Text() const { return "{" + text_ + "}"; }

  private:
    void Key(const char* key);
    std::string text_;
};

}  // namespace quorvel::web
