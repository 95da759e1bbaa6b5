#include "internal/codex/text.hpp"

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

std::string_view TrimSpace(std::string_view s) {
    while (size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

}  // namespace codex
