// A yes/no test of whether a text is a TOML 1.0 document, and whether that
// document holds a given set of settings, for the wizard's write path. Only
// toml_check.cpp includes the parser's headers.
#pragma once

#include <cstddef>
#include <string_view>

namespace codex {

/// What a TOML 1.0 reader makes of a text.
enum class TomlVerdict {
    Valid,
    Invalid,
    /// Not parsed: larger than kTomlSizeLimit, or the parser ran out of
    /// memory. Callers treat it as "no judgement".
    Unchecked,
};

/// A text larger than this is not parsed: the parsed tree takes several
/// times the text's size, and a config.toml is a few kilobytes.
inline constexpr std::size_t kTomlSizeLimit = 16 * 1024 * 1024;

/// A text in which one statement reaches deeper than this many levels is
/// Invalid without being parsed. A level is a part of a header (counted
/// twice, as each part may pass through an array of tables), a part of a
/// key, an array or an inline table, and the count is generous: every '.'
/// outside strings and comments counts, in numbers too. The parser builds,
/// walks and frees its tree recursively; under AddressSanitizer at -O0 it
/// survives trees over 6,000 levels deep on an 8 MiB stack, and ordinary
/// files stay below ten.
inline constexpr std::size_t kTomlDepthLimit = 1000;

/// Parses `text` as TOML 1.0 only to tell whether it is one. Never throws and
/// never crashes, whatever the bytes (NUL, invalid UTF-8, very long lines,
/// deep nesting).
TomlVerdict checkToml(std::string_view text);

/// What a TOML reader makes of a text, and whether it holds the settings asked for.
struct TomlReading {
    TomlVerdict verdict = TomlVerdict::Unchecked;
    /// Valid, and every value of the wanted document is at the same key path
    /// with the same type and value; other keys do not matter.
    bool holds = false;
};

/// Parses `text` once, as checkToml does, and compares it with `wanted`, a
/// small TOML document of the settings that must be there.
TomlReading readToml(std::string_view text, std::string_view wanted);

}  // namespace codex
