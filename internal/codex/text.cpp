#include "internal/codex/text.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace codex {

namespace {

// Length of the White_Space character that starts `s`, or 0.
size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    if (s.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                                // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a && b2 >= 0x80)) return 3;                // U+2000..U+200A
    if (b0 == 0xe2 && b1 == 0x80 && (b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;  // U+2028, U+2029, U+202F
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                                // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                                // U+3000
    return 0;
}

// Length of the White_Space character that ends `s`, or 0. Every White_Space
// character is one, two or three bytes long, so the candidates are the last
// one, two and three bytes.
size_t trailingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) return leadingSpaceLength(s.substr(s.size() - 1));
    for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
        if (leadingSpaceLength(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

// The format characters (Unicode's general category Cf) and the two
// separators that end a line without being a control.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner and joiner; left-to-right and right-to-left marks
    {0x2028, 0x202E},    // line and paragraph separators; bidi embeddings and overrides
    {0x2060, 0x2064},    // word joiner and invisible operators
    {0x2066, 0x206F},    // bidi isolates and deprecated format characters
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
};

bool unprintable(char32_t c) {
    if (c == '\\') return true;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL and C1
    for (const auto& [first, last] : kInvisible) {
        if (c >= first && c <= last) return true;
    }
    return false;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

void appendEscape(std::string& out, char32_t c) {
    if (c > 0xFFFF) {
        const char32_t rest = c - 0x10000;
        appendEscape(out, 0xD800 + (rest >> 10));
        appendEscape(out, 0xDC00 + (rest & 0x3FF));
        return;
    }
    out += "\\u";
    appendHex(out, c, 4);
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < need) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (size_t i = 2; i < need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80 || b > 0xbf) return 0;
    }
    return need;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string_view TrimSpace(std::string_view s) {
    while (size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

namespace {

// Hands each character of `text` to `take`, as its code and its bytes; a
// byte that is not part of well-formed UTF-8 comes alone, with no code.
template <typename Take>
bool eachCharacter(std::string_view text, Take take) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) {
            if (!take(std::optional<char32_t>(), text.substr(i, 1))) return false;
            ++i;
            continue;
        }
        // The lead byte's value bits, then six from each byte after it.
        static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        char32_t c = static_cast<unsigned char>(text[i]) & kLeadBits[length];
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!take(std::optional<char32_t>(c), text.substr(i, length))) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::string EscapeUnprintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    eachCharacter(text, [&](std::optional<char32_t> c, std::string_view bytes) {
        if (!c) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
        } else if (unprintable(*c)) {
            appendEscape(out, *c);
        } else {
            out.append(bytes);
        }
        return true;
    });
    return out;
}

bool ShowsAsItself(std::string_view text) {
    return eachCharacter(text, [](std::optional<char32_t> c, std::string_view) { return c && !unprintable(*c); });
}

}  // namespace codex
