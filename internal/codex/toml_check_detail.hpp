// The TOML check's verdict alone, for its tests, the benchmark and the fuzzer.
#pragma once

#include <string_view>

namespace codex {

enum class TomlVerdict;  // toml_check.hpp

/// Parses `text` as TOML 1.1 only to tell whether it is one. Never throws and
/// never crashes, whatever the bytes (NUL, invalid UTF-8, very long lines,
/// deep nesting).
TomlVerdict checkToml(std::string_view text);

}  // namespace codex
