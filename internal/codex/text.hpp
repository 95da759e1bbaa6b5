// UTF-8 text: the length of a character, and trimming white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace codex {

/// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when
/// `s` is empty or does not start with one (overlong forms, surrogates and
/// values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s);

/// Removes leading and trailing Unicode White_Space from UTF-8 text. Bytes
/// that are not valid UTF-8 are never white space and stop the trim.
std::string_view TrimSpace(std::string_view s);

}  // namespace codex
