#include "internal/codex/config_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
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
        {{"model_provider"}, {}, {}},
        {{"openai_base_url"}, {}, {}},
        {{"model_providers", ProviderID}, {}, {}},
        {{"forced_login_method"}, "api", {}},
        {{"cli_auth_credentials_store"}, "file", {}},
    };
    return paths;
}

namespace {

// The keys of a provider table that the tool writes itself.
constexpr std::array<std::string_view, 5> kManagedProviderKeys = {"name", "wire_api", "requires_openai_auth",
                                                                  "supports_websockets", "base_url"};
// The keys with which Codex would send the requests, or the key, elsewhere or
// otherwise: its address, its protocol (managed above), and how it signs in.
constexpr std::array<std::string_view, 8> kRedirectingProviderKeys = {
    "env_key", "experimental_bearer_token", "query_params", "model_catalog_url", "auth", "aws", "gateway_oauth",
    // Headers only where they name Authorization, see providerKeyKind.
    "http_headers"};
// The other settings Codex reads in a provider table.
constexpr std::array<std::string_view, 8> kProviderSettings = {"env_key_instructions",
                                                               "request_max_retries",
                                                               "stream_max_retries",
                                                               "stream_idle_timeout_ms",
                                                               "websocket_connect_timeout_ms",
                                                               "supports_standalone_web_search",
                                                               "http_headers",
                                                               "env_http_headers"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

}  // namespace

ProviderKeyKind providerKeyKind(const std::vector<std::string>& below, std::string_view value) {
    const std::string& key = below.front();
    if (among(kManagedProviderKeys, key)) return ProviderKeyKind::Managed;
    if (key == "http_headers" || key == "env_http_headers") {
        // A header sets one value; an inline table, or a key below it, names it.
        const bool authorization = below.size() >= 2 ? equalsIgnoringCase(below[1], "authorization")
                                                     : containsIgnoringCase(value, "authorization");
        return authorization ? ProviderKeyKind::Redirects : ProviderKeyKind::Setting;
    }
    if (among(kRedirectingProviderKeys, key)) return ProviderKeyKind::Redirects;
    if (among(kProviderSettings, key)) return ProviderKeyKind::Setting;
    return ProviderKeyKind::Foreign;
}

std::vector<ToolKeyPath> judgedKeyPaths(ConfigMode mode) {
    std::vector<ToolKeyPath> paths = toolKeyPaths();
    if (mode != ModeProvider) return paths;
    for (ToolKeyPath& path : paths) {
        if (path.parts.size() != 2 || path.parts[0] != "model_providers") continue;
        path.ownChildren.assign(kManagedProviderKeys.begin(), kManagedProviderKeys.end());
        path.ownChildren.insert(path.ownChildren.end(), kRedirectingProviderKeys.begin(),
                                kRedirectingProviderKeys.end());
        path.ownChildren.emplace_back("env_http_headers");
    }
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
    std::vector<std::string> removedProviderKeys;
    std::vector<std::string> droppedProviderKeys;
    std::vector<std::string> insideProviderTable;
};

void noteOnce(std::vector<std::string>& names, std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

bool isProviderPath(const std::vector<std::string>& path) {
    return path.size() == 2 && path[0] == "model_providers" && path[1] == ProviderID;
}

// The part of `path` below the tool's provider table, when it lies below it.
bool belowProvider(const std::vector<std::string>& path, std::vector<std::string>& below) {
    if (path.size() <= 2 || path[0] != "model_providers" || path[1] != ProviderID) return false;
    below.assign(path.begin() + 2, path.end());
    return true;
}

// The keys and values that a statement outside the tool's provider table
// gives that table, each as `below` (the key path under the table) and the
// value's text, and for a root `model_providers = { … }`, the root lines that
// carry its other providers as dotted keys (`model_providers.other = { … }`,
// the statement's own spelling of the key first), in the order written.
// False, with nothing filled, for a statement that gives none, or an inline
// table that cannot be split. In simple mode, which adds no table beside it,
// a root inline table without the tool's provider stays as it is.
struct ProviderEntry {
    std::vector<std::string> below;
    std::string_view value;
};
bool providerEntriesOf(const Statement& s, const Placed& at, ConfigMode mode, std::vector<ProviderEntry>& entries,
                       std::vector<std::string>& rootLines) {
    entries.clear();
    rootLines.clear();
    if (s.kind != StatementKind::KeyValue || !at.pathKnown) return false;
    std::vector<std::string> below;
    if (belowProvider(at.path, below)) {
        entries.push_back({std::move(below), TrimSpace(s.value)});
        return true;
    }
    std::vector<InlineEntry> inlineEntries;
    std::string_view after;
    std::vector<std::string> parts;
    size_t used = 0;
    if (isProviderPath(at.path)) {
        if (!SplitInlineTable(s.value, inlineEntries, after)) return false;
        for (const InlineEntry& e : inlineEntries) {
            if (!ReadKey(e.key, parts, used)) return false;
            entries.push_back({parts, e.value});
        }
        return true;
    }
    if (!at.atRoot || at.path.size() != 1 || at.path[0] != "model_providers") return false;
    if (!SplitInlineTable(s.value, inlineEntries, after)) return false;
    if (mode != ModeProvider && std::none_of(inlineEntries.begin(), inlineEntries.end(), [&](const InlineEntry& e) {
            return ReadKey(e.key, parts, used) && parts.front() == ProviderID;
        })) {
        return false;
    }
    const std::string_view key = TrimSpace(s.key);
    for (const InlineEntry& e : inlineEntries) {
        if (!ReadKey(e.key, parts, used)) return false;
        if (parts.front() != ProviderID) {
            rootLines.push_back(std::string(key) + "." + std::string(e.key) + " = " + std::string(e.value));
            continue;
        }
        parts.erase(parts.begin());
        if (!parts.empty()) {
            entries.push_back({parts, e.value});
            continue;
        }
        // The tool's provider as an inline table of its own.
        std::vector<InlineEntry> own;
        std::string_view ownAfter;
        if (!SplitInlineTable(e.value, own, ownAfter) || !TrimSpace(ownAfter).empty()) return false;
        for (const InlineEntry& o : own) {
            if (!ReadKey(o.key, parts, used)) return false;
            entries.push_back({parts, o.value});
        }
    }
    // A comment after the closing brace stays on the last line, or on a
    // line of its own.
    const std::string_view rest = TrimSpace(after);
    if (!rest.empty()) {
        if (rootLines.empty()) {
            rootLines.emplace_back(rest);
        } else {
            rootLines.back() += "  ";
            rootLines.back() += rest;
        }
    }
    return true;
}

Merged mergeManaged(std::string_view existing, ConfigMode mode, StatementScanner::Split split) {
    // A byte-order mark stays at the start and is no part of the first line.
    if (existing.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        Merged rest = mergeManaged(existing.substr(kByteOrderMark.size()), mode, split);
        rest.text.insert(0, kByteOrderMark);
        return rest;
    }
    Merged merged;

    // The walk is a state machine: Root until the first header, then at
    // every header a carried-over table, the tool's provider table, or
    // another table of the tool's that goes whole.
    enum class State { Root, CarriedTable, ProviderTable, ToolTable };
    State state = State::Root;
    // The carried-over table lies below the tool's provider table: a table
    // of the user's settings for it, which stays where it is.
    bool carriedBelowProvider = false;

    // The user's root statements, and the comments right above the current
    // statement (no blank line between), which go with the header below them.
    std::vector<std::string_view> root;
    std::vector<std::string_view> comments;
    // Lines the merge writes anew, for the views above.
    std::deque<std::string> made;

    // The user's statements for the tool's provider table, with their
    // comments, in provider mode: they follow the tool's own keys.
    std::vector<std::string_view> provider;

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

    // A user's key for the tool's provider table, `below` it: kept in
    // provider mode unless it would send the requests or the key elsewhere,
    // removed with a notice otherwise. Whether it stays.
    auto keepsProviderKey = [&](const std::vector<std::string>& below, std::string_view value) {
        const ProviderKeyKind kind = providerKeyKind(below, value);
        if (kind == ProviderKeyKind::Managed) return false;
        if (kind == ProviderKeyKind::Redirects) {
            noteOnce(merged.removedProviderKeys, WriteKey(below));
            return false;
        }
        if (mode != ModeProvider) {
            noteOnce(merged.droppedProviderKeys, WriteKey(below));
            return false;
        }
        if (kind == ProviderKeyKind::Foreign) noteOnce(merged.insideProviderTable, WriteKey(below));
        return true;
    };

    std::vector<std::string> below;
    std::vector<ProviderEntry> entries;
    std::vector<std::string> rootLines;
    forEachPlacedStatement(existing, split, [&](const Statement& s, const Placed& at) {
        if (s.kind == StatementKind::Comment) {
            comments.push_back(s.text);
            // Comments in the root and in carried tables go along where they
            // stand, unless the header right below takes them.
            return;
        }
        if (s.kind == StatementKind::Header) {
            const bool tool = isToolStatement(s, at, false);
            carriedBelowProvider = false;
            if (tool && !s.arrayHeader && belowProvider(at.path, below) && keepsProviderKey(below, {})) {
                // A table of the user's below the tool's provider table.
                carriedBelowProvider = true;
            } else if (tool) {
                // Comments right above a table of the tool's stay where they
                // are, with the table or the root before them.
                if (state == State::Root) {
                    root.insert(root.end(), comments.begin(), comments.end());
                    comments.clear();
                } else if (state == State::CarriedTable) {
                    appendComments();
                } else if (state == State::ProviderTable && mode == ModeProvider) {
                    provider.insert(provider.end(), comments.begin(), comments.end());
                }
                comments.clear();
                state = !s.arrayHeader && isProviderPath(at.path) ? State::ProviderTable : State::ToolTable;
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
        const bool blank = isBlankStatement(s);
        if (state == State::ProviderTable) {
            // In the tool's provider table the user's keys stay, after the
            // tool's own, with the comments right above them; the comments
            // above a key that goes, go with it.
            bool keep = blank && mode == ModeProvider;
            if (!blank && s.kind == StatementKind::KeyValue && at.pathKnown && belowProvider(at.path, below)) {
                keep = keepsProviderKey(below, s.value);
            }
            if (keep) {
                provider.insert(provider.end(), comments.begin(), comments.end());
                provider.push_back(s.text);
            }
            comments.clear();
            return;
        }
        // Any other statement ends the comments' run: they stay where they
        // stand, or go with the tool's table around them.
        if (state == State::Root) {
            root.insert(root.end(), comments.begin(), comments.end());
        } else if (state == State::CarriedTable) {
            appendComments();
        }
        comments.clear();
        if (state == State::CarriedTable && carriedBelowProvider) {
            // A table below the tool's provider table keeps its lines where
            // they are, but for a header that names Authorization.
            if (s.kind == StatementKind::KeyValue && at.pathKnown && belowProvider(at.path, below) &&
                !keepsProviderKey(below, s.value)) {
                return;
            }
            append(s.text, s.kind);
            return;
        }
        if (state != State::ToolTable && providerEntriesOf(s, at, mode, entries, rootLines)) {
            // Settings for the tool's provider table written elsewhere: each
            // kept one goes into the table, and the other providers of a
            // root inline table stay where it stood, as dotted keys.
            for (const ProviderEntry& e : entries) {
                if (!keepsProviderKey(e.below, e.value)) continue;
                made.push_back(WriteKey(e.below) + " = " + std::string(e.value));
                provider.push_back(made.back());
            }
            for (std::string& line : rootLines) {
                made.push_back(std::move(line));
                root.push_back(made.back());
            }
            return;
        }
        if (!blank && isToolStatement(s, at, state == State::ToolTable)) {
            const ToolKeyPath* tool = at.pathKnown ? toolPathOf(at.path, s) : nullptr;
            if (tool != nullptr && !tool->userValue.empty()) {
                noteOnce(merged.removedKeyBlocking, std::string(tool->parts.front()));
            }
            return;
        }
        if (state == State::Root) {
            root.push_back(s.text);
        } else if (state == State::CarriedTable) {
            append(s.text, s.kind);
        }
    });
    // Comments at the very end stay with what stands before them; after the
    // tool's provider table in simple mode, which writes none, they go to
    // the end of the tables, or of the root when there is none.
    if (state == State::Root || (state == State::ProviderTable && mode != ModeProvider && !anyTable)) {
        root.insert(root.end(), comments.begin(), comments.end());
    } else if (state == State::CarriedTable || (state == State::ProviderTable && mode != ModeProvider)) {
        appendComments();
    } else if (state == State::ProviderTable) {
        provider.insert(provider.end(), comments.begin(), comments.end());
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
        // The user's keys of the table follow, without blank lines at
        // their ends.
        first = 0;
        last = provider.size();
        while (first < last && TrimSpace(provider[first]).empty()) ++first;
        while (last > first && TrimSpace(provider[last - 1]).empty()) --last;
        for (size_t i = first; i < last; ++i) {
            out += '\n';
            out += provider[i];
        }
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
// anything malformed, in order; a root inline table of providers as the
// merge writes it.
std::vector<std::string> userStatements(std::string_view text, ConfigMode mode, StatementScanner::Split split) {
    std::vector<std::string> out;
    bool inToolTable = false;
    std::vector<ProviderEntry> entries;
    std::vector<std::string> rootLines;
    forEachPlacedStatement(WithoutByteOrderMark(text), split, [&](const Statement& s, const Placed& at) {
        if (s.kind == StatementKind::Header) inToolTable = isToolStatement(s, at, false);
        if (s.kind == StatementKind::Blank || s.kind == StatementKind::Comment) return;
        if (isToolStatement(s, at, inToolTable)) return;
        if (!inToolTable && providerEntriesOf(s, at, mode, entries, rootLines)) {
            for (std::string& line : rootLines) {
                if (line.front() != '#') out.push_back(std::move(line));
            }
            return;
        }
        out.emplace_back(s.text);
    });
    return out;
}

// Whether every statement of the user's in `old` is in `merged`, byte for
// byte and in the same order.
bool keepsUserStatements(std::string_view old, std::string_view merged, ConfigMode mode,
                         StatementScanner::Split split) {
    const std::vector<std::string> want = userStatements(old, mode, split);
    const std::vector<std::string> have = userStatements(merged, mode, split);
    size_t j = 0;
    for (const std::string& s : want) {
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
    outcome.RemovedProviderKeys = merged.removedProviderKeys;
    outcome.DroppedProviderKeys = merged.droppedProviderKeys;
    outcome.InsideProviderTable = merged.insideProviderTable;

    // Every merge is judged: a TOML reader must see in it the mode's settings
    // and every setting of the user's that it saw in the old text, and every
    // statement of the user's must be there as it was. An old text that the
    // reader refused is healed when the merge dropped its only faults; a text
    // that the reader does not judge is not merged.
    const MergeReading reading = ReadMerge(old, split ? std::string_view(merged.text) : std::string_view(minimal),
                                           minimal, judgedKeyPaths(mode));
    if (split) {
        const ModeDetection detection = detectMode(merged.text);
        const bool oldKept = reading.old.verdict == TomlVerdict::Valid     ? reading.keepsOld
                             : reading.old.verdict == TomlVerdict::Invalid ? true
                                                                           : false;
        const bool sound = detection.Problems.empty() && detection.Mode == mode &&
                           reading.merged.verdict == TomlVerdict::Valid && reading.merged.holds && oldKept &&
                           keepsUserStatements(old, merged.text, mode, *split);
        if (sound) return {std::move(merged.text), std::move(outcome)};
    }
    // The minimal text replaces the whole file: no key of it is told apart.
    outcome.RemovedProviderKeys.clear();
    outcome.DroppedProviderKeys.clear();
    outcome.InsideProviderTable.clear();
    outcome.Earlier = EarlierSettings::Dropped;
    if (reading.old.verdict == TomlVerdict::Invalid) {
        outcome.Earlier = EarlierSettings::NotToml;
        outcome.Line = reading.old.fault.line;
        outcome.Column = reading.old.fault.column;
    }
    return {minimal, std::move(outcome)};
}

}  // namespace codex
