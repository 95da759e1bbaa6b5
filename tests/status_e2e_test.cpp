// `codex-qelvix-config status` through the built binary: the report, its exit
// status, and that it leaves every file as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// Each test lays out files below a temporary root and then calls the fixture's `status()`, which
// runs the tool there and hands back the result. The expected report is built from `head()`, the
// path lines for a given home, followed by the state, mode, target URL and problem lines that the
// layout should give. An unconfigured home and a complete pair of files exit with 0, a broken
// setup with 1. Most reports are compared whole, so an added, missing or reordered line fails the
// test. The later tests cover the escaping of outside text and the order in which environment
// variables choose the directory.
const std::string kAuth = "{\n  \"OPENAI_API_KEY\": \"sk-status-Secret9\",\n  \"auth_mode\": \"apikey\"\n}\n";

// The members are initialized in the order they are declared, and each path is built from one
// above it, so `root` has to stay first and `home` before `codexDir`. GoogleTest makes a new
// fixture for each test, so no files carry over between tests.
class StatusCommand : public ::testing::Test {
protected:
    TempDir root;
    std::string home = root / "home";
    std::string codexDir = home + "/.codex";
    std::string bin = fakePgrepDir(root);

    // Only the home is made. `.codex` stays absent until a test writes into it, which the first
    // run in NothingConfigured depends on.
    void SetUp() override { makeDirs(home); }

    // Runs `status` with HOME set to `home` and no override, and checks that
    // nothing below the temporary root changed and nothing went to stderr.
    RunResult status(std::map<std::string, std::string> env = {}) {
        // A map that is not empty replaces these defaults as a whole, so a caller that passes one
        // must give HOME and PATH itself.
        if (env.empty()) env = {{"HOME", home}, {"PATH", bin}, {"LC_ALL", "C"}};
        // Taken after the caller's layout and just before the run, so all files must be in place
        // before `status()` is called.
        const auto before = snapshotTree(root.path());
        RunOptions o;
        o.args = {"status"};
        o.env = std::move(env);
        const RunResult r = runTool(o);
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile
        // in a function that returns a RunResult.
        EXPECT_EQ(snapshotTree(root.path()), before) << "status changed the file tree";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.termSignal, 0);
        return r;
    }

    // Takes the home and adds `/.codex` itself, so it does not fit a run where CODEX_HOME names
    // the Codex directory directly.
    std::string head(const std::string& h) const {
        return "Codex Qelvix Status\n"
               "Platform: macos\n"
               "Codex Dir: " +
               h +
               "/.codex\n"
               "Config: " +
               h +
               "/.codex/config.toml\n"
               "Auth: " +
               h + "/.codex/auth.json\n";
    }
};

TEST_F(StatusCommand, NothingConfigured) {
    const std::string expected = head(home) +
                                 "State: unconfigured\n"
                                 "Target Base URL: " +
                                 kURL + "\n";
    RunResult r = status();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);

    // An empty Codex directory must read the same as a missing one, so `expected` is used again
    // unchanged.
    makeDirs(codexDir);
    r = status();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
}

TEST_F(StatusCommand, BothFilesAsTheWizardWritesThem) {
    writeFile(codexDir + "/config.toml", kProviderMinimal, 0600);
    writeFile(codexDir + "/auth.json", kAuth, 0600);
    RunResult r = status();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, head(home) +
                         "State: provider\n"
                         "Mode: provider\n"
                         "Target Base URL: " +
                         kURL + "\n");
    EXPECT_EQ(r.out.find("sk-status-Secret9"), std::string::npos);

    // auth.json stays from the first half. Only config.toml changes, so it alone turns the state
    // from provider to simple.
    writeFile(codexDir + "/config.toml", kSimpleMinimal, 0600);
    r = status();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, head(home) +
                         "State: simple\n"
                         "Mode: simple\n"
                         "Target Base URL: " +
                         kURL + "\n");
}

