// The walk to the Codex directory: where root goes on as root, where it
// becomes the owner, and where it stops because another user could change
// what it would pass.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/codex/held_dir.hpp"
#include "internal/codex/platform.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// Builds small folder trees in temporary folders, lets holdCodexDir walk them, and compares the
// outcome, put into words by describe, with an expected string. Owners on disk are real, set with
// lchown, so two of the tests need a root process; the switch of identity is played by
// NotedIdentity, which only writes it down. The last test touches no disk: it fills a HeldCodexDir
// by hand and checks the path arithmetic of deepestFolderPath.
constexpr uid_t kUser = 4242;
// The ids need no account on the system, since ownerOf below copies them from the stat result. The
// expected strings spell out 4242, so a change of kUser has to be made there too.
constexpr gid_t kGroup = 4343;

// Identity operations that note whom the walk became, without changing the
// test process's own identity.
struct NotedIdentity {
    // Grows with each switch, so a walk that switched twice would leave "became 4242;became 4242;"
    // and fail the comparison.
    std::string noted;
    // The returned operations point back to this object, which must therefore outlive them and
    // stay where it is.
    IdentityOps ops() {
        IdentityOps ids;
        // Makes the walk apply root's rules; the test for other users overrides it.
        ids.euid = 0;
        ids.ownerOf = [](const struct stat& st) -> Result<Identity> { return Identity{st.st_uid, st.st_gid, ""}; };
        // Reports success while the process stays root, so the cases show when the walk decides to
        // switch, not what the user could open afterwards.
        ids.become = [this](const Identity& who) -> Status {
            noted += "became " + std::to_string(who.uid) + ";";
            return {};
        };
        return ids;
    }
};

// The walk's end in a few words, with `root` shown as "{root}".
std::string describe(const Result<HeldCodexDir>& held, const std::string& root) {
    // Replaces every occurrence, since an error text may name more than one path. An empty `root`
    // would match forever, so callers must pass a real folder.
    auto shown = [&](std::string text) {
        for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{root}");
        return text;
    };
    // The kind of the error separates a refusal from a failed call, which the text alone would not
    // do.
    if (!held) {
        return std::string(held.error().kind == ErrorKind::UnsafePath ? "unsafe " : "error ") +
               shown(held.error().text);
    }
    // The order matters: "stopped at" is what remains when the walk neither reached the directory
    // nor found a name missing, as with a file on the way.
    std::string out = held->reached ? "reached " : (held->missing ? "missing below " : "stopped at ");
    out += shown(held->path);
    if (held->became) out += " as " + std::to_string(held->became->uid);
    // No case expects this suffix, so a walk that succeeds without an open folder fails its
    // comparison.
    if (held->dir.get() < 0) out += " (nothing held)";
    return out;
}

// lchown changes a link itself and not its target, which the link cases depend on. A failed
// assertion leaves only this helper; the calling test runs on.
void own(const std::string& path, uid_t uid, gid_t gid = kGroup) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

struct WalkCase {
    const char* name;
    // Lays out the test folder below `root` and gives the home to look at.
    std::function<std::string(const std::string& root)> setUp;
    CodexDirUse use;
    std::string expected;  // describe()'s words
};

