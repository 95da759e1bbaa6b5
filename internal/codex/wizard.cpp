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
#include "internal/codex/toml_check.hpp"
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

std::string codexSilenceNotice(const CodexAnswer& answer) {
    if (answer.verdict == CodexVerdict::Unreadable) {
        return "注意: 读不懂 Codex 的回答（codex login status），不能确认它接受这些配置。";
    }
    if (answer.verdict == CodexVerdict::NoAnswer) {
        return "注意: Codex 没有在 " + std::to_string(kCodexAnswerSeconds) +
               " 秒内回答（codex login status），不能确认它接受这些配置。";
    }
    return {};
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
    const std::string table = "[model_providers." + std::string(ProviderID) + "]";
    for (const std::string& key : outcome.RemovedProviderKeys) {
        errLine("注意: 已从 config.toml 的 " + table + " 移除 " + key +
                "（它会让 Codex 把请求或 Key 发往别处），原设置保留在备份: " + copy);
    }
    for (const std::string& key : outcome.DroppedProviderKeys) {
        errLine("注意: simple 模式不写入 " + table + "，已移除其中的 " + key + "，原设置保留在备份: " + copy);
    }
    for (const std::string& key : outcome.InsideProviderTable) {
        errLine(
            "注意: config.toml 中的 " + key + " 位于本工具的 " + table +
            " 表内，Codex 只把它当作该 provider 的设置；如要作为全局设置，请把它移到文件开头、第一个 [表头] 之前。");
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
    steps.planReplacement = PlanConfigReplacement;
    steps.writeConfiguration = WriteConfiguration;
    steps.validateConfiguration = ValidateConfiguration;
    steps.sleepOneSecond = sleepOneSecondForReal;
    steps.askCodex = askCodexLoginStatus;
    return steps;
}

namespace {

// The two lines that stop a run while `what` of Codex runs: the desktop app
// by its name, or Codex's own program.
void printCodexRunning(const std::string& what) {
    if (what == kCodexProgramWord) {
        errLine("检测到 Codex 命令行程序（codex）仍在运行。");
        errLine("请先结束正在运行的 codex（命令行会话，或编辑器扩展启动的 codex app-server），再重新运行此工具。");
        return;
    }
    // Latin words stand apart from Chinese text; a closing full-width
    // bracket needs no space.
    const std::string gap = what.ends_with("）") ? "" : " ";
    errLine("检测到 " + what + gap + "仍在运行。");
    errLine("请先退出登录并关闭 " + what + (what == "Codex" ? " App" : "") + "，再重新运行此工具。");
}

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
    if (!running->empty()) {
        printCodexRunning(*running);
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

// Whether the run goes on, and whether the minimal text is to replace a
// config.toml of the user's.
enum class Replacement { None, Agreed, Declined };

// When the write would put the minimal text in place of a config.toml that
// holds settings (one that is not TOML, too large or too complex to judge, or
// that no merge keeps), says so, where the file stops being TOML and what
// becomes of it, and asks once whether to go on. Declined, with nothing
// changed, for any answer but yes, and once the reason is out.
Replacement confirmReplacement(const CodexPaths& paths, const WizardSteps& steps) {
    if (!steps.planReplacement) return Replacement::None;
    const Result<PlannedReplacement> plan = steps.planReplacement(paths);
    if (!plan) {
        errLine("读取 config.toml 失败: " + plan.error().text);
        return Replacement::Declined;
    }
    if (!plan->Replaces) return Replacement::None;
    const std::string& config = paths.ConfigPath;
    const TomlReading& reading = plan->Reading;
    if (reading.verdict == TomlVerdict::Invalid) {
        errLine("注意: " + config + " 不是有效的 TOML: " + DescribeTomlFault(reading.fault));
        errLine("第 " + std::to_string(reading.fault.line) + " 行: " + plan->FaultLine);
    } else if (reading.verdict == TomlVerdict::Unchecked) {
        errLine("注意: " + config + " 过大或过于复杂，无法检查。");
    } else {
        errLine("注意: " + config + " 中的其他设置无法合并保留。");
    }
    const std::string& backups = paths.BackupRoot;
    if (plan->OnlyIn != ModeNone) {
        errLine("若选择 " + std::string(ConfigModeText(plan->OnlyIn)) +
                " 模式，继续将用最简配置替换 config.toml，其他设置不会保留；原文件完整保存在备份中: " + backups);
    } else {
        errLine("继续将用最简配置替换 config.toml，其他设置不会保留；原文件完整保存在备份中: " + backups);
    }
    const Result<bool> yes = promptContinue();
    if (!yes) {
        errLine("读取回答失败: " + yes.error().text);
        return Replacement::Declined;
    }
    if (!*yes) {
        errLine("未做任何更改。");
        return Replacement::Declined;
    }
    return Replacement::Agreed;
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

// The line of the summary for a Codex directory from $CODEX_HOME: an app that
// the Dock starts does not get the shell's variables.
void printDockNote() {
    outLine(
        "注意: 从程序坞（Dock）启动的 Codex App 不读取 shell 里设置的 CODEX_HOME，仍使用 ~/.codex，除非也为它设置同样的 "
        "CODEX_HOME（如用 launchctl setenv 后再启动它）。");
}

// The report of a run whose files were written and passed the check.
void printSuccessReport(const CodexPaths& paths, ConfigMode mode, const BackupManifest& manifest,
                        const ConfigWriteOutcome& written, const ValidationResult& validation, bool fromCodexHome) {
    printSuccessBanner();
    outLine("Mode: " + std::string(ConfigModeText(mode)));
    outLine("Base URL: " + std::string(TargetBaseURL));
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("Backup: " + manifest.BackupDir);
    outLine("已经可以打开 Codex 并使用。");
    if (fromCodexHome) printDockNote();
    printEarlierSettingsNotice(written, manifest);
    for (const std::string& notice : validation.Notices) errLine("注意: " + notice);
}

// What Codex says about the files as they are now, before the menu: when it
// cannot load them and `tell`, one line says so, and that the switch, which
// keeps the user's own settings, will not change it.
CodexAnswer askCodexBeforeMenu(const CodexPaths& paths, const WizardSteps& steps, bool tell) {
    if (!steps.askCodex) return {};
    CodexAnswer answer = ReadCodexAnswer(steps.askCodex(paths));
    if (tell && answer.verdict == CodexVerdict::NotLoaded) {
        errLine("注意: Codex 现在就不接受当前的配置，这次切换不会改变这一点（codex login status）: " + answer.reason);
    }
    return answer;
}

// The report of a run whose files were written and which Codex refuses for
// a setting of the user's own, which the files carried before the run too:
// what was written and where the backup is, Codex's reason and fix, and what
// to do next. The files stay as written.
void printRefusedReport(const CodexPaths& paths, ConfigMode mode, const BackupManifest& manifest,
                        const ConfigWriteOutcome& written, const ValidationResult& validation,
                        const CodexAnswer& answer) {
    // Set off from the last prompt as the banner is, without the banner.
    outLine("");
    outLine("Mode: " + std::string(ConfigModeText(mode)));
    outLine("Base URL: " + std::string(TargetBaseURL));
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("Backup: " + manifest.BackupDir);
    printEarlierSettingsNotice(written, manifest);
    for (const std::string& notice : validation.Notices) errLine("注意: " + notice);
    errLine("配置已写入，但 Codex 不接受它（codex login status）:");
    errLine("- " + answer.reason);
    if (!answer.fix.empty()) errLine("- " + answer.fix);
    errLine("原来的配置 Codex 也不接受：原因在保留下来的设置里，所以没有恢复备份。");
    errLine("下一步: 按 Codex 的提示修改 config.toml 中它指出的设置，然后运行 codex-qelvix-config status 确认。");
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
                               std::string_view platform, const CodexAnswer& before) {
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

    // Codex itself has the last word: files it refuses are not ready. When
    // it loaded the files before and refuses them now, the switch broke
    // them, and they go back as after any failed check; when it refused them
    // before too, the cause is a setting of the user's that the switch kept.
    const CodexAnswer after = steps.askCodex ? ReadCodexAnswer(steps.askCodex(paths)) : CodexAnswer{};
    if (after.refuses()) {
        if (before.verdict == CodexVerdict::NotLoaded) {
            printRefusedReport(paths, desired.Mode, manifest, *written, validation, after);
            return false;
        }
        restoreWithMessage(paths, manifest,
                           "写入后 Codex 不接受新的配置（codex login status），而原来的配置它没有拒绝。");
        errLine("- " + after.reason);
        if (!after.fix.empty()) errLine("- " + after.fix);
        return false;
    }

    printSuccessReport(paths, desired.Mode, manifest, *written, validation, steps.fromCodexHome);
    if (const std::string notice = codexSilenceNotice(after); !notice.empty()) errLine(notice);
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
    const Replacement replacement = confirmReplacement(paths, steps);
    if (replacement == Replacement::Declined) return fail();
    // Codex's word on the files as they are; a file that is to be replaced
    // has just been spoken of, and the switch does change it.
    const CodexAnswer before = askCodexBeforeMenu(paths, steps, replacement == Replacement::None);
    DesiredConfig desired;
    WipeOnExit wipeKey(desired.APIKey);
    if (!askModeAndKey(desired)) return fail();
    if (!backUpWriteCheckAndReport(paths, steps, desired, platform, before)) return fail();
    waitBeforeClose(platform, 3, steps.sleepOneSecond);
    return 0;
}

}  // namespace codex
