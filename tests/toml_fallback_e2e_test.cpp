// The TOML check of the wizard's write path through the built tool: the
// backup keeps a file that the minimal text replaced, and every written file
// carries the chosen mode and passes status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// --- Through the wizard ----------------------------------------------------------

// The backup directory that the wizard's report names.
std::string backupDirOf(const std::string& out) {
    const std::string marker = "Backup: ";
    // The path runs from the marker to the end of its line. A report without the marker gives "",
    // so the comparisons that use the path then fail.
    const size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
}

std::string droppedNotice(const std::string& backupDir) {
    return "注意: 原 config.toml 中的其他设置未能保留，已写入最简配置；原文件已备份到: " + backupDir +
           "/config.toml.bak\n";
}

TEST(TomlFallbackWizard, TheBackupKeepsTheFileThatTheMinimalTextReplaced) {
    TempDir home;
    const CodexPaths paths = ResolveCodexPaths(home.path());
    // model_providers is an array of tables here, which leaves no place for a named table such as
    // [model_providers.openai_http], so provider mode cannot merge into it.
    const std::string old = "# mine\n[[model_providers]]\nname = \"l\"\n";
    writeFile(paths.ConfigPath, old, 0600);

    // Asked first, and answered yes.
    RunOptions o;
    o.env = toolEnv(home.path(), fakePgrepDir(home));
    // The y agrees to the replacement, 1 picks provider, and the key is given twice. The question
    // comes before the menu, so the order of the lines matters.
    o.stdinData = "y\n1\nsk-test\nsk-test\n";
    const RunResult r = runTool(o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("已经可以打开 Codex 并使用。\n"), std::string::npos);

    EXPECT_EQ(readFile(paths.ConfigPath), buildMinimalConfig(ModeProvider));
    const std::string backupDir = backupDirOf(r.out);
    EXPECT_EQ(readFile(backupDir + "/config.toml.bak"), old);
    // The whole of standard error is compared, so an extra message fails too. The first notice
    // names the backup root, the second the one directory that this run reported.
    EXPECT_EQ(r.err,
              "注意: " + paths.ConfigPath + " 中的其他设置无法合并保留。\n" +
                  "若选择 provider 模式，继续将用最简配置替换 config.toml，其他设置不会保留；原文件完整保存在备份中: " +
                  paths.BackupRoot + "\n" + droppedNotice(backupDir));
}

// --- Whole files through the tool --------------------------------------------------

// What the wizard writes over a config.toml, and what status then reports.
struct WholeFileCase {
    std::string name;
    std::string old;
    ConfigMode mode;
    bool minimal;  // the minimal text, else the merge byte for byte
};

