// Putting the backed-up Codex files back after a failed run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/codex/backup.hpp"
#include "internal/codex/backup_detail.hpp"
#include "internal/codex/platform.hpp"
#include "support/fault_runs.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// Handed to CreateBackup through its clock callback, so a backup made here does not depend on the
// hour at which the tests run.
constexpr std::time_t kInstant = 1748766605;

// Sets up one Codex home in a temporary folder. The tests write live files, take a manifest from
// backup() or build one by hand, change the live files as a failed run would, then call
// RestoreBackup and check the returned lines, the bytes, the bits and the inodes. Members are
// built in the order they are declared: home needs tmp, and paths needs home.
class RestoreTest : public ::testing::Test {
protected:
    // With no mask, the modes given to writeFile and the 0755 expected of new folders come out
    // exactly. It stands first so that it is in force before the other members are built.
    ScopedUmask noMask_{0};

    // Reads `paths` when called, so a test that works in its own folder must reassign `paths`
    // first. The check is EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    BackupManifest backup() {
        auto r = CreateBackup(paths, ModeProvider, PlatformMacOS, [] { return kInstant; });
        EXPECT_TRUE(r) << r.error().text;
        return *r;
    }

    // Puts `content` at `path`, or removes the file when there is none.
    static void place(const std::string& path, const std::optional<std::string>& content) {
        // The bits are the same 0600 for old and new content, which leaves the bytes as the only
        // difference RestoreBackup can see. The result of unlink is ignored: a path with nothing
        // at it is already in the wanted state.
        if (content) {
            writeFile(path, *content, 0600);
        } else {
            ::unlink(path.c_str());
        }
    }
    // Keeps a missing file (nullopt) apart from an empty one (""), so the result can be compared
    // directly with a case's configThen or authThen.
    static std::optional<std::string> contentOf(const std::string& path) {
        if (!pathExists(path)) return std::nullopt;
        return readFile(path);
    }
    // Uses lstat, so a symlink gives its own inode and not that of its target. Returns 0 when
    // nothing is there.
    static ino_t inodeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TempDir tmp;
    std::string home = tmp / "home";
    CodexPaths paths = ResolveCodexPaths(home);
};

