/*
 * Cuts TOML text into statements and takes keys, strings and inline tables apart without
 * evaluating any value. The same string walker serves the statement scanner, the key reader and
 * the inline-table splitter, so they agree on which brackets, commas and comment signs are quoted.
 * StatementScanner keeps a position and a done flag between calls, and each call to next consumes
 * one statement and the line feed after it. Statements and table entries are views into the
 * caller's text, which must outlive them; decoded key parts and strings are copies.
 */
#include "internal/codex/toml_scan.hpp"

#include <algorithm>

#include "internal/codex/text.hpp"

namespace codex {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The bound keeps both lookaheads inside the text, so two quotes at its very end count as an empty
// single-line string.
bool opensMultiLine(std::string_view t, std::size_t i) {
    return i + 2 < t.size() && t[i + 1] == t[i] && t[i + 2] == t[i];
}

// The walker itself; `multiLine` says whether three quotes open a multi-line
// string here (in keys they are an empty string and a stray quote).
StringEnd walkString(std::string_view t, std::size_t i, bool multiLine) {
    const char quote = t[i];
    const bool escapes = quote == '"';
    // From here on the flag tells what the string is, no longer what the caller allows.
    multiLine = multiLine && opensMultiLine(t, i);
    i += multiLine ? 3 : 1;
    while (i < t.size()) {
        const char c = t[i];
        // The end is the line feed itself, not the byte past it, so a statement cut here resumes
        // on the next line.
        if (c == '\n' && !multiLine) return {i, false};
        if (escapes && c == '\\') {
            // Skipping two bytes here would jump over the line feed and let an unclosed string
            // swallow the next line.
            if (!multiLine && i + 1 < t.size() && t[i + 1] == '\n') return {i + 1, false};
            // A backslash as the last byte takes i one past the size; the loop then ends and the
            // size is returned.
            i += 2;
        } else if (c != quote) {
            ++i;
        } else if (!multiLine) {
            return {i + 1, true};
        } else {
            // One or two quotes are content and the walk goes on. For a body of a and five quotes,
            // run is 5: the first two are content and the last three close the string. The cap
            // leaves a sixth quote outside.
            std::size_t run = 0;
            while (i + run < t.size() && t[i + run] == quote && run < 5) ++run;
            i += run;
            if (run >= 3) return {i, true};
        }
    }
    return {t.size(), false};
}

// Decodes the body of a basic string (between its quotes) into `out`; false
// at an escape that a reader refuses.
bool decodeBasic(std::string_view body, std::string& out) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        if (++i >= body.size()) return false;
        std::size_t digits = 0;
        switch (body[i]) {
            case 'b': out += '\b'; continue;
            case 't': out += '\t'; continue;
            case 'n': out += '\n'; continue;
            case 'f': out += '\f'; continue;
            case 'r': out += '\r'; continue;
            case 'e': out += '\x1b'; continue;
            case '"': out += '"'; continue;
            case '\\': out += '\\'; continue;
            case 'x': digits = 2; break;
            case 'u': digits = 4; break;
            case 'U': digits = 8; break;
            default: return false;
        }
        // i stays on the escape letter while k reads the digits after it: \x41 gives 4 * 16 + 1 =
        // 65, the letter A. Eight digits fill the 32 bits exactly, so c cannot overflow before the
        // range check.
        char32_t c = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
            if (i + k >= body.size()) return false;
            const char h = body[i + k];
            const int v = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (v < 0) return false;
            c = c * 16 + static_cast<char32_t>(v);
        }
        // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so the whole string is
        // refused.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        AppendUtf8(out, c);
        // Leaves i on the last digit; the loop's own increment steps past it.
        i += digits;
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Any other byte, non-ASCII ones included, stays part of the bare key.
bool endsBareKey(char c) {
    return isBlank(c) || c == '.' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '#' ||
           c == '"' || c == '\'' || c == '\n' || c == '\r';
}

