#include "internal/codex/cli.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "internal/codex/backup.hpp"
#include "internal/codex/config.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/platform.hpp"

namespace codex {

// --- Console ------------------------------------------------------------------

Console& console() {
    static Console c;
    return c;
}

namespace {

void writeAllIgnoringErrors(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or broken stream changes nothing the tool does
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void outLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeOut(line);
}

void errLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeErr(line);
}

// The one reader over standard input: each request hands out the next line,
// and whatever was read beyond it stays here for the next request.
class LineReader {
public:
    Result<std::string> readLine() {
        size_t scanFrom = 0;
        for (;;) {
            const size_t nl = buffer_.find('\n', scanFrom);
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                wipeSpareCapacity();
                return line;
            }
            scanFrom = buffer_.size();
            if (eof_) return eofError();
            char chunk[64 * 1024];
            const ssize_t n = ::read(console().in, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                WipeSecret(buffer_);
                return fsys::sysError("read", "/dev/stdin", code);
            }
            if (n == 0) {
                eof_ = true;
                continue;
            }
            appendKeepingNoCopy(chunk, static_cast<size_t>(n));
            WipeBytes(chunk, static_cast<size_t>(n));
        }
    }

    void reset() {
        WipeSecret(buffer_);
        eof_ = false;
    }

private:
    // A partial last line is dropped with the end of input.
    Result<std::string> eofError() {
        WipeSecret(buffer_);
        return Error{"EOF"};
    }

    // The buffer holds the key while it is typed: when it has to grow, the
    // old storage is wiped before it is given back.
    void appendKeepingNoCopy(const char* data, size_t size) {
        if (buffer_.size() + size > buffer_.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + size));
            bigger.append(buffer_);
            WipeSecret(buffer_);
            buffer_.swap(bigger);
        }
        buffer_.append(data, size);
    }

    // What a handed-out line leaves behind the buffer's end is wiped too.
    void wipeSpareCapacity() { WipeBytes(buffer_.data() + buffer_.size(), buffer_.capacity() - buffer_.size()); }

    std::string buffer_;
    bool eof_ = false;
};

LineReader& lineReader() {
    static LineReader reader;
    return reader;
}

// --- Hidden entry -------------------------------------------------------------
//
// While echo is off, SIGINT, SIGHUP, SIGTERM and SIGQUIT switch it back on before the
// process ends by that same signal. SIGTSTP, SIGTTIN and SIGTTOU switch it
// back on before the process stops by that same signal; once it is continued
// in the foreground, echo goes off again and the prompt is shown again. A
// signal that the process was started ignoring stays ignored. Outside a
// hidden entry the signals keep their dispositions.

struct termios gSavedTerminal;
struct termios gQuietTerminal;
volatile sig_atomic_t gTerminalFd = -1;
const char* volatile gPromptText = nullptr;
volatile size_t gPromptSize = 0;
volatile sig_atomic_t gPromptFd = -1;
constexpr int kRestoringSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t kHandledCount = std::size(kRestoringSignals) + std::size(kStoppingSignals);

// Whether the process group owns the terminal: only then is the terminal
// changed, so that a run continued in the background leaves the shell's
// settings alone.
bool inForeground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

