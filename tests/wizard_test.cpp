// The wizard in this process, through its step seam: every way out of a
// failed run with its messages and what it leaves on disk, and the countdown
// before a console window closes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/codex/config.hpp"
#include "internal/codex/config_detail.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/wizard.hpp"
#include "internal/codex/wizard_detail.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

// Runs runWizard inside the test process with its steps replaced, so failures that are hard to
// cause from outside can be forced one at a time. The fixture builds a temporary home and a set of
// steps; a test swaps the step that should misbehave, feeds the typed answers through run or
// runTwice, and compares the exit status, the two streams and the files left in the home. Standard
// input and both outputs are ordinary files in the temporary root. The last test leaves the
// fixture aside and drives waitBeforeClose with a callback in place of the sleep.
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

// --- In this process, through the wizard's steps ----------------------------------

class WizardStepsTest : public ::testing::Test {
protected:
    // The order of these members matters: home is built from root, codex and paths from home, and
    // homeOverride from home as well. Declaring root first also means it is destroyed last.
    TempDir root;
    std::string home = root / "home";
    std::string codex = home + "/.codex";
    CodexPaths paths = ResolveCodexPaths(home);
    // Starts from the real steps, so whatever a test does not replace, such as the write or the
    // validation, really works on the files in the temporary home.
    WizardSteps steps = WizardSteps::real();
    int sleeps = 0;
    ScopedEnv homeOverride{"CODEX_QELVIX_CONFIG_HOME", home};

    // An empty string from isCodexRunning means that nothing is running, so the result does not
    // depend on what the machine has open. Tests that override a step do so after this has run.
    void SetUp() override {
        makeDirs(home);
        steps.isCodexRunning = [](std::string_view) { return Result<std::string>(std::string()); };
        steps.sleepOneSecond = [this] { ++sleeps; };
        // A Codex program of the machine running the tests is never asked.
        steps.askCodex = [](const CodexPaths&) { return ProgramAnswer{}; };
    }
    // Runs after each test's body, so a test that installs its own steps is still held to both
    // rules: no sleep, and the key nowhere in the home but in auth.json.
    void TearDown() override {
        EXPECT_EQ(sleeps, 0) << "on macOS the wizard never waits";
        expectKeyOnlyInAuth(home);
    }

    void userFiles() {
        writeFile(paths.ConfigPath, kUserConfig, 0600);
        writeFile(paths.AuthPath, kUserAuth, 0600);
    }

    // What one run produced. The status starts at -1 so that an outcome that was never filled in
    // cannot pass for an exit code, and streams.both stays empty unless runTwice made the outcome.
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
        // The first run leaves files and a backup behind. Without the reset the second run would
        // start from a different home and could print something else.
        reset();
        Streams merged;
        // The merged text goes to a Streams of its own, so the separate out and err of the first
        // run are kept. Equal statuses show that both runs took the same way out.
        EXPECT_EQ(runOnce(stdinData, true, merged), o.status);
        o.streams.both = merged.out;
        return o;
    }

