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
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/wizard.hpp"
#include "support/fault_runs.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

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
        const std::regex expected("写入配置失败: write " + codex + "/\\.codex-qelvix-[0-9]+: " + ReasonText(EFBIG) +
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

}  // namespace
}  // namespace codex::testing