extern "C" void restoreEchoAndReraise(int sig) {
    // tcflush, tcsetattr, signal and raise are async-signal-safe. The other
    // restoring signals are blocked while this runs, so the terminal is put
    // back once. A half-typed key is discarded first: the shell would
    // otherwise read it, and show it, once the tool is gone. A run that was
    // stopped and sent on in the background put the terminal back already.
    const int fd = gTerminalFd;
    if (fd >= 0 && inForeground(fd)) {
        ::tcflush(fd, TCIFLUSH);
        ::tcsetattr(fd, TCSANOW, &gSavedTerminal);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // pending until the handler returns, then ends the process
}

extern "C" void restoreEchoAndStop(int sig) {
    // Everything here is async-signal-safe. The handled signals are all
    // blocked while this runs, so a terminal call made from the background
    // does not stop the process a second time.
    const int savedErrno = errno;
    const int fd = gTerminalFd;
    if (fd >= 0 && inForeground(fd)) {
        // The half-typed key goes: the shell would read it while the tool is
        // stopped. The whole key is typed again after the prompt.
        ::tcflush(fd, TCIFLUSH);
        ::tcsetattr(fd, TCSANOW, &gSavedTerminal);
    }
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction mine {};
    ::sigaction(sig, &stop, &mine);
    ::raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigset_t before;
    // The pending signal stops the process here; it goes on after SIGCONT.
    ::sigprocmask(SIG_UNBLOCK, &only, &before);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(sig, &mine, nullptr);
    if (fd >= 0 && inForeground(fd)) {
        ::tcsetattr(fd, TCSANOW, &gQuietTerminal);
        const int out = gPromptFd;
        const char* text = gPromptText;
        size_t left = gPromptSize;
        while (out >= 0 && text != nullptr && left > 0) {
            const ssize_t n = ::write(out, text, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }
    errno = savedErrno;
}

class HiddenEntry {
public:
    /// Switches echo off on `fd` until the object goes away; `prompt` is
    /// shown again when the process is continued after a stop.
    HiddenEntry(int fd, std::string_view prompt) : fd_(fd) {
        if (::tcgetattr(fd, &gSavedTerminal) != 0) {
            fd_ = -1;
            return;
        }
        gQuietTerminal = gSavedTerminal;
        gQuietTerminal.c_lflag &= static_cast<tcflag_t>(~ECHO);
        gPromptText = prompt.data();
        gPromptSize = prompt.size();
        gTerminalFd = fd;
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        for (int sig : kRestoringSignals) sigaddset(&sa.sa_mask, sig);
        for (int sig : kStoppingSignals) sigaddset(&sa.sa_mask, sig);
        size_t i = 0;
        for (int sig : kRestoringSignals) install(i++, sig, restoreEchoAndReraise, sa);
        for (int sig : kStoppingSignals) install(i++, sig, restoreEchoAndStop, sa);
        // TCSANOW: keys typed ahead stay in the input queue.
        ::tcsetattr(fd, TCSANOW, &gQuietTerminal);
        // The caller shows the prompt next; from now on a continued run
        // shows it again.
        gPromptFd = console().out;
    }
    HiddenEntry(const HiddenEntry&) = delete;
    HiddenEntry& operator=(const HiddenEntry&) = delete;
    ~HiddenEntry() {
        if (fd_ < 0) return;
        ::tcsetattr(fd_, TCSANOW, &gSavedTerminal);
        gTerminalFd = -1;
        gPromptFd = -1;
        for (size_t i = 0; i < kHandledCount; ++i) {
            if (installed_[i]) ::sigaction(signals_[i], &previous_[i], nullptr);
        }
    }

private:
    void install(size_t i, int sig, void (*handler)(int), struct sigaction sa) {
        signals_[i] = sig;
        installed_[i] = false;
        if (::sigaction(sig, nullptr, &previous_[i]) != 0) return;
        if (previous_[i].sa_handler == SIG_IGN) return;
        sa.sa_handler = handler;
        installed_[i] = ::sigaction(sig, &sa, nullptr) == 0;
    }

    int fd_;
    int signals_[kHandledCount]{};
    struct sigaction previous_[kHandledCount] {};
    bool installed_[kHandledCount]{};
};

}  // namespace

void resetLineReader() { lineReader().reset(); }

void writeOut(std::string_view text) { writeAllIgnoringErrors(console().out, text); }

void writeErr(std::string_view text) { writeAllIgnoringErrors(console().err, text); }

// --- Dispatch and help --------------------------------------------------------

void printHelp() {
    writeOut("Usage:\n");
    writeOut("  codex-qelvix-config            进入交互式配置向导\n");
    writeOut("  codex-qelvix-config status     检查当前 Codex Qelvix 配置状态\n");
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return runWizard();
    const std::string& command = args.front();
    if (command == "help" || command == "-h" || command == "--help") {
        printHelp();
        return 0;
    }
    if (command == "status") return runStatus();
    writeErr("未知命令: " + command + "\n\n");
    printHelp();
    return 1;
}

CodexPaths resolvePathsFromEnv() {
    const char* value = std::getenv("CODEX_QELVIX_CONFIG_HOME");
    return ResolveCodexPaths(std::string(TrimSpace(value != nullptr ? value : "")));
}

// --- Status report ------------------------------------------------------------

int runStatus() {
    const CodexPaths paths = resolvePathsFromEnv();
    const StatusSnapshot snapshot = GetStatusSnapshot(paths);

    outLine("Codex Qelvix Status");
    outLine("Platform: " + std::string(PlatformMacOS));
    outLine("Codex Dir: " + paths.CodexDir);
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("State: " + snapshot.State);
    if (!snapshot.Mode.empty()) outLine("Mode: " + snapshot.Mode);
    outLine("Target Base URL: " + std::string(TargetBaseURL));
    if (snapshot.Problems.empty()) return 0;
    outLine("发现问题:");
    for (const std::string& problem : snapshot.Problems) outLine("- " + problem);
    return 1;
}

// --- Console prompts ------------------------------------------------------------

Result<ConfigMode> promptMode() {
    for (;;) {
        writeOut("请选择配置模式\n");
        writeOut(
            "1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)\n");
        writeOut(
            "2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)\n");
        writeOut("输入模式编号 [默认 1]: ");
        CODEX_TRY_ASSIGN(auto line, lineReader().readLine());
        const std::string_view answer = TrimSpace(line);
        if (answer.empty() || answer == "1") return std::string(ModeProvider);
        if (answer == "2") return std::string(ModeSimple);
        writeOut("请输入 1 或 2。\n");
    }
}

Result<std::string> readLinePrompt(std::string_view prompt) {
    const int in = console().in;
    Result<std::string> line = std::string();
    if (::isatty(in)) {
        {
            // Echo goes off before the prompt shows: whatever is typed once
            // the prompt is visible stays hidden.
            HiddenEntry hidden(in, prompt);
            writeOut(prompt);
            line = lineReader().readLine();
        }
        // The Enter that ended the entry was not echoed either.
        writeOut("\n");
    } else {
        writeOut(prompt);
        line = lineReader().readLine();
    }
    if (!line) return line;
    WipeOnExit wipeLine(*line);
    return std::string(TrimSpace(*line));
}

Result<std::string> promptAPIKey() {
    for (;;) {
        auto first = readLinePrompt("请输入 Qelvix Key: ");
        if (!first) return first;
        WipeOnExit wipeFirst(*first);
        auto second = readLinePrompt("请再次输入 Qelvix Key 以确认: ");
        if (!second) return second;
        WipeOnExit wipeSecond(*second);
        if (first->empty()) {
            writeOut("API Key 不能为空。\n");
            continue;
        }
        if (*first == *second) return *first;
        writeOut("两次输入不一致，请重新输入。\n");
    }
}

// --- Wizard -------------------------------------------------------------------

void printSuccessBanner() {
    const std::string rule(60, '=');
    writeOut("\n");
    outLine(rule);
    outLine("                        配 置 完 成");
    outLine("                已经可以打开 Codex 并使用");
    outLine(rule);
    writeOut("\n");
}

void waitBeforeClose(std::string_view platform, int seconds, const std::function<void()>& sleepOneSecond) {
    if (platform != PlatformWindows || seconds <= 0) return;
    writeOut("\n");
    for (int n = seconds; n >= 1; --n) {
        writeOut("\r此窗口将在 " + std::to_string(n) + " 秒后自动关闭...");
        sleepOneSecond();
    }
    writeOut("\r此窗口将在 0 秒后自动关闭...            \n");
}

namespace {
void sleepOneSecondForReal() {
    struct timespec left {
        1, 0
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
}  // namespace

void waitBeforeClose(std::string_view platform, int seconds) {
    waitBeforeClose(platform, seconds, sleepOneSecondForReal);
}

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

namespace {

// One line on standard error when the written config.toml does not carry the
// user's earlier settings: they are in the backup copy.
void printEarlierSettingsNotice(const ConfigWriteOutcome& outcome, const BackupManifest& manifest) {
    if (outcome.Earlier == EarlierSettings::Kept) return;
    std::string copy = JoinPath({manifest.BackupDir, "config.toml.bak"});
    if (auto it = manifest.Files.find("config"); it != manifest.Files.end() && !it->second.BackupPath.empty()) {
        copy = it->second.BackupPath;
    }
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
    steps.createBackup = [](const CodexPaths& p, const ConfigMode& m,
                            std::string_view platform) -> Result<BackupManifest> {
        // The owner of everything the run creates is settled before the
        // first directory is made.
        CODEX_TRY_ASSIGN(auto owner, FileOwnerFor(p, ::geteuid()));
        fsys::setNewFileOwner(owner);
        return CreateBackup(p, m, platform);
    };
    steps.writeConfiguration = WriteConfiguration;
    steps.validateConfiguration = ValidateConfiguration;
    steps.sleepOneSecond = sleepOneSecondForReal;
    return steps;
}

int runWizard() { return runWizard(WizardSteps::real()); }

int runWizard(const WizardSteps& steps) {
    const std::string platform(PlatformMacOS);
    auto fail = [&] {
        waitBeforeClose(platform, 5, steps.sleepOneSecond);
        return 1;
    };

    auto running = steps.isCodexRunning(platform);
    if (!running) {
        errLine("检测 Codex 进程失败: " + running.error().text);
        return fail();
    }
    if (*running) {
        errLine("检测到 Codex 仍在运行。");
        errLine("请先退出登录并关闭 Codex App，再重新运行此工具。");
        return fail();
    }

    auto mode = promptMode();
    if (!mode) {
        errLine("读取配置模式失败: " + mode.error().text);
        return fail();
    }
    auto key = promptAPIKey();
    if (!key) {
        errLine("读取 API Key 失败: " + key.error().text);
        return fail();
    }

    const CodexPaths paths = resolvePathsFromEnv();
    DesiredConfig desired = BuildDesiredConfig(*mode, *key);
    WipeSecret(*key);
    WipeOnExit wipeKey(desired.APIKey);

    auto backup = steps.createBackup(paths, *mode, platform);
    if (!backup) {
        errLine("创建备份失败: " + backup.error().text);
        return fail();
    }
    const BackupManifest& manifest = *backup;

    // The key is of no use once the files are written, whatever the outcome.
    const Result<ConfigWriteOutcome> written = steps.writeConfiguration(paths, desired);
    WipeSecret(desired.APIKey);
    if (!written) {
        restoreWithMessage(paths, manifest, "写入配置失败: " + written.error().text);
        return fail();
    }

    const ValidationResult validation = steps.validateConfiguration(paths);
    if (!validation.Valid) {
        restoreWithMessage(paths, manifest, "写入后的静态校验失败。");
        for (const std::string& problem : validation.Problems) errLine("- " + problem);
        return fail();
    }

    printSuccessBanner();
    outLine("Mode: " + *mode);
    outLine("Base URL: " + std::string(TargetBaseURL));
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("Backup: " + manifest.BackupDir);
    outLine("已经可以打开 Codex 并使用。");
    printEarlierSettingsNotice(*written, manifest);
    waitBeforeClose(platform, 3, steps.sleepOneSecond);
    return 0;
}

}  // namespace codex