// Runs the states a failed run can leave for the two files. What existed at backup time decides
// the outcome: a file that existed is reported as restored even if it needed no write, one that
// did not is removed if present now, and one absent both times gives no line.
TEST_F(RestoreTest, PutsBackTheFilesAsTheyWereAtBackupTime) {
    using Opt = std::optional<std::string>;
    // The length is explicit because the text holds a NUL: without it the string would end after
    // "\r\n" at 14 bytes, not 16. The CRLF, the NUL and the 0xff byte would show up a restore that
    // treats the content as text.
    const std::string oldConfig = std::string("model = \"o3\"\r\n\0\xff", 16);
    const std::string oldAuth = "{\n  \"OPENAI_API_KEY\": \"old\"\n}";
    struct Case {
        const char* name;
        Opt configThen, authThen;        // at backup time
        Opt configNow, authNow;          // after the failed run
        std::vector<std::string> lines;  // with "C" and "A" for the two paths
    };
    // The last row guards against comparing sizes alone: 16 times 'x' is as long as oldConfig, yet
    // the file has to be replaced.
    const std::vector<Case> cases = {
        {"both existed and were rewritten", oldConfig, oldAuth, "new config", "new auth", {"restored C", "restored A"}},
        {"auth created since", oldConfig, std::nullopt, "new config", "new auth", {"restored C", "removed A"}},
        {"failed before auth was written", oldConfig, std::nullopt, "new config", std::nullopt, {"restored C"}},
        {"neither existed nor exists", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"neither existed, both created since",
         std::nullopt,
         std::nullopt,
         "new config",
         "new auth",
         {"removed C", "removed A"}},
        {"both existed and were deleted since",
         oldConfig,
         oldAuth,
         std::nullopt,
         std::nullopt,
         {"restored C", "restored A"}},
        {"auth left as it was", oldConfig, oldAuth, "new config", oldAuth, {"restored C", "restored A"}},
        {"both left as they were", oldConfig, oldAuth, oldConfig, oldAuth, {"restored C", "restored A"}},
        {"same size, other bytes",
         oldConfig,
         oldAuth,
         std::string(oldConfig.size(), 'x'),
         oldAuth,
         {"restored C", "restored A"}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so no file, backup or temporary file of the case before can
        // affect this one.
        TempDir other;
        paths = ResolveCodexPaths(other / "home");
        place(paths.ConfigPath, c.configThen);
        place(paths.AuthPath, c.authThen);
        // The manifest must be taken between the two rounds of place(): after the old content is
        // down and before the new content covers it.
        const BackupManifest manifest = backup();
        place(paths.ConfigPath, c.configNow);
        place(paths.AuthPath, c.authNow);
        // Read after the failed run's content is in place and just before the restore, so a later
        // difference can only come from RestoreBackup.
        const ino_t configInode = inodeOf(paths.ConfigPath), authInode = inodeOf(paths.AuthPath);

        const auto r = RestoreBackup(manifest, paths);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        std::vector<std::string> want;
        // Taken by value because the marker is cut off: "removed A" gives which = 'A' and leaves
        // "removed ", to which the auth path is added.
        for (std::string line : c.lines) {
            const char which = line.back();
            line.pop_back();
            want.push_back(line + (which == 'C' ? paths.ConfigPath : paths.AuthPath));
        }
        // config.toml is visited first, so its line leads.
        EXPECT_EQ(*r, want) << c.name;
        EXPECT_EQ(contentOf(paths.ConfigPath), c.configThen) << c.name;
        EXPECT_EQ(contentOf(paths.AuthPath), c.authThen) << c.name;
        // A file that already held the saved bytes is the same file as before;
        // every other one was put in place by a rename.
        if (c.configNow) {
            // Compares two booleans: the inode is unchanged exactly when the bytes were unchanged.
            // With "new config" over oldConfig both sides are false; with oldConfig left alone
            // both are true.
            EXPECT_EQ(inodeOf(paths.ConfigPath) == configInode, c.configNow == c.configThen) << c.name;
        }
        // This also holds for a file that was removed: its inode now reads as 0, which differs
        // from authInode, and authNow differs from the empty authThen.
        if (c.authNow) {
            EXPECT_EQ(inodeOf(paths.AuthPath) == authInode, c.authNow == c.authThen) << c.name;
        }
        EXPECT_EQ(tempLeftovers(other.path()), std::vector<std::string>{}) << c.name;
    }
}

// The copy carries the permission bits as well as the bytes, and the restore takes both from it.
// Bits found at the target count only when deciding whether that file can stay.
TEST_F(RestoreTest, RestoredFilesTakeTheBitsOfTheirCopyNeverThoseAtTheTarget) {
    const struct {
        const char* name;
        mode_t then;                     // config.toml's bits at backup time
        std::optional<std::string> now;  // what stands at config.toml after the failed run
        mode_t nowBits;
    } cases[] = {
        // Someone else's readable file in place of a private one must not
        // lend its bits to the private bytes, whatever it holds.
        {"private, a readable file planted since", 0600, "planted", 0644},
        {"private, a readable file with the same bytes planted since", 0600, "old config", 0644},
        {"shared, rewritten by the failed run", 0640, "new config", 0600},
        {"shared, removed since", 0644, std::nullopt, 0},
        {"owner-only read, left as it was", 0400, "old config", 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other;
        paths = ResolveCodexPaths(other / "home");
        writeFile(paths.ConfigPath, "old config", c.then);
        const BackupManifest manifest = backup();
        // Checked before the restore, since the later check on the target's bits rests on it: if
        // the copy had lost them, the restore would have nowhere to get them from.
        EXPECT_EQ(fileMode(manifest.Files.at("config").BackupPath), c.then) << "the copy has the live file's bits";
        ::unlink(paths.ConfigPath.c_str());
        // The old file was unlinked first, so this is a new file with nowBits. It also spares the
        // 0400 row from writing to a file its owner may only read.
        if (c.now) writeFile(paths.ConfigPath, *c.now, c.nowBits);
        const ino_t before = inodeOf(paths.ConfigPath);

        // The bits are exact, whatever the file-creation mask.
        ScopedUmask mask(077);
        const auto r = RestoreBackup(manifest, paths);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(readFile(paths.ConfigPath), "old config");
        // Under mask 077 a file created with mode 0640 or 0644 ends up as 0600. The check
        // therefore fails if the bits are only passed at creation and not set again afterwards.
        EXPECT_EQ(fileMode(paths.ConfigPath), c.then);
        // Only a file with the saved bytes and bits is kept; a planted one is replaced.
        if (c.now) {
            // In the second row the bytes match but 0644 is not 0600, so a new inode is expected.
            // In the last row both match and the file stays.
            EXPECT_EQ(inodeOf(paths.ConfigPath) == before, c.then == c.nowBits && *c.now == "old config");
        }
    }
}

TEST_F(RestoreTest, MakesTheMissingParentOfATarget) {
    // The copies sit elsewhere; the target's folders are gone.
    const std::string copy = tmp / "saved/config.toml.bak";
    writeFile(copy, "saved bytes", 0600);
    BackupManifest manifest;
    // The record's own path is "/ignored", which shows that the target comes from `paths` and not
    // from the manifest. The digest is computed from the copy, so the two agree.
    manifest.Files["config"] = FileBackupRecord{"/ignored", copy, true, sha256ForFile(copy).value_or("")};
    // Did not exist at backup time and does not exist now, so it adds no line to the result.
    manifest.Files["auth"] = FileBackupRecord{"/ignored", "", false, ""};
    ASSERT_FALSE(pathExists(home));

    const auto r = RestoreBackup(manifest, paths);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, std::vector<std::string>{"restored " + paths.ConfigPath});
    EXPECT_EQ(readFile(paths.ConfigPath), "saved bytes");
    EXPECT_EQ(fileMode(paths.ConfigPath), 0600u);
    // Both missing levels get 0755, separate from the 0600 of the file inside. The fixture's zero
    // mask keeps these numbers exact.
    EXPECT_EQ(fileMode(paths.CodexDir), 0755u);
    EXPECT_EQ(fileMode(home), 0755u);
}

// The comparison looks through the link at the file behind it, while a replacement acts on the
// link itself. Both the bytes and the bits behind the link must match for it to stay.
TEST_F(RestoreTest, ASymlinkAtTheTargetIsReplacedUnlessItAlreadyShowsTheSavedBytes) {
    const struct {
        const char* name;
        std::string linkedBytes;  // what the link at config.toml points to
        mode_t linkedBits;
        bool staysALink;
    } cases[] = {
        // The link is replaced by a regular file, as a write replaces it; the
        // file it pointed to is never changed.
        {"other bytes behind the link", "new config", 0600, false},
        {"the saved bytes behind the link, other bits", "old config", 0600, false},
        // Nothing needs doing: the link and its file stay.
        {"the saved bytes and bits behind the link", "old config", 0644, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other;
        paths = ResolveCodexPaths(other / "home");
        // Written without a mode, which gives the 0644 that the last row and the final check count
        // on. Behind the link, 0600 is thus a mismatch even when the bytes are the same.
        writeFile(paths.ConfigPath, "old config");
        const BackupManifest manifest = backup();
        writeFile(other / "dotfiles/config.toml", c.linkedBytes, c.linkedBits);
        ::unlink(paths.ConfigPath.c_str());
        ASSERT_EQ(::symlink((other / "dotfiles/config.toml").c_str(), paths.ConfigPath.c_str()), 0);

        const auto r = RestoreBackup(manifest, paths);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, std::vector<std::string>{"restored " + paths.ConfigPath});
        struct stat st {};
        // lstat describes the link itself; stat would follow it, and S_ISLNK could never be true.
        ASSERT_EQ(::lstat(paths.ConfigPath.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.staysALink);
        EXPECT_EQ(readFile(paths.ConfigPath), "old config");
        EXPECT_EQ(readFile(other / "dotfiles/config.toml"), c.linkedBytes);
        // Looks at the file that really holds the bytes: the linked one if the link stayed,
        // otherwise the new regular file at config.toml.
        EXPECT_EQ(fileMode(c.staysALink ? other / "dotfiles/config.toml" : paths.ConfigPath), 0644u)
            << "the bits of the copy";
    }
}

// The restore has to check the copies before it touches a live file. Working through the files one
// at a time would remove config.toml first and only then find that auth.json's copy is bad.
TEST_F(RestoreTest, ACopyThatIsNotAsRecordedStopsTheRestoreBeforeAnythingChanges) {
    const struct {
        const char* name;
        // "old auTh" is as long as "old auth", so a size check would miss it and only the digest
        // tells them apart.
        std::function<void(const std::string& copy)> spoil;  // what happens to auth.json's copy
        std::function<std::string(const std::string& copy)> error;
    } cases[] = {
        {"a byte changed", [](const std::string& copy) { writeFile(copy, "old auTh", 0600); },
         [](const std::string& copy) { return "backup copy " + copy + " does not match its recorded digest"; }},
        {"cut short", [](const std::string& copy) { writeFile(copy, "old", 0600); },
         [](const std::string& copy) { return "backup copy " + copy + " does not match its recorded digest"; }},
        {"deleted", [](const std::string& copy) { ::unlink(copy.c_str()); },
         [](const std::string& copy) { return "open " + copy + ": no such file or directory"; }},
        {"unreadable",
         [](const std::string& copy) {
             ::unlink(copy.c_str());
             // A folder can be opened for reading but not read, so the failure comes one step
             // later than for a deleted copy, and the message starts with "read" instead of
             // "open".
             makeDirs(copy);
         },
         [](const std::string& copy) { return "read " + copy + ": is a directory"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other;
        paths = ResolveCodexPaths(other / "home");
        writeFile(paths.ConfigPath, "old config");
        writeFile(paths.AuthPath, "old auth");
        BackupManifest manifest = backup();
        // The record of a file that did not exist: its live file would be removed.
        manifest.Files["config"] = FileBackupRecord{paths.ConfigPath, "", false, ""};
        const std::string authCopy = manifest.Files.at("auth").BackupPath;
        c.spoil(authCopy);
        writeFile(paths.ConfigPath, "new config", 0600);
        writeFile(paths.AuthPath, "new auth", 0600);
        // Taken after the copy is spoiled and the live files are rewritten. It spans the whole
        // temporary folder, so backups and stray temporary files are compared too.
        const auto before = snapshotTree(other.path());

        const auto r = RestoreBackup(manifest, paths);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error(authCopy));
        // config.toml comes first, yet it was not removed: nothing changed.
        EXPECT_EQ(snapshotTree(other.path()), before);
    }
}

// The manifest is built by hand with one valid record and one broken one. The broken one must stop
// the restore before the valid one, which asks for auth.json to be removed, takes effect.
TEST_F(RestoreTest, ABrokenRecordChangesNothing) {
    struct Case {
        const char* name;
        std::string key;
        FileBackupRecord record;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"existed without a copy", "config", FileBackupRecord{"/x/config.toml", "", true, "ab"},
         "backup record for config is missing backup_path"},
        {"a key with no target", "settings", FileBackupRecord{"/x/settings", "", false, ""},
         "backup record for settings has no restore target"},
    };
    for (const Case& c : cases) {
        TempDir other;
        paths = ResolveCodexPaths(other / "home");
        writeFile(paths.ConfigPath, "live config");
        writeFile(paths.AuthPath, "live auth");
        BackupManifest manifest;
        // An auth record that would remove auth.json if it were acted on.
        manifest.Files["auth"] = FileBackupRecord{paths.AuthPath, "", false, ""};
        manifest.Files[c.key] = c.record;
        const auto before = snapshotTree(other.path());

        const auto r = RestoreBackup(manifest, paths);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
        EXPECT_EQ(snapshotTree(other.path()), before) << c.name;
    }
}

}  // namespace
}  // namespace codex::testing
