#include "internal/codex/config_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_scan.hpp"

namespace codex {

namespace {

constexpr std::string_view kProblemBothModes = "config.toml 同时包含 simple 与 provider 的有效 Qelvix 配置。";
constexpr std::string_view kProblemNoMode = "config.toml 未检测到受支持的 Qelvix 配置。";

std::string quoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    out += value;
    out += '"';
    return out;
}

const std::array<std::string, 8>& managedLines() {
    static const std::array<std::string, 8> lines = {
        "openai_base_url = " + quoted(TargetBaseURL),
        "model_provider = " + quoted(ProviderID),
        "[model_providers." + std::string(ProviderID) + "]",
        "name = " + quoted(ProviderDisplayName),
        "wire_api = \"responses\"",
        "requires_openai_auth = true",
        "supports_websockets = false",
        "base_url = " + quoted(TargetBaseURL),
    };
    return lines;
}

// Calls `fn(line)` for every line of `text` split at "\n"; a text ending in
// "\n" has a last, empty line, and an empty text is one empty line.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
    size_t pos = 0;
    for (;;) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            fn(text.substr(pos));
            return;
        }
        fn(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

}  // namespace

const std::string& managedLine(int n) { return managedLines().at(static_cast<size_t>(n - 1)); }

std::string buildRootBlock(ConfigMode mode) { return mode == ModeSimple ? managedLine(1) : managedLine(2); }

std::string buildProviderSection() {
    std::string out = managedLine(3);
    for (int n = 4; n <= 8; ++n) {
        out += '\n';
        out += managedLine(n);
    }
    return out;
}

std::string buildMinimalConfig(ConfigMode mode) {
    std::string out = buildRootBlock(mode);
    if (mode == ModeProvider) {
        out += "\n\n";
        out += buildProviderSection();
    }
    out += '\n';
    return out;
}

bool hasLine(std::string_view content, std::string_view line) {
    bool found = false;
    forEachLine(WithoutByteOrderMark(content), [&](std::string_view l) {
        if (!found && TrimSpace(l) == line) found = true;
    });
    return found;
}

// --- The tool's key paths ----------------------------------------------------

const std::vector<ToolKeyPath>& toolKeyPaths() {
    static const std::vector<ToolKeyPath> paths = {
        {{"model_provider"}, {}},
        {{"openai_base_url"}, {}},
        {{"model_providers", ProviderID}, {}},
        {{"forced_login_method"}, "api"},
        {{"cli_auth_credentials_store"}, "file"},
    };
    return paths;
}

namespace {

bool startsWithPath(const std::vector<std::string>& path, const std::vector<std::string_view>& prefix) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (path[i] != prefix[i]) return false;
    }
    return true;
}

// The tool's key path that `path` lies on, or null. `value` is the text after
// "=" of a key and value, empty for a header: a setting that the user may keep
// with one value is the tool's only with another.
const ToolKeyPath* toolPathOf(const std::vector<std::string>& path, const Statement& s) {
    for (const ToolKeyPath& tool : toolKeyPaths()) {
        if (!startsWithPath(path, tool.parts)) continue;
        if (!tool.userValue.empty() && s.kind == StatementKind::KeyValue && path.size() == tool.parts.size()) {
            std::string value;
            if (ReadSingleLineString(s.value, value) && value == tool.userValue) continue;
        }
        return &tool;
    }
    return nullptr;
}

// Where a statement stands: the key path of the table it is in, and its own.
struct Placed {
    /// No header came before it.
    bool atRoot = true;
    /// The key path of its table could be read (a header that cannot is the
    /// user's, and so is everything under it).
    bool tableKnown = true;
    /// The table's key path: the last header's.
    std::vector<std::string> table;
    /// The last header opened an element of an array of tables.
    bool tableIsArray = false;
    /// The statement's full key path, when it has one and it could be read.
    bool pathKnown = false;
    std::vector<std::string> path;
};

// Calls `fn(statement, placed)` for every statement of `text`.
template <typename Fn>
void forEachPlacedStatement(std::string_view text, StatementScanner::Split split, Fn&& fn) {
    StatementScanner scanner(text, split);
    Statement s;
    Placed at;
    std::vector<std::string> key;
    size_t used = 0;
    while (scanner.next(s)) {
        at.pathKnown = false;
        if (s.kind == StatementKind::Header) {
            at.atRoot = false;
            at.tableIsArray = s.arrayHeader;
            at.tableKnown = ReadKey(s.key, at.table, used) && used == s.key.size();
            if (!at.tableKnown) at.table.clear();
            at.path = at.table;
            at.pathKnown = at.tableKnown;
        } else if (s.kind == StatementKind::KeyValue && at.tableKnown && ReadKey(s.key, key, used) &&
                   used == s.key.size()) {
            at.path = at.table;
            at.path.insert(at.path.end(), key.begin(), key.end());
            at.pathKnown = true;
        }
        fn(s, static_cast<const Placed&>(at));
    }
}