private:
    // Puts the answers into a file, opens the three descriptors, runs the wizard on them and reads
    // the results back from disk. The same file names serve each run; O_TRUNC drops the previous
    // output.
    int runOnce(const std::string& stdinData, bool merged, Streams& streams) {
        writeFile(root / "in", stdinData);
        const int in = ::open((root / "in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A merged run uses one descriptor for both streams, so they share a file offset and the
        // text lands in the order it was written. Opening the file twice would give two offsets,
        // and the streams would overwrite each other.
        const int err = merged ? out : ::open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int status;
        {
            // The guard's block ends before the descriptors are closed, so the console in force
            // never refers to a closed one.
            ConsoleGuard guard(Console{in, out, err});
            status = runWizard(paths, steps);
        }
        ::close(in);
        ::close(out);
        // In a merged run err is the same descriptor as out and is already closed here.
        if (!merged) ::close(err);
        streams.out = readFile(root / "out");
        // After a merged run the err file may still hold the text of an earlier run, so it is not
        // read.
        streams.err = merged ? "" : readFile(root / "err");
        EXPECT_FALSE(leaksKey(streams.out));
        EXPECT_FALSE(leaksKey(streams.err));
        return status;
    }
};

// The real check runs on a file that was changed behind the wizard's back, so the problem line
// comes from ValidateConfiguration itself and the restore has two real files to put back.
TEST_F(WizardStepsTest, FailedCheckReadsLikeTheTranscriptAndRestores) {
    // Another program rewrites auth.json between the write and the check.
    steps.validateConfiguration = [](const CodexPaths& p) {
        // The key field stays filled, so auth_mode is the one thing wrong and the transcript ends
        // with a single problem line.
        writeFile(p.AuthPath, "{\"auth_mode\": \"chatgpt\", \"OPENAI_API_KEY\": \"someone else\"}\n", 0600);
        return ValidateConfiguration(p);
    };
    // Removing the whole folder also removes the first run's backup, which lets onlyBackupDir
    // below find just the second one.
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
    // The separate streams cannot show whether an error line came before or after a prompt; the
    // merged text can.
    EXPECT_EQ(o.streams.both, expected.both);
    EXPECT_EQ(readFile(paths.ConfigPath), kUserConfig);
    EXPECT_EQ(readFile(paths.AuthPath), kUserAuth);
}

// A check that fails counts as a stop, not as "nothing is running": no menu is printed and the
// Codex folder is not even created.
TEST_F(WizardStepsTest, FailedProcessCheckStopsBeforeAnyQuestion) {
    steps.isCodexRunning = [](std::string_view) -> Result<std::string> {
        return Error{"posix_spawn pgrep: resource busy"};
    };
    const Outcome o = run(input("1"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.streams.out, "");
    EXPECT_EQ(o.streams.err, "检测 Codex 进程失败: posix_spawn pgrep: resource busy\n");
    EXPECT_FALSE(pathExists(codex));
}

// The name returned by the step selects the wording, and case matters: "Codex" is told to close
// the Codex App, "codex" gets the command line text, and the combined ChatGPT name is inserted as
// it stands.
TEST_F(WizardStepsTest, WhatRunsIsNamedAsTheUserKnowsIt) {
    const struct {
        std::string running;
        std::string err;
    } cases[] = {
        {"ChatGPT（Codex）",
         "检测到 ChatGPT（Codex）仍在运行。\n请先退出登录并关闭 ChatGPT（Codex），再重新运行此工具。\n"},
        {"Codex", "检测到 Codex 仍在运行。\n请先退出登录并关闭 Codex App，再重新运行此工具。\n"},
        {"codex",
         "检测到 Codex 命令行程序（codex）仍在运行。\n"
         "请先结束正在运行的 codex（命令行会话，或编辑器扩展启动的 codex app-server），再重新运行此工具。\n"},
    };
    for (const auto& c : cases) {
        // The lambda refers to the current case, so it is good only for the run in this iteration.
        steps.isCodexRunning = [&](std::string_view) { return Result<std::string>(c.running); };
        const Outcome o = run(input("1"));
        EXPECT_EQ(o.status, 1) << c.running;
        EXPECT_EQ(o.streams.out, "") << c.running;
        EXPECT_EQ(o.streams.err, c.err);
        EXPECT_FALSE(pathExists(codex)) << c.running;
    }
}

// Does not use run, which always supplies a regular file as input. The menu appears before the
// first read, so it is in the output, while the key prompts are not.
TEST_F(WizardStepsTest, AReadErrorIsReportedWithTheSystemsWording) {
    // Standard input that is a folder: reading it fails, but not with EOF.
    const int in = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int status;
    {
        ConsoleGuard guard(Console{in, out, err});
        status = runWizard(paths, steps);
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
        // Clears the previous case's backup as well, since onlyBackupDir expects a single one.
        std::filesystem::remove_all(codex);
        // Stands in for a write that breaks off at auth.json. It first confirms that the typed key
        // arrived, then replaces config.toml itself if the case asks for it, so the restore finds
        // either nothing to undo or one new file.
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
        // A file that did not exist before the run is undone by deleting it, hence "removed" where
        // other tests see "restored".
        EXPECT_EQ(o.streams.err, "写入配置失败: open " + paths.AuthPath + ": no space left on device\n" + c.report);
        EXPECT_FALSE(pathExists(paths.ConfigPath));
        EXPECT_FALSE(pathExists(paths.AuthPath));
        const std::string backupDir = onlyBackupDir(home);
        ASSERT_NE(backupDir, "");
        // There was nothing to copy, so the backup holds the manifest alone, and it outlives the
        // restore.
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
            // By the time of the check the backup is complete and the restore has not begun, so
            // the copy can be spoiled here. The damaged copy is still readable text; only its
            // digest gives it away.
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
        // The copy of auth.json was intact, yet auth.json is not restored either: one bad copy
        // keeps the restore from touching both files.
        EXPECT_EQ(readFile(paths.AuthPath), authJSONFor(kKey));
    }
}

// --- The countdown before a console window closes ------------------------------------

TEST(WaitBeforeCloseTest, CountsDownOnlyOnWindows) {
    TempDir dir;
    const struct {
        std::string platform;
        int seconds;
        // The whole output file as it stands each time the callback is called. Reading it there
        // proves that the number was written out before the wait, not held in a buffer. For 3
        // seconds there are three waits, after 3, 2 and 1; the 0 and the line end follow the last.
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
