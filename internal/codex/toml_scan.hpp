// Splits a config.toml text into its statements as a TOML reader delimits
// them, without reading a single value: a statement is a blank line, a comment
// line, a table header, or a key with its value, which may span several lines
// (a multi-line string, an array or an inline table). The merge works on these.
#pragma once

#include <cstddef>
#include <string_view>

namespace codex {

/// The UTF-8 byte-order mark that some editors write at the start of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// `text` without a leading byte-order mark.
std::string_view WithoutByteOrderMark(std::string_view text);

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
