// The tool's own JSON writer. Both JSON files the tool writes (auth.json and
// a backup's manifest.json) come from it: one member per line, two spaces of
// indent per level, "name": value. Strings escape <, > and & (so the text is
// safe to embed in HTML) and U+2028 and U+2029 (which end lines in
// JavaScript), and write \ufffd for each byte that is not valid UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/codex/error.hpp"

namespace codex {

class JsonObject;

/// A value the writer can emit: a string, a boolean or a nested object.
using JsonValue = std::variant<std::string, bool, JsonObject>;

/// An object whose members are written in the order they were added. For a
/// key-to-value table, add the members in byte order of their keys.
class JsonObject {
public:
    JsonObject& add(std::string name, std::string value);
    JsonObject& add(std::string name, const char* value);
    JsonObject& add(std::string name, bool value);
    JsonObject& add(std::string name, JsonObject value);

    bool empty() const { return members_.empty(); }
    /// Wipes every name and string the object holds (WipeSecret), nested
    /// objects included, for one that held the key.
    void wipe();
    const std::vector<std::pair<std::string, std::shared_ptr<JsonValue>>>& members() const { return members_; }

private:
    std::vector<std::pair<std::string, std::shared_ptr<JsonValue>>> members_;
};

/// Encodes `object` with an empty prefix and two spaces of indent per level.
/// No line feed follows the closing brace. The text is written into storage
/// taken once, with room for one more byte (a closing line feed), so that no
/// partial copy of it is left behind in memory given back as it grows.
/// Nothing in this writer can fail; the Result is kept so that callers pass
/// an encoder error on unchanged.
Result<std::string> EncodeJson(const JsonObject& object);

}  // namespace codex
