// What the wizard does with a user's config.toml, through the built tool:
// values over several lines are carried over, a file that is not TOML is
// reported by status and replaced with a notice, and a byte-order mark is no
// part of the first line.
#include <gtest/gtest.h>

#include <string>

#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/toml_scan.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// The key is the one the tests feed to the wizard, so auth.json is already in order before a run
// and config.toml is left as the cause of what status reports.
const std::string kAuth = "{\n  \"OPENAI_API_KEY\": \"sk-keep-7\",\n  \"auth_mode\": \"apikey\"\n}\n";

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// home. `home` must stay declared before `paths`: members are initialised in order of declaration,
// and `paths` is computed from home.path().
class ConfigKeep : public ::testing::Test {
protected:
    TempDir home;
    CodexPaths paths = ResolveCodexPaths(home.path());

    // The environment is built from the temporary home, which is why the tool works on the same
    // files the test reaches through `paths`. With the default `input` the tool gets empty
    // standard input, enough for `status`.
    RunResult run(std::vector<std::string> args, std::string input = "") {
        RunOptions o;
        o.args = std::move(args);
        o.env = toolEnv(home.path(), fakePgrepDir(home));
        o.stdinData = std::move(input);
        return runTool(o);
    }
    // Without arguments the tool starts the wizard, which here reads three lines: the mode, 1 or
    // 2, then the key twice. There is no line for the question asked about a file that is not
    // TOML, so that test feeds its own input.
    RunResult wizard(ConfigMode mode) {
        return run({}, std::string(mode == ModeProvider ? "1" : "2") + "\nsk-keep-7\nsk-keep-7\n");
    }
    static std::string backupDirOf(const std::string& out) {
        const size_t at = out.find("Backup: ");
        // The 8 is the length of "Backup: ". With "Backup: /b/1\n" at 0 the line feed is at 12, so
        // 12 - 0 - 8 = 4 characters are taken. If no line feed follows, the length is huge and
        // substr stops at the end of the text.
        return at == std::string::npos ? "" : out.substr(at + 8, out.find('\n', at) - at - 8);
    }
};

TEST_F(ConfigKeep, MultiLineValuesAreCarriedOverWithoutANotice) {
    const std::string old = readFile(std::string(CODEX_SOURCE_DIR) + "/tests/fixtures/config/mcp_servers.toml");
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        // Written anew for each mode, because the wizard run of the first round has changed the
        // file and the second must start from the same text.
        writeFile(paths.ConfigPath, old, 0600);
        const RunResult r = wizard(mode);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // A notice goes to standard error while the run still exits with 0, so the exit code alone
        // would not show one.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFile(paths.ConfigPath), applyManagedConfig(old, mode));
        const RunResult st = run({"status"});
        EXPECT_EQ(st.exitCode, 0);
        EXPECT_NE(st.out.find("State: " + std::string(ConfigModeText(mode)) + "\n"), std::string::npos) << st.out;
    }
}

TEST_F(ConfigKeep, AFileThatIsNotTomlIsReportedThenReplacedWithANotice) {
    // Codex cannot load it, though it holds the tool's lines.
    const std::string old = kProviderMinimal + "[mcp_servers.x]\nargs = [\"a\",,]\n";
    writeFile(paths.ConfigPath, old, 0600);
    writeFile(paths.AuthPath, kAuth, 0600);
    const RunResult before = run({"status"});
    EXPECT_EQ(before.exitCode, 1);
    EXPECT_NE(before.out.find("State: broken\n"), std::string::npos) << before.out;
    EXPECT_EQ(before.out.find("Mode: "), std::string::npos) << before.out;
    const std::string problem = "发现问题:\n- config.toml 解析失败: line 10, column 13: ";
    const size_t at = before.out.find(problem);
    // The test has to stop here on a miss, since `at` is the base of the offsets used below.
    ASSERT_NE(at, std::string::npos) << before.out;
    // One problem about config.toml, on one line.
    EXPECT_EQ(before.out.find('\n', at + problem.size()), before.out.size() - 1) << before.out;

    // Asked before the first question, and answered yes.
    const RunResult r = run({}, "y\n1\nsk-keep-7\nsk-keep-7\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string backupDir = backupDirOf(r.out);
    // The parser's own wording is cut out of the status output, from the end of `problem` to just
    // before the final line feed. Status and wizard must therefore give the same message, whose
    // words the test leaves open.
    EXPECT_EQ(r.err, "注意: " + paths.ConfigPath + " 不是有效的 TOML: line 10, column 13: " +
                         before.out.substr(at + problem.size(), before.out.size() - 1 - at - problem.size()) +
                         "\n第 10 行: args = [\"a\",,]\n"
                         "继续将用最简配置替换 config.toml，其他设置不会保留；原文件完整保存在备份中: " +
                         paths.BackupRoot +
                         "\n"
                         "注意: 原 config.toml 不是有效的 TOML（第 10 行第 13 列），已写入最简配置；原文件已备份到: " +
                         backupDir + "/config.toml.bak\n");
    EXPECT_EQ(readFile(paths.ConfigPath), kProviderMinimal);
    EXPECT_EQ(readFile(backupDir + "/config.toml.bak"), old);
    // The notice follows the whole success output.
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("已经可以打开 Codex 并使用。\n").size()),
              "已经可以打开 Codex 并使用。\n");
}

