// Odd and oversized Codex files and linked paths, through the built tool: the
// status report and the wizard each give a clear outcome, and the backup
// holds the old bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/codex/config_text_detail.hpp"
#include "support/fault_runs.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

const std::string kKey = "sk-bad-input-5e0b71";
const std::string kMinimalProvider = buildMinimalConfig(ModeProvider);

// Compares file contents without printing megabytes when they differ.
::testing::AssertionResult sameBytes(const std::optional<std::string>& got, const std::optional<std::string>& want) {
    if (got == want) return ::testing::AssertionSuccess();
    auto show = [](const std::optional<std::string>& b) {
        return b ? std::to_string(b->size()) + " bytes starting \"" + b->substr(0, 40) + "\"" : std::string("absent");
    };
    return ::testing::AssertionFailure() << "got " << show(got) << ", want " << show(want);
}

std::string manyLines(size_t bytes) {
    std::string out = "[big]\n";
    for (size_t i = 0; out.size() < bytes; ++i)
        out += "key_" + std::to_string(i) + " = \"" + std::string(40, 'v') + "\"\n";
    return out;
}

struct Home {
    TempDir root{TempPlace::Memory};
    std::string home = root / "home";
    std::string codex = home + "/.codex";  // through the link when the directory is linked
    std::string config = codex + "/config.toml";
    std::string auth = codex + "/auth.json";
};

// The big files are made only when their case runs.
struct BadInput {
    std::string name;
    std::function<void(Home&)> lay;  // puts the files in place
    std::string statusState;         // the report before the run
    // Further checks after the wizard's success, given the old config.toml.
    std::function<void(const Home&, const std::string& oldConfig)> after;
    // The wizard's notice that the old config.toml was not TOML, up to the
    // backup's path; empty when it has none.
    std::string notice = "";
};

std::vector<BadInput> cases() {
    auto config = [](std::function<std::string()> bytes) { return [bytes](Home& h) { writeFile(h.config, bytes()); }; };
    auto text = [](std::string bytes) { return [bytes] { return bytes; }; };
    // The new config.toml still holds `part` of the old one.
    auto keeps = [](std::function<std::string(const std::string&)> part) {
        return [part](const Home& h, const std::string& old) {
            EXPECT_NE(readIfPresent(h.config).value_or("").find(part(old)), std::string::npos);
        };
    };
    auto fixed = [](std::string part) { return [part](const std::string&) { return part; }; };
    return {
        // Bytes that TOML refuses: the minimal text replaces the file, and
        // the wizard says where the old one stops being TOML.
        {"NulBytes", config(text(std::string("model = \"a\0b\"\n[t]\nk = \"\0\"\n", 24))), "broken",
         [](const Home& h, const std::string&) { EXPECT_EQ(readIfPresent(h.config), kMinimalProvider); },
         "注意: 原 config.toml 不是有效的 TOML（第 1 行第 11 列），已写入最简配置；原文件已备份到: "},
        {"ByteOrderMark", config(text("\xEF\xBB\xBFmodel = \"o3\"\n[tui]\nx = 1\n")), "broken",
         [](const Home& h, const std::string&) {
             EXPECT_EQ(readIfPresent(h.config).value_or("").rfind("\xEF\xBB\xBFmodel = \"o3\"\n\n", 0), 0u);
         }},
        {"InvalidUtf8", config(text("model = \"\xFF\xFE\xC3(\"\n[t\xFF]\nk = 1\n")), "broken",
         [](const Home& h, const std::string&) { EXPECT_EQ(readIfPresent(h.config), kMinimalProvider); },
         "注意: 原 config.toml 不是有效的 TOML（第 1 行第 9 列），已写入最简配置；原文件已备份到: "},
        // Every line keeps its carriage return.
        {"CrlfLineEnds", config(text("model = \"o3\"\r\n[tui]\r\nnotifications = true\r\n")), "broken",
         keeps(fixed("model = \"o3\"\r\n\nmodel_provider = \"openai_http\"\n\n[tui]\r\nnotifications = true\r\n"))},
        {"OnlyCrlf", config(text("\r\n\r\n\r\n")), "broken",
         [](const Home& h, const std::string&) { EXPECT_EQ(readIfPresent(h.config), kMinimalProvider); }},
        // Too large to be judged: never merged on its lines alone.
        {"FiftyMegabyteConfig", config([] { return manyLines(50u << 20); }), "broken",
         [](const Home& h, const std::string&) { EXPECT_EQ(readIfPresent(h.config), kMinimalProvider); },
         "注意: 原 config.toml 中的其他设置未能保留，已写入最简配置；原文件已备份到: "},
        {"ThreeMegabyteLine", config([] { return "big = \"" + std::string(3u << 20, 'a') + "\""; }), "broken",
         keeps([](const std::string& old) { return old + "\n\n"; })},
        // A string's bytes count twice against the reader's budget.
        {"TenMegabyteLine", config([] { return "big = \"" + std::string(10u << 20, 'a') + "\""; }), "broken",
         [](const Home& h, const std::string&) { EXPECT_EQ(readIfPresent(h.config), kMinimalProvider); },
         "注意: 原 config.toml 中的其他设置未能保留，已写入最简配置；原文件已备份到: "},
        {"FiftyMegabyteAuth",
         [](Home& h) {
             writeFile(h.auth,
                       "{\"OPENAI_API_KEY\": \"" + std::string(50u << 20, 'x') + "\", \"auth_mode\": \"apikey\"}");
         },
         "broken",
         {}},
        // The Codex directory is a link: everything happens in its target,
        // and the link stays.
        {"CodexDirLinked",
         [](Home& h) {
             makeDirs(h.home + "/elsewhere");
             std::filesystem::create_symlink("elsewhere", h.codex);
             writeFile(h.home + "/elsewhere/config.toml", "model = \"o3\"\n");
         },
         "broken",
         [](const Home& h, const std::string&) {
             EXPECT_TRUE(isSymlink(h.codex));
             EXPECT_TRUE(readIfPresent(h.home + "/elsewhere/auth.json"));
         }},
        // A dangling config.toml counts as absent and is replaced by a file.
        {"DanglingConfigLink",
         [](Home& h) {
             makeDirs(h.codex);
             std::filesystem::create_symlink("../nowhere/config.toml", h.config);
         },
         "unconfigured",
         [](const Home& h, const std::string&) {
             EXPECT_FALSE(isSymlink(h.config));
             EXPECT_EQ(readIfPresent(h.config), kMinimalProvider);
             EXPECT_FALSE(pathExists(h.home + "/nowhere"));
         }},
    };
}

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

