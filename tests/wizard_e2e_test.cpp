// The wizard from start to result: the two dialogues users see, and every
// way out of a failed run with its messages and what it leaves on disk. The
// built binary is used wherever a failure can be provoked from outside; the
// rest goes through the wizard's step seam in this process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>

#include "internal/codex/config.hpp"
#include "internal/codex/config_text.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/wizard.hpp"
#include "support/fault_runs.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

const std::string kPrompts = kKeyPrompt + kConfirmPrompt;

// A dialogue as users see it on a terminal: each line tagged with its stream.
const std::string kSuccessTranscript = R"(out  请选择配置模式
out  1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)
out  2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)
out  输入模式编号 [默认 1]: 
out  请输入 Qelvix Key: 
out  请再次输入 Qelvix Key 以确认: 
out  
out  ============================================================
out                          配 置 完 成
out                  已经可以打开 Codex 并使用
out  ============================================================
out  
out  Mode: provider
out  Base URL: {TargetBaseURL}
out  Config: /Users/user/.codex/config.toml
out  Auth: /Users/user/.codex/auth.json
out  Backup: /Users/user/.codex/backups/20250314T092653000000000
out  已经可以打开 Codex 并使用。
)";

const std::string kFailedCheckTranscript = R"(out  请选择配置模式
out  1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)
out  2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)
out  输入模式编号 [默认 1]: 2
out  请输入 Qelvix Key: 
out  请再次输入 Qelvix Key 以确认: 
err  写入后的静态校验失败。
err  已恢复本轮备份:
err  - restored /Users/user/.codex/config.toml
err  - restored /Users/user/.codex/auth.json
err  - auth.json 的 auth_mode 不是 apikey。
)";

struct Streams {
    std::string out;
    std::string err;
    std::string both;  // in the order written
};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// What the tool writes for a transcript when its input is piped: a prompt
// line's answer and line feed came from the terminal, not from the tool.
Streams pipedStreams(std::string transcript, const std::string& home, const std::string& backupDir) {
    replaceAll(transcript, "/Users/user/.codex/backups/20250314T092653000000000", backupDir);
    replaceAll(transcript, "/Users/user", home);
    replaceAll(transcript, "{TargetBaseURL}", std::string(TargetBaseURL));
    Streams s;
    std::istringstream lines(transcript);
    const std::string modePrompt = "输入模式编号 [默认 1]: ";
    for (std::string line; std::getline(lines, line);) {
        const std::string stream = line.substr(0, 3);
        std::string text = line.substr(5) + "\n";
        if (text.starts_with(modePrompt)) text = modePrompt;
        if (text == kKeyPrompt + "\n" || text == kConfirmPrompt + "\n") text.pop_back();
        (stream == "out" ? s.out : s.err) += text;
        s.both += text;
    }
    return s;
}

std::string input(const std::string& mode) { return mode + "\n" + kKey + "\n" + kKey + "\n"; }

// A user's own files, as they were before the run.
const std::string kUserConfig = "model = \"gpt-5\"\n\n[history]\npersistence = \"none\"\n";
const std::string kUserAuth = "{\n  \"auth_mode\": \"chatgpt\"\n}\n";

void expectKeyOnlyInAuth(const std::string& home) { EXPECT_EQ(filesLeakingKey(home), std::vector<std::string>{}); }

// --- Through the built binary -------------------------------------------------------

class WizardRunTest : public ::testing::Test {
protected:
    TempDir home;
    std::string bin = fakePgrepDir(home);
    std::string codex = home / ".codex";

    void userFiles() {
        writeFile(codex + "/config.toml", kUserConfig, 0600);
        writeFile(codex + "/auth.json", kUserAuth, 0600);
    }
    RunResult run(const std::string& stdinData, const std::string& binary = "", std::vector<std::string> args = {}) {
        RunOptions o;
        o.env = toolEnv(home.path(), bin);
        o.stdinData = stdinData;
        o.args = std::move(args);
        RunResult r = runTool(o, binary);
        EXPECT_FALSE(leaksKey(r.out));
        EXPECT_FALSE(leaksKey(r.err));
        expectKeyOnlyInAuth(home.path());
        return r;
    }
};

