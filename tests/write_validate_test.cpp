// Writing both Codex files, checking them on disk, and the status snapshot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <climits>
#include <string>
#include <vector>

#include "internal/codex/auth_json.hpp"
#include "internal/codex/config.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/platform.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"

namespace codex {
namespace {

using testing::fileMode;
using testing::listDir;
using testing::makeDirs;
using testing::pathExists;
using testing::readFile;
using testing::snapshotTree;
using testing::TempDir;
using testing::writeFile;

using testing::kBothModes;
using testing::kNoMode;
using testing::kURL;
// Checks WriteConfiguration, ValidateConfiguration and GetStatusSnapshot against real files in
// temporary homes. The write tests compare exact bytes, permissions and whole directory trees, and
// by failing at different points they pin the order of work: config.toml is read, then replaced,
// and only then auth.json. The validation tests place a pair of files and compare the reported
// problems with a fixed list, first for the validation and then for the snapshot, which judges
// some of the same files differently.
const std::string& L1 = testing::kL1;
// These messages are compared whole and in order, so a change of wording in the checks has to be
// repeated here.
const std::string kNoConfig = "缺少 config.toml。";
const std::string kNoAuth = "缺少 auth.json。";
const std::string kModeProblem = "auth.json 的 auth_mode 不是 apikey。";
const std::string kKeyProblem = "auth.json 缺少 OPENAI_API_KEY。";
const std::string kForcedLogin = "config.toml 的 forced_login_method 不是 api：Codex 不会使用 API Key 登录。";
const std::string kKeyring =
    "config.toml 的 cli_auth_credentials_store 不是 file：Codex 不会读取 auth.json 中的 API Key。";
// Left alone by the tool: a notice for the wizard, a problem for status.
const std::string kProfile =
    "config.toml 根级设置了 profile：新版 Codex 会拒绝加载此文件，旧版可能改用该 profile 的 model_provider。";

const std::string kKey = "sk-test-Key_123";
// The exact file the tool writes for kKey, including key order, indentation and final newline. The
// key is spelled out again, so both constants must change together.
const std::string kAuth = "{\n  \"OPENAI_API_KEY\": \"sk-test-Key_123\",\n  \"auth_mode\": \"apikey\"\n}\n";

// Looks for names that begin with the temporary files' prefix; the rest of such a name varies. A
// folder without one, or an empty one, gives false.
bool hasTempFile(const std::string& dir) {
    for (const std::string& name : listDir(dir)) {
        if (name.rfind(".codex-qelvix-", 0) == 0) return true;
    }
    return false;
}

// Gives each test its own home and the paths in it; home comes first because paths is computed
// from it. The write helper reports failure through its Result, so a test can assert on it
// directly or read the error text.
class WriteConfig : public ::testing::Test {
protected:
    TempDir home;
    CodexPaths paths = ResolveCodexPaths(home.path());
    Result<ConfigWriteOutcome> write(ConfigMode mode) {
        return WriteConfiguration(paths, BuildDesiredConfig(mode, kKey));
    }
};

TEST_F(WriteConfig, FreshHomeGetsTheMinimalTextsAndValidates) {
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        // A new home for each mode; otherwise the second mode would be merged into the first one's
        // config.toml instead of starting from nothing.
        TempDir fresh;
        const CodexPaths p = ResolveCodexPaths(fresh.path());
        ASSERT_TRUE(WriteConfiguration(p, BuildDesiredConfig(mode, kKey)));
        EXPECT_EQ(readFile(p.ConfigPath), buildMinimalConfig(mode));
        EXPECT_EQ(readFile(p.AuthPath), kAuth);
        EXPECT_EQ(fileMode(p.ConfigPath), 0600u);
        EXPECT_EQ(fileMode(p.AuthPath), 0600u);
        // The exact listing shows that no temporary file stays behind and that writing does not
        // make a backup of its own.
        EXPECT_EQ(listDir(p.CodexDir), (std::vector<std::string>{"auth.json", "config.toml"}));

        const ValidationResult v = ValidateConfiguration(p);
        EXPECT_TRUE(v.Valid);
        EXPECT_EQ(v.Mode, mode);
        EXPECT_TRUE(v.Problems.empty());

        // Writing again with the same arguments changes no byte.
        const auto before = snapshotTree(fresh.path());
        // This time config.toml exists, so its text goes through the merge. The merge has to
        // recognise its own lines and give back the same bytes.
        ASSERT_TRUE(WriteConfiguration(p, BuildDesiredConfig(mode, kKey)));
        EXPECT_EQ(snapshotTree(fresh.path()), before);
    }
}

// Each old text either keeps the user's lines around the managed ones or is given up for the
// minimal text. It is given up when it cannot be parsed as statements, or when a root
// model_providers value leaves no place for the provider section.
TEST_F(WriteConfig, OldConfigIsMergedOrReplacedByTheMinimalText) {
    struct Case {
        std::string name;
        std::string old;
        ConfigMode mode;
        std::string expected;
    };
    // The old text has keep = 1, a root model_provider and a table [t]. The model_provider line
    // goes, and the managed block takes its place after the remaining root keys and before [t],
    // because a key written after a table header would belong to that table.
    const std::string merged = "keep = 1\n\n" + buildRootBlock(ModeSimple) + "\n\n[t]\nx = 2\n";
    // The simple mode's line inside a table is not a root setting, so neither mode may remove it.
    const std::string tableWithL1 = "[profiles.relay]\n" + L1 + "\n";
    const std::vector<Case> cases = {
        {"empty file", "", ModeProvider, buildMinimalConfig(ModeProvider)},
        {"empty file", "", ModeSimple, buildMinimalConfig(ModeSimple)},
        {"manageable text is merged", "keep = 1\nmodel_provider = \"x\"\n[t]\nx = 2\n", ModeSimple, merged},
        {"unmanageable text is dropped", "keep = 1\nnot a statement\n", ModeProvider, buildMinimalConfig(ModeProvider)},
        {"multi-line array is kept", "items = [\n  1,\n]\n", ModeSimple, "items = [\n  1,\n]\n\n" + L1 + "\n"},
        {"simple line in a user's table is the user's in provider mode", tableWithL1, ModeProvider,
         buildRootBlock(ModeProvider) + "\n\n[profiles.relay]\n" + L1 + "\n\n" + buildProviderSection() + "\n"},
        {"a root inline table of providers leaves no room for the tool's", "model_providers = [\"a\"]\n", ModeProvider,
         buildMinimalConfig(ModeProvider)},
        {"simple line in a table is fine in simple mode", tableWithL1, ModeSimple,
         L1 + "\n\n[profiles.relay]\n" + L1 + "\n"},
        {"the other mode's managed lines are replaced", buildMinimalConfig(ModeProvider), ModeSimple,
         buildMinimalConfig(ModeSimple)},
    };
    for (const Case& c : cases) {
        // Both files start out with mode 0644, so the 0600 expected below has to come from the
        // write.
        writeFile(paths.ConfigPath, c.old, 0644);
        writeFile(paths.AuthPath, "{\"old\": true}\n", 0644);
        ASSERT_TRUE(write(c.mode)) << c.name;
        EXPECT_EQ(readFile(paths.ConfigPath), c.expected) << c.name << " / " << ConfigModeText(c.mode);
        EXPECT_EQ(readFile(paths.AuthPath), kAuth) << c.name;
        EXPECT_EQ(fileMode(paths.ConfigPath), 0600u) << c.name;
        // Validation must agree with the merge about the mode. This matters for the table holding
        // the simple line under provider mode, which must not be taken for both modes at once.
        EXPECT_EQ(ValidateConfiguration(paths).Mode, c.mode) << c.name;
    }
}

// A regular file cannot be renamed over a directory, so the second replacement fails when the
// first is already done. WriteConfiguration does not undo config.toml; the caller has to be ready
// for a half-finished write.
TEST_F(WriteConfig, AuthJsonDirectoryFailsAfterConfigWasReplaced) {
    writeFile(paths.ConfigPath, "keep = 1\n");
    makeDirs(paths.AuthPath);
    writeFile(paths.AuthPath + "/inner.txt", "untouched");
    const auto authBefore = snapshotTree(paths.AuthPath);

    const auto err = write(ModeProvider);
    ASSERT_FALSE(err);
    // The failing call is the rename, so the new auth.json had already been written to a temporary
    // file, which must be gone afterwards.
    EXPECT_NE(err.error().text.find("rename "), std::string::npos) << err.error().text;
    EXPECT_NE(err.error().text.find(" " + paths.AuthPath + ": "), std::string::npos) << err.error().text;
    EXPECT_EQ(readFile(paths.ConfigPath), applyManagedConfig("keep = 1\n", ModeProvider));
    EXPECT_EQ(snapshotTree(paths.AuthPath), authBefore);
    EXPECT_FALSE(hasTempFile(paths.CodexDir));
}

TEST_F(WriteConfig, UnreadableConfigStopsBeforeAnyWrite) {
    // config.toml is a directory: it exists, and reading it fails.
    makeDirs(paths.ConfigPath);
    // An auth.json that could be replaced without trouble: its old text surviving shows that the
    // write stopped before reaching it.
    writeFile(paths.AuthPath, "{\"old\": true}\n");
    auto before = snapshotTree(home.path());
    auto err = write(ModeSimple);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text, "read " + paths.ConfigPath + ": is a directory");
    EXPECT_EQ(snapshotTree(home.path()), before);

