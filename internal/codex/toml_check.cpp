#include "internal/codex/toml_check.hpp"

#include <algorithm>
#include <string>
#include <toml++/toml.h>

#include "internal/codex/types.hpp"

namespace codex {

namespace {

// Every level of the parsed tree below the root, except the innermost value,
// is opened by one of these bytes: a dot between key parts, the bracket of a
// header or an array, the brace of an inline table.
std::size_t structureBytes(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c == '.' || c == '[' || c == '{'; }));
}

// toml++ 3.3 decides whether a character above ASCII is white space through a
// generated table with holes: for most characters of U+00A1..U+FEFE it reaches
// a point its authors marked unreachable, which is undefined behaviour. Every
// character of the Basic Multilingual Plane above ASCII is therefore moved,
// one to one, to U+F0000 plus its value (the Supplementary Private Use Area),
// where the parser answers at once. TOML 1.0 gives all of them the same
// standing: allowed in strings and comments, refused anywhere else (its only
// white space is tab and space, its only line ends LF and CRLF), so no
// verdict changes, and distinct keys stay distinct. A byte-order mark at the
// very start stays as it is; bytes that are not valid UTF-8 are kept for the
// parser to refuse.
std::string withoutBmpCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        out.append(text.substr(0, 3));
        i = 3;
    }
    while (i < text.size()) {
        const size_t len = Utf8SequenceLength(text.substr(i));
        if (len != 2 && len != 3) {
            // ASCII and characters beyond the plane pass as they are, and so
            // does each byte that is not valid UTF-8.
            const size_t keep = len == 0 ? 1 : len;
            out.append(text.substr(i, keep));
            i += keep;
            continue;
        }
        const auto byte = [&](size_t n) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + n])); };
        const char32_t c = len == 2 ? ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f)
                                    : ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
        const char32_t moved = 0xF0000 + c;
        out += static_cast<char>(0xf0 | (moved >> 18));
        out += static_cast<char>(0x80 | ((moved >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((moved >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (moved & 0x3f));
        i += len;
    }
    return out;
}

}  // namespace

TomlVerdict checkToml(std::string_view text) {
    if (text.size() > kTomlSizeLimit || structureBytes(text) > kTomlStructureLimit) return TomlVerdict::Unchecked;
    try {
        // Built without exceptions: a syntax error comes back in the result.
        const std::string safe = withoutBmpCharacters(text);
        return toml::parse(safe) ? TomlVerdict::Valid : TomlVerdict::Invalid;
    } catch (...) {
        // Only allocation can throw here.
        return TomlVerdict::Unchecked;
    }
}

}  // namespace codex