// The name of a header line, trimmed: the text between its brackets when
// only blanks or a comment follow them, else, for a line that ends with "]",
// everything between its first and last character. Empty with false when the
// line is not a header.
bool headerNameOf(std::string_view trimmed, std::string_view& name, bool& array) {
    // Expects a text that begins with "[", which next checks before the call.
    std::size_t j = trimmed.size() > 1 && trimmed[1] == '[' ? 2 : 1;
    array = j == 2;
    while (j < trimmed.size() && trimmed[j] != ']') {
        if (trimmed[j] == '"' || trimmed[j] == '\'') {
            const StringEnd s = walkString(trimmed, j, false);
            if (!s.closed) {
                // Skips the bracket test and leaves the line to the last-character test below.
                j = npos;
                break;
            }
            j = s.end;
        } else {
            ++j;
        }
    }
    if (j != npos && j < trimmed.size()) {
        std::size_t end = j + 1;
        if (array && end < trimmed.size() && trimmed[end] == ']') {
            ++end;
        } else {
            array = false;
        }
        const std::string_view rest = TrimSpace(trimmed.substr(end));
        if (rest.empty() || rest.front() == '#') {
            // For "[[a]] # x" j is 3 and end is 5, so the name is the 3 characters from index 1,
            // "[a]"; headerKey later drops the inner pair. For "[a]" end is 3 and the name is "a".
            name = TrimSpace(trimmed.substr(1, end - 2));
            return true;
        }
    }
    if (trimmed.back() == ']') {
        array = trimmed.size() >= 4 && trimmed[1] == '[' && trimmed[trimmed.size() - 2] == ']';
        name = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
        return true;
    }
    return false;
}

// The key of a header's name: without the inner brackets of an array of tables.
std::string_view headerKey(std::string_view name, bool array) {
    if (array && name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        return TrimSpace(name.substr(1, name.size() - 2));
    }
    return name;
}

}  // namespace

// A text shorter than the mark compares unequal and comes back whole; at most one mark is removed.
std::string_view WithoutByteOrderMark(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? text.substr(kByteOrderMark.size()) : text;
}

StringEnd ScanString(std::string_view text, std::size_t at) { return walkString(text, at, true); }

// Reads a part, then goes on only if a dot follows. For a . "b.c" = 1 the parts are a and b.c, and
// used is 10, the index of "=". The caller must check the byte at used itself. On false, parts may
// hold what was read so far and used is unchanged.
bool ReadKey(std::string_view text, std::vector<std::string>& parts, std::size_t& used) {
    parts.clear();
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && isBlank(text[i])) ++i;
    };
    for (;;) {
        skipBlanks();
        if (i >= text.size()) return false;
        std::string& part = parts.emplace_back();
        if (text[i] == '"' || text[i] == '\'') {
            const StringEnd s = walkString(text, i, false);
            if (!s.closed) return false;
            // Leaves out both quotes: for "ab" at index 0 the end is 4, so the body is 4 - 0 - 2 =
            // 2 bytes.
            const std::string_view body = text.substr(i + 1, s.end - i - 2);
            if (text[i] == '"') {
                if (!decodeBasic(body, part)) return false;
            } else {
                part.assign(body);
            }
            i = s.end;
        } else {
            const std::size_t from = i;
            while (i < text.size() && !endsBareKey(text[i])) ++i;
            // Refuses an empty bare part, as in a..b; an empty quoted part is accepted.
            if (i == from) return false;
            part.assign(text.substr(from, i - from));
        }
        skipBlanks();
        if (i >= text.size() || text[i] != '.') {
            used = i;
            return true;
        }
        ++i;
    }
}

// Use out only on true: it is filled before the rest is checked, so "a" b returns false with a
// already in it.
bool ReadSingleLineString(std::string_view value, std::string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i >= value.size() || (value[i] != '"' && value[i] != '\'')) return false;
    const StringEnd s = walkString(value, i, false);
    // walkString, told not to look for multi-line strings, takes three quotes for a closed empty
    // string and a stray quote; the second test refuses them at once.
    if (!s.closed || opensMultiLine(value, i)) return false;
    const std::string_view body = value.substr(i + 1, s.end - i - 2);
    if (value[i] == '"') {
        if (!decodeBasic(body, out)) return false;
    } else {
        out.assign(body);
    }
    const std::string_view rest = TrimSpace(value.substr(s.end));
    return rest.empty() || rest.front() == '#';
}

