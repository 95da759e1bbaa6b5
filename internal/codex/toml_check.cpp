#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// toml++ calls the C library's pow for one thing only: scaling a hexadecimal
// float by 2 to the power of its binary exponent, a whole number. Its
// unqualified call finds this version first, which gives the same exact power
// of two, so that the tool needs nothing of the maths library: loading it cost
// every start of the tool about 400 KB of memory. (Such a float is refused
// after the parse in any case, see BeyondToml below.) Any other call, which
// this release of toml++ does not make, yields NaN.
namespace toml {
inline double pow(double base, double exponent) {
    if (base != 2.0 || std::isnan(exponent)) return std::numeric_limits<double>::quiet_NaN();
    if (exponent >= 1024) return std::numeric_limits<double>::infinity();
    if (exponent < -1074) return 0.0;  // 2^-1075 and below round to zero
    const auto e = static_cast<std::int64_t>(exponent);
    if (static_cast<double>(e) != exponent) return std::numeric_limits<double>::quiet_NaN();
    if (e >= -1022) return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
    return std::bit_cast<double>(std::uint64_t{1} << (e + 1074));  // below the normal range
}
}  // namespace toml

#include <toml++/toml.h>
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/codex/text.hpp"
#include "internal/codex/toml_scan.hpp"

namespace codex {

namespace {

// What the parser is given for a text: the size of its copy
// (withoutBmpCharacters makes each character of two bytes four, and each of
// three bytes four), counted from the lead bytes.
std::size_t parserBytes(std::string_view text) {
    std::size_t bytes = text.size();
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0xC2 && b <= 0xDF) {
            bytes += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            bytes += 1;
        }
    }
    return bytes;
}

// What parsing a text costs, as statementDepth counts it.
struct ParseCost {
    std::size_t nodes = 0;
    std::size_t stringBytes = 0;
};

// Whether a text of `cost` is within the budgets, the two shared: the nodes'
// share of kTomlNodeBudget and the bytes' share of kTomlByteBudget together
// at most one.
bool withinBudget(std::string_view text, const ParseCost& cost) {
    const std::uint64_t bytes = parserBytes(text) + cost.stringBytes;
    return std::uint64_t{cost.nodes} * kTomlByteBudget + bytes * kTomlNodeBudget <=
           std::uint64_t{kTomlNodeBudget} * kTomlByteBudget;
}

// How deep the parser's tree can get below the root for `text`: the largest
// count, over every point of every statement, of the current header's levels
// (two for each of its parts) plus the statement's open levels (the key itself
// and each open array or inline table) plus the '.' bytes seen at each open
// level since its last ',' or line end. Strings and comments are skipped as
// the parser delimits them, so that they count nothing, and where the parser
// would stop at an error the count goes on generously. It stops early, above
// kTomlDepthLimit, so the walk is linear and its stack small.
std::size_t statementDepth(std::string_view t, std::size_t& at, ParseCost& cost) {
    std::size_t& nodes = cost.nodes;
    nodes = 0;
    cost.stringBytes = 0;
    // A string is read by the parser and kept in its tree: its bytes count
    // once more, as many as the parser's copy holds.
    const auto skipString = [&](std::size_t from) {
        const std::size_t end = std::min(ScanString(t, from).end, t.size());
        cost.stringBytes += parserBytes(t.substr(from, end - from));
        return end;
    };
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
                ++nodes;
                for (++i; i < t.size() && t[i] != ']' && t[i] != '\n';) {
                    if (t[i] == '"' || t[i] == '\'') {
                        i = skipString(i);
                        continue;
                    }
                    if (t[i] == '.' || t[i] == '[') {
                        header += 2;
                        ++nodes;
                    }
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
            case '\'': i = skipString(i); continue;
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
                ++nodes;
                break;
            case '=': ++nodes; break;
            case '[':
            case '{':
                dots.push_back(0);
                ++open;
                ++nodes;
                break;
            case ']':
            case '}':
                if (dots.size() > 1) {
                    open -= 1 + dots.back();
                    dots.pop_back();
                }
                break;
            case ',':
                ++nodes;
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
    at = std::min(i, t.size());
    return deepest;
}

// toml++ 3.3 decides whether a character above ASCII is white space through a
// generated table with holes: for most characters of U+00A1..U+FEFE it reaches
// a point its authors marked unreachable, which is undefined behaviour. Every
// character of the Basic Multilingual Plane above ASCII is therefore moved,
// one to one, to U+F0000 plus its value (the Supplementary Private Use Area),
// where the parser answers at once. TOML 1.0 and 1.1 give all of them the same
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

// Codex reads a leap second (a time "hh:mm:60"), which the parser refuses: in
// the parser's copy every such second becomes 59, with the length unchanged,
// so that positions stay and old and merged texts read alike.
void acceptLeapSeconds(std::string& text) {
    const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (std::size_t i = text.find(":60"); i != std::string::npos; i = text.find(":60", i + 1)) {
        if (i >= 5 && digit(i - 1) && digit(i - 2) && text[i - 3] == ':' && digit(i - 4) && digit(i - 5) &&
            !digit(i + 3)) {
            text[i + 1] = '5';
            text[i + 2] = '9';
        }
    }
}

// The line and column, from 1, of the byte at `offset`; a column counts
// characters, as the parser does.
TomlFault faultAt(std::string_view text, std::size_t offset, std::string reason) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    std::size_t column = 1;
    for (std::size_t i = lineStart; i < offset; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++column;
    }
    return {static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1, column, std::move(reason)};
}

