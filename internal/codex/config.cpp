#include "internal/codex/config.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "internal/codex/auth_json.hpp"
#include "internal/codex/backup.hpp"
#include "internal/codex/config_detail.hpp"
#include "internal/codex/config_text.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_io.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_scan.hpp"

namespace codex {

namespace {

constexpr std::string_view kLegacyProfileProblem =
    "config.toml 根级设置了 profile：新版 Codex 会拒绝加载此文件，旧版可能改用该 profile 的 model_provider。";

// The problem of a root setting that keeps Codex off the API key.
std::string keyBlockingProblem(const std::string& name) {
    if (name == "forced_login_method")
        return "config.toml 的 forced_login_method 不是 api：Codex 不会使用 API Key 登录。";
    return "config.toml 的 cli_auth_credentials_store 不是 file：Codex 不会读取 auth.json 中的 API Key。";
}

}  // namespace

// --- Files on disk --------------------------------------------------------------

Result<std::string> readOptionalFile(const std::string& path) {
    CODEX_TRY_ASSIGN(auto there, fileExists(path));
    if (!there) return std::string();
    return fsys::readWholeFile(path);
}

Status atomicWrite(const std::string& path, std::string_view data, fsys::Flush entry) {
    return fsys::replaceFileFrom(
        path, [&](const fsys::Fd& temp) { return fsys::writeAll(temp, data); }, entry);
}

// --- Writing and checking both files --------------------------------------------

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
        return SysError("prepare", composed.Text.empty() ? paths.ConfigPath : paths.AuthPath, ENOMEM);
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

namespace {

// Line `number` (from 1) of `text` without its line end and a leading
// byte-order mark; a line longer than a terminal's few rows is cut to the
// characters around `column`.
std::string lineAt(std::string_view text, size_t number, size_t column) {
    text = WithoutByteOrderMark(text);
    size_t start = 0;
    for (size_t n = 1; n < number && start <= text.size(); ++n) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::string_view line = text.substr(std::min(start, text.size()));
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr size_t kShown = 160;
    if (line.size() <= kShown) return std::string(line);
    // The cut falls on character boundaries: a column counts characters.
    size_t from = 0;
    for (size_t c = 1; c + kShown / 4 < column && from < line.size(); ++c) {
        from += std::max<size_t>(1, Utf8SequenceLength(line.substr(from)));
    }
    size_t to = from;
    for (size_t c = 0; c < kShown && to < line.size(); ++c)
        to += std::max<size_t>(1, Utf8SequenceLength(line.substr(to)));
    std::string shown = from > 0 ? "…" : "";
    shown += line.substr(from, to - from);
    if (to < line.size()) shown += "…";
    return shown;
}

}  // namespace

Result<PlannedReplacement> PlanConfigReplacement(const CodexPaths& paths) {
    CODEX_TRY_ASSIGN(auto old, readOptionalFile(paths.ConfigPath));
    PlannedReplacement plan;
    try {
        std::vector<ConfigMode> replacing;
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            if (composeConfigText(old, mode).Outcome.Earlier != EarlierSettings::Kept) replacing.push_back(mode);
        }
        plan.Replaces = !replacing.empty();
        if (replacing.size() == 1) plan.OnlyIn = replacing.front();
        if (!plan.Replaces) return plan;
        plan.Reading = ReadToml(old, {});
        if (plan.Reading.verdict == TomlVerdict::Invalid)
            plan.FaultLine = lineAt(old, plan.Reading.fault.line, plan.Reading.fault.column);
    } catch (const std::bad_alloc&) {
        return SysError("read", paths.ConfigPath, ENOMEM);
    }
    return plan;
}

Status CheckWritePossible(const CodexPaths& paths) { return fsys::checkCanCreateIn(paths.CodexDir); }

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
        } else if (const TomlReading reading = ReadToml(*content, {}); reading.verdict == TomlVerdict::Invalid) {
            // Codex cannot load the file, whatever lines it holds: the
            // reader's fault is the one problem about it, and no mode counts.
            result.Problems.push_back("config.toml 解析失败: " + DescribeTomlFault(reading.fault));
        } else if (reading.verdict == TomlVerdict::Unchecked) {
            // Too large or too costly to read: no mode is taken on trust.
            result.Problems.emplace_back("config.toml 过大或过于复杂，无法检查。");
        } else {
            ConfigSettings settings = readConfigSettings(*content);
            result.Mode = settings.Detection.Mode;
            for (auto& p : settings.Detection.Problems) result.Problems.push_back(std::move(p));
            for (const std::string& name : settings.KeyBlocking) result.Problems.push_back(keyBlockingProblem(name));
            if (settings.LegacyProfile) result.Notices.emplace_back(kLegacyProfileProblem);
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

    result.Valid = result.Problems.empty() && result.Mode != ModeNone;
    return result;
}

namespace {

// Provider and simple mode map to their states, anything else to broken.
StatusState stateFromMode(ConfigMode mode) {
    if (mode == ModeProvider) return StateProvider;
    if (mode == ModeSimple) return StateSimple;
    return StateBroken;
}

}  // namespace

StatusSnapshot GetStatusSnapshot(const CodexPaths& paths) {
    ValidationResult validation = ValidateConfiguration(paths);
    if (validation.Valid && validation.Notices.empty())
        return {stateFromMode(validation.Mode), validation.Mode, paths, {}};
    for (auto& notice : validation.Notices) validation.Problems.push_back(std::move(notice));

    // Unconfigured means that neither file is there. A file that cannot be
    // looked at (an unreadable Codex directory, one that is not a directory)
    // may well be there: that is broken, with the reasons in the problems.
    const bool configThere = fileExists(paths.ConfigPath).value_or(true);
    const bool authThere = fileExists(paths.AuthPath).value_or(true);
    if (!configThere && !authThere) return {StateUnconfigured, ModeNone, paths, {}};
    return {StateBroken, validation.Mode, paths, std::move(validation.Problems)};
}

}  // namespace codex
