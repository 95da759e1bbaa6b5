#include "internal/codex/cli.hpp"

#include <cstdlib>
#include <string>

#include "codex/build_config.hpp"
#include "internal/codex/cli_detail.hpp"
#include "internal/codex/config.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/held_dir.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/types.hpp"
#include "internal/codex/wizard.hpp"

namespace codex {

namespace {
int runStatus(const CodexPaths& paths);
int reportCodexHomeProblem(const std::string& problem);
}  // namespace

// --- Dispatch and help --------------------------------------------------------

namespace {

// The three help lines, on standard output.
void printHelp() {
    outLine("Usage:");
    outLine("  codex-qelvix-config            进入交互式配置向导");
    outLine("  codex-qelvix-config status     检查当前 Codex Qelvix 配置状态");
}

}  // namespace

namespace {

// $CODEX_QELVIX_CONFIG_HOME trimmed, "" when unset.
std::string overrideHome() {
    const char* value = std::getenv("CODEX_QELVIX_CONFIG_HOME");
    return std::string(TrimSpace(value != nullptr ? value : ""));
}

// $CODEX_HOME when the Codex paths come from it: no override, and set to
// something not empty, which Codex itself reads untrimmed.
const char* usedCodexHome() {
    if (!overrideHome().empty()) return nullptr;
    const char* codexHome = std::getenv("CODEX_HOME");
    return codexHome != nullptr && *codexHome != '\0' ? codexHome : nullptr;
}

}  // namespace

CodexPaths resolvePathsFromEnv() {
    if (const char* codexHome = usedCodexHome()) return CodexPathsIn(codexHome);
    return ResolveCodexPaths(overrideHome());
}

bool pathsFromCodexHome() { return usedCodexHome() != nullptr; }

std::string codexHomeProblem() {
    const char* codexHome = usedCodexHome();
    if (codexHome == nullptr || *codexHome == '/') return {};
    // No shell expands a "~" inside quotes, and Codex takes the value as it
    // stands: a relative one would depend on where each program starts.
    const std::string value(codexHome);
    if (*codexHome == '~') {
        return "CODEX_HOME 以 ~ 开头，而 Codex 不展开 ~：请改为以 / 开头的绝对路径（如 $HOME/.codex-work，不加引号或用双引号）。当前值: " +
               value;
    }
    return "CODEX_HOME 是相对路径，会随启动目录而变，Codex 不接受：请改为以 / 开头的绝对路径（如 $HOME/.codex-work）。当前值: " +
           value;
}

int Run(const std::vector<std::string>& args) {
    const CodexPaths paths = resolvePathsFromEnv();
    const std::string& command = args.empty() ? std::string() : args.front();
    if (command == "help" || command == "-h" || command == "--help") {
        printHelp();
        return 0;
    }
    // A CODEX_HOME that Codex would refuse stops the run before anything is read.
    if (const std::string problem = codexHomeProblem(); !problem.empty() && (args.empty() || command == "status")) {
        if (command == "status") return reportCodexHomeProblem(problem);
        errLine(problem);
        return 1;
    }
    if (args.empty()) {
        WizardSteps steps = WizardSteps::real();
        steps.fromCodexHome = pathsFromCodexHome();
        return runWizard(paths, steps);
    }
    if (command == "status") return runStatus(paths);
    // Not in the help, which stays the three lines it has always been.
    if (command == "--version" || command == "version") {
        outLine("codex-qelvix-config " CODEX_VERSION);
        return 0;
    }
    errLine("未知命令: " + command);
    errLine("");
    printHelp();
    return 1;
}

// --- Status report ------------------------------------------------------------

namespace {

// `status`: prints the report on the Codex files at `paths`; 1 when
// problems were found, else 0.
int runStatus(const CodexPaths& paths) {
    // As in the wizard: root in another user's home looks as that user, and
    // a home that is not there is not looked into at all.
    const fsys::HeldDirs heldDirs;
    Result<HeldCodexDir> held = HoldCodexDir(paths, CodexDirUse::Look);
    if (!reportHeldCodexDir(held)) return 1;
    // The files are read through the Codex directory the walk holds.
    if (held->reached) fsys::holdDir(paths.CodexDir, std::move(held->dir));
    StatusSnapshot snapshot = held->missing ? StatusSnapshot{StateUnconfigured, ModeNone, paths, {}}
                                            : GetStatusSnapshot(paths);
    // Codex has the last word on files that are there: what it refuses is
    // broken, whatever the files carry. Without a Codex program nothing is
    // started.
    std::string notice;
    if (snapshot.State != StateUnconfigured) {
        const CodexAnswer answer = ReadCodexAnswer(askCodexLoginStatus(paths));
        if (answer.refuses()) {
            snapshot.State = StateBroken;
            snapshot.Problems.push_back("Codex 不接受这些配置（codex login status）: " + answer.reason);
            if (!answer.fix.empty()) snapshot.Problems.push_back(answer.fix);
        }
        notice = codexSilenceNotice(answer);
    }

    outLine("Codex Qelvix Status");
    outLine("Platform: " + std::string(PlatformMacOS));
    outLine("Codex Dir: " + paths.CodexDir);
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("State: " + std::string(StatusStateText(snapshot.State)));
    if (snapshot.Mode != ModeNone) outLine("Mode: " + std::string(ConfigModeText(snapshot.Mode)));
    outLine("Target Base URL: " + std::string(TargetBaseURL));
    if (!snapshot.Problems.empty()) {
        outLine("发现问题:");
        for (const std::string& problem : snapshot.Problems) outLine("- " + problem);
    }
    if (!notice.empty()) errLine(notice);
    return snapshot.Problems.empty() ? 0 : 1;
}

// `status` with a CODEX_HOME that Codex refuses: no file is looked at, and
// the value is the one problem.
int reportCodexHomeProblem(const std::string& problem) {
    outLine("Codex Qelvix Status");
    outLine("Platform: " + std::string(PlatformMacOS));
    outLine("State: " + std::string(StatusStateText(StateBroken)));
    outLine("Target Base URL: " + std::string(TargetBaseURL));
    outLine("发现问题:");
    outLine("- " + problem);
    return 1;
}

}  // namespace

}  // namespace codex