    // The Codex directory is a regular file: the existence test fails.
    TempDir other;
    const CodexPaths p = ResolveCodexPaths(other.path());
    writeFile(p.CodexDir, "not a directory");
    before = snapshotTree(other.path());
    err = WriteConfiguration(p, BuildDesiredConfig(ModeProvider, kKey));
    ASSERT_FALSE(err);
    // A failed existence test is an error of its own. Were it taken for a missing config.toml, the
    // write would go on as in a fresh home.
    EXPECT_EQ(err.error().text, "stat " + p.ConfigPath + ": not a directory");
    EXPECT_EQ(snapshotTree(other.path()), before);
}

// Replacing config.toml fails while reading it works: the directory's path is
// so long that config.toml still fits in PATH_MAX but the temporary file's
// name does not. auth.json must then be left alone.
TEST_F(WriteConfig, FailedConfigReplacementLeavesAuthJsonAlone) {
    std::string dir = home.path();
    // Leaves config.toml a path of PATH_MAX - 1 bytes, the longest that fits with its terminating
    // zero. "/config.toml" takes 12 bytes, while "/.codex-qelvix-" already takes 15 before its
    // varying end, so the temporary path is too long.
    const size_t target = PATH_MAX - 1 - std::string("/config.toml").size();
    while (dir.size() < target) {
        // Components of up to 200 bytes; the last one is never empty.
        const size_t room = target - dir.size() - 1;
        dir += '/';
        // While more than 200 bytes remain, at least 2 are held back for a slash and one more
        // byte. With room 201 this adds 199 and leaves 2, so the next round has room 1 and lands
        // exactly on the target; adding 200 would leave space for a slash alone.
        dir.append(room > 200 ? std::min<size_t>(200, room - 2) : room, 'd');
    }
    ASSERT_EQ(dir.size(), target);
    makeDirs(dir);
    // Filled in by hand because the directory itself must have the computed length, whatever name
    // ResolveCodexPaths would append.
    CodexPaths p{dir, dir + "/config.toml", dir + "/auth.json", dir + "/backups"};
    writeFile(p.ConfigPath, "keep = 1\n");
    writeFile(p.AuthPath, "{\"old\": true}\n");
    const auto before = snapshotTree(home.path());

    const auto err = WriteConfiguration(p, BuildDesiredConfig(ModeProvider, kKey));
    ASSERT_FALSE(err);
    // The error names the temporary file, so reading config.toml worked and creating its
    // replacement is what failed.
    EXPECT_EQ(err.error().text.rfind("open " + dir + "/.codex-qelvix-", 0), 0u) << err.error().text;
    EXPECT_EQ(snapshotTree(home.path()), before);
}

