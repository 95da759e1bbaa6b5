#include "internal/codex/config_text.hpp"

#include <array>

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

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isManagedHeaderName(std::string_view name) {
    constexpr std::string_view prefix = "model_providers.";
    return name.size() == prefix.size() + ProviderID.size() && startsWith(name, prefix) &&
           name.substr(prefix.size()) == ProviderID;
}

// Trims the part of `s` from `from` to its end as TrimSpace would, in place.
void trimInPlace(std::string& s, size_t from) {
    const std::string_view part = std::string_view(s).substr(from);
    const std::string_view kept = TrimSpace(part);
    const size_t lead = static_cast<size_t>(kept.data() - part.data());
    s.resize(from + lead + kept.size());
    s.erase(from, lead);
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

ModeDetection detectMode(std::string_view content) {
    // One pass notes which managed lines occur; the result is the same as
    // probing each of them in turn.
    const auto& lines = managedLines();
    std::array<bool, 8> seen{};
    forEachLine(WithoutByteOrderMark(content), [&](std::string_view l) {
        const std::string_view t = TrimSpace(l);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!seen[i] && t == lines[i]) seen[i] = true;
        }
    });
    const bool simple = seen[0];
    bool provider = true;
    for (size_t i = 1; i < seen.size(); ++i) provider = provider && seen[i];

    if (simple && provider) return {ModeNone, {std::string(kProblemBothModes)}};
    if (provider) return {ModeProvider, {}};
    if (simple) return {ModeSimple, {}};
    return {ModeNone, {std::string(kProblemNoMode)}};
}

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

bool isManagedRootLine(std::string_view trimmed) {
    return startsWith(trimmed, "openai_base_url") || startsWith(trimmed, "model_provider");
}

namespace {

std::string mergeManaged(std::string_view existing, ConfigMode mode, StatementScanner::Split split) {
    // A byte-order mark stays at the start and is no part of the first line.
    if (existing.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        return std::string(kByteOrderMark) + mergeManaged(existing.substr(kByteOrderMark.size()), mode, split);
    }
    // The walk is a three-state machine: Root until the first header, then a
    // carried-over table or the managed table, switching at every header.
    enum class State { Root, CarriedTable, ManagedTable };
    State state = State::Root;

    // Every root line comes before every table, so the result is written
    // front to back into one buffer as the walk goes: the user's root lines,
    // the root block, then the carried-over tables. Each part is trimmed in
    // place once it is complete.
    std::string out;
    out.reserve(existing.size() + 512);
    bool anyRootLine = false;
    size_t tablesMark = std::string::npos;  // end of the root block
    size_t tablesFrom = 0;                  // start of the first table
    auto closeRoot = [&] {
        if (tablesMark != std::string::npos) return;
        trimInPlace(out, 0);
        if (!out.empty()) out += "\n\n";
        out += buildRootBlock(mode);
        tablesMark = out.size();
        out += "\n\n";
        tablesFrom = out.size();
    };

    // A carried-over table is a contiguous run of statements of `existing`,
    // from its header to the statement before the next header, so each
    // finished block is copied as one slice of the text. A value over several
    // lines is one statement: its lines go, or stay, together and unchanged.
    const char* tableStart = nullptr;
    const char* tableEnd = nullptr;
    auto flush = [&] {
        if (tableStart != nullptr) {
            if (out.size() > tablesFrom) out += "\n\n";
            out.append(tableStart, static_cast<size_t>(tableEnd - tableStart));
            tableStart = tableEnd = nullptr;
        }
    };

    StatementScanner scanner(existing, split);
    Statement statement;
    while (scanner.next(statement)) {
        const std::string_view line = statement.text;
        if (statement.kind == StatementKind::Header) {
            closeRoot();
            flush();
            if (isManagedHeaderName(statement.headerName)) {
                state = State::ManagedTable;
            } else {
                state = State::CarriedTable;
                tableStart = line.data();
                tableEnd = line.data() + line.size();
            }
            continue;
        }
        switch (state) {
            case State::ManagedTable: continue;
            case State::CarriedTable: tableEnd = line.data() + line.size(); continue;
            case State::Root:
                if (!isManagedRootLine(TrimSpace(statement.firstLine))) {
                    if (anyRootLine) out += '\n';
                    out += line;
                    anyRootLine = true;
                }
                continue;
        }
    }
    closeRoot();
    flush();

    trimInPlace(out, tablesFrom);
    if (out.size() == tablesFrom) out.resize(tablesMark);
    if (mode == ModeProvider) {
        out += "\n\n";
        out += buildProviderSection();
    }
    out += '\n';
    return out;
}

}  // namespace

std::string applyManagedConfig(std::string_view existing, ConfigMode mode) {
    return mergeManaged(existing, mode, StatementScanner::Split::Statements);
}

std::string applyManagedConfigByLines(std::string_view existing, ConfigMode mode) {
    return mergeManaged(existing, mode, StatementScanner::Split::Lines);
}

bool looksManagedConfigValid(std::string_view text) {
    const ModeDetection detection = detectMode(text);
    return detection.Problems.empty() && detection.Mode != ModeNone;
}

ComposedConfig composeConfigText(std::string_view old, ConfigMode mode) {
    const std::string minimal = buildMinimalConfig(mode);
    if (old.empty()) return {minimal, {}};
    // Statement by statement; a text that does not split into statements
    // (a string never closed, a stray bracket) line by line, where its lines
    // allow, so that a merge that drops its only faults still heals it.
    bool manageable = looksManageableConfig(old);
    std::string merged;
    if (manageable) {
        merged = applyManagedConfig(old, mode);
    } else if (looksLineManageable(old)) {
        manageable = true;
        merged = applyManagedConfigByLines(old, mode);
    }
    // Nothing but the tool's own settings and blank lines: nothing to lose.
    if (manageable && merged == minimal) return {minimal, {}};

    // The merge is written only where a TOML reader sees in it the mode's
    // settings and every setting of the user's that it saw in the old text.
    // A text that the reader does not judge (too large, too costly) is
    // written on mode detection alone, and an old text that it refused is
    // healed when the merge dropped its only faults.
    const MergeReading reading = ReadMerge(old, manageable ? std::string_view(merged) : minimal, minimal);
    if (manageable && looksManagedConfigValid(merged)) {
        const bool judged = reading.merged.verdict != TomlVerdict::Unchecked;
        const bool sound = reading.merged.verdict == TomlVerdict::Valid && reading.merged.holds &&
                           (reading.old.verdict != TomlVerdict::Valid || reading.keepsOld);
        if (!judged || sound) return {std::move(merged), {}};
    }
    ConfigWriteOutcome outcome;
    outcome.Earlier = EarlierSettings::Dropped;
    if (reading.old.verdict == TomlVerdict::Invalid) {
        outcome.Earlier = EarlierSettings::NotToml;
        outcome.Line = reading.old.fault.line;
        outcome.Column = reading.old.fault.column;
    }
    return {minimal, outcome};
}

std::string newConfigText(std::string_view old, ConfigMode mode) { return composeConfigText(old, mode).Text; }

}  // namespace codex