std::vector<WholeFileCase> wholeFileCases() {
    // Quotes around a plain name change nothing in TOML, so this is the managed table in another
    // spelling.
    const std::string quotedTable = "[model_providers.\"openai_http\"]\nname = \"mine\"\n";
    std::string justOverOneMiB = "model = \"o3\"\n";
    // The number in each header keeps the tables distinct, so the file stays valid; the loop stops
    // at the first size above 1,048,576 bytes.
    for (int i = 0; justOverOneMiB.size() <= 1024 * 1024; ++i) {
        justOverOneMiB += "\n[profiles.p" + std::to_string(i) + "]\nbase_url = \"https://p.example/v1/a.b\"\n";
    }
    std::string tenThousandTables;
    for (int i = 0; i < 10'000; ++i)
        tenThousandTables += "[t" + std::to_string(i) + "]\nk.v = " + std::to_string(i) + "\n";
    const std::string header = "[model_providers.openai_http]";
    // Lines such as [motd.lines] stand inside a string here and are text, not headers; an edit
    // that took them for headers could cut the string in two.
    const std::string basicString = "motd = \"\"\"\nhello = world\n[motd.lines]\nbye = now\"\"\"\n";
    const std::string literalString = "motd = '''\nx = 1\n[not.a.table]\ny = 2'''\n[ui]\ncolor = \"none\"\n";
    const std::string managedInString = "notes = '''\n" + header + "\nname = \"x\"'''\n";
    std::vector<WholeFileCase> cases;
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        // It decides the `minimal` of one case: an array of tables named model_providers gets the
        // minimal text in provider mode and a merge in simple mode.
        const bool provider = mode == ModeProvider;
        const std::vector<WholeFileCase> perMode = {
            {"a comment line of dots before a quoted managed table",
             "# " + std::string(20'000, '.') + "\n" + quotedTable, mode, false},
            {"just over 1 MiB with a quoted managed table", justOverOneMiB + quotedTable, mode, false},
            {"10,000 tables with dotted keys", tenThousandTables, mode, false},
            {"10,000 tables and a quoted managed table", tenThousandTables + quotedTable, mode, false},
            {"a header-like line in a multi-line basic string", basicString, mode, false},
            {"a header-like line in a multi-line literal string", literalString, mode, false},
            {"the managed table's lines in a multi-line literal string", managedInString, mode, false},
            {"the managed header in a multi-line basic string",
             "motd = \"\"\"\nhello = world\n[model_providers.openai_http]\nbye = now\"\"\"\n", mode, false},
            {"the managed table as an array of tables", "[[model_providers.openai_http]]\nname = \"one\"\n", mode,
             false},
            {"a quoted model_provider root key", "\"model_provider\" = \"local\"\n[ui]\ncolor = \"none\"\n", mode,
             false},
            {"a quoted openai_base_url root key", "'openai_base_url' = \"https://other.example/v1\"\n", mode, false},
            {"a root inline table of providers", "model_providers = { local = { name = \"l\" } }\n", mode, false},
            {"an array of tables of providers", "[[model_providers]]\nname = \"l\"\n", mode, provider},
            {"a multi-line string closed before the tables",
             "motd = \"\"\"\nhi = 1\nend = 2\"\"\"\n[ui]\ncolor = \"none\"\n", mode, false},
        };
        cases.insert(cases.end(), perMode.begin(), perMode.end());
    }
    return cases;
}

TEST(TomlGuardThroughTheTool, TheWrittenFileCarriesTheChosenMode) {
    for (const WholeFileCase& c : wholeFileCases()) {
        SCOPED_TRACE(c.name + " / " + std::string(ConfigModeText(c.mode)));
        // The old file must be valid and manageable to begin with, or the run would not exercise
        // the choice between merge and minimal text.
        ASSERT_EQ(checkToml(c.old), TomlVerdict::Valid);
        ASSERT_TRUE(looksManageableConfig(c.old));
        TempDir home;
        const CodexPaths paths = ResolveCodexPaths(home.path());
        writeFile(paths.ConfigPath, c.old, 0600);

        RunOptions o;
        o.env = toolEnv(home.path(), fakePgrepDir(home));
        // Asked first where either mode would write the minimal text.
        const bool asked = c.minimal || c.old.starts_with("[[model_providers]]");
        // The question comes before the mode is chosen, so the [[model_providers]] file is asked
        // about in simple mode too: the input is then y, 2 and the key twice, and the result is
        // still a merge.
        o.stdinData = std::string(asked ? "y\n" : "") + (c.mode == ModeProvider ? "1" : "2") + "\nsk-test\nsk-test\n";
        const RunResult r = runTool(o);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The remaining case, asked about but merged, has the question's notice on standard error,
        // so neither check applies to it.
        if (c.minimal) {
            EXPECT_TRUE(r.err.ends_with("\n" + droppedNotice(backupDirOf(r.out)))) << r.err;
        } else if (!asked) {
            EXPECT_EQ(r.err, "");
        }

        const std::string written = readFile(paths.ConfigPath);
        EXPECT_EQ(written, c.minimal ? buildMinimalConfig(c.mode) : applyManagedConfig(c.old, c.mode));
        // The comparison above takes its expected text from applyManagedConfig itself and would
        // accept a mistake made there, so the written file is also read as TOML and held against
        // the mode's minimal text.
        const TomlReading reading = ReadToml(written, buildMinimalConfig(c.mode));
        EXPECT_EQ(reading.verdict, TomlVerdict::Valid);
        EXPECT_TRUE(reading.holds);

        RunOptions s;
        s.env = toolEnv(home.path(), fakePgrepDir(home));
        s.args = {"status"};
        // A separate process: it knows nothing of the first run but what that left on disk.
        const RunResult st = runTool(s);
        EXPECT_EQ(st.exitCode, 0) << st.err;
        // The line feed in the searched text means that nothing may follow the mode's name on its
        // line.
        EXPECT_NE(st.out.find("State: " + std::string(ConfigModeText(c.mode)) + "\n"), std::string::npos) << st.out;
    }
}

}  // namespace
}  // namespace codex::testing