bool isPath(const Placed& at, std::initializer_list<std::string_view> parts) {
    if (!at.pathKnown || at.path.size() != parts.size()) return false;
    size_t i = 0;
    for (std::string_view part : parts) {
        if (at.path[i++] != part) return false;
    }
    return true;
}

}  // namespace

ConfigSettings readConfigSettings(std::string_view content) {
    const auto& lines = managedLines();
    std::array<bool, 8> seen{};
    ConfigSettings settings;
    forEachPlacedStatement(WithoutByteOrderMark(content), StatementScanner::Split::Statements,
                           [&](const Statement& s, const Placed& at) {
                               const std::string_view t = TrimSpace(s.text);
                               if (s.kind == StatementKind::Header) {
                                   if (!s.arrayHeader && t == lines[2] && isPath(at, {"model_providers", ProviderID}))
                                       seen[2] = true;
                                   return;
                               }
                               if (s.kind != StatementKind::KeyValue || !at.pathKnown) return;
                               if (at.atRoot) {
                                   if (t == lines[0] && isPath(at, {"openai_base_url"})) seen[0] = true;
                                   if (t == lines[1] && isPath(at, {"model_provider"})) seen[1] = true;
                                   if (at.path.front() == "profile") settings.LegacyProfile = true;
                               }
                               const bool inToolTable = !at.atRoot && !at.tableIsArray && at.table.size() == 2 &&
                                                        at.table[0] == "model_providers" && at.table[1] == ProviderID;
                               if (inToolTable && at.path.size() == 3) {
                                   for (size_t i = 3; i < lines.size(); ++i) {
                                       if (t == lines[i]) seen[i] = true;
                                   }
                               }
                               const ToolKeyPath* tool = toolPathOf(at.path, s);
                               if (tool != nullptr && !tool->userValue.empty()) {
                                   const std::string name(tool->parts.front());
                                   auto& names = settings.KeyBlocking;
                                   if (std::find(names.begin(), names.end(), name) == names.end())
                                       names.push_back(name);
                               }
                           });
    const bool simple = seen[0];
    bool provider = true;
    for (size_t i = 1; i < seen.size(); ++i) provider = provider && seen[i];

    if (simple && provider) {
        settings.Detection = {ModeNone, {std::string(kProblemBothModes)}};
    } else if (provider) {
        settings.Detection = {ModeProvider, {}};
    } else if (simple) {
        settings.Detection = {ModeSimple, {}};
    } else {
        settings.Detection = {ModeNone, {std::string(kProblemNoMode)}};
    }
    return settings;
}

ModeDetection detectMode(std::string_view content) { return readConfigSettings(content).Detection; }

bool looksManageableConfig(std::string_view content) { return ScansAsStatements(WithoutByteOrderMark(content)); }

bool looksLineManageable(std::string_view content) {
    bool manageable = true;
    forEachLine(WithoutByteOrderMark(content), [&](std::string_view l) {
        if (!manageable) return;
        const std::string_view t = TrimSpace(l);
        if (t.empty() || t.front() == '#') return;
        if (t.front() == '[') {
            if (t.back() != ']') manageable = false;
            return;
        }
        const bool open = t.find('[') != std::string_view::npos;
        const bool close = t.find(']') != std::string_view::npos;
        if (open != close) manageable = false;
        if (t.find('=') == std::string_view::npos) manageable = false;
    });
    return manageable;
}