// The character that the parser wrote as \uXXXX or \UXXXXXXXX at the start
// of `s`, with the length of that escape; nullopt when `s` starts otherwise.
std::optional<std::pair<char32_t, std::size_t>> parserEscape(std::string_view s) {
    if (s.size() < 2 || s[0] != '\\' || (s[1] != 'u' && s[1] != 'U')) return std::nullopt;
    const std::size_t digits = s[1] == 'u' ? 4 : 8;
    if (s.size() < 2 + digits) return std::nullopt;
    char32_t c = 0;
    for (std::size_t k = 2; k < 2 + digits; ++k) {
        const char h = s[k];
        const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (v < 0) return std::nullopt;
        c = (c << 4) | static_cast<char32_t>(v);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{c, 2 + digits};
}

// The parser's reason with every character that withoutBmpCharacters moved
// put back, so that it quotes the text as it was. The parser writes some
// characters it quotes as escapes of its own; they are put back as the
// characters too, for the console's escaping is the one the user sees.
std::string restoredReason(std::string_view reason) {
    std::string out;
    out.reserve(reason.size());
    for (std::size_t i = 0; i < reason.size();) {
        if (const auto escape = parserEscape(reason.substr(i))) {
            const char32_t c = escape->first;
            AppendUtf8(out, c >= 0xF0080 && c <= 0xFFFFF ? c - 0xF0000 : c);
            i += escape->second;
            continue;
        }
        const auto b = [&](std::size_t n) { return static_cast<char32_t>(static_cast<unsigned char>(reason[i + n])); };
        if (i + 3 < reason.size() && Utf8SequenceLength(reason.substr(i)) == 4) {
            const char32_t c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
            if (c >= 0xF0080 && c <= 0xFFFFF) {
                const char32_t was = c - 0xF0000;
                if (was < 0x800) {
                    out += static_cast<char>(0xc0 | (was >> 6));
                } else {
                    out += static_cast<char>(0xe0 | (was >> 12));
                    out += static_cast<char>(0x80 | ((was >> 6) & 0x3f));
                }
                out += static_cast<char>(0x80 | (was & 0x3f));
                i += 4;
                continue;
            }
        }
        out += reason[i++];
    }
    return out;
}

// The reader's reason with the key path of a table or key defined twice
// named as the file writes it: the reader quotes the path it built, and
// doubles the first character of a quoted part there. `line` is the line of
// the statement, from 1.
std::string withWrittenPath(std::string_view text, std::size_t line, std::string reason) {
    constexpr std::string_view kRedefine = "cannot redefine existing ";
    const std::size_t at = reason.find(kRedefine);
    if (at == std::string::npos || reason.empty() || reason.back() != '\'') return reason;
    const std::size_t open = reason.find('\'', at + kRedefine.size());
    if (open == std::string::npos || open + 1 >= reason.size()) return reason;
    text = WithoutByteOrderMark(text);
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return reason;
        start = nl + 1;
    }
    StatementScanner scanner(text.substr(start));
    Statement statement;
    if (!scanner.next(statement)) return reason;
    const std::string_view key = TrimSpace(statement.key);
    if (key.empty()) return reason;
    reason.replace(open + 1, reason.size() - open - 2, key);
    return reason;
}

