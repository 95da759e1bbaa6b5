#include "internal/codex/config_text.hpp"

#include <array>

#include "internal/codex/toml_check.hpp"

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

bool isHeaderLine(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

// The name of a header line: one "[" and one "]" removed, then trimmed.
std::string_view headerName(std::string_view trimmed) { return TrimSpace(trimmed.substr(1, trimmed.size() - 2)); }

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

std::string buildRootBlock(std::string_view mode) { return mode == ModeSimple ? managedLine(1) : managedLine(2); }

std::string buildProviderSection() {
    std::string out = managedLine(3);
    for (int n = 4; n <= 8; ++n) {
        out += '\n';
        out += managedLine(n);
    }
    return out;
}

std::string buildMinimalConfig(std::string_view mode) {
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
    forEachLine(content, [&](std::string_view l) {
        if (!found && TrimSpace(l) == line) found = true;
    });
    return found;
}

ModeDetection detectMode(std::string_view content) {
    // One pass notes which managed lines occur; the result is the same as
    // probing each of them in turn.
    const auto& lines = managedLines();
    std::array<bool, 8> seen{};
    forEachLine(content, [&](std::string_view l) {
        const std::string_view t = TrimSpace(l);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!seen[i] && t == lines[i]) seen[i] = true;
        }
    });
    const bool simple = seen[0];
    bool provider = true;
    for (size_t i = 1; i < seen.size(); ++i) provider = provider && seen[i];

    if (simple && provider) return {"", {std::string(kProblemBothModes)}};
    if (provider) return {std::string(ModeProvider), {}};
    if (simple) return {std::string(ModeSimple), {}};
    return {"", {std::string(kProblemNoMode)}};
}

bool looksManageableConfig(std::string_view content) {
    bool manageable = true;
    forEachLine(content, [&](std::string_view l) {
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

std::string applyManagedConfig(std::string_view existing, std::string_view mode) {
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

    // A carried-over table is a contiguous run of lines of `existing`, from
    // its header to the line before the next header, so each finished block
    // is copied as one slice of the text.
    const char* tableStart = nullptr;
    const char* tableEnd = nullptr;
    auto flush = [&] {
        if (tableStart != nullptr) {
            if (out.size() > tablesFrom) out += "\n\n";
            out.append(tableStart, static_cast<size_t>(tableEnd - tableStart));
            tableStart = tableEnd = nullptr;
        }
    };

    forEachLine(existing, [&](std::string_view line) {
        const std::string_view t = TrimSpace(line);
        if (isHeaderLine(t)) {
            closeRoot();
            flush();
            if (isManagedHeaderName(headerName(t))) {
                state = State::ManagedTable;
            } else {
                state = State::CarriedTable;
                tableStart = line.data();
                tableEnd = line.data() + line.size();
            }
            return;
        }
        switch (state) {
            case State::ManagedTable: return;
            case State::CarriedTable: tableEnd = line.data() + line.size(); return;
            case State::Root:
                if (!isManagedRootLine(t)) {
                    if (anyRootLine) out += '\n';
                    out += line;
                    anyRootLine = true;
                }
                return;
        }
    });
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

bool looksManagedConfigValid(std::string_view text) {
    const ModeDetection detection = detectMode(text);
    return detection.Problems.empty() && !detection.Mode.empty();
}

std::string newConfigText(std::string_view old, std::string_view mode) {
    std::string text = buildMinimalConfig(mode);
    if (!old.empty() && looksManageableConfig(old)) text = applyManagedConfig(old, mode);
    if (!looksManagedConfigValid(text)) text = buildMinimalConfig(mode);
    // The merge works line by line, so it can break a file that TOML readers
    // accept, or put the tool's lines where a reader does not see them as
    // settings (inside a multi-line string, beside a quoted spelling of the
    // same key). A text read as TOML must therefore hold every setting of the
    // minimal text; a file that readers refused already is merged all the same.
    const std::string minimal = buildMinimalConfig(mode);
    if (text == minimal) return text;
    const TomlReading reading = readToml(text, minimal);
    if (reading.verdict != TomlVerdict::Unchecked && !reading.holds && checkToml(old) == TomlVerdict::Valid) {
        text = minimal;
    }
    return text;
}

}  // namespace codex