namespace {

bool isBlankStatement(const Statement& s) { return s.kind == StatementKind::Blank; }

// Whether a statement is one of the tool's settings, or lies in one of its
// tables.
bool isToolStatement(const Statement& s, const Placed& at, bool inToolTable) {
    if (s.kind == StatementKind::Header) return at.pathKnown && toolPathOf(at.path, s) != nullptr;
    if (inToolTable) return true;
    return s.kind == StatementKind::KeyValue && at.pathKnown && toolPathOf(at.path, s) != nullptr;
}

// Removes the blank lines at the end of `text`, which a value never closed
// can hold; the last line that is not blank keeps its bytes.
void dropTrailingBlankLines(std::string& text) {
    for (;;) {
        const size_t nl = text.rfind('\n');
        if (nl == std::string::npos || !TrimSpace(std::string_view(text).substr(nl + 1)).empty()) return;
        text.resize(nl);
    }
}

struct Merged {
    std::string text;
    std::vector<std::string> removedKeyBlocking;
};

Merged mergeManaged(std::string_view existing, ConfigMode mode, StatementScanner::Split split) {
    // A byte-order mark stays at the start and is no part of the first line.
    if (existing.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        Merged rest = mergeManaged(existing.substr(kByteOrderMark.size()), mode, split);
        rest.text.insert(0, kByteOrderMark);
        return rest;
    }
    Merged merged;

    // The walk is a three-state machine: Root until the first header, then a
    // carried-over table or one of the tool's, switching at every header.
    enum class State { Root, CarriedTable, ToolTable };
    State state = State::Root;

    // The user's root statements, and the comments right above the current
    // statement (no blank line between), which go with the header below them.
    std::vector<std::string_view> root;
    std::vector<std::string_view> comments;

    // The carried-over tables, statement by statement: a table keeps its
    // lines as they are; a table that does not already end in a blank line
    // (comments after it aside) gets one before the next.
    std::string tables;
    size_t tablesKept = 0;  // the end of the last statement that is not blank
    bool endsBlank = true;  // the last statement that is not a comment is blank
    bool anyTable = false;
    auto append = [&](std::string_view text, StatementKind kind) {
        if (!tables.empty()) tables += '\n';
        tables += text;
        if (kind != StatementKind::Blank) tablesKept = tables.size();
        if (kind != StatementKind::Comment) endsBlank = kind == StatementKind::Blank;
    };
    auto appendComments = [&] {
        for (std::string_view c : comments) append(c, StatementKind::Comment);
        comments.clear();
    };

    forEachPlacedStatement(existing, split, [&](const Statement& s, const Placed& at) {
        const bool inToolTable = state == State::ToolTable;
        if (s.kind == StatementKind::Comment) {
            comments.push_back(s.text);
            // Comments in the root and in carried tables go along where they
            // stand, unless the header right below takes them.
            return;
        }
        if (s.kind == StatementKind::Header) {
            const bool tool = isToolStatement(s, at, false);
            if (tool) {
                // Comments right above a table of the tool's stay where they
                // are, with the table or the root before them.
                if (state == State::Root) {
                    root.insert(root.end(), comments.begin(), comments.end());
                    comments.clear();
                } else if (state == State::CarriedTable) {
                    appendComments();
                }
                comments.clear();
                state = State::ToolTable;
                return;
            }
            // The comments right above the header: out of the root area they
            // go below the root block, right above the first table; after a
            // table of the tool's they are kept where it stood; between two
            // tables they stay before the blank line that parts the tables.
            if (anyTable) {
                appendComments();
                if (!endsBlank) tables += '\n';
            }
            anyTable = true;
            appendComments();
            append(s.text, StatementKind::Header);
            state = State::CarriedTable;
            return;
        }
        // Any other statement ends the comments' run: they stay where they
        // stand, or go with the tool's table around them.
        const bool blank = isBlankStatement(s);
        if (state == State::Root) {
            root.insert(root.end(), comments.begin(), comments.end());
        } else if (state == State::CarriedTable) {
            appendComments();
        }
        comments.clear();
        if (!blank && isToolStatement(s, at, inToolTable)) {
            const ToolKeyPath* tool = at.pathKnown ? toolPathOf(at.path, s) : nullptr;
            if (tool != nullptr && !tool->userValue.empty()) {
                const std::string name(tool->parts.front());
                auto& names = merged.removedKeyBlocking;
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
            return;
        }
        if (state == State::Root) {
            root.push_back(s.text);
        } else if (state == State::CarriedTable) {
            append(s.text, s.kind);
        }
    });
    // Comments at the very end stay with what stands before them.
    if (state == State::Root) {
        root.insert(root.end(), comments.begin(), comments.end());
    } else if (state == State::CarriedTable) {
        appendComments();
    }
    tables.resize(tablesKept);
    dropTrailingBlankLines(tables);

    // The root text without blank lines at its ends; the lines themselves
    // stay as they are.
    std::string& out = merged.text;
    out.reserve(existing.size() + 512);
    size_t first = 0;
    size_t last = root.size();
    while (first < last && TrimSpace(root[first]).empty()) ++first;
    while (last > first && TrimSpace(root[last - 1]).empty()) --last;
    for (size_t i = first; i < last; ++i) {
        if (i > first) out += '\n';
        out += root[i];
    }
    dropTrailingBlankLines(out);
    if (!out.empty()) out += "\n\n";
    out += buildRootBlock(mode);
    if (!tables.empty()) {
        out += "\n\n";
        out += tables;
    }
    if (mode == ModeProvider) {
        out += "\n\n";
        out += buildProviderSection();
    }
    out += '\n';
    return merged;
}

}  // namespace

std::string applyManagedConfig(std::string_view existing, ConfigMode mode) {
    return mergeManaged(existing, mode, StatementScanner::Split::Statements).text;
}

std::string applyManagedConfigByLines(std::string_view existing, ConfigMode mode) {
    return mergeManaged(existing, mode, StatementScanner::Split::Lines).text;
}

bool looksManagedConfigValid(std::string_view text) {
    const ModeDetection detection = detectMode(text);
    return detection.Problems.empty() && detection.Mode != ModeNone;
}

namespace {

// The user's statements of `text` that are not the tool's: headers, keys and
// anything malformed, in order.
std::vector<std::string_view> userStatements(std::string_view text, StatementScanner::Split split) {
    std::vector<std::string_view> out;
    bool inToolTable = false;
    forEachPlacedStatement(WithoutByteOrderMark(text), split, [&](const Statement& s, const Placed& at) {
        if (s.kind == StatementKind::Header) inToolTable = isToolStatement(s, at, false);
        if (s.kind == StatementKind::Blank || s.kind == StatementKind::Comment) return;
        if (isToolStatement(s, at, inToolTable)) return;
        out.push_back(s.text);
    });
    return out;
}

// Whether every statement of the user's in `old` is in `merged`, byte for
// byte and in the same order.
bool keepsUserStatements(std::string_view old, std::string_view merged, StatementScanner::Split split) {
    const std::vector<std::string_view> want = userStatements(old, split);
    const std::vector<std::string_view> have = userStatements(merged, split);
    size_t j = 0;
    for (std::string_view s : want) {
        while (j < have.size() && have[j] != s) ++j;
        if (j == have.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

ComposedConfig composeConfigText(std::string_view old, ConfigMode mode) {
    const std::string minimal = buildMinimalConfig(mode);
    if (old.empty()) return {minimal, {}};
    // A text too large for the reader to judge is not merged at all.
    if (!WithinTomlBudget(old)) {
        ConfigWriteOutcome outcome;
        outcome.Earlier = EarlierSettings::Dropped;
        return {minimal, std::move(outcome)};
    }
    // Statement by statement; a text that does not split into statements
    // (a string never closed, a stray bracket) line by line, where its lines
    // allow, so that a merge that drops its only faults still heals it.
    std::optional<StatementScanner::Split> split;
    if (looksManageableConfig(old)) {
        split = StatementScanner::Split::Statements;
    } else if (looksLineManageable(old)) {
        split = StatementScanner::Split::Lines;
    }
    Merged merged;
    if (split) merged = mergeManaged(old, mode, *split);
    ConfigWriteOutcome outcome;
    outcome.Removed = merged.removedKeyBlocking;

    // Every merge is judged: a TOML reader must see in it the mode's settings
    // and every setting of the user's that it saw in the old text, and every
    // statement of the user's must be there as it was. An old text that the
    // reader refused is healed when the merge dropped its only faults; a text
    // that the reader does not judge is not merged.
    const MergeReading reading = ReadMerge(old, split ? std::string_view(merged.text) : std::string_view(minimal),
                                           minimal, toolKeyPaths());
    if (split) {
        const ModeDetection detection = detectMode(merged.text);
        const bool oldKept = reading.old.verdict == TomlVerdict::Valid     ? reading.keepsOld
                             : reading.old.verdict == TomlVerdict::Invalid ? true
                                                                           : false;
        const bool sound = detection.Problems.empty() && detection.Mode == mode &&
                           reading.merged.verdict == TomlVerdict::Valid && reading.merged.holds && oldKept &&
                           keepsUserStatements(old, merged.text, *split);
        if (sound) return {std::move(merged.text), std::move(outcome)};
    }
    outcome.Earlier = EarlierSettings::Dropped;
    if (reading.old.verdict == TomlVerdict::Invalid) {
        outcome.Earlier = EarlierSettings::NotToml;
        outcome.Line = reading.old.fault.line;
        outcome.Column = reading.old.fault.column;
    }
    return {minimal, std::move(outcome)};
}

}  // namespace codex