TEST_F(StatusCommand, ProviderConfigWithoutAuthJson) {
    writeFile(codexDir + "/config.toml", kProviderMinimal);
    const RunResult r = status();
    EXPECT_EQ(r.exitCode, 1);
    // The mode comes from config.toml and is still reported when the state is broken.
    EXPECT_EQ(r.out, head(home) +
                         "State: broken\n"
                         "Mode: provider\n"
                         "Target Base URL: " +
                         kURL +
                         "\n"
                         "发现问题:\n"
                         "- 缺少 auth.json。\n");
}

TEST_F(StatusCommand, ForeignConfigAndAuthJson) {
    writeFile(codexDir + "/config.toml", "model = \"o3\"\n[tools]\nweb_search = true\n");
    // Valid JSON, so the complaints are about its content. The wrong `auth_mode` and the absent
    // key each get a line of their own, after the one for config.toml.
    writeFile(codexDir + "/auth.json", "{\"auth_mode\": \"chatgpt\", \"tokens\": {\"id\": \"abc\"}}\n");
    const RunResult r = status();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, head(home) +
                         "State: broken\n"
                         "Target Base URL: " +
                         kURL +
                         "\n"
                         "发现问题:\n"
                         "- config.toml 未检测到受支持的 Qelvix 配置。\n"
                         "- auth.json 的 auth_mode 不是 apikey。\n"
                         "- auth.json 缺少 OPENAI_API_KEY。\n");
}

TEST_F(StatusCommand, BrokenFileStates) {
    // `setUp` fills a Codex directory that has just been removed. An empty `tail` marks the case
    // whose message is checked only in part, because the parser's own wording follows the fixed
    // text.
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string tail;  // after the path lines
    };
    const std::string config = codexDir + "/config.toml";
    const std::string auth = codexDir + "/auth.json";
    const std::vector<Case> cases = {
        {"only auth.json", [&] { writeFile(auth, kAuth); },
         "State: broken\nTarget Base URL: " + kURL + "\n发现问题:\n- 缺少 config.toml。\n"},
        {"config.toml is a directory",
         [&] {
             makeDirs(config);
             writeFile(auth, kAuth);
         },
         "State: broken\nTarget Base URL: " + kURL + "\n发现问题:\n- 读取 config.toml 失败: read " + config +
             ": is a directory\n"},
        {"auth.json does not parse",
         [&] {
             writeFile(config, kSimpleMinimal);
             // The text breaks off inside the key's string, where a parser that quotes its input
             // would show the key.
             writeFile(auth, "{\"OPENAI_API_KEY\": \"sk-status-Secret9");
         },
         ""},
    };
    for (const Case& c : cases) {
        // Must come before `setUp`: the directory named config.toml from the second case would
        // otherwise be in the way when the third writes a file there.
        std::filesystem::remove_all(codexDir);
        c.setUp();
        const RunResult r = status();
        EXPECT_EQ(r.exitCode, 1) << c.name;
        if (!c.tail.empty()) {
            EXPECT_EQ(r.out, head(home) + c.tail) << c.name;
        } else {
            const std::string start = head(home) + "State: broken\nMode: simple\nTarget Base URL: " + kURL +
                                      "\n发现问题:\n- auth.json 解析失败: ";
            // `rfind` with position 0 can match only at the very start, so this is a starts-with
            // test.
            EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
            // Looks for the end of the key only, so that a message quoting just part of it fails
            // too.
            EXPECT_EQ(r.out.find("Secret9"), std::string::npos) << r.out;
            // The first line break after the fixed text must be the last character of the report:
            // the parser's message stays on one line and no other problem follows it.
            EXPECT_EQ(r.out.find('\n', start.size()), r.out.size() - 1) << r.out;
        }
    }
}