TEST(HoldCodexDirTest, RootGoesOnWhereNoOtherUserCanMoveThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    // Only the last folder gets the mode and owner; parents keep what makeDirs gave them. The
    // separate chmod makes the mode exact, whatever the umask is.
    const auto made = [](const std::string& path, mode_t mode, uid_t uid = 0) {
        makeDirs(path);
        ::chmod(path.c_str(), mode);
        own(path, uid, uid == 0 ? 0 : kGroup);
    };
    const WalkCase cases[] = {
        {"root's own folders",
         [&](const std::string& r) {
             made(r + "/h/.codex", 0755);
             return r + "/h";
         },
         CodexDirUse::Write, "reached {root}/h/.codex"},
        {"a home of another user's",
         [&](const std::string& r) {
             made(r + "/h/.codex", 0755);
             // Only the home is given away and .codex stays root's, yet "as 4242" is expected: the
             // home's owner is enough to cause the switch.
             own(r + "/h", kUser);
             return r + "/h";
         },
         CodexDirUse::Write, "reached {root}/h/.codex as 4242"},
        {"another user's Codex folder in root's home",
         [&](const std::string& r) {
             made(r + "/h/.codex", 0700, kUser);
             return r + "/h";
         },
         CodexDirUse::Look, "reached {root}/h/.codex as 4242"},
        {"a home missing in root's folder", [&](const std::string& r) { return r + "/h/a"; }, CodexDirUse::Write,
         "missing below {root}"},
        {"a home missing under a sticky folder, for the wizard",
         [&](const std::string& r) {
             // In a sticky folder others cannot rename root's entries, but anyone may create a
             // missing one. The wizard would have to make x there, so Write is refused, while Look
             // just reports it missing.
             made(r + "/tmp", 01777);
             return r + "/tmp/x";
         },
         CodexDirUse::Write, "unsafe {root}/tmp/x: missing, in a folder that other users may write to"},
        {"the same for status",
         [&](const std::string& r) {
             made(r + "/tmp", 01777);
             return r + "/tmp/x";
         },
         CodexDirUse::Look, "missing below {root}/tmp"},
        {"root's home in a sticky folder",
         [&](const std::string& r) {
             made(r + "/tmp", 01777);
             made(r + "/tmp/h/.codex", 0755);
             return r + "/tmp/h";
         },
         CodexDirUse::Write, "reached {root}/tmp/h/.codex"},
        {"a user's home in a sticky folder",
         [&](const std::string& r) {
             made(r + "/tmp", 01777);
             // Here a missing name is no refusal even for Write: the home exists, only its owner
             // may write to it, and the walk has become that owner before it finds .codex missing.
             made(r + "/tmp/h", 0755, kUser);
             return r + "/tmp/h";
         },
         CodexDirUse::Write, "missing below {root}/tmp/h as 4242"},
        {"root's home in a folder others may write to",
         [&](const std::string& r) {
             // Without the sticky bit anyone could move h away and put another in its place, so
             // even Look is refused.
             made(r + "/shared", 0777);
             made(r + "/shared/h/.codex", 0755);
             return r + "/shared/h";
         },
         CodexDirUse::Look, "unsafe {root}/shared: writable by other users"},
        {"a group that may write",
         [&](const std::string& r) {
             // Group write alone is enough for a refusal, even though the group here is root's
             // own, 0.
             made(r + "/shared", 0775);
             made(r + "/shared/h/.codex", 0755);
             return r + "/shared/h";
         },
         CodexDirUse::Write, "unsafe {root}/shared: writable by other users"},
        {"a Codex folder others may write to",
         [&](const std::string& r) {
             // The sticky bit that lets /tmp be passed does not help the Codex folder itself.
             made(r + "/h/.codex", 01777);
             return r + "/h";
         },
         CodexDirUse::Write, "unsafe {root}/h/.codex: writable by other users"},
        {"root's link in root's folder",
         [&](const std::string& r) {
             made(r + "/real/.codex", 0755);
             // The expected path names the link's target: the walk reports where it arrived, not
             // the words it was given.
             std::filesystem::create_symlink("real", r + "/h");
             return r + "/h";
         },
         CodexDirUse::Write, "reached {root}/real/.codex"},
        {"an absolute link on the way",
         [&](const std::string& r) {
             made(r + "/real/h/.codex", 0755);
             std::filesystem::create_symlink(r + "/real", r + "/via");
             return r + "/via/h";
         },
         CodexDirUse::Write, "reached {root}/real/h/.codex"},
        {"another user's link in root's folder",
         [&](const std::string& r) {
             made(r + "/real/.codex", 0755);
             std::filesystem::create_symlink("real", r + "/h");
             own(r + "/h", kUser);
             return r + "/h";
         },
         CodexDirUse::Write, "unsafe {root}/h: a link that another user could change"},
        {"root's link in a sticky folder",
         [&](const std::string& r) {
             made(r + "/tmp", 01777);
             made(r + "/real/.codex", 0755);
             std::filesystem::create_symlink(r + "/real", r + "/tmp/h");
             return r + "/tmp/h";
         },
         CodexDirUse::Write, "reached {root}/real/.codex"},
        {"a user's link in a sticky folder",
         [&](const std::string& r) {
             made(r + "/tmp", 01777);
             made(r + "/real/.codex", 0755);
             std::filesystem::create_symlink(r + "/real", r + "/tmp/h");
             // Differs from the case before only in the link's owner, and that alone turns
             // "reached" into "unsafe".
             own(r + "/tmp/h", kUser);
             return r + "/tmp/h";
         },
         CodexDirUse::Look, "unsafe {root}/tmp/h: a link that another user could change"},
        {"the user's own link, once root is the user",
         [&](const std::string& r) {
             made(r + "/u/real/.codex", 0755, kUser);
             own(r + "/u/real", kUser);
             // With u given to the user, the walk switches before it meets the link, and a link of
             // 4242's is then its own. The same owner's link met while still root is refused
             // above.
             own(r + "/u", kUser);
             std::filesystem::create_symlink("real", r + "/u/h");
             own(r + "/u/h", kUser);
             return r + "/u/h";
         },
         CodexDirUse::Write, "reached {root}/u/real/.codex as 4242"},
        {"a link to itself",
         [&](const std::string& r) {
             std::filesystem::create_symlink(r + "/loop", r + "/loop");
             return r + "/loop";
         },
         CodexDirUse::Look, "error open {root}/loop: too many levels of symbolic links"},
        {"a file on the way",
         [&](const std::string& r) {
             writeFile(r + "/file", "", 0644);
             return r + "/file";
         },
         CodexDirUse::Write, "stopped at {root}"},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps the owners and modes of one from affecting the next.
        TempDir root;
        const std::string home = c.setUp(root.path());
        NotedIdentity noted;
        const auto held = holdCodexDir(ResolveCodexPaths(home), c.use, noted.ops());
        EXPECT_EQ(describe(held, root.path()), c.expected);
        // The walk became someone exactly when it says so.
        const bool became = held && held->became;
        // Error cases must leave the note empty as well, so none of these refusals may come after
        // a switch.
        EXPECT_EQ(noted.noted, became ? "became 4242;" : "");
    }
}