bool StatementScanner::next(Statement& out) {
    if (done_) return false;
    const std::string_view t = text_;
    const std::size_t start = pos_;
    std::size_t lineEnd = t.find('\n', start);
    if (lineEnd == npos) lineEnd = t.size();
    // Clears the previous statement's views, so fields that do not belong to this kind stay empty
    // when the caller reuses out.
    out = Statement{};
    // Only the line feed separates lines, so the carriage return of a CRLF line stays in the
    // views.
    out.firstLine = t.substr(start, lineEnd - start);
    const std::string_view trimmed = TrimSpace(out.firstLine);

    std::size_t end = lineEnd;
    if (trimmed.empty()) {
        out.kind = StatementKind::Blank;
    } else if (trimmed.front() == '#') {
        out.kind = StatementKind::Comment;
    } else if (split_ == Split::Lines) {
        // Each line stands alone in this mode: end stays at the line end and no line becomes
        // Malformed.
        const bool header = trimmed.front() == '[' && trimmed.back() == ']';
        out.kind = header ? StatementKind::Header : StatementKind::KeyValue;
        if (header) {
            out.headerName = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
            out.arrayHeader = trimmed.size() >= 4 && trimmed[1] == '[' && trimmed[trimmed.size() - 2] == ']';
            out.key = headerKey(out.headerName, out.arrayHeader);
        } else {
            std::size_t i = 0;
            while (i < out.firstLine.size() && out.firstLine[i] != '=') {
                const char c = out.firstLine[i];
                // An unclosed quote sends i to the end of the line; key and value then stay empty,
                // though the kind is KeyValue.
                i = c == '"' || c == '\'' ? walkString(out.firstLine, i, false).end : i + 1;
            }
            if (i < out.firstLine.size()) {
                out.key = out.firstLine.substr(0, i);
                out.value = out.firstLine.substr(i + 1);
            }
        }
    } else if (trimmed.front() == '[') {
        const bool header = headerNameOf(trimmed, out.headerName, out.arrayHeader);
        out.kind = header ? StatementKind::Header : StatementKind::Malformed;
        if (header) out.key = headerKey(out.headerName, out.arrayHeader);
    } else {
        // The key: up to "=" outside quotes, on the first line.
        std::size_t i = start;
        bool sawEquals = false;
        while (i < lineEnd) {
            const char c = t[i];
            if (c == '"' || c == '\'') {
                // Passes over a quoted "=" or "#". A closed single-line string never crosses a
                // line feed, so i stays within the first line.
                const StringEnd s = walkString(t, i, false);
                if (!s.closed) break;
                i = s.end;
            } else if (c == '=') {
                sawEquals = true;
                out.key = t.substr(start, i - start);
                ++i;
                break;
            } else if (c == '#') {
                break;
            } else {
                ++i;
            }
        }
        // Without "=" the value loop is skipped and end is still the first line's end, so such a
        // line is a statement of its own.
        out.kind = sawEquals ? StatementKind::KeyValue : StatementKind::Malformed;
        const std::size_t valueFrom = i;
        // The value: it ends at a line end outside strings, arrays and
        // inline tables.
        std::size_t depth = 0;
        // Comments are passed over up to their line feed, so an apostrophe or bracket in one does
        // not open anything.
        while (sawEquals) {
            if (i >= t.size()) {
                // An array or table still open here has drawn all the text after its key into this
                // one statement.
                if (depth > 0) out.kind = StatementKind::Malformed;
                end = t.size();
                break;
            }
            const char c = t[i];
            if (c == '\n') {
                // In a = [1, followed by 2] on the next line, depth is 1 at the first line feed,
                // so both lines form one statement.
                if (depth == 0) {
                    end = i;
                    break;
                }
                ++i;
            } else if (c == '"' || c == '\'') {
                const StringEnd s = ScanString(t, i);
                if (!s.closed) {
                    // A string that never ends: the statement is cut at the
                    // end of the line, or of the text for a multi-line one.
                    out.kind = StatementKind::Malformed;
                    end = s.end;
                    break;
                }
                i = s.end;
            } else if (c == '#') {
                while (i < t.size() && t[i] != '\n') ++i;
            } else if (c == '[' || c == '{') {
                ++depth;
                ++i;
            } else if (c == ']' || c == '}') {
                // The walk still goes on to the value's end, so the scanner resumes at a line
                // start. The guard below keeps the unsigned depth from wrapping.
                if (depth == 0) out.kind = StatementKind::Malformed;
                if (depth > 0) --depth;
                ++i;
            } else {
                ++i;
            }
        }
        if (sawEquals) out.value = t.substr(valueFrom, end - valueFrom);
    }
    out.text = t.substr(start, end - start);
    // If the text ends with a line feed, end is size - 1 and pos_ becomes the size, so one more
    // call yields the final empty statement.
    if (end >= t.size()) {
        done_ = true;
    } else {
        pos_ = end + 1;
    }
    return true;
}

