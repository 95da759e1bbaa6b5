#include "internal/codex/toml_check.hpp"

#include <algorithm>
#include <toml++/toml.h>

namespace codex {

namespace {

// Every level of the parsed tree below the root, except the innermost value,
// is opened by one of these bytes: a dot between key parts, the bracket of a
// header or an array, the brace of an inline table.
std::size_t structureBytes(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c == '.' || c == '[' || c == '{'; }));
}

}  // namespace

TomlVerdict checkToml(std::string_view text) {
    if (text.size() > kTomlSizeLimit || structureBytes(text) > kTomlStructureLimit) return TomlVerdict::Unchecked;
    try {
        // Built without exceptions: a syntax error comes back in the result.
        return toml::parse(text) ? TomlVerdict::Valid : TomlVerdict::Invalid;
    } catch (...) {
        // Only allocation can throw here.
        return TomlVerdict::Unchecked;
    }
}

}  // namespace codex