// --- The cost of parsing -------------------------------------------------------

// A key path as a number: the hash of its parts in order, as the key reader
// names them (quotes removed, escapes decoded), so that every spelling of one
// key hashes alike.
struct PathHash {
    std::uint64_t value = 1469598103934665603ULL;
    void add(std::string_view part) {
        for (unsigned char c : part) value = (value ^ c) * 1099511628211ULL;
        value = (value ^ 0x2e) * 1099511628211ULL;  // the separator
    }
};

// The "." bytes in the keys of the inline tables of `value`, outside strings.
std::size_t inlineKeyDots(std::string_view value) {
    std::vector<char> open;  // the brackets and braces around the current byte
    bool inKey = false;
    std::size_t dots = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"' || c == '\'') {
            i = ScanString(value, i).end - 1;
        } else if (c == '{' || c == '[') {
            open.push_back(c);
            inKey = c == '{';
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            inKey = false;
        } else if (c == ',') {
            inKey = !open.empty() && open.back() == '{';
        } else if (c == '=') {
            inKey = false;
        } else if (c == '.' && inKey) {
            ++dots;
        }
    }
    return dots;
}

// How many list entries the parser searches, at most, for `text`: it follows
// the parser's lists of tables made implicitly by headers, of arrays of
// tables and of tables made by dotted keys, and adds a list's length
// whenever a statement names an entry that may be on it. Dotted keys inside
// inline tables are counted as searching the whole list every time. The scan
// stops once the budget is spent.
std::size_t searchCost(std::string_view text) {
    // Every path seen, with what it was made as; the number of each kind is
    // the length of the parser's list of them.
    enum : unsigned char { kImplicit = 1, kArray = 2, kDotted = 4, kTable = 8 };
    std::unordered_map<std::uint64_t, unsigned char> seen;
    seen.reserve(std::min<std::size_t>(text.size() / 8, std::size_t{1} << 21));
    std::size_t implicitTables = 0, arrays = 0, dottedTables = 0;
    std::size_t inlineDots = 0;
    std::size_t cost = 0;
    PathHash current;
    std::vector<std::string> parts;
    std::size_t used = 0;
    StatementScanner scanner(WithoutByteOrderMark(text));
    Statement st;
    while (cost <= kTomlSearchBudget && scanner.next(st)) {
        if (st.kind == StatementKind::Header) {
            const bool isArray = st.arrayHeader;
            if (!ReadKey(st.key, parts, used) || used != st.key.size()) continue;
            PathHash path;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                path.add(parts[i]);
                unsigned char& kinds = seen[path.value];
                if ((kinds & kArray) != 0) {
                    cost += arrays;
                } else if (kinds == 0) {
                    kinds = kImplicit;
                    ++implicitTables;
                }
            }
            path.add(parts.back());
            unsigned char& kinds = seen[path.value];
            if (isArray) {
                if ((kinds & kArray) != 0) cost += arrays;
                if ((kinds & kArray) == 0) ++arrays;
                kinds |= kArray;
            } else {
                if ((kinds & kImplicit) != 0) cost += implicitTables;
                kinds |= kTable;
            }
            current = path;
            continue;
        }
        if (st.kind != StatementKind::KeyValue) continue;
        if (ReadKey(st.key, parts, used) && used == st.key.size() && parts.size() > 1) {
            PathHash path = current;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                path.add(parts[i]);
                unsigned char& kinds = seen[path.value];
                if (kinds != 0) {
                    cost += dottedTables + implicitTables;
                } else {
                    kinds = kDotted;
                    ++dottedTables;
                }
            }
        }
        // Dotted keys of inline tables: each "." in a key of one adds an
        // entry, and each after the statement's first may name one made
        // before, searching every entry made so far.
        const std::string_view value = st.value;
        if (value.find('{') == std::string_view::npos) continue;
        const std::size_t dots = inlineKeyDots(value);
        if (dots > 1) cost += (dots - 1) * (dottedTables + implicitTables + inlineDots + dots);
        inlineDots += dots;
    }
    return cost;
}

// --- Comparing documents -------------------------------------------------------