TEST_F(StatusCommand, AParseMessageShowsControlsAndBidiCharactersAsCodes) {
    // A CSI (U+009B) and a right-to-left override (U+202E) where the reader
    // stops: the report names them, and the terminal never gets them.
    const std::string config = codexDir + "/config.toml";
    // Only the first element spells out the pair type; nothing can be deduced from the nested
    // braces after it, which take that type. The bytes are the UTF-8 form of each code: C2 9B
    // gives (2 << 6) | 0x1B = 0x9B, and E2 80 AE gives (2 << 12) | 0x2E = 0x202E.
    for (const auto& [bytes, code] : {std::pair<std::string, std::string>{"\xC2\x9B", "\\u009B"},
                                      {"\xE2\x80\xAE", "\\u202E"},
                                      {"\x1B", "\\u001B"}}) {
        SCOPED_TRACE(code);
        writeFile(config, "model = \"o3\"\n" + bytes + "2J = 1\n");
        writeFile(codexDir + "/auth.json", kAuth);
        const RunResult r = status();
        EXPECT_EQ(r.exitCode, 1);
        const std::string start = "- config.toml 解析失败: line 2, column 1: ";
        const size_t at = r.out.find(start);
        // ASSERT, because the search for the code below starts at `at` and means nothing without a
        // match.
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(code, at), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(bytes), std::string::npos) << r.out;
    }
}

// Text from outside the tool, through each way it reaches the report: a
// folder name from the environment, a link's target, a file's text. Each
// character that a terminal would act on or hide arrives as its code, and a
// backslash too, so that a code and the same characters written out differ.
TEST_F(StatusCommand, OutsideTextReachesTheTerminalOnlyAsCodes) {
    // ESC with an OSC title and a screen clear, BEL, a C1 CSI, a
    // right-to-left override, a backslash.
    const std::string raw = "x\x1B]0;T\x07\x1B[2J\xC2\x9B\xE2\x80\xAE\\";
    // Six characters of `raw` turn into codes: both ESCs, BEL, the CSI, the override and the final
    // backslash. The printable rest of each sequence, such as `]0;T` and `[2J`, stays as it is.
    const std::string shown = "x\\u001B]0;T\\u0007\\u001B[2J\\u009B\\u202E\\u005C";
    // True when no raw control character, stray backslash or right-to-left override is left. Line
    // feeds pass, since they end the report's own lines; a tab does not.
    const auto nothingRaw = [](const std::string& out) {
        for (size_t i = 0; i < out.size(); ++i) {
            // Plain `char` may be signed, and a byte such as 0xC2 would then be negative and match
            // none of the comparisons.
            const auto b = static_cast<unsigned char>(out[i]);
            if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
            // A backslash only starts a code.
            if (b == '\\' && out.compare(i, 2, "\\u") != 0 && out.compare(i, 2, "\\x") != 0) return false;
            // In UTF-8, C2 80 to C2 9F are the C1 controls: C2 9B is refused, C2 A9 passes. A byte
            // like 9B is not refused by itself, since it also occurs inside ordinary characters
            // such as the report's Chinese text.
            if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0) return false;
        }
        return out.find("\xE2\x80\xAE") == std::string::npos;
    };
    {
        SCOPED_TRACE("a folder named in the environment");
        const std::string odd = root / raw;
        makeDirs(odd);
        const RunResult r = status({{"HOME", odd}, {"PATH", bin}});
        EXPECT_TRUE(nothingRaw(r.out)) << r.out;
        EXPECT_NE(r.out.find("Codex Dir: " + root.path() + "/" + shown + "/.codex\n"), std::string::npos) << r.out;
    }
    // Without root this block is passed over and the other two still run.
    if (::geteuid() == 0) {
        SCOPED_TRACE("a link's target, in the walk's refusal");
        // The home is a link of root's into a folder that others may write to.
        const std::string open = root / ("open" + raw);
        makeDirs(open + "/h");
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
        std::filesystem::create_symlink(open + "/h", root / "linked");
        // Calls `runTool` directly because `status()` expects an empty standard error, and the
        // refusal is printed there.
        RunOptions o;
        o.args = {"status"};
        o.env = {{"HOME", root / "linked"}, {"PATH", bin}};
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(nothingRaw(r.err)) << r.err;
        // The line names the folder the link leads into, not `linked`, so the odd characters can
        // only have come from the link's target.
        EXPECT_EQ(r.err,
                  "不使用其他用户能改动的路径: " + root.path() + "/open" + shown + ": writable by other users\n");
    }
    {
        SCOPED_TRACE("a file's text, in the reader's message");
        writeFile(codexDir + "/config.toml", "model = \"o3\"\n\\" + raw + " = 1\n");
        writeFile(codexDir + "/auth.json", kAuth);
        const RunResult r = status();
        EXPECT_TRUE(nothingRaw(r.out)) << r.out;
        EXPECT_NE(r.out.find("- config.toml 解析失败: line 2, column 1: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\\u005C"), std::string::npos) << r.out;
    }
}

