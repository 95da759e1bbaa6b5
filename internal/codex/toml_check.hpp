// A yes/no test of whether a text is a TOML 1.1 document, and whether that
// document holds a given set of settings, for the wizard's write path. Only
// toml_check.cpp includes the parser's headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace codex {

/// What a TOML 1.1 reader makes of a text.
enum class TomlVerdict {
    Valid,
    Invalid,
    /// Not parsed: larger than kTomlSizeLimit, beyond the budget of nodes
    /// and bytes (kTomlNodeBudget, kTomlByteBudget), shaped so that parsing it would take too long (see
    /// kTomlSearchBudget), or the parser ran out of memory. Callers treat it
    /// as "no judgement".
    Unchecked,
};

/// A text larger than this is not parsed: the parsed tree takes several
/// times the text's size, and a config.toml is a few kilobytes.
inline constexpr std::size_t kTomlSizeLimit = 16 * 1024 * 1024;

/// A text in which one statement reaches deeper than this many levels is
/// Invalid without being parsed. A level is a part of a header (counted
/// twice, as each part may pass through an array of tables), a part of a
/// key, an array or an inline table, and the count is generous: every '.'
/// outside strings and comments counts, in numbers too. The parser builds,
/// walks and frees its tree recursively; under AddressSanitizer at -O0 it
/// survives trees over 6,000 levels deep on an 8 MiB stack, and ordinary
/// files stay below ten.
inline constexpr std::size_t kTomlDepthLimit = 1000;

/// A text whose tables, arrays of tables and dotted keys would make the
/// parser search its lists of them for more than this many entries in all is
/// not parsed. The parser keeps each of those kinds in a list that it searches
/// from the front whenever a statement names one again, so a crafted text of
/// a few MiB (sub-tables before their tables, one array of tables after
/// thousands of others, one dotted prefix after thousands of others) costs
/// minutes; ordinary files, however large, search almost nothing. A linear
/// pre-scan counts the entries searched, generously.
inline constexpr std::size_t kTomlSearchBudget = 100'000'000;

/// A text that would make the parser build more than about this many nodes
/// (keys, values, tables, arrays) is not parsed. The parser takes some 150
/// bytes and a fraction of a microsecond per node; a real config.toml has a
/// few hundred nodes. The estimate is a linear count of "=", ",", ".", "["
/// and "{" outside strings and comments.
inline constexpr std::size_t kTomlNodeBudget = 300'000;

/// A text that would give the parser more than this many bytes to read and
/// keep is not parsed: the bytes of its copy (where a character of two or
/// three bytes takes four), and those of its strings and keys once more, as
/// the tree keeps them. A text at this budget costs a parse about 0.2 s and
/// 60 MB; a real config.toml has a few kilobytes. Nodes and bytes share one
/// budget: a text is parsed when its share of kTomlNodeBudget and its share
/// of this one make at most one. The wizard parses the old text and the
/// merged one, one tree at a time, and takes the written file's verdict from
/// the merged one, so that any config.toml up to kTomlSizeLimit costs it
/// under a second of CPU and 200 MB.
inline constexpr std::size_t kTomlByteBudget = 8 * 1024 * 1024;

/// Where and why a text stops being TOML: line and column from 1, as the
/// parser counts them (a column counts characters), and the parser's reason.
struct TomlFault {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string reason;
};

/// Whether `text` is within the size and the budget of nodes and bytes that
/// the parser is given; a linear scan, for callers that would do more work on a text
/// before it is judged.
bool WithinTomlBudget(std::string_view text);

/// "line L, column C: <reason>", the reason as the reader gives it (the
/// console escapes what it quotes).
std::string DescribeTomlFault(const TomlFault& fault);

/// What a TOML reader makes of a text, and whether it holds the settings asked for.
struct TomlReading {
    TomlVerdict verdict = TomlVerdict::Unchecked;
    /// Valid, and every value of the wanted document is at the same key path
    /// with the same type and value; other keys do not matter.
    bool holds = false;
    /// Where the text stops being TOML, when it is Invalid.
    TomlFault fault;
};

/// Parses `text` once, as checkToml does, and compares it with `wanted`, a
/// small TOML document of the settings that must be there. Without `wanted`,
/// a text equal to the merged one that ReadMerge last found valid is Valid
/// without a parse of its own: the file the wizard wrote and checks again.
TomlReading ReadToml(std::string_view text, std::string_view wanted);

/// A key path of the tool's own settings, which a merge may change or drop:
/// the path, with everything under it, and, when not empty, the one string
/// value with which the setting stays the user's.
struct ToolKeyPath {
    std::vector<std::string_view> parts;
    std::string_view userValue;
    /// When not empty, only these keys right below the path, with everything
    /// under them, are the tool's; the table's other keys are the user's.
    std::vector<std::string_view> ownChildren;
};

/// What a TOML reader makes of an old config.toml and of the text merged
/// from it.
struct MergeReading {
    /// The old text; `holds` is not used.
    TomlReading old;
    /// The merged text, and whether it holds the wanted settings.
    TomlReading merged;
    /// Both are Valid and every value of the old text is in the merged one at
    /// the same key path with the same type and value, except the tool's own
    /// settings, given by `tool`.
    bool keepsOld = false;
};
MergeReading ReadMerge(std::string_view old, std::string_view merged, std::string_view wanted,
                       const std::vector<ToolKeyPath>& tool);

}  // namespace codex
