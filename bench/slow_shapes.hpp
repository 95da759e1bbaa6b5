// Texts whose shape makes a TOML parser slow or large: many tables, arrays
// of tables or dotted-key tables, and statements that look them up again;
// many small values, each a node of the parser's tree; strings that end in a
// run of quotes. Each is a valid TOML document of at least the given size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codex::bench {

enum class SlowShape {
    /// Distinct dotted-key prefixes, then the last one reused by every later key.
    ReusedDottedPrefix,
    /// Distinct arrays of tables, then the last one repeated.
    RepeatedArrayOfTables,
    /// Sub-tables first, then each of their parent tables.
    TablesAfterSubTables,
    /// One array of empty inline tables: `a=[{},{},...]`.
    ArrayOfEmptyInlineTables,
    /// Inline tables with dotted keys and multi-line strings closed by four quotes.
    InlineTablesWithQuoteRuns,
    /// Keys of arrays nested eight deep.
    NestedArrays,
    /// Ordinary tables of a few keys each.
    OrdinaryTables,
    /// Quoted keys and values made of a two-byte character (é), which the
    /// parser's copy makes four bytes each and its tree keeps.
    TwoByteQuotedKeysAndValues,
    /// One string of a two-byte character.
    OneTwoByteString,
    /// One comment.
    OneComment,
    /// One ASCII string as large as the byte budget lets a text be parsed.
    StringAtTheByteBudget,
};

/// The number of shapes.
inline constexpr int kSlowShapes = 11;

/// The auth.json texts that once cost time or memory out of proportion.
enum class AuthShape {
    /// The key's name with a number, then many short members: each later
    /// token once wiped the room taken for the key.
    KeyNameThenManyMembers,
    /// Arrays opened one in another, to the end.
    OpenBrackets,
    /// One key as long as the file.
    OneLongKey,
};

inline constexpr int kAuthShapes = 3;

std::string_view authShapeName(AuthShape shape);

/// An auth.json text of `shape` of about `bytes` bytes.
std::string generateAuthShape(AuthShape shape, std::size_t bytes);

std::string_view slowShapeName(SlowShape shape);

/// A text of `shape` of at least `bytes` bytes.
std::string generateSlowShape(SlowShape shape, std::size_t bytes);

}  // namespace codex::bench
