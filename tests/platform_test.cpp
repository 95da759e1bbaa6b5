// Lexical paths, the Codex paths from the environment, trimming, and the
// process-wide settings of a run (core files).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include "internal/codex/cli_detail.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/paths_detail.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/types.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// Checks path cleaning, joining and white space trimming against tables of input and expected
// text, then the Codex paths built from them, and last the core file settings of a process. The
// path tests depend on HOME, CODEX_HOME and CODEX_QELVIX_CONFIG_HOME, which belong to the whole
// process, so they set or unset each variable their result could depend on before resolving. Most
// expected paths come from one helper that joins plain strings. One test runs the built tool in an
// empty directory, and the last one forks, because what it changes would stay with the process.
TEST(CleanPathTest, CleansLexically) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"./", "."},
        {"abc", "abc"},
        {"abc/def/", "abc/def"},
        {"a//b///c", "a/b/c"},
        {"./a/./b/.", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"abc/./../def", "def"},
        {"..", ".."},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"a/b/../../..", ".."},
        {"../../a/..", "../.."},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/../../b", "/b"},
        {"/tmp/x/../y", "/tmp/y"},
        {"~", "~"},
        {"a/.../b", "a/.../b"},
        {"a/..b/c", "a/..b/c"},
    };
    // A ".." cancels the name before it; with none left it stays in a relative path but vanishes
    // at the root. So "a/../../b" gives "../b", while "/a/../../b" gives "/b". Names such as "..."
    // and "..b" are ordinary.
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << "[" << in << "]";
}

TEST(CleanPathTest, JoinSkipsLeadingEmptyElements) {
    // Leading empty elements must not turn into a slash, or a relative path would become the
    // absolute "/a".
    EXPECT_EQ(JoinPath({"", "", "a"}), "a");
    EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
    // The joined text is cleaned as well: the ".." has nothing above the root to remove, so it
    // disappears.
    EXPECT_EQ(JoinPath({"/", "..", ".codex"}), "/.codex");
    // Nothing to join stays empty, unlike cleanPath(""), which gives ".".
    EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(CleanPathTest, ParentDirIsEverythingUpToTheLastSlashCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"/x", "/"},         {"x", "."},   {"/Users/user/.codex/config.toml", "/Users/user/.codex"},
        {"a//b", "a"},       {"./x", "."}, {"../x", ".."},
        {"/a/../b/c", "/b"},
    };
    // "/a/../b/c" is cut to "/a/../b/" and then cleaned to "/b". "x" has no slash, so the part
    // before it is empty and cleans to ".".
    for (const auto& [in, want] : cases) EXPECT_EQ(ParentDir(in), want) << "[" << in << "]";
}

// Joins without cleaning, so `dir` must be given in its final form, with no slash at the end; the
// code under test then has to arrive at that form by itself.
CodexPaths pathsUnder(const std::string& dir) {
    return CodexPaths{dir, dir + "/config.toml", dir + "/auth.json", dir + "/backups"};
}

TEST(ResolveCodexPathsTest, JoinsTheHomeDirectoryWithCodexNames) {
    // Differs from every case below, so a result taken from the variable instead of the argument
    // would show.
    ScopedEnv homeVar("HOME", "/home/fallback");
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/user", "/Users/user/.codex"},
        {"/Users/user/", "/Users/user/.codex"},
        {"/Users//user", "/Users/user/.codex"},
        {"/", "/.codex"},
        {"/tmp/x/../y", "/tmp/y/.codex"},
        {"work", "work/.codex"},
        {"~", "~/.codex"},
        {" /h ", " /h /.codex"},  // a home given as argument is not trimmed
    };
    for (const auto& [home, dir] : cases) EXPECT_EQ(ResolveCodexPaths(home), pathsUnder(dir)) << "[" << home << "]";
}

TEST(ResolveCodexPathsTest, EmptyHomeFallsBackToTheHomeVariable) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/Users/user", "/Users/user/.codex"},
        {" /Users/user\t", " /Users/user\t/.codex"},  // nor is $HOME
        {"", ".codex"},
        {std::nullopt, ".codex"},
    };
    for (const auto& [value, dir] : cases) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(ResolveCodexPaths(""), pathsUnder(dir)) << "[" << value.value_or("(unset)") << "]";
    }
    // Written out in full here to show that without a home the paths start with ".codex" itself,
    // with neither "/" nor "./" before it.
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(ResolveCodexPaths(""),
              (CodexPaths{".codex", ".codex/config.toml", ".codex/auth.json", ".codex/backups"}));
}

TEST(ResolvePathsFromEnvTest, OverrideIsTrimmedAndReplacesTheHomeDirectory) {
    ScopedEnv home("HOME", "/Users/user");
    // A CODEX_HOME inherited from the shell that runs the tests would decide the cases where the
    // override is blank.
    ScopedEnv codexHome("CODEX_HOME", std::nullopt);
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/tmp/x", "/tmp/x/.codex"},
        {"  /tmp/x  ", "/tmp/x/.codex"},
        {"\t\n\v\f\r/tmp/x \r\n", "/tmp/x/.codex"},
        {"\u3000\u00a0/tmp/x\u2003\xc2\x85\u2029", "/tmp/x/.codex"},
        {"/tmp/a b", "/tmp/a b/.codex"},
        {"\u200b/tmp/x", "\u200b/tmp/x/.codex"},  // a zero-width space is not white space
        {"/tmp/x/", "/tmp/x/.codex"},
        {"/tmp//x", "/tmp/x/.codex"},
        {"~/x", "~/x/.codex"},
        {"   ", "/Users/user/.codex"},
        {"\u3000\t", "/Users/user/.codex"},
        {"", "/Users/user/.codex"},
        {std::nullopt, "/Users/user/.codex"},
    };
    // A value that is blank after trimming counts as not set, so those cases end at $HOME.
    for (const auto& [value, dir] : cases) {
        ScopedEnv override("CODEX_QELVIX_CONFIG_HOME", value);
        EXPECT_EQ(resolvePathsFromEnv(), pathsUnder(dir)) << "[" << value.value_or("(unset)") << "]";
    }
}

