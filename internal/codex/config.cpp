#include "internal/codex/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "internal/codex/backup.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/json.hpp"
#include "internal/codex/platform.hpp"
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
    forEachLine(withoutByteOrderMark(content), [&](std::string_view l) {
        if (!found && TrimSpace(l) == line) found = true;
    });
    return found;
}

ModeDetection detectMode(std::string_view content) {
    // One pass notes which managed lines occur; the result is the same as
    // probing each of them in turn.
    const auto& lines = managedLines();
    std::array<bool, 8> seen{};
    forEachLine(withoutByteOrderMark(content), [&](std::string_view l) {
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

bool looksManageableConfig(std::string_view content) { return scansAsStatements(withoutByteOrderMark(content)); }

bool looksLineManageable(std::string_view content) {
    bool manageable = true;
    forEachLine(withoutByteOrderMark(content), [&](std::string_view l) {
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

std::string mergeManaged(std::string_view existing, std::string_view mode, StatementScanner::Split split) {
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

std::string applyManagedConfig(std::string_view existing, std::string_view mode) {
    return mergeManaged(existing, mode, StatementScanner::Split::Statements);
}

std::string applyManagedConfigByLines(std::string_view existing, std::string_view mode) {
    return mergeManaged(existing, mode, StatementScanner::Split::Lines);
}

// --- auth.json ----------------------------------------------------------------

Result<std::string> buildAuthJSON(const DesiredConfig& config) {
    JsonObject table;
    // Members of a key-to-value table go in byte order of their names.
    table.add("OPENAI_API_KEY", config.APIKey);
    table.add("auth_mode", "apikey");
    auto encoded = EncodeJson(table);
    if (!encoded) return encoded.error();
    *encoded += '\n';
    return encoded;
}

namespace {

using nlohmann::json;

// Reads the members that the checks need straight from the parser's events,
// without building the document: the top-level kind and the last occurrence
// of "auth_mode" and "OPENAI_API_KEY" at the top level.
class AuthScan final : public nlohmann::json_sax<json> {
public:
    enum class Top { None, Object, Null, Other };
    struct Member {
        bool present = false;
        bool isString = false;
        std::string value;
    };

    Top top = Top::None;
    std::string topKind;
    Member authMode;
    Member apiKey;
    std::optional<std::string> error;

    explicit AuthScan(std::string_view content) : content_(content) {}

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary data"); }
    bool string(string_t& val) override {
        if (depth_ == 1 && target_ != nullptr) {
            target_->present = true;
            target_->isString = true;
            target_->value = std::move(val);
            target_ = nullptr;
            return true;
        }
        return scalar("a string");
    }
    bool start_object(std::size_t) override { return open(Top::Object, "an object"); }
    bool start_array(std::size_t) override { return open(Top::Other, "an array"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            target_ = name == "auth_mode" ? &authMode : name == "OPENAI_API_KEY" ? &apiKey : nullptr;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& ex) override {
        error = describe(position, lastToken, ex);
        return false;
    }

    /// "line L, column C" of the byte at `offset`, counted as the parser
    /// counts: lines from 1, columns as bytes read on that line.
    std::string where(std::size_t offset) const {
        offset = std::min(offset, content_.size());
        const std::string_view before = content_.substr(0, offset);
        const size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const size_t lineStart = lines == 0 ? 0 : before.rfind('\n') + 1;
        return "line " + std::to_string(lines + 1) + ", column " + std::to_string(offset - lineStart);
    }

private:
    std::string_view content_;
    int depth_ = 0;
    Member* target_ = nullptr;

    void noteTop(Top kind, const char* name) {
        if (depth_ == 0) {
            top = kind;
            topKind = name;
        }
    }
    // A value at the top of a member replaces that member's last occurrence.
    void noteMember() {
        if (depth_ == 1 && target_ != nullptr) {
            target_->present = true;
            target_->isString = false;
            target_->value.clear();
            target_ = nullptr;
        }
    }
    bool scalar(const char* name) {
        noteTop(std::string_view(name) == "null" ? Top::Null : Top::Other, name);
        noteMember();
        return true;
    }
    bool open(Top kind, const char* name) {
        noteTop(kind, name);
        noteMember();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // The parser's message says what went wrong and where, and then quotes
    // the bytes it read last, which can be the key. Only the first two go on.
    std::string describe(std::size_t position, const std::string& lastToken,
                         const nlohmann::detail::exception& ex) const {
        std::string text = ex.what();
        if (text.rfind("[json.exception.", 0) == 0) {
            if (const size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
        }
        const std::string excerpt = "; last read: '" + lastToken + "'";
        const std::string quotedToken = " '" + lastToken + "'";  // "number overflow parsing '<number>'"
        if (const size_t at = text.find(excerpt); at != std::string::npos) {
            text.erase(at, excerpt.size());
        } else if (const size_t at2 = text.find(quotedToken); at2 != std::string::npos) {
            text.erase(at2, quotedToken.size());
        }
        if (text.find("last read") != std::string::npos ||
            (lastToken.size() > 2 && text.find(lastToken) != std::string::npos)) {
            // A message of a form not known here: keep nothing of it.
            text = "syntax error";
        }
        if (text.rfind("parse error at line ", 0) != 0) text += " at " + where(position);
        return text;
    }
};

constexpr std::string_view kAuthModeProblem = "auth.json 的 auth_mode 不是 apikey。";
constexpr std::string_view kAPIKeyProblem = "auth.json 缺少 OPENAI_API_KEY。";

}  // namespace

std::vector<std::string> validateAuth(const std::string& path) {
    auto content = fsys::readWholeFile(path);
    if (!content) return {"读取 auth.json 失败: " + content.error().text};
    WipeOnExit wipeContent(*content);

    AuthScan scan(*content);
    WipeOnExit wipeKey(scan.apiKey.value);
    try {
        json::sax_parse(*content, &scan);
    } catch (const std::bad_alloc&) {
        scan.error = fsys::reasonText(ENOMEM);
    } catch (const std::exception&) {
        scan.error = "the parser stopped unexpectedly";
    }
    if (scan.error) return {"auth.json 解析失败: " + *scan.error};
    if (scan.top != AuthScan::Top::Object && scan.top != AuthScan::Top::Null) {
        const size_t start = content->find_first_not_of(" \t\r\n");
        return {"auth.json 解析失败: the top-level value at " + scan.where(start + 1) + " is " + scan.topKind +
                ", not an object"};
    }

    std::vector<std::string> problems;
    if (!(scan.authMode.isString && scan.authMode.value == "apikey")) problems.emplace_back(kAuthModeProblem);
    if (!(scan.apiKey.isString && !TrimSpace(scan.apiKey.value).empty())) problems.emplace_back(kAPIKeyProblem);
    return problems;
}

// --- Files on disk --------------------------------------------------------------

Result<std::string> readOptionalFile(const std::string& path) {
    CODEX_TRY_ASSIGN(auto exists, fileExists(path));
    if (!exists) return std::string();
    return fsys::readWholeFile(path);
}

namespace {

uint32_t randomNumber() {
    uint32_t value = 0;
    if (getentropy(&value, sizeof value) == 0) return value;
    static std::mt19937 fallback{std::random_device{}()};
    return static_cast<uint32_t>(fallback());
}

// Removes the temporary file on every way out that did not commit it, that
// is, on every way out before it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!committed_) (void)fsys::removePath(path_);
    }
    const std::string& path() const { return path_; }
    // The file went live under its final name: there is nothing to remove.
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

}  // namespace

Status atomicWrite(const std::string& path, std::string_view data, fsys::Flush entry) {
    return atomicWriteFrom(
        path, [&](int fd, const std::string& tempPath) { return fsys::writeAll(fd, tempPath, data); }, entry);
}

Status atomicWriteFrom(const std::string& path, const TempFileFiller& fill, fsys::Flush entry) {
    const std::string dir = ParentDir(path);
    CODEX_TRY(fsys::makeDirAll(dir, 0755));

    // Draw names until one can be created exclusively.
    std::string tempPath;
    int fd = -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        tempPath = JoinPath({dir, ".codex-qelvix-" + std::to_string(randomNumber())});
        auto opened = fsys::openFile(tempPath, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (opened) {
            fd = *opened;
            break;
        }
        if (opened.error().code != EEXIST) return opened.error();
    }
    if (fd < 0) return fsys::sysError("open", JoinPath({dir, ".codex-qelvix-*"}), EEXIST);

    TempFile temp(tempPath);
    fsys::FdGuard file(fd, tempPath);
    // The owner is set before a byte is written or the name goes live.
    CODEX_TRY(fsys::giveOwner(fd, tempPath));
    CODEX_TRY(fill(fd, tempPath));
    // The bytes before the name: a barrier is enough for that order.
    CODEX_TRY(fsys::syncFile(fd, tempPath, fsys::Flush::Barrier));
    CODEX_TRY(file.close());
    CODEX_TRY(fsys::renamePath(tempPath, path));
    temp.commit();
    return fsys::syncDir(dir, entry);
}

bool looksManagedConfigValid(std::string_view text) {
    const ModeDetection detection = detectMode(text);
    return detection.Problems.empty() && !detection.Mode.empty();
}

ComposedConfig composeConfigText(std::string_view old, std::string_view mode) {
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
    const MergeReading reading = readMerge(old, manageable ? std::string_view(merged) : minimal, minimal);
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

std::string newConfigText(std::string_view old, std::string_view mode) { return composeConfigText(old, mode).Text; }

Result<ConfigWriteOutcome> WriteConfiguration(const CodexPaths& paths, const DesiredConfig& desired) {
    CODEX_TRY_ASSIGN(auto old, readOptionalFile(paths.ConfigPath));
    ComposedConfig composed;
    Result<std::string> auth = std::string();
    // Both texts are built before anything is written; memory that cannot
    // be had for them ends the write here, with nothing changed.
    try {
        composed = composeConfigText(old, desired.Mode);
        auth = buildAuthJSON(desired);
    } catch (const std::bad_alloc&) {
        return fsys::sysError("prepare", composed.Text.empty() ? paths.ConfigPath : paths.AuthPath, ENOMEM);
    }
    if (!auth) return auth.error();
    WipeOnExit wipeAuth(*auth);

    // Both files live in one directory, so the full flush of its entries
    // after the second rename puts the first file on stable storage too: its
    // bytes and its entry were handed to the drive before that.
    CODEX_TRY(atomicWrite(paths.ConfigPath, composed.Text, fsys::Flush::WriteOut));
    CODEX_TRY(atomicWrite(paths.AuthPath, *auth, fsys::Flush::Durable));
    return composed.Outcome;
}

ValidationResult ValidateConfiguration(const CodexPaths& paths) {
    ValidationResult result;

    auto configExists = fileExists(paths.ConfigPath);
    if (!configExists) {
        result.Problems.push_back("读取 config.toml 失败: " + configExists.error().text);
    } else if (!*configExists) {
        result.Problems.emplace_back("缺少 config.toml。");
    } else {
        auto content = fsys::readWholeFile(paths.ConfigPath);
        if (!content) {
            result.Problems.push_back("读取 config.toml 失败: " + content.error().text);
        } else if (const TomlReading reading = readToml(*content, {}); reading.verdict == TomlVerdict::Invalid) {
            // Codex cannot load the file, whatever lines it holds: the
            // reader's fault is the one problem about it, and no mode counts.
            result.Problems.push_back("config.toml 解析失败: " + describeTomlFault(reading.fault));
        } else {
            ModeDetection detection = detectMode(*content);
            result.Mode = std::move(detection.Mode);
            for (auto& p : detection.Problems) result.Problems.push_back(std::move(p));
        }
    }

    auto authExists = fileExists(paths.AuthPath);
    if (!authExists) {
        result.Problems.push_back("读取 auth.json 失败: " + authExists.error().text);
    } else if (!*authExists) {
        result.Problems.emplace_back("缺少 auth.json。");
    } else {
        for (auto& p : validateAuth(paths.AuthPath)) result.Problems.push_back(std::move(p));
    }

    result.Valid = result.Problems.empty() && !result.Mode.empty();
    return result;
}

StatusSnapshot GetStatusSnapshot(const CodexPaths& paths) {
    ValidationResult validation = ValidateConfiguration(paths);
    if (validation.Valid) return {StateFromMode(validation.Mode), validation.Mode, paths, {}};

    // Only the booleans count here: a failed existence test reads as absent.
    const bool configThere = fileExists(paths.ConfigPath).value_or(false);
    const bool authThere = fileExists(paths.AuthPath).value_or(false);
    if (!configThere && !authThere) return {std::string(StateUnconfigured), "", paths, {}};
    return {std::string(StateBroken), validation.Mode, paths, std::move(validation.Problems)};
}

StatusState StateFromMode(std::string_view mode) {
    if (mode == ModeProvider) return std::string(StateProvider);
    if (mode == ModeSimple) return std::string(StateSimple);
    return std::string(StateBroken);
}

}  // namespace codex
