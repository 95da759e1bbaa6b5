#include "internal/codex/toml_scan.hpp"

#include "internal/codex/types.hpp"

namespace codex {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The index just past the single-line string that opens with the quote at
// `i`; npos when the line or the text ends first. Escapes count in basic
// strings only.
std::size_t pastLineString(std::string_view t, std::size_t i) {
    const char quote = t[i];
    for (++i; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\n') return npos;
        if (c == quote) return i + 1;
        if (quote == '"' && c == '\\') {
            if (i + 1 < t.size() && t[i + 1] == '\n') return npos;
            ++i;
        }
    }
    return npos;
}

// The index just past the multi-line string whose opening quotes start at
// `i`: the closing run is three to five quotes, the last three of which
// close it. npos when the text ends first.
std::size_t pastMultiLineString(std::string_view t, std::size_t i) {
    const char quote = t[i];
    for (i += 3; i < t.size();) {
        const char c = t[i];
        if (quote == '"' && c == '\\') {
            i += 2;
        } else if (c == quote) {
            std::size_t run = 0;
            while (i + run < t.size() && t[i + run] == quote && run < 5) ++run;
            i += run;
            if (run >= 3) return i;
        } else {
            ++i;
        }
    }
    return npos;
}

bool opensMultiLine(std::string_view t, std::size_t i) {
    return i + 2 < t.size() && t[i + 1] == t[i] && t[i + 2] == t[i];
}

// The name of a header line, trimmed: the text between its brackets when
// only blanks or a comment follow them, else, for a line that ends with "]",
// everything between its first and last character. Empty with false when the
// line is not a header.
bool headerNameOf(std::string_view trimmed, std::string_view& name) {
    std::size_t j = trimmed.size() > 1 && trimmed[1] == '[' ? 2 : 1;
    const bool array = j == 2;
    while (j < trimmed.size() && trimmed[j] != ']') {
        if (trimmed[j] == '"' || trimmed[j] == '\'') {
            j = pastLineString(trimmed, j);
            if (j == npos) break;
        } else {
            ++j;
        }
    }
    if (j != npos && j < trimmed.size()) {
        std::size_t end = j + 1;
        if (array && end < trimmed.size() && trimmed[end] == ']') ++end;
        const std::string_view rest = TrimSpace(trimmed.substr(end));
        if (rest.empty() || rest.front() == '#') {
            name = TrimSpace(trimmed.substr(1, end - 2));
            return true;
        }
    }
    if (trimmed.back() == ']') {
        name = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
        return true;
    }
    return false;
}

}  // namespace

std::string_view WithoutByteOrderMark(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? text.substr(kByteOrderMark.size()) : text;
}

bool StatementScanner::next(Statement& out) {
    if (done_) return false;
    const std::string_view t = text_;
    const std::size_t start = pos_;
    std::size_t lineEnd = t.find('\n', start);
    if (lineEnd == npos) lineEnd = t.size();
    out = Statement{};
    out.firstLine = t.substr(start, lineEnd - start);
    const std::string_view trimmed = TrimSpace(out.firstLine);

    std::size_t end = lineEnd;
    if (trimmed.empty()) {
        out.kind = StatementKind::Blank;
    } else if (trimmed.front() == '#') {
        out.kind = StatementKind::Comment;
    } else if (split_ == Split::Lines) {
        const bool header = trimmed.front() == '[' && trimmed.back() == ']';
        out.kind = header ? StatementKind::Header : StatementKind::KeyValue;
        if (header) out.headerName = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
    } else if (trimmed.front() == '[') {
        out.kind = headerNameOf(trimmed, out.headerName) ? StatementKind::Header : StatementKind::Malformed;
    } else {
        // The key: up to "=" outside quotes, on the first line.
        std::size_t i = start;
        bool sawEquals = false;
        while (i < lineEnd) {
            const char c = t[i];
            if (c == '"' || c == '\'') {
                i = pastLineString(t, i);
                if (i == npos || i > lineEnd) break;
            } else if (c == '=') {
                sawEquals = true;
                ++i;
                break;
            } else if (c == '#') {
                break;
            } else {
                ++i;
            }
        }
        out.kind = sawEquals ? StatementKind::KeyValue : StatementKind::Malformed;
        // The value: it ends at a line end outside strings, arrays and
        // inline tables.
        std::size_t depth = 0;
        while (sawEquals) {
            if (i >= t.size()) {
                if (depth > 0) out.kind = StatementKind::Malformed;
                end = t.size();
                break;
            }
            const char c = t[i];
            if (c == '\n') {
                if (depth == 0) {
                    end = i;
                    break;
                }
                ++i;
            } else if (c == '"' || c == '\'') {
                const std::size_t past = opensMultiLine(t, i) ? pastMultiLineString(t, i) : pastLineString(t, i);
                if (past == npos) {
                    // A string that never ends: the statement is cut at the
                    // end of the line, or of the text for a multi-line one.
                    out.kind = StatementKind::Malformed;
                    end = opensMultiLine(t, i) ? t.size() : t.find('\n', i);
                    if (end == npos) end = t.size();
                    break;
                }
                i = past;
            } else if (c == '#') {
                while (i < t.size() && t[i] != '\n') ++i;
            } else if (c == '[' || c == '{') {
                ++depth;
                ++i;
            } else if (c == ']' || c == '}') {
                if (depth == 0) out.kind = StatementKind::Malformed;
                if (depth > 0) --depth;
                ++i;
            } else {
                ++i;
            }
        }
    }
    out.text = t.substr(start, end - start);
    if (end >= t.size()) {
        done_ = true;
    } else {
        pos_ = end + 1;
    }
    return true;
}

bool ScansAsStatements(std::string_view text) {
    StatementScanner scanner(text);
    Statement s;
    while (scanner.next(s)) {
        if (s.kind == StatementKind::Malformed) return false;
    }
    return true;
}

}  // namespace codex
