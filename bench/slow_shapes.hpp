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
};

std::string_view slowShapeName(SlowShape shape);

/// A text of `shape` of at least `bytes` bytes.
std::string generateSlowShape(SlowShape shape, std::size_t bytes);

}  // namespace codex::bench
