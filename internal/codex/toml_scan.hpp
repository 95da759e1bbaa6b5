// Splits a config.toml text into its statements as a TOML reader delimits
// them, without reading a single value: a statement is a blank line, a comment
// line, a table header, or a key with its value, which may span several lines
// (a multi-line string, an array or an inline table). The merge works on these.
// This file holds the one walker over TOML strings and the one key reader
// that every text check of the tool uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace codex {

/// The UTF-8 byte-order mark that some editors write at the start of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// `text` without a leading byte-order mark.
std::string_view WithoutByteOrderMark(std::string_view text);

/// Where a TOML string that opens with the quote at `at` ends, as a reader
/// delimits it.
struct StringEnd {
    /// Just past the closing quotes; for a string that is not closed, the
    /// line end of a single-line string or the end of the text of a
    /// multi-line one.
    std::size_t end = 0;
    bool closed = false;
};

/// A single-line string ends at its next quote and never passes a line end;
/// a multi-line one (three quotes) at a run of three to five quotes, the last
/// three of which close it. A backslash escapes the next byte in basic
/// strings, except a line end in a single-line one.
StringEnd ScanString(std::string_view text, std::size_t at);

/// The parts of the dotted key at the start of `text`, as a reader names
/// them: bare parts as written, quoted parts without their quotes and, in
/// basic strings, with their escapes decoded; blanks around parts and dots
/// are allowed. `used` is where the key and the blanks after it end. False
/// when no key is there, a part is empty or not closed, or an escape is
/// unknown.
bool ReadKey(std::string_view text, std::vector<std::string>& parts, std::size_t& used);

/// The text of the single-line basic or literal string that `value` holds
/// alone (blanks and a comment may follow), escapes decoded; false for any
/// other value.
bool ReadSingleLineString(std::string_view value, std::string& out);

/// One key and value of an inline table, as written: the key before its
/// "=" and the value after it, both without the blanks around them.
struct InlineEntry {
    std::string_view key;
    std::string_view value;
};

/// The entries of the inline table that `value` (the text after a key's
/// "=") holds, and `after`, what follows its closing brace (blanks and a
/// comment). Line ends between entries and a comma after the last one are
/// allowed; false when `value` is not an inline table that closes, or holds
/// a comment between entries, which no entry could carry.
bool SplitInlineTable(std::string_view value, std::vector<InlineEntry>& entries, std::string_view& after);

/// A key path written back as a dotted key: bare parts where a bare key can
/// name them, basic strings otherwise.
std::string WriteKey(const std::vector<std::string>& parts);

enum class StatementKind {
    Blank,
    Comment,
    /// A table or array-of-tables header, with an optional comment after it.
    Header,
    /// A key, "=" and a value that ends where a reader ends it.
    KeyValue,
    /// Anything else: a line without "=", a stray bracket, a string or an
    /// array that is never closed.
    Malformed,
};

struct Statement {
    StatementKind kind = StatementKind::Blank;
    /// The statement's lines from the start of the first to the end of the
    /// last, without the line feed after it.
    std::string_view text;
    /// The first line, without its line feed.
    std::string_view firstLine;
    /// Of a header: the text between its outer brackets, trimmed; "[a]" for
    /// "[[a]]". Empty for every other kind.
    std::string_view headerName;
    /// The key: of a header, its name without the brackets of an array of
    /// tables; of a key and value, the text before its "=". Empty otherwise.
    std::string_view key;
    /// Of a key and value: the text after its "=" to the statement's end.
    std::string_view value;
    /// Of a header: whether it opens an element of an array of tables.
    bool arrayHeader = false;
};

/// Walks the statements of a text in order. Like a walk over the lines split
/// at "\n", a text that ends with "\n" ends with an empty statement, and an
/// empty text is one empty statement; a text without values over several
/// lines has exactly one statement per line.
class StatementScanner {
public:
    /// How a text is split: into statements, or into lines, each taken on
    /// its own (a line is a header when, trimmed, it begins with "[" and ends
    /// with "]", a key line when it is neither blank nor a comment).
    enum class Split { Statements, Lines };

    explicit StatementScanner(std::string_view text, Split split = Split::Statements) : text_(text), split_(split) {}

    /// The next statement into `out`; false after the last one.
    bool next(Statement& out);

private:
    std::string_view text_;
    Split split_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

/// Whether every statement of `text` is blank, a comment, a header or a key
/// with a value that ends.
bool ScansAsStatements(std::string_view text);

}  // namespace codex
