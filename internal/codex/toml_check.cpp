#include "internal/codex/toml_check.hpp"

#include <toml++/toml.h>
#include <algorithm>
#include <string>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

namespace {

// The index just past the string that starts with the quote at `i`, as a
// TOML reader delimits it: a single-line string ends at its closing quote or,
// where the reader stops with an error, at the line end; a multi-line string
// at a run of three to five quotes, the last three of which close it.
// Backslash escapes count in basic strings only.
std::size_t pastString(std::string_view t, std::size_t i) {
    const char quote = t[i];
    const bool escapes = quote == '"';
    const bool multiLine = i + 2 < t.size() && t[i + 1] == quote && t[i + 2] == quote;
    i += multiLine ? 3 : 1;
    while (i < t.size()) {
        const char c = t[i];
        if (escapes && c == '\\') {
            i += 2;
        } else if (c == '\n' && !multiLine) {
            return i;
        } else if (c == quote && !multiLine) {
            return i + 1;
        } else if (c == quote) {
            std::size_t run = 0;
            while (i + run < t.size() && t[i + run] == quote && run < 5) ++run;
            i += run;
            if (run >= 3) return i;
        } else {
            ++i;
        }
    }
    return t.size();
}

// How deep the parser's tree can get below the root for `text`: the largest
// count, over every point of every statement, of the current header's levels
// (two for each of its parts) plus the statement's open levels (the key itself
// and each open array or inline table) plus the '.' bytes seen at each open
// level since its last ',' or line end. Strings and comments are skipped as
// the parser delimits them, so that they count nothing, and where the parser
// would stop at an error the count goes on generously. It stops early, above
// kTomlDepthLimit, so the walk is linear and its stack small.
std::size_t statementDepth(std::string_view t) {
    std::size_t header = 0;
    std::vector<std::size_t> dots(1, 0);  // per open level, the root one first
    std::size_t open = 1;                 // dots.size() plus every count in dots
    std::size_t deepest = 0;
    bool lineStart = true;
    std::size_t i = t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (i < t.size() && deepest <= kTomlDepthLimit) {
        const char c = t[i];
        if (lineStart && dots.size() == 1) {
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            lineStart = false;
            if (c == '[') {
                header = 2;
                for (++i; i < t.size() && t[i] != ']' && t[i] != '\n';) {
                    if (t[i] == '"' || t[i] == '\'') {
                        i = pastString(t, i);
                        continue;
                    }
                    if (t[i] == '.' || t[i] == '[') header += 2;
                    ++i;
                }
                deepest = std::max(deepest, header);
                continue;
            }
        }
        switch (c) {
            case '#':
                while (i < t.size() && t[i] != '\n') ++i;
                continue;
            case '"':
            case '\'': i = pastString(t, i); continue;
            case '\n':
                if (dots.size() == 1) {
                    open -= dots[0];
                    dots[0] = 0;
                    lineStart = true;
                }
                break;
            case '.':
                ++dots.back();
                ++open;
                break;
            case '[':
            case '{':
                dots.push_back(0);
                ++open;
                break;
            case ']':
            case '}':
                if (dots.size() > 1) {
                    open -= 1 + dots.back();
                    dots.pop_back();
                }
                break;
            case ',':
                if (dots.size() > 1) {
                    open -= dots.back();
                    dots.back() = 0;
                }
                break;
            default: break;
        }
        deepest = std::max(deepest, header + open);
        ++i;
    }
    return deepest;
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

// Whether `have` holds `want`: a table holds every key of the wanted table
// with a value that holds the wanted one; strings, booleans and integers hold
// an equal value of their own type. Other wanted types are never held.
bool holds(const toml::node& have, const toml::node& want) {
    if (const toml::table* w = want.as_table()) {
        const toml::table* h = have.as_table();
        if (h == nullptr) return false;
        for (auto&& [key, value] : *w) {
            const toml::node* got = h->get(key.str());
            if (got == nullptr || !holds(*got, value)) return false;
        }
        return true;
    }
    if (const auto* w = want.as_string()) return have.as_string() != nullptr && have.as_string()->get() == w->get();
    if (const auto* w = want.as_boolean()) return have.as_boolean() != nullptr && have.as_boolean()->get() == w->get();
    if (const auto* w = want.as_integer()) return have.as_integer() != nullptr && have.as_integer()->get() == w->get();
    return false;
}

}  // namespace

TomlReading readToml(std::string_view text, std::string_view wanted) {
    if (text.size() > kTomlSizeLimit) return {};
    if (statementDepth(text) > kTomlDepthLimit) return {TomlVerdict::Invalid, false};
    try {
        // Built without exceptions: a syntax error comes back in the result.
        const toml::parse_result have = toml::parse(withoutBmpCharacters(text));
        if (!have) return {TomlVerdict::Invalid, false};
        if (wanted.empty()) return {TomlVerdict::Valid, true};
        const toml::parse_result want = toml::parse(withoutBmpCharacters(wanted));
        return {TomlVerdict::Valid, want && holds(have.table(), want.table())};
    } catch (...) {
        // Only allocation can throw here.
        return {};
    }
}

TomlVerdict checkToml(std::string_view text) { return readToml(text, {}).verdict; }

}  // namespace codex