TEST_F(ConfigKeep, SettingsThatKeepCodexOffTheKeyGoAndAProfileIsNamed) {
    const std::string old =
        "profile = \"work\"\nforced_login_method = \"chatgpt\"\ncli_auth_credentials_store = \"keyring\"\n"
        "[profiles.work]\nmodel = \"o3\"\n";
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        SCOPED_TRACE(ConfigModeText(mode));
        // Both files are restored for each mode, since the wizard has already taken the two auth
        // settings out in the first round.
        writeFile(paths.ConfigPath, old, 0600);
        writeFile(paths.AuthPath, kAuth, 0600);
        const RunResult before = run({"status"});
        EXPECT_EQ(before.exitCode, 1);
        EXPECT_NE(before.out.find("State: broken\n"), std::string::npos) << before.out;
        EXPECT_NE(
            before.out.find("- config.toml 的 forced_login_method 不是 api：Codex 不会使用 API Key 登录。\n"
                            "- config.toml 的 cli_auth_credentials_store 不是 file：Codex 不会读取 auth.json 中的 "
                            "API Key。\n"),
            std::string::npos)
            << before.out;

        const RunResult r = wizard(mode);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string copy = backupDirOf(r.out) + "/config.toml.bak";
        const std::string profile =
            "config.toml 根级设置了 profile：新版 Codex 会拒绝加载此文件，旧版可能改用该 profile 的 model_provider。";
        // The order counts as well: the two removed settings come first, then the profile, which
        // is kept.
        EXPECT_EQ(
            r.err,
            "注意: 已从 config.toml 移除 forced_login_method（它让 Codex 不使用 API Key），原设置保留在备份: " + copy +
                "\n注意: 已从 config.toml 移除 cli_auth_credentials_store（它让 Codex 不读取 "
                "auth.json），原设置保留在备份: " +
                copy + "\n注意: " + profile + "\n");
        EXPECT_EQ(readFile(copy), old);
        const std::string written = readFile(paths.ConfigPath);
        EXPECT_EQ(written, applyManagedConfig(old, mode));
        // With position 0, rfind tests just the beginning of the text. The root line has to stand
        // after `profile` and before the first table, with both auth settings gone from between
        // them.
        EXPECT_EQ(written.rfind("profile = \"work\"\n\n" + buildRootBlock(mode) + "\n\n[profiles.work]\n", 0), 0u)
            << written;

        // The profile stays, and status still names it.
        const RunResult after = run({"status"});
        // The exit code stays 1 because the wizard leaves `profile` in place. The file can be
        // read, though, so status names the mode beside "broken", unlike for a file that is not
        // TOML.
        EXPECT_EQ(after.exitCode, 1);
        EXPECT_NE(after.out.find("State: broken\nMode: " + std::string(ConfigModeText(mode)) + "\n"), std::string::npos)
            << after.out;
        EXPECT_NE(after.out.find("发现问题:\n- " + profile + "\n"), std::string::npos) << after.out;
    }
}

TEST_F(ConfigKeep, AByteOrderMarkIsNoPartOfTheFirstLine) {
    const std::string bom(kByteOrderMark);
    // The managed line comes directly after the mark, so it is recognised only if the mark is set
    // aside before the line is compared.
    const std::string old = bom + managedLine(1) + "\nmodel = \"o3\"\nnotify = [\n  \"say\",\n]\n";
    writeFile(paths.ConfigPath, old, 0600);
    writeFile(paths.AuthPath, kAuth, 0600);
    const RunResult before = run({"status"});
    EXPECT_EQ(before.exitCode, 0) << before.out;
    EXPECT_NE(before.out.find("State: simple\n"), std::string::npos) << before.out;

    const RunResult r = wizard(ModeProvider);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The mark stays at the very start and the simple line goes with the change of mode. The new
    // root line follows the whole `notify` array; put between its lines, it would break the value.
    EXPECT_EQ(readFile(paths.ConfigPath),
              bom + "model = \"o3\"\nnotify = [\n  \"say\",\n]\n\nmodel_provider = \"openai_http\"\n\n" +
                  buildProviderSection() + "\n");
}

}  // namespace
}  // namespace codex::testing