RunResult runIn(const Home& h, std::vector<std::string> args, std::string input = "") {
    TempDir bin;
    RunOptions o;
    o.args = std::move(args);
    o.env = toolEnv(h.home, fakePgrepDir(bin, 1));
    o.stdinData = std::move(input);
    return runTool(o);
}

TEST_P(BadInputTest, IsReportedThenReplacedWithNothingLost) {
    const BadInput& c = GetParam();
    Home h;
    makeDirs(h.home);
    c.lay(h);
    const std::optional<std::string> oldConfig = readIfPresent(h.config);
    const std::optional<std::string> oldAuth = readIfPresent(h.auth);

    const RunResult before = runIn(h, {"status"});
    EXPECT_NE(before.out.find("State: " + c.statusState + "\n"), std::string::npos) << before.out;
    EXPECT_EQ(before.exitCode, c.statusState == "unconfigured" ? 0 : 1);

    // A file that the minimal text replaces is asked about first.
    const std::string yes = c.notice.empty() ? "" : "y\n";
    const RunResult wizard = runIn(h, {}, yes + "\n" + kKey + "\n" + kKey + "\n");
    ASSERT_EQ(wizard.exitCode, 0) << wizard.err;
    EXPECT_EQ(wizard.out.find(kKey), std::string::npos);
    const size_t at = wizard.out.find("Backup: ");
    ASSERT_NE(at, std::string::npos);
    const std::string backup = wizard.out.substr(at + 8, wizard.out.find('\n', at) - at - 8);
    if (c.notice.empty()) {
        EXPECT_EQ(wizard.err, "");
    } else {
        EXPECT_TRUE(wizard.out.starts_with("是否继续？[y/N] ")) << wizard.out;
        EXPECT_TRUE(wizard.err.ends_with("\n" + c.notice + backup + "/config.toml.bak\n")) << wizard.err;
    }

    // The old bytes are in the backup, whole; nothing half made is left.
    EXPECT_TRUE(sameBytes(readIfPresent(backup + "/config.toml.bak"), oldConfig));
    EXPECT_TRUE(sameBytes(readIfPresent(backup + "/auth.json.bak"), oldAuth));
    EXPECT_TRUE(readIfPresent(backup + "/manifest.json"));
    EXPECT_EQ(tempLeftovers(h.home), std::vector<std::string>{});

    const RunResult afterRun = runIn(h, {"status"});
    EXPECT_EQ(afterRun.exitCode, 0);
    EXPECT_NE(afterRun.out.find("State: provider\n"), std::string::npos) << afterRun.out;
    if (c.after) c.after(h, oldConfig.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<BadInput>& param) { return param.param.name; });

}  // namespace
}  // namespace codex::testing