// Relies on the default split, since splitting by lines never yields Malformed.
bool ScansAsStatements(std::string_view text) {
    StatementScanner scanner(text);
    Statement s;
    while (scanner.next(s)) {
        if (s.kind == StatementKind::Malformed) return false;
    }
    return true;
}

// In { a = 1, b = [2, 3] } the comma at depth 1 does not split, so the entries are a with 1 and b
// with [2, 3]. On false, entries may hold those read so far and after is unchanged.
bool SplitInlineTable(std::string_view value, std::vector<InlineEntry>& entries, std::string_view& after) {
    entries.clear();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size() || value[i] != '{') return false;
    ++i;
    // Each entry runs to the next "," or the closing brace at the table's
    // own level; strings and nested arrays and tables are passed whole.
    std::size_t start = i;
    std::size_t depth = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"' || c == '\'') {
            const StringEnd end = ScanString(value, i);
            if (!end.closed) return false;
            // Stops on the closing quote because the loop's increment moves past it.
            i = end.end - 1;
            continue;
        }
        if (c == '#') {
            if (depth == 0) return false;
            while (i < value.size() && value[i] != '\n') ++i;
            // Inside a nested value the comment stays in the entry's text; only its quotes and
            // brackets are kept from counting.
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
            continue;
        }
        if ((c == ']' || c == '}') && depth > 0) {
            --depth;
            continue;
        }
        if (depth > 0 || (c != ',' && c != '}')) continue;
        std::string_view entry = value.substr(start, i - start);
        while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
        if (entry.empty()) {
            // Only in an empty table, or after a comma that ends the last entry.
            if (c == ',') return false;
        } else {
            std::vector<std::string> parts;
            std::size_t used = 0;
            // The decoded parts are dropped: ReadKey checks the key and finds its "=", while the
            // entry keeps the key as written.
            if (!ReadKey(entry, parts, used) || used >= entry.size() || entry[used] != '=') return false;
            std::string_view key = entry.substr(0, used);
            while (!key.empty() && blank(key.back())) key.remove_suffix(1);
            std::string_view rest = entry.substr(used + 1);
            while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
            if (rest.empty()) return false;
            entries.push_back({key, rest});
        }
        if (c == '}') {
            // The text after the brace is passed on unchecked.
            after = value.substr(i + 1);
            return true;
        }
        start = i + 1;
    }
    return false;
}

// ReadKey gives the same parts back for a path of at least one part: a and b.c become a."b.c".
std::string WriteKey(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        // An empty first part has already written two quotes, so an empty out means that no part
        // came before.
        if (!out.empty()) out += '.';
        const bool bare = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (bare) {
            out += part;
            continue;
        }
        out += '"';
        for (const char c : part) {
            // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
            // characters.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20 || u == 0x7f) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out;
}

}  // namespace codex
