// A yes/no test of whether a text is a TOML 1.0 document, for the wizard's
// write path. Only toml_check.cpp includes the parser's headers.
#pragma once

#include <cstddef>
#include <string_view>

namespace codex {

/// What a TOML 1.0 reader makes of a text.
enum class TomlVerdict {
    Valid,
    Invalid,
    /// Not parsed: too large or too deeply structured to parse safely, or the
    /// parser ran out of memory. Callers treat it as "no judgement".
    Unchecked,
};

/// A text with more '.', '[' and '{' bytes than this is not parsed. The
/// parser's tree is never deeper than that count plus two, and it walks and
/// frees the tree recursively, so the bound keeps its stack use small.
inline constexpr std::size_t kTomlStructureLimit = 8192;

/// A text larger than this is not parsed either: the parsed tree takes several
/// times the text's size, and a config.toml is a few kilobytes.
inline constexpr std::size_t kTomlSizeLimit = 1024 * 1024;

/// Parses `text` as TOML 1.0 only to tell whether it is one. Never throws and
/// never crashes, whatever the bytes (NUL, invalid UTF-8, very long lines).
TomlVerdict checkToml(std::string_view text);

}  // namespace codex
