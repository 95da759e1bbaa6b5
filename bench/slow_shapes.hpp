// Texts whose shape makes a TOML parser search long lists: many tables,
// arrays of tables or dotted-key tables, and statements that look them up
// again. Each is a valid TOML document of at least the given size.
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
};

std::string_view slowShapeName(SlowShape shape);

/// A text of `shape` of at least `bytes` bytes.
std::string generateSlowShape(SlowShape shape, std::size_t bytes);

}  // namespace codex::bench