// The merged text is parsed only once the old tree is gone, so that one tree
// at a time takes memory. What the comparison asks of the old tree is
// taken from it first, as one record per node: where the node is (the hash
// of its key path, array positions included), its type, and for an array its
// size, for a value the hash of the value; a table has only its place and
// type. The merged text keeps the old one when every record finds its like
// at the same path in the merged tree: a table keeps every key of the old
// table with a value that keeps the old one, and may hold more; an array
// keeps an array of as many elements, each keeping its counterpart; any other
// value keeps an equal value of its own type (a float: every NaN alike, a
// zero's sign counted). The hashes are 64 bits wide: two
// nodes of a real text meet by chance about once in 10^9 files of 300,000
// nodes, and a text made to meet would only fool the user who wrote it.
struct NodeRecord {
    std::uint64_t path = 0;
    std::uint64_t value = 0;
    toml::node_type type = toml::node_type::none;

    bool sameNode(const NodeRecord& other) const { return type == other.type && value == other.value; }
};

struct Fnv {
    std::uint64_t value = 1469598103934665603ULL;
    void bytes(const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            value = (value ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ULL;
    }
    template <typename T>
    void of(const T& v) {
        bytes(&v, sizeof v);
    }
    // A part of a path or a string, with its length first: no two sequences
    // of parts give the same bytes.
    void text(char kind, std::string_view s) {
        of(kind);
        of(static_cast<std::uint64_t>(s.size()));
        bytes(s.data(), s.size());
    }
};

std::uint64_t withKey(std::uint64_t path, std::string_view key) {
    Fnv h{path};
    h.text('k', key);
    return h.value;
}

std::uint64_t withIndex(std::uint64_t path, std::size_t index) {
    Fnv h{path};
    h.of('i');
    h.of(static_cast<std::uint64_t>(index));
    return h.value;
}

NodeRecord recordOf(const toml::node& node, std::uint64_t path) {
    NodeRecord r{path, 0, node.type()};
    Fnv h;
    if (const auto* a = node.as_array()) {
        h.of(static_cast<std::uint64_t>(a->size()));
    } else if (const auto* f = node.as_floating_point()) {
        // Every NaN is the same, and the sign of a zero counts.
        const double d = f->get();
        if (std::isnan(d)) {
            h.of('n');
        } else {
            h.of(std::bit_cast<std::uint64_t>(d));
        }
    } else if (const auto* s = node.as_string()) {
        h.text('s', s->get());
    } else if (const auto* i = node.as_integer()) {
        h.of(static_cast<std::int64_t>(i->get()));
    } else if (const auto* b = node.as_boolean()) {
        h.of(static_cast<char>(b->get() ? 1 : 0));
    } else if (node.is_date() || node.is_time() || node.is_date_time()) {
        toml::date date{};
        toml::time time{};
        std::optional<toml::time_offset> offset;
        if (const auto* d = node.as_date()) date = d->get();
        if (const auto* t = node.as_time()) time = t->get();
        if (const auto* dt = node.as_date_time()) {
            date = dt->get().date;
            time = dt->get().time;
            offset = dt->get().offset;
        }
        h.of(date.year);
        h.of(date.month);
        h.of(date.day);
        h.of(time.hour);
        h.of(time.minute);
        h.of(time.second);
        h.of(time.nanosecond);
        h.of(static_cast<char>(offset.has_value()));
        if (offset) h.of(offset->minutes);
    }
    r.value = h.value;
    return r;
}

// Every node of `node` and below, at `path`.
template <typename Visit>
void eachNode(const toml::node& node, std::uint64_t path, Visit& visit) {
    visit(recordOf(node, path));
    if (const toml::table* table = node.as_table()) {
        for (auto&& [key, value] : *table) eachNode(value, withKey(path, key.str()), visit);
    } else if (const toml::array* array = node.as_array()) {
        for (std::size_t i = 0; i < array->size(); ++i) eachNode((*array)[i], withIndex(path, i), visit);
    }
}

// The records that the merged tree must match to keep the user's settings:
// every node of the old table at `path` and below, but the tool's own
// settings, and with nothing asked of a table that only leads to them.
void userSettingRecords(const toml::table& old, std::uint64_t path, std::vector<std::string_view>& names,
                        const std::vector<ToolKeyPath>& tool, std::vector<NodeRecord>& out) {
    for (auto&& [key, value] : old) {
        names.push_back(key.str());
        bool toolOwn = false;
        bool above = false;
        for (const ToolKeyPath& t : tool) {
            const std::size_t common = std::min(names.size(), t.parts.size());
            if (!std::equal(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(common), t.parts.begin()))
                continue;
            if (names.size() < t.parts.size()) {
                above = true;
            } else if (!t.ownChildren.empty()) {
                if (names.size() == t.parts.size()) {
                    (value.is_table() ? above : toolOwn) = true;
                } else if (std::find(t.ownChildren.begin(), t.ownChildren.end(), names[t.parts.size()]) !=
                           t.ownChildren.end()) {
                    toolOwn = true;
                }
            } else if (t.userValue.empty() || names.size() != t.parts.size() || !value.is_string() ||
                       value.as_string()->get() != t.userValue) {
                toolOwn = true;
            }
        }
        const std::uint64_t here = withKey(path, key.str());
        if (!toolOwn && above && value.is_table()) {
            userSettingRecords(*value.as_table(), here, names, tool, out);
        } else if (!toolOwn) {
            auto keep = [&](const NodeRecord& r) { out.push_back(r); };
            eachNode(value, here, keep);
        }
        names.pop_back();
    }
}

// Whether the merged tree has a like node for every record of `wanted`.
bool matchesEvery(const toml::table& merged, std::vector<NodeRecord>& wanted) {
    std::sort(wanted.begin(), wanted.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.path < b.path; });
    std::vector<bool> met(wanted.size(), false);
    std::size_t metCount = 0;
    auto look = [&](const NodeRecord& r) {
        auto range = std::equal_range(wanted.begin(), wanted.end(), r,
                                      [](const NodeRecord& a, const NodeRecord& b) { return a.path < b.path; });
        for (auto it = range.first; it != range.second; ++it) {
            const auto at = static_cast<std::size_t>(it - wanted.begin());
            if (!met[at] && it->sameNode(r)) {
                met[at] = true;
                ++metCount;
            }
        }
    };
    for (auto&& [key, value] : merged) eachNode(value, withKey(Fnv{}.value, key.str()), look);
    return metCount == wanted.size();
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

// --- Beyond TOML 1.1 --------------------------------------------------------------

// The parser is built with the features of TOML 1.1 (new lines and a trailing
// comma in an inline table, the escapes \e and \xHH, times without seconds),
// and with them it takes shapes that no TOML version has: a bare key with '+'
// or with characters beyond ASCII, and hexadecimal floats. The keys that hold
// such characters and every float are looked up in the parsed text, in the
// order of their positions and in one pass over it, and the first that shows
// one of those shapes is the fault.
class BeyondToml {
public:
    // `parsed` is the text exactly as the parser read it.
    explicit BeyondToml(std::string_view parsed) : text_(parsed) {}