TEST(ResolvePathsFromEnvTest, CodexHomeIsTheCodexDirectoryUnlessTheOverrideIsSet) {
    ScopedEnv home("HOME", "/Users/user");
    // The two variables differ in what they name: ".codex" is added below the override, while
    // CODEX_HOME is the Codex directory itself. With "/tmp/x" and "/srv/codex" both set, the
    // result is "/tmp/x/.codex". An override of " " trims to nothing and lets CODEX_HOME count.
    const struct {
        std::optional<std::string> override;
        std::optional<std::string> codexHome;
        CodexPaths paths;
    } cases[] = {
        {std::nullopt,
         "/srv/codex",
         {"/srv/codex", "/srv/codex/config.toml", "/srv/codex/auth.json", "/srv/codex/backups"}},
        {" ", "/srv/codex/", pathsUnder("/srv/codex")},
        {std::nullopt, "/Users/user//cx/../codex", pathsUnder("/Users/user/codex")},
        {std::nullopt, "work", {"work", "work/config.toml", "work/auth.json", "work/backups"}},
        {"/tmp/x", "/srv/codex", pathsUnder("/tmp/x/.codex")},
        {std::nullopt, "", pathsUnder("/Users/user/.codex")},
        {std::nullopt, std::nullopt, pathsUnder("/Users/user/.codex")},
    };
    for (const auto& c : cases) {
        ScopedEnv override("CODEX_QELVIX_CONFIG_HOME", c.override);
        ScopedEnv codexHome("CODEX_HOME", c.codexHome);
        EXPECT_EQ(resolvePathsFromEnv(), c.paths)
            << "[" << c.override.value_or("(unset)") << "] [" << c.codexHome.value_or("(unset)") << "]";
    }
}

TEST(ResolvePathsFromEnvTest, WithoutAnyHomeThePathsAreRelative) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv codexHome("CODEX_HOME", std::nullopt);
    ScopedEnv override("CODEX_QELVIX_CONFIG_HOME", " ");
    EXPECT_EQ(resolvePathsFromEnv(),
              (CodexPaths{".codex", ".codex/config.toml", ".codex/auth.json", ".codex/backups"}));
}

TEST(ResolvePathsFromEnvTest, StatusWithoutAnyHomeLooksInTheWorkingDirectory) {
    TempDir cwd;
    // Kept apart from `cwd`, which has to be empty at the end.
    TempDir tools;
    RunOptions o;
    o.args = {"status"};
    // None of the three variables that name a home is in this list.
    o.env = {{"PATH", fakePgrepDir(tools)}, {"LC_ALL", "C"}};
    o.cwd = cwd.path();
    const RunResult r = runTool(o);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Codex Dir: .codex\nConfig: .codex/config.toml\nAuth: .codex/auth.json\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(listDir(cwd.path()).empty()) << "status must not create anything";
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
    // Every character with the White_Space property.
    const std::string spaces[] = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\xc2\x85", "\u00a0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",   "\u2007", "\u2008",
        "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
    };
    for (const std::string& sp : spaces) {
        // One space in front, one inside and two behind: the trim has to repeat at the end and
        // leave the inner one alone.
        EXPECT_EQ(TrimSpace(sp + "k" + sp + "e" + sp + sp), "k" + sp + "e") << ::testing::PrintToString(sp);
        EXPECT_EQ(TrimSpace(sp), "") << ::testing::PrintToString(sp);
    }
}

TEST(TrimSpaceTest, KeepsEverythingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"key", "key"},
        {" a b ", "a b"},
        {"\u200bkey\ufeff", "\u200bkey\ufeff"},  // zero-width space and BOM are not white space
        {"\u180ekey", "\u180ekey"},              // nor the Mongolian vowel separator
        {"\u00e9\u3000", "\u00e9"},
        {"\u4e2d\u6587 ", "\u4e2d\u6587"},
        // Bytes that are not valid UTF-8 stop the trim.
        {"\xc2", "\xc2"},
        {"\xe3\x80 k", "\xe3\x80 k"},
        {"k \xe3\x80", "k \xe3\x80"},
        {"\x80\xa0 ", "\x80\xa0"},
        {" \xff", "\xff"},
    };
    // "\xe3\x80" is the start of U+3000 without its last byte, so it is kept, and so is a space on
    // its inner side. In "\x80\xa0 " only the final space goes: a lone 0xa0 byte is not U+00A0,
    // which is "\xc2\xa0" in UTF-8.
    for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << ::testing::PrintToString(in);
}

TEST(KeepCoreFilesOutTest, LeavesNoCoreLimitAndNothingToDump) {
    // In a child, so that this test process keeps its own settings.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Results are gathered in `ok` and passed on as the exit status, since a failed
        // expectation in the child would be recorded only in its own copy of the test state.
        bool ok = static_cast<bool>(KeepCoreFilesOut());
        struct rlimit limit {};
        // The hard limit matters too: while it is above zero, the process could raise the soft one
        // again.
        ok = ok && ::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0;
#ifdef __linux__
        // On Linux a core sent to a pipe program is not held back by the size limit, so the
        // process must also be marked as not dumpable.
        ok = ok && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
#endif
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so a child ended by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace codex::testing