// A file tree for one check: each file is absent, a directory, or a text.
struct Entry {
    // The text counts only for Text. An empty Text makes an empty file, which the checks treat
    // differently from an absent one.
    enum Kind { Absent, Dir, Text } kind = Absent;
    std::string text;
};
Entry absent() { return {}; }
Entry dir() { return {Entry::Dir, ""}; }
Entry text(std::string t) { return {Entry::Text, std::move(t)}; }

// An absent entry matches neither branch and leaves the path alone, so the caller must start with
// a fresh folder.
void place(const std::string& path, const Entry& e) {
    if (e.kind == Entry::Dir) makeDirs(path);
    if (e.kind == Entry::Text) writeFile(path, e.text);
}

// One table serves both functions, since the snapshot is expected to list the same findings as the
// validation whenever its state is broken. The mode comes from config.toml alone: it stays
// provider or simple even if auth.json is missing or unreadable.
TEST(Validation, ChecksAndSnapshotTable) {
    const std::string provider = buildMinimalConfig(ModeProvider);
    const std::string simple = buildMinimalConfig(ModeSimple);
    struct Case {
        std::string name;
        Entry config;
        Entry auth;
        ConfigMode mode;                    // of the validation
        // Entries that start with an asterisk are placeholders, replaced in the loop because their
        // text contains the temporary path or the parser's wording.
        std::vector<std::string> problems;  // of the validation
        std::string state;                  // of the snapshot
    };
    const std::vector<Case> cases = {
        {"provider, sound", text(provider), text(kAuth), ModeProvider, {}, "provider"},
        {"simple, sound", text(simple), text(kAuth), ModeSimple, {}, "simple"},
        {"neither file", absent(), absent(), ModeNone, {kNoConfig, kNoAuth}, "unconfigured"},
        {"auth.json missing", text(provider), absent(), ModeProvider, {kNoAuth}, "broken"},
        {"config.toml missing", absent(), text(kAuth), ModeNone, {kNoConfig}, "broken"},
        {"no managed lines, empty object",
         text("model = \"x\"\n"),
         text("{}"),
         ModeNone,
         {kNoMode, kModeProblem, kKeyProblem},
         "broken"},
        {"both modes", text(L1 + "\n" + provider), text(kAuth), ModeNone, {kBothModes}, "broken"},
        {"settings that keep Codex off the key",
         text("forced_login_method = \"chatgpt\"\ncli_auth_credentials_store = \"keyring\"\n" + provider),
         text(kAuth),
         ModeProvider,
         {kForcedLogin, kKeyring},
         "broken"},
        {"the same settings sending Codex to the key",
         text("forced_login_method = 'api'\ncli_auth_credentials_store = \"file\"\n" + provider),
         text(kAuth),
         ModeProvider,
         {},
         "provider"},
        {"a root profile", text("profile = \"work\"\n" + provider), text(kAuth), ModeProvider, {kProfile}, "broken"},
        {"a profile table is no root profile",
         text(provider + "[profiles.work]\nmodel = \"o3\"\n"),
         text(kAuth),
         ModeProvider,
         {},
         "provider"},
        {"empty config.toml", text(""), text(kAuth), ModeNone, {kNoMode}, "broken"},
        {"auth.json unparsable", text(simple), text("{"), ModeSimple, {"*parse"}, "broken"},
        {"config.toml a directory", dir(), text(kAuth), ModeNone, {"*config dir"}, "broken"},
        {"auth.json a directory", text(simple), dir(), ModeSimple, {"*auth dir"}, "broken"},
        {"both directories", dir(), dir(), ModeNone, {"*config dir", "*auth dir"}, "broken"},
    };
    for (const Case& c : cases) {
        TempDir home;
        const CodexPaths paths = ResolveCodexPaths(home.path());
        makeDirs(paths.CodexDir);
        place(paths.ConfigPath, c.config);
        place(paths.AuthPath, c.auth);
        std::vector<std::string> expected;
        for (const std::string& p : c.problems) {
            if (p == "*parse") {
                // The parser's own wording, as validateAuth passes it on.
                expected.push_back(validateAuth(paths.AuthPath).at(0));
                // The expected text was taken from validateAuth itself, so the fixed prefix is the
                // part checked independently here.
                EXPECT_EQ(expected.back().rfind("auth.json 解析失败: ", 0), 0u);
            } else if (p == "*config dir") {
                expected.push_back("读取 config.toml 失败: read " + paths.ConfigPath + ": is a directory");
            } else if (p == "*auth dir") {
                expected.push_back("读取 auth.json 失败: read " + paths.AuthPath + ": is a directory");
            } else {
                expected.push_back(p);
            }
        }

        const ValidationResult v = ValidateConfiguration(paths);
        // Validation keeps notices apart from problems, while the snapshot puts them in one list.
        // Joining them with the notices last lets one expected list serve both.
        std::vector<std::string> reported = v.Problems;
        reported.insert(reported.end(), v.Notices.begin(), v.Notices.end());
        EXPECT_EQ(v.Mode, c.mode) << c.name;
        EXPECT_EQ(reported, expected) << c.name;
        // Notices do not count against validity: with a root profile the configuration is valid
        // for the wizard, yet the snapshot below calls it broken.
        EXPECT_EQ(v.Valid, v.Problems.empty() && c.mode != ModeNone) << c.name;
        EXPECT_EQ(v.Notices.empty(), std::find(expected.begin(), expected.end(), kProfile) == expected.end()) << c.name;

        const StatusSnapshot s = GetStatusSnapshot(paths);
        EXPECT_EQ(StatusStateText(s.State), c.state) << c.name;
        EXPECT_EQ(s.Paths, paths) << c.name;
        if (c.state == "broken") {
            EXPECT_EQ(s.Mode, c.mode) << c.name;
            EXPECT_EQ(s.Problems, expected) << c.name;
        } else {
            // With neither file present, validation reports two missing files but the snapshot
            // says "unconfigured" with no problems: a tool not yet set up is not a broken one.
            EXPECT_EQ(s.Mode, c.state == "unconfigured" ? ModeNone : c.mode) << c.name;
            EXPECT_TRUE(s.Problems.empty()) << c.name;
        }
    }
}

// With a file in place of the folder, looking up either path fails with "not a directory" instead
// of finding nothing. Both failures are reported, as the first does not end the check, and the
// state is broken rather than unconfigured.
TEST(Validation, CodexDirThatIsAFileIsBroken) {
    TempDir home;
    const CodexPaths paths = ResolveCodexPaths(home.path());
    writeFile(paths.CodexDir, "a file");
    const ValidationResult v = ValidateConfiguration(paths);
    EXPECT_FALSE(v.Valid);
    EXPECT_EQ(v.Mode, ModeNone);
    EXPECT_EQ(v.Problems, (std::vector<std::string>{
                              "读取 config.toml 失败: stat " + paths.ConfigPath + ": not a directory",
                              "读取 auth.json 失败: stat " + paths.AuthPath + ": not a directory",
                          }));
    const StatusSnapshot s = GetStatusSnapshot(paths);
    EXPECT_EQ(s.State, StateBroken);
    EXPECT_EQ(s.Mode, ModeNone);
    EXPECT_EQ(s.Problems, v.Problems);
    EXPECT_EQ(s.Paths, paths);
}

}  // namespace
}  // namespace codex