    std::optional<TomlFault> find(const toml::table& root) {
        collect(root);
        std::sort(suspects_.begin(), suspects_.end(), [](const Suspect& a, const Suspect& b) {
            return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
        });
        // The parser counts no column for a byte-order mark.
        std::size_t offset = text_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        toml::source_position here{1, 1};
        for (const Suspect& suspect : suspects_) {
            // Forward to the suspect's line, then to its column (a column
            // counts characters).
            while (here.line < suspect.at.line && offset < text_.size()) {
                const std::size_t nl = text_.find('\n', offset);
                offset = nl == std::string_view::npos ? text_.size() : nl + 1;
                ++here.line;
                here.column = 1;
            }
            while (here.column < suspect.at.column && offset < text_.size()) {
                offset += std::max<std::size_t>(1, Utf8SequenceLength(text_.substr(offset)));
                ++here.column;
            }
            std::string_view rest = text_.substr(offset);
            if (suspect.key) {
                if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
                    return TomlFault{suspect.at.line, suspect.at.column,
                                     "a bare key holds only ASCII letters, digits, '-' and '_'"};
                }
            } else {
                if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
                if (rest.substr(0, 2) == "0x" || rest.substr(0, 2) == "0X") {
                    return TomlFault{suspect.at.line, suspect.at.column, "hexadecimal floats are not TOML"};
                }
            }
        }
        return std::nullopt;
    }

private:
    struct Suspect {
        toml::source_position at;
        bool key = false;
    };

    void collect(const toml::node& node) {
        if (const toml::table* table = node.as_table()) {
            for (auto&& [key, value] : *table) {
                const std::string_view name = key.str();
                const bool plain = std::all_of(name.begin(), name.end(),
                                               [](char c) { return c != '+' && static_cast<unsigned char>(c) < 0x80; });
                if (!plain) suspects_.push_back({key.source().begin, true});
                collect(value);
            }
        } else if (const toml::array* array = node.as_array()) {
            for (const toml::node& element : *array) collect(element);
        } else if (node.is_floating_point()) {
            suspects_.push_back({node.source().begin, false});
        }
    }