TEST_F(StatusCommand, CodexDirThatIsAFileIsBroken) {
    // Codex cannot start with it: that is not a setup still to be made.
    writeFile(codexDir, "not a directory");
    const RunResult r = status();
    EXPECT_EQ(r.exitCode, 1);
    // Each file reports its own failed stat. "Not a directory" is kept apart from a missing file,
    // which would have made this home unconfigured.
    EXPECT_EQ(r.out, head(home) + "State: broken\nTarget Base URL: " + kURL +
                         "\n发现问题:\n"
                         "- 读取 config.toml 失败: stat " +
                         codexDir + "/config.toml: not a directory\n- 读取 auth.json 失败: stat " + codexDir +
                         "/auth.json: not a directory\n");
}

TEST_F(StatusCommand, OverrideVariableMovesThePaths) {
    const std::string other = root / "other home";
    writeFile(other + "/.codex/config.toml", kProviderMinimal);
    // The normal home gets a complete simple setup, while the override's has a provider config and
    // no auth.json. Reading either file from the wrong place would change the mode or the list of
    // problems.
    writeFile(home + "/.codex/config.toml", kSimpleMinimal);
    writeFile(home + "/.codex/auth.json", kAuth);

    RunResult r = status({{"HOME", home}, {"CODEX_QELVIX_CONFIG_HOME", other}, {"PATH", bin}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, head(other) +
                         "State: broken\n"
                         "Mode: provider\n"
                         "Target Base URL: " +
                         kURL +
                         "\n"
                         "发现问题:\n"
                         "- 缺少 auth.json。\n");

    // White space alone does not override the home directory.
    r = status({{"HOME", home}, {"CODEX_QELVIX_CONFIG_HOME", " \t "}, {"PATH", bin}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, head(home) + "State: simple\nMode: simple\nTarget Base URL: " + kURL + "\n");
}

TEST_F(StatusCommand, CodexHomeIsTheCodexDirectoryItself) {
    // Where Codex reads its files when CODEX_HOME is set, status looks too;
    // the override still comes first.
    const std::string codexHome = root / "codex home";
    writeFile(codexHome + "/config.toml", kProviderMinimal, 0600);
    writeFile(codexHome + "/auth.json", kAuth, 0600);
    // A different mode from the one in `codexHome`, so the reported mode tells which directory was
    // read.
    writeFile(codexDir + "/config.toml", kSimpleMinimal);

    RunResult r = status({{"HOME", home}, {"CODEX_HOME", codexHome}, {"PATH", bin}});
    EXPECT_EQ(r.exitCode, 0);
    // Written out in full because no `/.codex` is added to CODEX_HOME.
    EXPECT_EQ(r.out, "Codex Qelvix Status\nPlatform: macos\nCodex Dir: " + codexHome + "\nConfig: " + codexHome +
                         "/config.toml\nAuth: " + codexHome + "/auth.json\nState: provider\nMode: provider\n" +
                         "Target Base URL: " + kURL + "\n");

    r = status(
        {{"HOME", root / "elsewhere"}, {"CODEX_QELVIX_CONFIG_HOME", home}, {"CODEX_HOME", codexHome}, {"PATH", bin}});
    // `home` holds a config.toml without auth.json, so exit status 1 also shows that the complete
    // pair in `codexHome` was not used.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.substr(0, head(home).size()), head(home));

    // An empty CODEX_HOME is not set, as for Codex.
    r = status({{"HOME", home}, {"CODEX_HOME", ""}, {"PATH", bin}});
    EXPECT_EQ(r.out.substr(0, head(home).size()), head(home));
}

}  // namespace
}  // namespace codex::testing
