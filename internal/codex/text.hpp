// UTF-8 text: the length of a character, trimming white space, and text
// from a file made safe to show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codex {

/// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when
/// `s` is empty or does not start with one (overlong forms, surrogates and
/// values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s);

/// Appends the UTF-8 encoding of the code point `c` to `out`.
void AppendUtf8(std::string& out, char32_t c);

/// Removes leading and trailing Unicode White_Space from UTF-8 text. Bytes
/// that are not valid UTF-8 are never white space and stop the trim.
std::string_view TrimSpace(std::string_view s);

/// `text` with every character that a terminal would not show as itself
/// written out as \uXXXX (hexadecimal, upper case): the backslash itself
/// (\u005C, so that an escaped character and the same six characters in the
/// text stay apart), the C0 controls (tab and line feed included), DEL, the C1 controls U+0080 to U+009F, the line and
/// paragraph separators, and the format characters, among them the bidi
/// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
/// the zero-width characters U+200B to U+200D, U+2060 and U+FEFF, and the
/// soft hyphen. A character above U+FFFF is written as its two UTF-16
/// halves (\uDB40\uDC01). A byte that is not part of well-formed UTF-8 is
/// written as \xHH. Everything else, other languages' letters and symbols
/// included, stays as it is. The console applies it to everything it
/// writes (ConsoleText); nothing else needs to.
std::string EscapeUnprintable(std::string_view text);

/// Whether EscapeUnprintable leaves `text` as it is.
bool ShowsAsItself(std::string_view text);

}  // namespace codex
