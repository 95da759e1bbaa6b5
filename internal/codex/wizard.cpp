#include "internal/codex/wizard.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/codex/backup.hpp"
#include "internal/codex/config.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/held_dir.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/prompts.hpp"
#include "internal/codex/run_lock.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/termination_hold.hpp"
#include "internal/codex/wizard_detail.hpp"

namespace codex {

void waitBeforeClose(std::string_view platform, int seconds, const std::function<void()>& sleepOneSecond) {
    if (platform != PlatformWindows || seconds <= 0) return;
    outLine("");
    for (int n = seconds; n >= 1; --n) {
        returnOut("此窗口将在 " + std::to_string(n) + " 秒后自动关闭...");
        sleepOneSecond();
    }
    returnOut("此窗口将在 0 秒后自动关闭...            ");
    outLine("");
}

bool reportHeldCodexDir(const Result<HeldCodexDir>& held) {
    if (!held) {
        if (held.error().kind == ErrorKind::UnsafePath) {
            errLine("不使用其他用户能改动的路径: " + held.error().text);
        } else {
            errLine("切换为主目录所有者身份失败: " + held.error().text);
        }
        return false;
    }
    if (const auto& who = held->became) {
        const std::string id = "uid " + std::to_string(who->uid);
        errLine("已切换为主目录所有者身份: " + (who->name.empty() ? id : who->name + " (" + id + ")"));
    }
    return true;
}

namespace {

// The six-line banner of a successful run.
void printSuccessBanner() {
    const std::string rule(60, '=');
    outLine("");
    outLine(rule);
    outLine("                        配 置 完 成");
    outLine("                已经可以打开 Codex 并使用");
    outLine(rule);
    outLine("");
}

void sleepOneSecondForReal() {
    struct timespec left {
        1, 0
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Writes `message`, restores the run's backup and reports what was done,
// all on standard error.
void restoreWithMessage(const CodexPaths& paths, const BackupManifest& manifest, std::string_view message) {
    errLine(message);
    auto restored = RestoreBackup(manifest, paths);
    if (!restored) {
        errLine("恢复备份失败: " + restored.error().text);
        return;
    }
    if (restored->empty()) {
        errLine("未执行任何恢复动作。");
        return;
    }
    errLine("已恢复本轮备份:");
    for (const std::string& action : *restored) errLine("- " + action);
}

// One line on standard error when the written config.toml does not carry the
// user's earlier settings: they are in the backup copy.
void printEarlierSettingsNotice(const ConfigWriteOutcome& outcome, const BackupManifest& manifest) {
    std::string copy = JoinPath({manifest.BackupDir, "config.toml.bak"});
    if (auto it = manifest.Files.find("config"); it != manifest.Files.end() && !it->second.BackupPath.empty()) {
        copy = it->second.BackupPath;
    }
    for (const std::string& name : outcome.Removed) {
        if (name == "forced_login_method") {
            errLine("注意: 已从 config.toml 移除 forced_login_method（它让 Codex 不使用 API Key），原设置保留在备份: " +
                    copy);
        } else {
            errLine(
                "注意: 已从 config.toml 移除 cli_auth_credentials_store（它让 Codex 不读取 auth.json），原设置保留在备份: " +
                copy);
        }
    }
    if (outcome.Earlier == EarlierSettings::Kept) return;
    if (outcome.Earlier == EarlierSettings::NotToml) {
        errLine("注意: 原 config.toml 不是有效的 TOML（第 " + std::to_string(outcome.Line) + " 行第 " +
                std::to_string(outcome.Column) + " 列），已写入最简配置；原文件已备份到: " + copy);
    } else {
        errLine("注意: 原 config.toml 中的其他设置未能保留，已写入最简配置；原文件已备份到: " + copy);
    }
}

}  // namespace

WizardSteps WizardSteps::real() {
    WizardSteps steps;
    steps.isCodexRunning = IsCodexRunning;
    steps.holdCodexDir = [](const CodexPaths& p) { return HoldCodexDir(p, CodexDirUse::Write); };
    steps.createBackup = [](const CodexPaths& p, ConfigMode m, std::string_view platform) {
        return CreateBackup(p, m, platform);
    };
    steps.checkBackupPossible = CheckBackupPossible;
    steps.checkWritePossible = CheckWritePossible;
    steps.writeConfiguration = WriteConfiguration;
    steps.validateConfiguration = ValidateConfiguration;
    steps.sleepOneSecond = sleepOneSecondForReal;
    steps.askCodex = askCodexLoginStatus;
    return steps;
}

namespace {

// Root in another user's home works as that user from here on, the process
// check included: nothing is read, copied, made or started first, and the
// way to the Codex directory is one that no other user can change. Then
// whether Codex runs, and what would stop the backup or the write later,
// said now, before the key is typed, in the words it would be said then.
// false once the reason is out.
bool checkBeforeAsking(const CodexPaths& paths, const WizardSteps& steps, std::string_view platform) {
    Result<HeldCodexDir> held = steps.holdCodexDir(paths);
    if (!reportHeldCodexDir(held)) return false;
    // From here on every file of the run is reached through it; a Codex
    // directory still to make is made in the deepest folder the walk held.
    if (held->reached) {
        fsys::holdDir(paths.CodexDir, std::move(held->dir));
    } else if (const auto deepest = deepestFolderPath(paths.CodexDir, *held)) {
        fsys::holdDir(*deepest, std::move(held->dir));
    }
    // Root's backups folder, when it is a link, is judged as the way to the
    // Codex directory was.
    if (const Status backups = CheckBackupsLink(paths); !backups) {
        if (backups.error().kind == ErrorKind::UnsafePath) {
            errLine("不使用其他用户能改动的路径: " + backups.error().text);
        } else {
            errLine("创建备份失败: " + backups.error().text);
        }
        return false;
    }

    auto running = steps.isCodexRunning(platform);
    if (!running) {
        errLine("检测 Codex 进程失败: " + running.error().text);
        return false;
    }
    if (*running) {
        errLine("检测到 Codex 仍在运行。");
        errLine("请先退出登录并关闭 Codex App，再重新运行此工具。");
        return false;
    }

    if (steps.checkBackupPossible) {
        if (const Status possible = steps.checkBackupPossible(paths); !possible) {
            errLine("创建备份失败: " + possible.error().text);
            return false;
        }
    }
    if (steps.checkWritePossible) {
        if (const Status possible = steps.checkWritePossible(paths); !possible) {
            errLine("写入配置失败: " + possible.error().text);
            return false;
        }
    }
    return true;
}

// Asks for the mode and the key and fills `desired` with them; false once
// the reason is out.
bool askModeAndKey(DesiredConfig& desired) {
    auto mode = promptMode();
    if (!mode) {
        errLine("读取配置模式失败: " + mode.error().text);
        return false;
    }
    auto key = promptAPIKey();
    if (!key) {
        errLine("读取 API Key 失败: " + key.error().text);
        return false;
    }
    desired = BuildDesiredConfig(*mode, *key);
    WipeSecret(*key);
    return true;
}

// The report of a run whose files were written and passed the check.
void printSuccessReport(const CodexPaths& paths, ConfigMode mode, const BackupManifest& manifest,
                        const ConfigWriteOutcome& written, const ValidationResult& validation) {
    printSuccessBanner();
    outLine("Mode: " + std::string(ConfigModeText(mode)));
    outLine("Base URL: " + std::string(TargetBaseURL));
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("Backup: " + manifest.BackupDir);
    outLine("已经可以打开 Codex 并使用。");
    printEarlierSettingsNotice(written, manifest);
    for (const std::string& notice : validation.Notices) errLine("注意: " + notice);
}

// Backs up, writes, checks and reports; a failure after the backup puts it
// back. One run at a time: the Codex directory is locked from before the
// backup to the end of the report, and a second run waits a few seconds for
// it, then stops with nothing changed. From the backup to the last line of
// the report, any signal that would end the run (a hang-up, Ctrl-C, kill, a
// timer, a resource limit) waits: the run never stops in the backup, between
// the two replacements or in a restore, and the signal acts once the report
// is out. false once the reason is out.
bool backUpWriteCheckAndReport(const CodexPaths& paths, const WizardSteps& steps, DesiredConfig& desired,
                               std::string_view platform) {
    // The lock is taken on the Codex directory that the walk to it holds.
    auto claimed = ClaimCodexDir(paths.CodexDir);
    if (!claimed) {
        if (claimed.error().kind == ErrorKind::AnotherRun) {
            errLine("检测到另一个配置向导正在运行。");
            errLine("请等它结束后再重新运行此工具。");
        } else {
            errLine("创建备份失败: " + claimed.error().text);
        }
        return false;
    }
    const TerminationHold hold;
    auto backup = steps.createBackup(paths, desired.Mode, platform);
    if (!backup) {
        // The backup took away what it made; the folders made for the lock go too.
        (void)RemoveMadeDirs(claimed->made);
        errLine("创建备份失败: " + backup.error().text);
        return false;
    }
    const BackupManifest& manifest = *backup;

    // The key is of no use once the files are written, whatever the outcome.
    const Result<ConfigWriteOutcome> written = steps.writeConfiguration(paths, desired);
    WipeSecret(desired.APIKey);
    if (!written) {
        restoreWithMessage(paths, manifest, "写入配置失败: " + written.error().text);
        return false;
    }

    const ValidationResult validation = steps.validateConfiguration(paths);
    if (!validation.Valid) {
        restoreWithMessage(paths, manifest, "写入后的静态校验失败。");
        for (const std::string& problem : validation.Problems) errLine("- " + problem);
        return false;
    }

    printSuccessReport(paths, desired.Mode, manifest, *written, validation);
    return true;
}

}  // namespace

int runWizard(const CodexPaths& paths, const WizardSteps& steps) {
    const std::string platform(PlatformMacOS);
    auto fail = [&] {
        waitBeforeClose(platform, 5, steps.sleepOneSecond);
        return 1;
    };

    // The folders the run works in, held open for it to its end.
    const fsys::HeldDirs heldDirs;
    if (!checkBeforeAsking(paths, steps, platform)) return fail();
    DesiredConfig desired;
    WipeOnExit wipeKey(desired.APIKey);
    if (!askModeAndKey(desired)) return fail();
    if (!backUpWriteCheckAndReport(paths, steps, desired, platform)) return fail();

    // Codex itself has the last word on whether it takes the files; what
    // it says against them is shown, and the files stay as written.
    if (steps.askCodex) {
        if (const auto disagreement = codexDisagreement(steps.askCodex(paths))) {
            errLine("注意: Codex 不接受写入的配置（codex login status）: " + *disagreement);
        }
    }
    waitBeforeClose(platform, 3, steps.sleepOneSecond);
    return 0;
}

}  // namespace codex