    std::string_view text_;
    std::vector<Suspect> suspects_;
};

}  // namespace

namespace {

// Parses `text` into `doc` unless it is too large, too deep or too costly;
// the reading's verdict and fault say how that went.
TomlReading parseInto(std::string_view text, toml::parse_result& doc) {
    if (text.size() > kTomlSizeLimit) return {};
    std::size_t at = 0;
    ParseCost cost;
    if (statementDepth(text, at, cost) > kTomlDepthLimit) {
        return {TomlVerdict::Invalid, false,
                faultAt(text, at, "nested deeper than " + std::to_string(kTomlDepthLimit) + " levels")};
    }
    if (!withinBudget(text, cost) || searchCost(text) > kTomlSearchBudget) return {};
    // Built without exceptions: a syntax error comes back in the result.
    std::string parsed = withoutBmpCharacters(text);
    acceptLeapSeconds(parsed);
    doc = toml::parse(parsed);
    if (doc) {
        if (auto fault = BeyondToml(parsed).find(doc.table())) {
            return {TomlVerdict::Invalid, false, std::move(*fault)};
        }
        return {TomlVerdict::Valid, false, {}};
    }
    const toml::parse_error& error = doc.error();
    return {TomlVerdict::Invalid,
            false,
            {error.source().begin.line, error.source().begin.column,
             withWrittenPath(text, error.source().begin.line, restoredReason(error.description()))}};
}

}  // namespace

namespace {

// The merged text that ReadMerge last found valid. The wizard writes it and
// then checks the file it wrote: when the file holds these bytes, their
// verdict is taken from here rather than from a parse of its own.
std::string& lastJudged() {
    static std::string text;
    return text;
}

}  // namespace

bool WithinTomlBudget(std::string_view text) {
    if (text.size() > kTomlSizeLimit) return false;
    std::size_t at = 0;
    ParseCost cost;
    statementDepth(text, at, cost);
    return withinBudget(text, cost);
}

std::string DescribeTomlFault(const TomlFault& fault) {
    // The reader's reason may quote the text where it stopped: the console
    // escapes it on the way out, as it does every text.
    return "line " + std::to_string(fault.line) + ", column " + std::to_string(fault.column) + ": " + fault.reason;
}

TomlReading ReadToml(std::string_view text, std::string_view wanted) {
    try {
        if (wanted.empty() && !lastJudged().empty() && text == lastJudged()) return {TomlVerdict::Valid, true, {}};
        toml::parse_result have;
        TomlReading reading = parseInto(text, have);
        if (reading.verdict != TomlVerdict::Valid) return reading;
        if (wanted.empty()) return {TomlVerdict::Valid, true, {}};
        const toml::parse_result want = toml::parse(withoutBmpCharacters(wanted));
        return {TomlVerdict::Valid, want && holds(have.table(), want.table()), {}};
    } catch (...) {
        // Only allocation can throw here.
        return {};
    }
}

MergeReading ReadMerge(std::string_view old, std::string_view merged, std::string_view wanted,
                       const std::vector<ToolKeyPath>& tool) {
    MergeReading reading;
    try {
        std::vector<NodeRecord> userSettings;
        {
            toml::parse_result oldDoc;
            reading.old = parseInto(old, oldDoc);
            if (reading.old.verdict == TomlVerdict::Valid) {
                std::vector<std::string_view> names;
                userSettingRecords(oldDoc.table(), Fnv{}.value, names, tool, userSettings);
            }
        }  // the old tree goes before the merged one is built
        lastJudged().clear();
        toml::parse_result mergedDoc;
        reading.merged = parseInto(merged, mergedDoc);
        if (reading.merged.verdict != TomlVerdict::Valid) return reading;
        lastJudged().assign(merged);
        const toml::parse_result want = toml::parse(withoutBmpCharacters(wanted));
        reading.merged.holds = want && holds(mergedDoc.table(), want.table());
        reading.keepsOld = reading.old.verdict == TomlVerdict::Valid && matchesEvery(mergedDoc.table(), userSettings);
    } catch (...) {
        // Only allocation can throw here: no judgement.
        return {};
    }
    return reading;
}

TomlVerdict checkToml(std::string_view text) { return ReadToml(text, {}).verdict; }

}  // namespace codex