TEST_F(WizardRunTest, SuccessReadsLikeTheTranscript) {
    const RunResult r = run(input(""));
    EXPECT_EQ(r.exitCode, 0);
    const std::string backupDir = onlyBackupDir(home.path());
    ASSERT_NE(backupDir, "");
    const Streams expected = pipedStreams(kSuccessTranscript, home.path(), backupDir);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(readFile(codex + "/auth.json"), authJSONFor(kKey));
    EXPECT_EQ(detectMode(readFile(codex + "/config.toml")).Mode, ModeProvider);
    EXPECT_EQ(listDir(backupDir), std::vector<std::string>{"manifest.json"});
}

TEST_F(WizardRunTest, CodexHomeIsWhereTheFilesAndBackupsGo) {
    const std::string codexHome = home / "codex home";
    writeFile(codexHome + "/config.toml", kUserConfig, 0600);
    RunOptions o;
    o.env = {{"HOME", home.path()}, {"CODEX_HOME", codexHome}, {"PATH", bin}, {"CODEX_FAULT_PGREP", "search"}};
    o.stdinData = input("2");
    const RunResult r = runTool(o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(pathExists(codex));
    EXPECT_EQ(readFile(codexHome + "/auth.json"), authJSONFor(kKey));
    EXPECT_EQ(detectMode(readFile(codexHome + "/config.toml")).Mode, ModeSimple);
    const std::vector<std::string> backups = listDir(codexHome + "/backups");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(codexHome + "/backups/" + backups[0] + "/config.toml.bak"), kUserConfig);
    EXPECT_NE(r.out.find("\nConfig: " + codexHome + "/config.toml\nAuth: " + codexHome +
                         "/auth.json\nBackup: " + codexHome + "/backups/" + backups[0] + "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(WizardRunTest, CodexRunningStopsBeforeAnyQuestion) {
    userFiles();
    const auto before = snapshotTree(codex);
    bin = fakePgrepDir(home, 0);
    const std::vector<std::string> tools = toolsThatRunPgrepFromPath();
    if (tools.empty()) GTEST_SKIP() << "no build of the tool here takes pgrep from PATH";
    for (const std::string& tool : tools) {
        std::filesystem::remove(bin + "/pgrep.log");
        const RunResult r = run(input("1"), tool);
        EXPECT_EQ(r.exitCode, 1) << tool;
        EXPECT_EQ(r.out, "") << tool;
        EXPECT_EQ(r.err, "检测到 Codex 仍在运行。\n请先退出登录并关闭 Codex App，再重新运行此工具。\n") << tool;
        EXPECT_EQ(snapshotTree(codex), before) << tool;
        EXPECT_NE(readFile(bin + "/pgrep.log"), "") << tool;
    }
}

TEST_F(WizardRunTest, BackupFailureLeavesTheCodexFilesAlone) {
    const struct {
        const char* name;
        const char* blocker;  // what stands where the backup needs something else
        bool directory;
        std::string reason;
    } cases[] = {
        {"a file where the backups folder goes", "backups", false, ": not a directory\n"},
        {"a folder at config.toml", "config.toml", true, ": is a directory\n"},
        {"a folder at auth.json", "auth.json", true, ": is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        const std::string dir = fresh / ".codex";
        writeFile(dir + "/config.toml", kUserConfig, 0600);
        writeFile(dir + "/auth.json", kUserAuth, 0600);
        const std::string blocker = dir + "/" + c.blocker;
        std::filesystem::remove(blocker);
        if (c.directory) {
            makeDirs(blocker + "/inside");
        } else {
            writeFile(blocker, "not a folder");
        }
        auto before = snapshotTree(dir);

        RunOptions o;
        o.env = toolEnv(fresh.path(), bin);
        o.stdinData = input("2");
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "") << "the failure comes before the first question";
        EXPECT_TRUE(r.err.starts_with("创建备份失败: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.reason)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(leaksKey(r.out + r.err));
        // The Codex files are as they were; only the backup's own leftovers are new.
        auto after = snapshotTree(dir);
        std::erase_if(after, [](const auto& e) { return e.first.starts_with("backups"); });
        std::erase_if(before, [](const auto& e) { return e.first.starts_with("backups"); });
        EXPECT_EQ(after, before);
        expectKeyOnlyInAuth(fresh.path());
    }
}

TEST_F(WizardRunTest, AHomeThatIsAFileFailsTheBackupWithTheSameWordsForRoot) {
    // Root looks up who owns the home before the backup; a home that cannot
    // hold a folder leaves the words to the backup, as for any other user.
    TempDir fresh;
    const std::string fileHome = fresh / "home";
    writeFile(fileHome, "a file, not a home");
    RunOptions o;
    o.env = toolEnv(fileHome, bin);
    o.stdinData = input("2");
    const RunResult r = runTool(o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "创建备份失败: mkdir " + fileHome + ": not a directory\n");
    EXPECT_EQ(readFile(fileHome), "a file, not a home");
}

TEST_F(WizardRunTest, WriteFailureAfterAGoodBackupPutsTheOldFilesBack) {
    // Files larger than the limit cannot be written: the backup copies, the
    // manifest and the new config.toml fit, the new auth.json with its long
    // key does not. Whether SIGXFSZ comes in ignored or with its default
    // action, the write fails instead of the process dying halfway.
    for (const std::string trap : {"trap '' XFSZ; ", ""}) {
        SCOPED_TRACE(trap.empty() ? "SIGXFSZ default" : "SIGXFSZ ignored");
        std::filesystem::remove_all(codex);
        userFiles();
        const auto before = snapshotTree(codex);
        const RunResult r = run(input("1"), "/bin/sh", {"-c", trap + "ulimit -f 3 && exec \"$0\"", toolBinary()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kMenu + kPrompts);
        const std::regex expected("写入配置失败: write " + codex +
                                  "/\\.codex-qelvix-[0-9]+: " + fsys::reasonText(EFBIG) +
                                  "\n"
                                  "已恢复本轮备份:\n"
                                  "- restored " +
                                  codex +
                                  "/config\\.toml\n"
                                  "- restored " +
                                  codex + "/auth\\.json\n");
        EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;

        // Both files have their old bytes back; the run's backup stays; no
        // temporary file is left behind.
        auto after = snapshotTree(codex);
        const std::string backupDir = onlyBackupDir(home.path());
        ASSERT_NE(backupDir, "");
        EXPECT_EQ(listDir(backupDir), (std::vector<std::string>{"auth.json.bak", "config.toml.bak", "manifest.json"}));
        std::erase_if(after, [](const auto& e) { return e.first.starts_with("backups"); });
        EXPECT_EQ(after, before);
    }
}

// --- In this process, through the wizard's steps ----------------------------------

class WizardStepsTest : public ::testing::Test {
protected:
    TempDir root;
    std::string home = root / "home";
    std::string codex = home + "/.codex";
    CodexPaths paths = ResolveCodexPaths(home);
    WizardSteps steps = WizardSteps::real();
    int sleeps = 0;
    ScopedEnv homeOverride{"CODEX_QELVIX_CONFIG_HOME", home};

    void SetUp() override {
        makeDirs(home);
        steps.isCodexRunning = [](std::string_view) { return Result<bool>(false); };
        steps.sleepOneSecond = [this] { ++sleeps; };
        // A Codex program of the machine running the tests is never asked.
        steps.askCodex = [](const CodexPaths&) { return ProgramAnswer{}; };
    }
    void TearDown() override {
        EXPECT_EQ(sleeps, 0) << "on macOS the wizard never waits";
        expectKeyOnlyInAuth(home);
    }

    void userFiles() {
        writeFile(paths.ConfigPath, kUserConfig, 0600);
        writeFile(paths.AuthPath, kUserAuth, 0600);
    }

    struct Outcome {
        int status = -1;
        Streams streams;
    };
    // Runs the wizard with `stdinData` as its input and the two streams apart.
    Outcome run(const std::string& stdinData) {
        Outcome o;
        o.status = runOnce(stdinData, false, o.streams);
        return o;
    }
    // As run, and then once more with both streams in one file to see their
    // order; `reset` puts the home back between the two runs.
    Outcome runTwice(const std::string& stdinData, const std::function<void()>& reset) {
        Outcome o;
        o.status = runOnce(stdinData, false, o.streams);
        reset();
        Streams merged;
        EXPECT_EQ(runOnce(stdinData, true, merged), o.status);
        o.streams.both = merged.out;
        return o;
    }

private:
    int runOnce(const std::string& stdinData, bool merged, Streams& streams) {
        writeFile(root / "in", stdinData);
        const int in = ::open((root / "in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = merged ? out : ::open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int status;
        {
            ConsoleGuard guard(Console{in, out, err});
            status = runWizard(steps);
        }
        ::close(in);
        ::close(out);
        if (!merged) ::close(err);
        streams.out = readFile(root / "out");
        streams.err = merged ? "" : readFile(root / "err");
        EXPECT_FALSE(leaksKey(streams.out));
        EXPECT_FALSE(leaksKey(streams.err));
        return status;
    }
};

TEST_F(WizardStepsTest, FailedCheckReadsLikeTheTranscriptAndRestores) {
    // Another program rewrites auth.json between the write and the check.
    steps.validateConfiguration = [](const CodexPaths& p) {
        writeFile(p.AuthPath, "{\"auth_mode\": \"chatgpt\", \"OPENAI_API_KEY\": \"someone else\"}\n", 0600);
        return ValidateConfiguration(p);
    };
    auto reset = [&] {
        std::filesystem::remove_all(codex);
        userFiles();
    };
    reset();
    const Outcome o = runTwice(input("2"), reset);
    EXPECT_EQ(o.status, 1);
    const std::string backupDir = onlyBackupDir(home);
    ASSERT_NE(backupDir, "");
    const Streams expected = pipedStreams(kFailedCheckTranscript, home, backupDir);
    EXPECT_EQ(o.streams.out, expected.out);
    EXPECT_EQ(o.streams.err, expected.err);
    EXPECT_EQ(o.streams.both, expected.both);
    EXPECT_EQ(readFile(paths.ConfigPath), kUserConfig);
    EXPECT_EQ(readFile(paths.AuthPath), kUserAuth);
}

TEST_F(WizardStepsTest, FailedProcessCheckStopsBeforeAnyQuestion) {
    steps.isCodexRunning = [](std::string_view) -> Result<bool> { return Error{"posix_spawn pgrep: resource busy"}; };
    const Outcome o = run(input("1"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.streams.out, "");
    EXPECT_EQ(o.streams.err, "检测 Codex 进程失败: posix_spawn pgrep: resource busy\n");
    EXPECT_FALSE(pathExists(codex));
}

TEST_F(WizardStepsTest, AReadErrorIsReportedWithTheSystemsWording) {
    // Standard input that is a folder: reading it fails, but not with EOF.
    const int in = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int status;
    {
        ConsoleGuard guard(Console{in, out, err});
        status = runWizard(steps);
    }
    for (int fd : {in, out, err}) ::close(fd);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile(root / "out"), kMenu);
    EXPECT_EQ(readFile(root / "err"), "读取配置模式失败: read /dev/stdin: is a directory\n");
    EXPECT_FALSE(pathExists(codex));
}

TEST_F(WizardStepsTest, WriteFailureReportsWhatTheRestoreDid) {
    // Neither file existed before the run.
    const struct {
        const char* name;
        bool configWritten;  // config.toml was replaced before the failure
        std::string report;
    } cases[] = {
        {"nothing written", false, "未执行任何恢复动作。\n"},
        {"config.toml written", true, "已恢复本轮备份:\n- removed " + paths.ConfigPath + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(codex);
        steps.writeConfiguration = [&](const CodexPaths& p, const DesiredConfig& d) -> Result<ConfigWriteOutcome> {
            EXPECT_EQ(d.APIKey, kKey);
            if (c.configWritten) {
                EXPECT_TRUE(atomicWrite(p.ConfigPath, buildMinimalConfig(d.Mode)));
            }
            return Error{"open " + p.AuthPath + ": no space left on device"};
        };
        const Outcome o = run(input("1"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.streams.out, kMenu + kPrompts);
        EXPECT_EQ(o.streams.err, "写入配置失败: open " + paths.AuthPath + ": no space left on device\n" + c.report);
        EXPECT_FALSE(pathExists(paths.ConfigPath));
        EXPECT_FALSE(pathExists(paths.AuthPath));
        const std::string backupDir = onlyBackupDir(home);
        ASSERT_NE(backupDir, "");
        EXPECT_EQ(listDir(backupDir), std::vector<std::string>{"manifest.json"});
    }
}

TEST_F(WizardStepsTest, FailingRestoreIsReportedAndTheProblemsStillFollow) {
    // The backup copy of config.toml is spoiled before the check fails.
    const struct {
        const char* name;
        std::function<void(const std::string& copy)> spoil;
        std::string before, after;  // the error is before + the copy's path + after
    } cases[] = {
        {"copy deleted", [](const std::string& copy) { std::filesystem::remove(copy); }, "open ",
         ": no such file or directory"},
        {"copy damaged", [](const std::string& copy) { writeFile(copy, kUserConfig + "# edited\n", 0600); },
         "backup copy ", " does not match its recorded digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(codex);
        userFiles();
        steps.validateConfiguration = [&](const CodexPaths&) {
            c.spoil(onlyBackupDir(home) + "/config.toml.bak");
            return ValidationResult{false, ModeNone, {"first problem", "second problem"}, {}};
        };
        const Outcome o = run(input("1"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.streams.out, kMenu + kPrompts);
        const std::string copy = onlyBackupDir(home) + "/config.toml.bak";
        const std::string error = c.before + copy + c.after;
        EXPECT_EQ(o.streams.err,
                  "写入后的静态校验失败。\n恢复备份失败: " + error + "\n- first problem\n- second problem\n");
        // Nothing was put back: the files stay as the failed run wrote them.
        EXPECT_EQ(detectMode(readFile(paths.ConfigPath)).Mode, ModeProvider);
        EXPECT_EQ(readFile(paths.AuthPath), authJSONFor(kKey));
    }
}

// --- The countdown before a console window closes ------------------------------------

TEST(WaitBeforeCloseTest, CountsDownOnlyOnWindows) {
    TempDir dir;
    const struct {
        std::string platform;
        int seconds;
        std::vector<std::string> shownAtEachSleep;
        std::string output;
    } cases[] = {
        {"windows",
         3,
         {"\n\r此窗口将在 3 秒后自动关闭...", "\n\r此窗口将在 3 秒后自动关闭...\r此窗口将在 2 秒后自动关闭...",
          "\n\r此窗口将在 3 秒后自动关闭...\r此窗口将在 2 秒后自动关闭...\r此窗口将在 1 秒后自动关闭..."},
         "\n\r此窗口将在 3 秒后自动关闭...\r此窗口将在 2 秒后自动关闭...\r此窗口将在 1 秒后自动关闭..."
         "\r此窗口将在 0 秒后自动关闭...            \n"},
        {"windows",
         1,
         {"\n\r此窗口将在 1 秒后自动关闭..."},
         "\n\r此窗口将在 1 秒后自动关闭...\r此窗口将在 0 秒后自动关闭...            \n"},
        {"windows", 0, {}, ""},
        {"windows", -1, {}, ""},
        {"macos", 3, {}, ""},
        {"Windows", 3, {}, ""},
        {"", 5, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform + " " + std::to_string(c.seconds));
        const std::string outPath = dir / "out";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> shown;
        {
            ConsoleGuard guard(Console{0, out, err});
            waitBeforeClose(c.platform, c.seconds, [&] { shown.push_back(readFile(outPath)); });
        }
        ::close(out);
        ::close(err);
        EXPECT_EQ(shown, c.shownAtEachSleep);
        EXPECT_EQ(readFile(outPath), c.output);
        EXPECT_EQ(readFile(dir / "err"), "");
    }
}

}  // namespace
}  // namespace codex::testing
