// Real-world shapes of config.toml (MCP servers with arguments over several
// lines, trust tables, profiles, other providers, long instructions, comments
// in Chinese), each also with CRLF line ends and with a byte-order mark,
// merged in both modes: every setting of the user's survives, and the
// written file reads as TOML and carries the mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/codex/config_text.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"
#include "internal/codex/toml_scan.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

const std::string kFixtures = std::string(CODEX_SOURCE_DIR) + "/tests/fixtures/config";

struct Variant {
    std::string name;
    std::string text;
};

// Each fixture as it is, with CRLF line ends, and after a byte-order mark.
std::vector<Variant> variantsOf(const std::string& file) {
    const std::string text = readFile(kFixtures + "/" + file);
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return {{file, text}, {file + " (CRLF)", crlf}, {file + " (BOM)", std::string(kByteOrderMark) + text}};
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t nl = std::min(text.find('\n', pos), text.size());
        out.emplace_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Whether some value of `text` spans several lines.
bool hasValueOverSeveralLines(std::string_view text) {
    StatementScanner scanner(WithoutByteOrderMark(text));
    Statement s;
    while (scanner.next(s)) {
        if (s.text.find('\n') != std::string_view::npos) return true;
    }
    return false;
}

bool isToolLine(std::string_view trimmed) {
    for (int n = 1; n <= 8; ++n) {
        if (trimmed == managedLine(n)) return true;
    }
    return false;
}

const std::vector<std::string> kKeptFiles = {
    "mcp_servers.toml",     "mcp_env_table.toml",    "projects_trust.toml",         "profiles.toml",
    "other_providers.toml", "notify_and_shell.toml", "instructions.toml",           "already_provider.toml",
    "already_simple.toml",  "header_comments.toml",  "inline_table_multiline.toml",
};

TEST(ConfigCorpus, EverySettingSurvivesInBothModes) {
    for (const std::string& file : kKeptFiles) {
        for (const Variant& v : variantsOf(file)) {
            ASSERT_EQ(checkToml(v.text), TomlVerdict::Valid) << v.name;
            for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
                SCOPED_TRACE(v.name + " / " + std::string(ConfigModeText(mode)));
                const ComposedConfig written = composeConfigText(v.text, mode);
                EXPECT_EQ(written.Outcome.Earlier, EarlierSettings::Kept);
                EXPECT_EQ(written.Text, applyManagedConfig(v.text, mode));
                EXPECT_EQ(detectMode(written.Text).Mode, mode);

                const MergeReading reading = ReadMerge(v.text, written.Text, buildMinimalConfig(mode),
                                                       judgedKeyPaths(mode));
                EXPECT_EQ(reading.merged.verdict, TomlVerdict::Valid);
                EXPECT_TRUE(reading.merged.holds);
                EXPECT_TRUE(reading.keepsOld);

                // Byte for byte: every line of the user's (the tool's own
                // root keys and lines aside) is in the written text, and a
                // text that could be merged line by line and has no values
                // over several lines merges exactly as it did then.
                const bool bom = v.text.rfind(kByteOrderMark, 0) == 0;
                EXPECT_EQ(written.Text.rfind(kByteOrderMark, 0) == 0, bom);
                for (const std::string& line : lines(WithoutByteOrderMark(v.text))) {
                    const std::string_view t = TrimSpace(line);
                    if (t.empty() || isToolLine(t) || t.rfind("model_provider =", 0) == 0 ||
                        t.rfind("openai_base_url =", 0) == 0)
                        continue;
                    if (file == "already_provider.toml" && t.find("old.example") != std::string_view::npos) continue;
                    EXPECT_NE(written.Text.find(t), std::string::npos) << t;
                }
                if (looksLineManageable(v.text) && !hasValueOverSeveralLines(v.text)) {
                    EXPECT_EQ(written.Text, applyManagedConfigByLines(v.text, mode));
                }
            }
        }
    }
}

TEST(ConfigCorpus, RunningAgainWithTheSameAnswersChangesNoByte) {
    for (const std::string& file : kKeptFiles) {
        for (const Variant& v : variantsOf(file)) {
            for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
                const std::string once = composeConfigText(v.text, mode).Text;
                const ComposedConfig twice = composeConfigText(once, mode);
                EXPECT_EQ(twice.Text, once) << v.name << " / " << ConfigModeText(mode);
                EXPECT_EQ(twice.Outcome.Earlier, EarlierSettings::Kept) << v.name << " / " << ConfigModeText(mode);
            }
        }
    }
}

TEST(ConfigCorpus, TheMergeKeepsValuesOverSeveralLinesInPlace) {
    const std::string old = readFile(kFixtures + "/instructions.toml");
    const std::string simple = composeConfigText(old, ModeSimple).Text;
    // The header-like and managed-looking lines inside the strings stay
    // where they were; the tool's root line follows the root statements.
    const std::string strings = old.substr(0, old.find("\n\n[history]"));
    EXPECT_EQ(simple, strings + "\n\n" + managedLine(1) +
                          "\n\n[history]\npersistence = \"save-all\"\nmax_bytes = 10_485_760\n");
}

TEST(ConfigCorpus, ATextBeyondTomlInTheUsersLinesIsReplacedAndSaysWhere) {
    // A bare key with '+', which the parser would take: the file is
    // replaced and the wizard says where it stops being TOML.
    const std::string old =
        "model = \"gpt-5\"\n\n[mcp_servers.search]\ncommand = \"npx\"\nenv = {\n  a+b = \"key\",\n}\n";
    EXPECT_TRUE(looksManageableConfig(old));
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        const ComposedConfig written = composeConfigText(old, mode);
        EXPECT_EQ(written.Text, buildMinimalConfig(mode));
        EXPECT_EQ(written.Outcome.Earlier, EarlierSettings::NotToml);
        EXPECT_EQ(written.Outcome.Line, 6u);
        EXPECT_EQ(written.Outcome.Column, 3u);
    }
}

TEST(ConfigCorpus, AMergeThatWouldLoseASettingWritesTheMinimalText) {
    struct Case {
        const char* name;
        std::string old;
        ConfigMode mode;
    };
    const std::vector<Case> cases = {
        // The tool's table cannot be added beside these shapes.
        {"providers as a root inline table with a comment between its entries",
         "model_providers = {\n  local = { name = \"l\" }, # mine\n  other = { name = \"o\" },\n}\n[ui]\nx = 1\n",
         ModeProvider},
        {"providers as an array of tables", "[[model_providers]]\nname = \"l\"\n", ModeProvider},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(checkToml(c.old), TomlVerdict::Valid) << c.name;
        const ComposedConfig written = composeConfigText(c.old, c.mode);
        EXPECT_EQ(written.Text, buildMinimalConfig(c.mode)) << c.name;
        EXPECT_EQ(written.Outcome.Earlier, EarlierSettings::Dropped) << c.name;
    }
    // Only the tool's own settings, in any spelling, are nothing to lose.
    for (const std::string& old :
         std::vector<std::string>{buildMinimalConfig(ModeSimple), "\n\n  \n", "model_provider = \"x\"\n"}) {
        EXPECT_EQ(composeConfigText(old, ModeProvider).Outcome.Earlier, EarlierSettings::Kept) << old;
    }
}

}  // namespace
}  // namespace codex::testing