TEST(HoldCodexDirTest, AFailedLookUpOrSwitchStopsTheWalkThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    TempDir root;
    makeDirs(root / "h/.codex");
    own(root / "h", kUser);
    NotedIdentity noted;
    IdentityOps lookUpFails = noted.ops();
    // The empty note checked below shows that no switch is attempted once the look-up has failed.
    lookUpFails.ownerOf = [](const struct stat&) -> Result<Identity> {
        return Error{"getpwuid 4242: input/output error", EIO};
    };
    auto held = holdCodexDir(ResolveCodexPaths(root / "h"), CodexDirUse::Write, lookUpFails);
    EXPECT_EQ(describe(held, root.path()), "error getpwuid 4242: input/output error");
    EXPECT_EQ(noted.noted, "");

    IdentityOps switchFails = noted.ops();
    // The .codex folder exists and root could open it, so "reached" here would mean the walk went
    // on as root after a failed switch.
    switchFails.become = [](const Identity&) -> Status { return Error{"setuid 4242: operation not permitted"}; };
    held = holdCodexDir(ResolveCodexPaths(root / "h"), CodexDirUse::Look, switchFails);
    EXPECT_EQ(describe(held, root.path()), "error setuid 4242: operation not permitted");
}

TEST(HoldCodexDirTest, AUserOtherThanRootIsHeldToLinksAlone) {
    TempDir root;
    // The 0777 folder above the home gets root refused in the table above; here the same layout
    // must be reached.
    makeDirs(root / "shared/h/.codex");
    ::chmod((root / "shared").c_str(), 0777);
    NotedIdentity noted;
    IdentityOps user = noted.ops();
    // Under a root test process the walk is told it is kUser, otherwise it gets the real id, so
    // this test needs no skip.
    user.euid = ::geteuid() == 0 ? kUser : ::geteuid();
    EXPECT_EQ(describe(holdCodexDir(ResolveCodexPaths(root / "shared/h"), CodexDirUse::Write, user), root.path()),
              "reached {root}/shared/h/.codex");
    EXPECT_EQ(noted.noted, "");
}

// Where a missing Codex directory is to be made, in the words of its path:
// only where the folders still to make are its last names.
TEST(HoldCodexDirTest, TheDeepestHeldFolderIsNamedAsTheCodexPathWritesIt) {
    // The names in toMake are taken off the end of codexDir: "/h/u/.codex" less "u" and ".codex"
    // leaves "/h", and "/u/.codex" less both leaves "/" rather than an empty string. Doubled and
    // trailing slashes do not count as names. When the names differ, as "x" does from "u", there
    // is no answer.
    const struct {
        std::string codexDir;
        std::vector<std::string> toMake;
        std::optional<std::string> expected;
    } cases[] = {
        {"/h/u/.codex", {".codex"}, "/h/u"},
        {"/h/u/.codex", {"u", ".codex"}, "/h"},
        {"/h/u//.codex/", {".codex"}, "/h/u"},
        {"/u/.codex", {"u", ".codex"}, "/"},
        {"rel/.codex", {".codex"}, "rel"},
        {".codex", {".codex"}, std::nullopt},            // the working directory
        {"/h/u/.codex", {"x", ".codex"}, std::nullopt},  // reached through a link elsewhere
        {"/h/u/.codex", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codexDir + " less " + std::to_string(c.toMake.size()));
        HeldCodexDir held;
        // Kept in step with toMake: something is missing exactly when there are folders to make.
        held.missing = !c.toMake.empty();
        held.toMake = c.toMake;
        EXPECT_EQ(deepestFolderPath(c.codexDir, held), c.expected);
    }
}

}  // namespace
}  // namespace codex::testing
